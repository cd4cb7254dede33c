#include "agent/options/startup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "agent/options/checks.h"
#include "agent/workunit/workunit.h"
#include "api/endpoints.h"
#include "log/fatal.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/net_setup.h"
#include "net/transport.h"
#include "platform/cpu.h"

namespace rz::options {
namespace {

[[noreturn]] void Finish() {
  std::cout.flush();
  std::exit(0);
}

}  // namespace

int64_t BacklogCapacity(const Options& opts) { return opts.backlog + opts.backlog_extra; }

std::string LogFilePath(const std::string& log_dir, const std::string& name) {
  return (std::filesystem::path(log_dir) / (name + ".log")).lexically_normal().string();
}

bool IsSupervisorChild() {
  static const bool child = [] {
    const char* v = std::getenv("__HV_SUPERVISOR");
    const bool is = v != nullptr && v[0] != '\0';
    log::Debugf("IsSupervisorChild %s", is ? "true" : "false");
    return is;
  }();
  return child;
}

Startup ConfigInit(config::Config& cfg, Options& opts, int argc, const char* const* argv) {
  SetIdentity(cfg);
  Register(cfg, opts, [](const char* name) { return std::getenv(name); });

  cfg.SetCommandLine(argc, argv);
  // Every fatal exit goes through fatal::Fatalln: the process ends even when writing the
  // line blocks.
  if (absl::Status st = cfg.Parse(); !st.ok()) fatal::Fatalln(1, st);

  if (opts.help_secret) {
    cfg.Usage(true);
    Finish();
  }
  if (opts.license) {
    std::cout << LicenseText() << "\n";
    Finish();
  }
  // A value out of range would fail every unit for the life of the process: end the start
  // now, like a value the option cannot read.
  if (absl::Status st = CheckRanges(cfg); !st.ok()) fatal::Fatalln(1, st);
  if (opts.api_token.empty()) fatal::Fatalln(3, "api-token flag required.");
  if (opts.host_id == 0) fatal::Fatalln(1, "host-id flag required.");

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

  if (absl::Status st = net::NetSetup(opts.proxy_uri, opts.override_os_certs, opts.skip_certs);
      !st.ok()) {
    fatal::Fatalln(4, "bad proxy:", st);
  }

  Startup out;
  api::SetApiUri(opts.api_uri);
  out.client = api::NewClient(opts.api_token);

  if (opts.fetch_config) {
    std::map<std::string, std::string> fetched;
    api::ApiResult r = api::GetConfig(*out.client, opts.host_id, kName, &fetched);
    if (!r.ok()) fatal::Fatalln(7, "failed to get config from the API:", r.status);
    RefuseFromApi(cfg, fetched);
    cfg.SetMultipleWithSource(config::kSourceApi, fetched);
  }

  out.client->SetCompressionLevel(static_cast<int>(opts.compression_level));
  if (opts.enable_rw_timeouts) net::SetConnRWTimeout(absl::Seconds(30));
  net::SetStackDumpOnCancel(opts.audit_cancelled_conns);
  out.flush_delay = static_cast<uint32_t>(opts.snapshot_backoff);

  if (opts.log_type == "file") {
    logfile::Options lf;
    lf.max_size = opts.log_max_size * 1000000;
    lf.max_backups = static_cast<int>(opts.log_max_backups);
    if (absl::Status st = log::UseLogfile(LogFilePath(opts.log_dir, kName), lf); !st.ok()) {
      log::Fatalln(st);
    }
  } else if (opts.log_type == "syslog") {
    if (absl::Status st = log::UseSyslog(); !st.ok()) log::Fatalln(st);
  } else if (opts.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:", opts.log_type);
  }
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(opts.log_level, 0, 7)));
  for (const std::string& w :
       InsecureTransportWarnings(opts, [](const char* name) { return std::getenv(name); })) {
    log::Warnln(w);
  }

  // The client's lines go to the process log; used by the client for its lifetime.
  static log::Logger* api_logger = new log::Logger();
  out.client->SetLogger(api_logger);
  return out;
}

}  // namespace rz::options
