/*
 * Binds the agent's options to the configuration framework and works out where the agent keeps its
 * state. SetIdentity fills in who the program is; Register ties each option name to a field of
 * Options, whose value at that moment serves as the default. DefaultSaveFile supplies the one
 * default that depends on the environment, so Register calls it before the fields are bound.
 * ResolveStatePaths belongs after the sources have been read, since it needs the final save-file,
 * the host id and whether a source set the path.
 */
#include "agent/options/options.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "log/log.h"

namespace rz::options {

std::string DefaultSaveFile(const std::function<const char*(const char*)>& getenv) {
  std::string dir;
  for (const char* name : {"Temp", "TMPDIR"}) {
    const char* v = getenv(name);
    // A variable that is set but empty counts as unset. With Temp empty and TMPDIR="/var/tmp/",
    // the result is "/var/tmp/aggregator.dat".
    if (v != nullptr && *v != '\0') {
      dir = v;
      break;
    }
  }
  // The loop below strips trailing slashes but leaves at least one character, so "///" becomes "/"
  // and not an empty string.
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root directory already ends in a slash; joining it like the others would give
  // "//aggregator.dat".
  return dir == "/" ? "/aggregator.dat" : dir + "/aggregator.dat";
}

StatePaths ResolveStatePaths(const std::string& save_file, bool set_by_a_source, uint64_t host_id) {
  // An empty `legacy` tells the caller that there is no older file to take over.
  if (set_by_a_source) return {save_file, ""};
  const std::string id = absl::StrCat("_", host_id);
  std::string own = save_file;
  if (absl::EndsWith(own, ".dat")) {
    // The id goes before the four characters of ".dat". For host id 42, "/tmp/aggregator.dat" has
    // 19 characters, so "_42" is inserted at 15 and gives "/tmp/aggregator_42.dat". A name without
    // that ending gets the id at its end.
    own.insert(own.size() - 4, id);
  } else {
    own += id;
  }
  return {own, save_file};
}

std::string LogLevelHelp() {
  // The names come from the log library, so the help text follows its spelling of the levels.
  return absl::StrFormat("Logging level (%s, %s, ... %s)", log::LevelName(log::LogLevel::kDisabled),
                         log::LevelName(log::LogLevel::kFatal),
                         log::LevelName(log::LogLevel::kDebug));
}

void SetIdentity(config::Config& cfg) {
  cfg.Name = kName;
  cfg.Version = ProgramVersion();
  cfg.Synopsis = kSynopsis;
  // One string that holds two paths, separated by a comma.
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.BuildVersion = BuildVersion();
}

// Passes the address of each field of `o`, so `o` must stay in place for as long as `cfg` may
// write to it.
void Register(config::Config& cfg, Options& o,
              const std::function<const char*(const char*)>& getenv) {
  cfg.Init();
  // Options are marked by name, here and in the next loop, before those names are registered
  // below. A renamed option must be renamed in these lists too, or a secret would lose its mark.
  for (std::string_view name : SensitiveOptions()) cfg.Sensitive({name});
  for (std::string_view name : HiddenOptions()) cfg.Hide({name});

  // Must precede the registration of save-file further down, which would otherwise offer an empty
  // path as the default.
  o.save_file = DefaultSaveFile(getenv);
  cfg.String(&o.aggr_uri, "aggr-uri", "The URI of the Halvora ro-zavizuvoda agent");
  cfg.String(&o.aggr_bin_uri, "aggr-bin-uri",
             "The binary protocol URI of the Halvora ro-zavizuvoda agent");
  cfg.String(&o.aggr_unix_bin_uri, "aggr-unix-bin-uri",
             "The Unix Domain Socket binary protocol URI of the Halvora ro-zavizuvoda agent");
  cfg.String(&o.api_token, "api-token", "The token to use for API communications");
  cfg.String(&o.api_uri, "api-uri", "The URI of the Halvora API");
  cfg.Bool(&o.audit_cancelled_conns, "audit-cancelled-conns",
           "Dump stacks when cancelling an http request so we can audit why it misbehaves.");
  cfg.Int(&o.backlog, "backlog", "Number of samples to keep in case of transmission errors");
  // The defaults add up to 5 + 7 = 12 units, which is exactly kMinBacklogCapacity; lowering either
  // one alone falls below it.
  cfg.Int(&o.backlog_extra, "backlog-extra",
          "Number of additional samples to keep in case of transmission errors required to "
          "handle delayed metrics");
  cfg.Bool(&o.compress_metrics, "compress-metrics", "DEPRECATED");
  // No range is enforced at registration, for this or the other numeric options; CheckOptionRange
  // holds the limits.
  cfg.Int(&o.compression_level, "compression-level",
          "Compression level to use when sending metrics to the API. Defaults to the stdlib "
          "default.");
  cfg.String(&o.dump_bucket, "dump-bucket", "Bucket name for S3 dumps");
  cfg.String(&o.dump_key, "dump-key", "AWS Key for S3 dumps");
  cfg.String(&o.dump_secret, "dump-secret", "AWS Secret for S3 dumps");
  cfg.Bool(&o.enable_rw_timeouts, "enable-rw-timeouts",
           "Set 1min timeout on all network read/write operations - experimental change, also "
           "logs stack when cancelling requests.");
  cfg.Bool(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Bool(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Uint(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Bool(&o.license, "license", "Print the usage terms of this program");
  cfg.String(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.String(&o.log_dir, "log-dir",
             "Directory where this program will write its log (for --log-type=file)");
  cfg.Int(&o.log_level, "log-level", LogLevelHelp());
  cfg.Int(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Int(&o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.String(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  // The field has 64 bits but Identity carries this number as an int. The 32-bit range in
  // CheckOptionRange keeps that conversion from losing anything.
  cfg.Int(&o.max_query_metrics, "max-query-metrics",
          "Maximum number of query metrics to send per category");
  cfg.Bool(&o.override_os_certs, "override-os-certs",
           "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.String(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.String(&o.profiling, "profiling",
             "Upload runtime profiles to the API periodically: <type>/<interval>, e.g. cpu/30s");
  cfg.String(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Float(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Duration(&o.robust_timeout, "robust-timeout",
               "Maximum permitted time for exceeding --robust-rate");
  cfg.String(&o.run_dir, "run-dir", "Base run directory for Halvora's agents");
  cfg.String(&o.save_file, "save-file", "File where this program will save state between restarts");
  cfg.Bool(&o.skip_certs, "skip-certs",
           "Make TLS accept any certificate presented by the server and any host name in that "
           "certificate");
  // Registered as unsigned, which is why CheckOptionRange parses this option apart from the other
  // integer ones.
  cfg.Uint(&o.snapshot_backoff, "snapshot-backoff",
           "Delay in seconds before flushing metrics to send to the API. ");
}

}  // namespace rz::options
