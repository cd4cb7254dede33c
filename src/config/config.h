// The configuration framework: named, typed options filled from, in order of precedence,
// the command line, the environment (PREFIX_NAME), JSON configuration files and the AWS
// Systems Manager Parameter Store, with one more source the program may add afterwards (the
// API). Every option remembers which source set it; options can be hidden from the ordinary
// usage listing and marked sensitive (masked in printed reports).
//
// Typical use, on the start-up path of the main thread:
//   Config cfg;
//   cfg.Name = "prog"; cfg.EnvPrefix = "HV"; ...
//   cfg.Init();
//   cfg.String(&uri, "api-uri", "The URI of the API");   // uri holds the default
//   cfg.Sensitive({"api-token"});
//   cfg.SetCommandLine(argc, argv);
//   if (absl::Status s = cfg.Parse(); !s.ok()) ...
//
// Not thread-safe: everything runs before other threads start.
#ifndef RZ_CONFIG_CONFIG_H_
#define RZ_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "config/flag_set.h"
#include "config/value.h"

namespace rz::aws::ssm {
class Client;
}  // namespace rz::aws::ssm

namespace rz::config {

// Source names as recorded and reported.
inline constexpr char kSourceCmdline[] = "cmdline";  // the process's command line
inline constexpr char kSourceArgs[] = "args";        // argument vectors given to Parse
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceAwsps[] = "awsps";
inline constexpr char kSourceApi[] = "api";

// One option's effective state.
struct CurrentOption {
  std::string Value;   // text form of the value
  std::string Source;  // empty when the option was never set
  bool Sensitive = false;

  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Filled by the program before Init / Parse.
  std::string Name;      // registry name; version line and usage heading
  std::string Version;   // program version
  std::string Synopsis;  // printed by the usage heading; may be empty
  // Comma-separated configuration files; its value at Init is the default of "config-file".
  std::string ConfigFile;
  std::string EnvPrefix;             // without the joining "_"; must not contain "="
  std::string ParameterStorePrefix;  // comma-separated; option "parameter-store-prefix"
  std::string BuildVersion;          // one line, printed by "build-version"
  bool ConfigFileStrict = true;      // option "config-file-strict"

  // Creates the registry with the built-in options on the first call; every call empties
  // the bundle and source tables.
  void Init();

  // Registers an option bound to `*var`; its current content is the default.
  // REQUIRES: Init was called; the name is new.
  void String(std::string* var, std::string_view name, std::string_view help);
  void Bool(bool* var, std::string_view name, std::string_view help);
  void Int(int64_t* var, std::string_view name, std::string_view help);
  void Uint(uint64_t* var, std::string_view name, std::string_view help);
  void Float(double* var, std::string_view name, std::string_view help);
  void Duration(absl::Duration* var, std::string_view name, std::string_view help);
  void BundleVar(Bundle* var, std::string_view name, std::string_view help);
  // Registers an option whose value the registry keeps; read it through the pointer.
  const std::string* NewString(std::string_view name, std::string value, std::string_view help);
  const bool* NewBool(std::string_view name, bool value, std::string_view help);

  // Leaves options out of the ordinary usage and JSON listings.
  void Hide(std::initializer_list<std::string_view> names);
  // Masks options' values as "<sensitive>" in printed reports.
  void Sensitive(std::initializer_list<std::string_view> names);

  // Runs every source in order. Returns the first error that stops it. On "version",
  // "build-version", "help-json" or "help" it prints the answer and ends the process with
  // exit code 0. Parse() reads the process's command line (SetCommandLine, source
  // "cmdline"); Parse(vectors) reads the first vector (source "args").
  absl::Status Parse();
  absl::Status Parse(const std::vector<std::vector<std::string>>& vectors);

  // Applies `values` as a source below every source already applied: only options that no
  // source set yet are filled. Bundle options select their group first; explicit values beat
  // bundle-implied ones. Errors (unknown names, bad values) are dropped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // Options named by environment entries NAME=VALUE that begin with EnvPrefix + "_":
  // HV_LOG_MAX_SIZE=10 -> log-max-size = 10. The prefix is case-sensitive.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // The text usage report on the output; see usage.cc.
  void Usage(bool include_hidden);
  // The JSON usage report on the output, compact or indented by two spaces.
  void UsageJSON(bool include_hidden, bool indent);
  // The JSON usage report, ending with a line end.
  absl::StatusOr<std::string> marshal(bool include_hidden);

  // Which source set each option (options never set have no entry).
  const std::map<std::string, std::string>& sources() const { return sources_; }
  // The registry. REQUIRES: Init was called.
  FlagSet& registry() { return *registry_; }

  // Process seams. The command line (argv[0], the program name, is skipped).
  void SetCommandLine(int argc, const char* const* argv);
  // Replaces the process environment as the "environ" source.
  void SetEnvironment(std::vector<std::string> environ);
  // Where reports and version lines go (standard output by default).
  void SetOutput(std::ostream* out) { out_ = out; }
  // How the process ends after a report (std::exit by default).
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // How the parameter-store client is made (from the process environment by default).
  using SsmFactory = std::function<absl::StatusOr<std::unique_ptr<aws::ssm::Client>>()>;
  void SetParameterStoreFactory(SsmFactory factory) { ssm_factory_ = std::move(factory); }

 private:
  void Register(std::string_view name, std::string_view help, std::unique_ptr<Value> value);
  std::vector<std::string> Environment() const;
  std::set<std::string> HiddenSet() const;
  absl::Status End(int code);

  absl::Status setMultiple(std::string_view source,
                           const std::map<std::string, std::string>& values);
  std::map<std::string, std::string> bundleHits(std::set<std::string>* counted);
  absl::Status collectBundleHits(const std::vector<std::string>& args, std::string_view source);
  absl::Status readFile(const std::string& path);
  absl::Status readJsonBuffer(const std::string& path, const std::string& content);
  absl::Status readParameterStore(std::string_view prefixes,
                                  std::map<std::string, std::string>* table);

  std::unique_ptr<FlagSet> registry_;
  std::vector<std::string> hidden_;
  std::map<std::string, bool> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<aws::ssm::Client> ssm_client_;
  // Storage of options the registry keeps (NewString, NewBool).
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<bool>> owned_bools_;

  // Built-in options.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> command_line_;
  std::optional<std::vector<std::string>> environ_;
  std::ostream* out_;
  std::function<void(int)> exit_;
  SsmFactory ssm_factory_;
};

}  // namespace rz::config

#endif  // RZ_CONFIG_CONFIG_H_
