#include "agent/options/startup.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/text.h"

namespace rz::options {
namespace {

// Log lines of the start-up path. Until the log file is chosen everything goes to standard
// error at level INFO: "YYYY/MM/DD hh:mm:ss [TAG] pid[N] message".
void LogLine(const char* tag, const std::string& message) {
  const std::string line = absl::StrFormat("%s [%s] pid[%d] %s\n", rz::FormatLogTime(absl::Now()),
                                           tag, static_cast<int>(getpid()), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void Fatal(int code, const std::string& message) {
  LogLine("FATAL", message);
  std::fflush(stdout);
  std::exit(code);
}

[[noreturn]] void Finish() {
  std::cout.flush();
  std::exit(0);
}

// At most one of the agent's tasks computes at a time: the process keeps to one of the
// processors it may use (threads started later inherit the mask).
void LimitToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      LogLine("WARN", absl::StrFormat("cannot keep to one processor: %s", std::strerror(errno)));
    }
    return;
  }
}

}  // namespace

int64_t BacklogCapacity(const Options& opts) { return opts.backlog + opts.backlog_extra; }

void ConfigInit(config::Config& cfg, Options& opts, int argc, const char* const* argv) {
  SetIdentity(cfg);
  Register(cfg, opts, [](const char* name) { return std::getenv(name); });

  cfg.SetCommandLine(argc, argv);
  if (absl::Status st = cfg.Parse(); !st.ok()) Fatal(1, std::string(st.message()));

  if (opts.help_secret) {
    cfg.Usage(true);
    Finish();
  }
  if (opts.license) {
    std::cout << LicenseText() << "\n";
    Finish();
  }
  if (opts.api_token.empty()) Fatal(3, "api-token flag required.");
  if (opts.host_id == 0) Fatal(1, "host-id flag required.");

  const int64_t capacity = BacklogCapacity(opts);
  if (capacity < kMinBacklogCapacity) {
    LogLine("WARN",
            absl::StrFormat("backlog capacity (backlog + backlog-extra) %d is less than the "
                            "minimum required %d.",
                            capacity, kMinBacklogCapacity));
  }
  LimitToOneProcessor();
}

}  // namespace rz::options
