#include "agent/options/startup.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "agent/workunit/workunit.h"
#include "log/fatal.h"
#include "log/log.h"
#include "platform/cpu.h"

namespace rz::options {
namespace {

[[noreturn]] void Finish() {
  std::cout.flush();
  std::exit(0);
}

}  // namespace

int64_t BacklogCapacity(const Options& opts) { return opts.backlog + opts.backlog_extra; }

void ConfigInit(config::Config& cfg, Options& opts, int argc, const char* const* argv) {
  SetIdentity(cfg);
  Register(cfg, opts, [](const char* name) { return std::getenv(name); });

  cfg.SetCommandLine(argc, argv);
  // Every fatal exit goes through common::Fatalln: the process ends even when writing the
  // line blocks.
  if (absl::Status st = cfg.Parse(); !st.ok()) common::Fatalln(1, st);

  if (opts.help_secret) {
    cfg.Usage(true);
    Finish();
  }
  if (opts.license) {
    std::cout << LicenseText() << "\n";
    Finish();
  }
  if (opts.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  if (opts.host_id == 0) common::Fatalln(1, "host-id flag required.");

  const workunit::aggregatorBacklog& backlog =
      workunit::CreateBacklog(opts.backlog, BacklogCapacity(opts));
  if (backlog.Capacity() < kMinBacklogCapacity) {
    log::Warnf(
        "backlog capacity (backlog + backlog-extra) %d is less than the minimum required %d.",
        backlog.Capacity(), kMinBacklogCapacity);
  }
  // From here on at most one of the agent's tasks computes at a time.
  if (absl::Status st = platform::LimitProcessors(1); !st.ok()) {
    log::Warnln("cannot limit the agent to one processor:", st);
  }
}

}  // namespace rz::options
