// The agent's options: the identity of its configuration record, every option with its
// kind, default and help text, and the hidden and sensitive lists.
#ifndef RZ_AGENT_OPTIONS_OPTIONS_H_
#define RZ_AGENT_OPTIONS_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "api/default_uri.h"
#include "config/config.h"

namespace rz::options {

inline constexpr char kName[] = "ro-zavizuvoda";
inline constexpr char kSynopsis[] =
    "Halvora's metrics collector and API gateway agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr char kConfigFile[] = "/etc/halvora/ro-zavizuvoda.conf,/etc/halvora/global.conf";
inline constexpr char kEnvPrefix[] = "HV";
inline constexpr const char* kDefaultApiUri = api::kDefaultApiUri;
// The smallest backlog capacity (backlog + backlog-extra) that absorbs delayed metrics.
inline constexpr int64_t kMinBacklogCapacity = 12;

// Options left out of the ordinary usage listing, in the order they are hidden (the
// framework adds "h" and "build-version").
inline const std::vector<std::string_view>& HiddenOptions() {
  static const std::vector<std::string_view> kHidden = {"robust-rate",
                                                        "robust-timeout",
                                                        "license",
                                                        "help-secret",
                                                        "fetch-config",
                                                        "profiling",
                                                        "pid-dir",
                                                        "max-query-metrics",
                                                        "aggr-unix-bin-uri",
                                                        "dump-bucket",
                                                        "dump-key",
                                                        "dump-secret",
                                                        "override-os-certs",
                                                        "skip-certs",
                                                        "enable-rw-timeouts",
                                                        "audit-cancelled-conns",
                                                        "compress-metrics"};
  return kHidden;
}

// Options whose values are secrets: shown as "<sensitive>".
inline const std::vector<std::string_view>& SensitiveOptions() {
  static const std::vector<std::string_view> kSensitive = {"dump-secret", "api-token"};
  return kSensitive;
}

// The default state file: ${Temp}/aggregator.dat, where Temp falls back to TMPDIR and then
// to /tmp when unset or empty.
std::string DefaultSaveFile(const std::function<const char*(const char*)>& getenv);

// The state files a run uses. A save-file that any source set is used as given. The default
// is made per host id ("${Temp}/aggregator_<host-id>.dat" for "${Temp}/aggregator.dat"), as
// the lock lets one instance run per host id and two instances must not share one file;
// `legacy` is then the default itself, where earlier versions saved, taken over once.
struct StatePaths {
  std::string save_file;
  std::string legacy;  // empty when save-file was set
};
StatePaths ResolveStatePaths(const std::string& save_file, bool set_by_a_source, uint64_t host_id);

// The help text of log-level: "Logging level (DISABLED, FATAL, ... DEBUG)".
std::string LogLevelHelp();

// The program's version ("1.9.178") and build line ("# Built <date> with <compiler> for
// <target> from git <revision>"), fixed when the build is configured.
const char* ProgramVersion();
const char* BuildVersion();

// The program's terms of use followed by the notices of the open-source software it
// contains (no final line end).
std::string_view LicenseText();

// The values of the agent's options. The initial values here are the defaults, except
// save_file, which Register fills from the environment.
struct Options {
  std::string aggr_uri = "127.0.0.1:8032";
  std::string aggr_bin_uri = "127.0.0.1:8034";
  std::string aggr_unix_bin_uri;
  std::string api_token;
  std::string api_uri = kDefaultApiUri;
  bool audit_cancelled_conns = false;
  int64_t backlog = 5;
  int64_t backlog_extra = 12 - 5;
  bool compress_metrics = false;
  int64_t compression_level = -1;
  std::string dump_bucket;
  std::string dump_key;
  std::string dump_secret;
  bool enable_rw_timeouts = false;
  bool fetch_config = true;
  bool help_secret = false;
  uint64_t host_id = 0;
  bool license = false;
  std::string lock_dir = "/var/lock/halvora";
  std::string log_dir = "/var/log/halvora/";
  int64_t log_level = 4;
  int64_t log_max_backups = 5;
  int64_t log_max_size = 50;
  std::string log_type = "file";
  int64_t max_query_metrics = -1;
  bool override_os_certs = false;
  std::string pid_dir = "/var/run";
  std::string profiling;
  std::string proxy_uri;
  double robust_rate = 1;
  absl::Duration robust_timeout = absl::Seconds(5);
  std::string run_dir = "/var/run/halvora";
  std::string save_file;
  bool skip_certs = false;
  uint64_t snapshot_backoff = 5;
};

// Fills the identity fields of `cfg` (Name, Version, Synopsis, ConfigFile, EnvPrefix,
// BuildVersion).
void SetIdentity(config::Config& cfg);

// Initialises `cfg`, marks the sensitive and hidden options and registers every option of
// `opts` (step 1 and 2 of the start-up configuration). `getenv` supplies Temp/TMPDIR.
void Register(config::Config& cfg, Options& opts,
              const std::function<const char*(const char*)>& getenv);

}  // namespace rz::options

#endif  // RZ_AGENT_OPTIONS_OPTIONS_H_
