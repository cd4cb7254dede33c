/*
 * Fills the registered options by running the sources from strongest to weakest over one registry;
 * once a source has set an option, the later sources pass over it. Parse drives this: it calls
 * Init, makes a trial run to learn which source selects which bundle, rolls that back, then
 * applies the arguments, the environment, the files and the parameter store for real. setMultiple
 * and readJsonBuffer note the winner in sources_, which CurrentConfig joins with the values.
 * Options have to be registered after the first Init and before Parse.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "aws/ssm/client.h"
#include "core/panic.h"
#include "core/text.h"
#include "nlohmann/json.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace rz::config {
namespace {

// The text a JSON member's value stands for: strings as they are, true/false, numbers in
// the shortest float form (1e+06 from one million up), null as "<nil>"; arrays and objects
// as "[a b]" and "map[k:v]".
std::string JsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take this path too: 123456 stays "123456", but 1000000 becomes "1e+06", which an
      // integer option refuses. A file has to give such a number as a JSON string.
      return rz::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(' ');
        // Nested values recurse and strings get no quotes, so [1,["x",true]] becomes "[1 [x
        // true]]".
        out.append(JsonValueText(v[i]));
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps members sorted by name
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).append(":").append(JsonValueText(e));
      }
      return out + "]";
    }
    // In a parsed document only null gets here; the cases above take the other JSON types.
    default:
      return "<nil>";
  }
}

// Keeps empty pieces: "a,,b" gives three strings and "" gives one empty string, so callers test
// for empty text first. The pieces are copied and may outlive `s`.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (absl::string_view part : absl::StrSplit(absl::string_view(s.data(), s.size()), ',')) {
    out.emplace_back(part);
  }
  return out;
}

}  // namespace

Config::Config() : out_(&std::cout), exit_([](int code) { std::exit(code); }) {
  // Only stored here; Parse calls it when a parameter-store prefix is present, so a program
  // without one needs no AWS settings.
  ssm_factory_ = [] { return aws::ssm::Client::FromEnvironment(); };
}

// Defined here, where aws::ssm::Client is a complete type: the header only forward-declares it,
// and the unique_ptr member needs the full type to delete it.
Config::~Config() = default;

void Config::Init() {
  // Parse calls Init again. This guard keeps the options registered since the first call and lets
  // only the two tables below start empty.
  if (registry_ == nullptr) {
    registry_ = std::make_unique<FlagSet>(Name);
    Register("config-file", "Read configuration from this array of files",
             std::make_unique<StringValue>(&ConfigFile));
    Register("config-file-strict",
             "Return an error if any of config-file files don't exist or can't be read from",
             std::make_unique<BoolValue>(&ConfigFileStrict));
    Register("parameter-store-prefix", "Parameter store prefixes comma separated",
             std::make_unique<StringValue>(&ParameterStorePrefix));
    Register("version", "Show version and exit", std::make_unique<BoolValue>(&version_));
    Register("build-version", "Show build version and exit",
             std::make_unique<BoolValue>(&build_version_));
    Register("help", "Show this usage message", std::make_unique<BoolValue>(&help_));
    // Both spellings write the same variable, so Parse tests a single flag for either.
    Register("h", "Show this usage message", std::make_unique<BoolValue>(&help_));
    Register("help-json", "Show this usage message as JSON",
             std::make_unique<BoolValue>(&help_json_));
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    // Drops marks made before the first Init, so Sensitive has to be called after it.
    sensitive_.clear();
  }
  bundles_.clear();
  sources_.clear();
}

void Config::Register(std::string_view name, std::string_view help, std::unique_ptr<Value> value) {
  if (registry_ == nullptr) Panic("config: option registered before Init");
  registry_->Register(std::string(name), std::string(help), std::move(value));
}

void Config::String(std::string* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<StringValue>(var));
}
void Config::Bool(bool* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<BoolValue>(var));
}
void Config::Int(int64_t* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<IntValue>(var));
}
void Config::Uint(uint64_t* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<UintValue>(var));
}
void Config::Float(double* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<FloatValue>(var));
}
void Config::Duration(absl::Duration* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<DurationValue>(var));
}
void Config::BundleVar(Bundle* var, std::string_view name, std::string_view help) {
  Register(name, help, std::make_unique<BundleValue>(var));
}

const std::string* Config::NewString(std::string_view name, std::string value,
                                     std::string_view help) {
  // The registry keeps a raw pointer to the string. Holding it behind a unique_ptr keeps that
  // address fixed when the vector grows, and the returned pointer stays good as long as this
  // Config lives.
  owned_strings_.push_back(std::make_unique<std::string>(std::move(value)));
  String(owned_strings_.back().get(), name, help);
  return owned_strings_.back().get();
}

const bool* Config::NewBool(std::string_view name, bool value, std::string_view help) {
  owned_bools_.push_back(std::make_unique<bool>(value));
  Bool(owned_bools_.back().get(), name, help);
  return owned_bools_.back().get();
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  // Names are not checked against the registry, so an option may be hidden before it is
  // registered.
  for (std::string_view n : names) hidden_.emplace_back(n);
}

void Config::Sensitive(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) sensitive_[std::string(n)] = true;
}

void Config::SetCommandLine(int argc, const char* const* argv) {
  command_line_.clear();
  // Starts at 1 to pass over the program name. The arguments are copied, so argv need not outlive
  // the call.
  for (int i = 1; i < argc; ++i) command_line_.emplace_back(argv[i]);
}

void Config::SetEnvironment(std::vector<std::string> env) { environ_ = std::move(env); }

std::vector<std::string> Config::Environment() const {
  // An empty replacement still counts as one: the optional tells "replaced by nothing" from "not
  // replaced".
  if (environ_.has_value()) return *environ_;
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::set<std::string> Config::HiddenSet() const {
  return std::set<std::string>(hidden_.begin(), hidden_.end());
}

// Returns an error rather than OK so that Parse, which returns this result at once, runs no
// further source when exit_ comes back.
absl::Status Config::End(int code) {
  out_->flush();
  exit_(code);
  // Only reached when a test replaced the exit.
  return absl::AbortedError(absl::StrCat("process end requested with code ", code));
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  // The underscore is part of the match: with prefix "HV", "HVX_Y=1" is left out.
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    // For "HV_LOG_MAX_SIZE=10" the prefix is 3 long and `eq` is 15, so the 12 characters
    // "LOG_MAX_SIZE" are taken and become "log-max-size".
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Splits at the first "=", so a value may hold more of them. When two variables give the same
    // name, such as HV_A_B and HV_a_b, the later entry wins.
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Fills only options that are not set yet. A refused entry does not stop the rest: every other
// value is still applied, and the error returned is that of the last failure in name order.
// Callers choose whether to drop it.
absl::Status Config::setMultiple(std::string_view source,
                                 const std::map<std::string, std::string>& values) {
  if (values.empty()) return absl::OkStatus();
  std::set<std::string> already;
  registry_->Visit([&](Flag& f) { already.insert(f.name); });
  absl::Status last;
  for (const auto& [name, text] : values) {
    if (already.count(name) > 0) continue;
    absl::Status st = registry_->Set(name, text);
    if (!st.ok()) {
      last = st;
      continue;
    }
    // Reached only after a successful Set, so a refused value leaves no source behind.
    sources_[name] = std::string(source);
  }
  return last;
}

// Gathers the options implied by bundles that were set since the previous call. `counted` carries
// over between calls, which credits each bundle to the first source that selected it. If two
// bundles imply the same option, the one visited later wins.
std::map<std::string, std::string> Config::bundleHits(std::set<std::string>* counted) {
  std::map<std::string, std::string> hits;
  registry_->Visit([&](Flag& f) {
    auto* bundle = dynamic_cast<BundleValue*>(f.value.get());
    if (bundle == nullptr || counted->count(f.name) > 0) return;
    counted->insert(f.name);
    for (auto& [k, v] : bundle->bundle()->Get()) hits[k] = v;
  });
  return hits;
}

// Trial run. A bundle's implied values must go in before the explicit arguments of its source, yet
// which bundle is selected is known only after parsing. So the sources are applied once, the hits
// are stored in bundles_ per source, and the registry is rolled back for the real run.
absl::Status Config::collectBundleHits(const std::vector<std::string>& args,
                                       std::string_view source) {
  FlagSet::State state = registry_->SaveState();
  // The trial may write another list into this field through the "config-file" option; the copy
  // puts the old one back.
  const std::string config_file = ConfigFile;
  auto restore = [&] {
    registry_->RestoreState(state);
    ConfigFile = config_file;
    sources_.clear();
  };
  std::set<std::string> counted;
  // A bad argument ends Parse here, before "version" or "help" can be answered.
  if (absl::Status st = registry_->Parse(args); !st.ok()) {
    restore();
    return st;
  }
  bundles_[std::string(source)] = bundleHits(&counted);
  setMultiple(kSourceEnviron, Normalize(Environment())).IgnoreError();
  bundles_[kSourceEnviron] = bundleHits(&counted);
  // Tested after the arguments and the environment, as either may have just named the files.
  if (!ConfigFile.empty()) {
    // A file that fails here fails again, with the same error, when the files are read for
    // real after "version" has been answered; the trial run only looks for bundles.
    for (const std::string& path : SplitComma(ConfigFile)) {
      if (!readFile(path).ok()) break;
    }
  }
  bundles_[kSourceCfgfile] = bundleHits(&counted);
  restore();
  return absl::OkStatus();
}

absl::Status Config::readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // Strictness counts only when some source set "config-file"; a file from the program's default
    // list may fail to open without an error.
    if (registry_->IsSet("config-file") && ConfigFileStrict) {
      return absl::NotFoundError(absl::StrCat("open ", path, ": ", std::strerror(err)));
    }
    return absl::OkStatus();
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // unreadable (a directory, an I/O error): skipped
      ::close(fd);
      return absl::OkStatus();
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return readJsonBuffer(path, content);
}

absl::Status Config::readJsonBuffer(const std::string& path, const std::string& content) {
  nlohmann::json doc;
  try {
    // An empty file is a parse error as well, not an empty set of options.
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input near the error, which may be a secret.
    return absl::InvalidArgumentError(absl::StrCat(path, ": JSON parse error at byte ", e.byte));
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat(path, ": JSON error ", e.id));
  }
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": not a JSON object but ", doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    // Skips what a stronger source or an earlier file has set, which makes the first file in the
    // list win.
    if (registry_->IsSet(name)) continue;
    const std::string text = JsonValueText(value);
    absl::Status st = registry_->Set(name, text);
    // Unknown names are passed over, while a bad value for a known option ends the reading.
    // Members set before the bad one keep their new values.
    if (IsNoSuchFlag(st)) continue;
    if (!st.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(path, ": invalid value ", rz::Quote(text),
                                                     " for option ", name, ": ", st.message()));
    }
    sources_[name] = kSourceCfgfile;
  }
  return absl::OkStatus();
}

absl::Status Config::readParameterStore(std::string_view prefixes,
                                        std::map<std::string, std::string>* table) {
  if (prefixes.empty()) return absl::OkStatus();
  for (std::string prefix : SplitComma(prefixes)) {
    if (prefix.empty()) continue;  // "a,,b": an empty prefix names nothing
    // Makes "/a" and "/a/" equal, and lets the length of the prefix be used to cut parameter
    // names.
    if (prefix.back() != '/') prefix.push_back('/');
    if (ssm_client_ == nullptr) return absl::FailedPreconditionError("failed to create ssm client");
    std::string token;
    for (;;) {
      aws::ssm::GetParametersByPathInput in;
      in.Path = prefix;
      in.WithDecryption = true;
      in.NextToken = token;
      auto out = ssm_client_->GetParametersByPath(in);
      if (!out.ok()) return out.status();
      for (const aws::ssm::Parameter& p : out->Parameters) {
        // Nothing would be left as an option name, as for a parameter named "/a/" itself.
        if (p.Name.size() <= prefix.size()) continue;
        // "/a/log-level" gives "log-level"; a name outside the prefix stays whole.
        const std::string key =
            p.Name.compare(0, prefix.size(), prefix) == 0 ? p.Name.substr(prefix.size()) : p.Name;
        // The first value found stays, so earlier prefixes and earlier pages win.
        if (table->count(key) > 0) continue;
        (*table)[key] = p.Value.value_or("");
      }
      // A repeated token would ask for the same page forever, so it ends the paging just as an
      // empty one does.
      if (out->NextToken.empty() || out->NextToken == token) break;
      token = out->NextToken;
    }
  }
  return absl::OkStatus();
}

// The empty list selects the stored command line and the "cmdline" source.
absl::Status Config::Parse() { return Parse({}); }

absl::Status Config::Parse(const std::vector<std::vector<std::string>>& vectors) {
  Init();
  // Variable names end at the first "=", so such a prefix could never match.
  if (EnvPrefix.find('=') != std::string::npos) {
    return absl::InvalidArgumentError("invalid character in environment prefix: '='");
  }
  const std::vector<std::string>& args = vectors.empty() ? command_line_ : vectors.front();
  const std::string source = vectors.empty() ? kSourceCmdline : kSourceArgs;

  if (absl::Status st = collectBundleHits(args, source); !st.ok()) return st;

  // Created before any source is applied for real; a failing factory ends Parse even when
  // "version" was asked for.
  if (!ParameterStorePrefix.empty()) {
    auto client = ssm_factory_();
    if (!client.ok()) return client.status();
    if (*client == nullptr) return absl::FailedPreconditionError("failed to create ssm client");
    ssm_client_ = std::move(*client);
  }

  // Only the list for `source` can have entries; the other is empty and does nothing. Both go in
  // before the arguments are parsed, so in "-profile=quiet -log-level=5" the bundle sets log-level
  // to 1 and the argument then overwrites it with 5.
  if (absl::Status st = setMultiple(kSourceCmdline, bundles_[kSourceCmdline]); !st.ok()) {
    return st;
  }
  if (absl::Status st = setMultiple(kSourceArgs, bundles_[kSourceArgs]); !st.ok()) return st;

  std::map<std::string, std::string> snapshot;
  registry_->Visit([&](Flag& f) { snapshot[f.name] = f.value->String(); });

  if (absl::Status st = registry_->Parse(args); !st.ok()) return st;
  // The arguments get the credit only where an option's text changed, or is not empty if it was
  // unset before. "-api-token=" on an empty token therefore sets the option without recording a
  // source.
  registry_->Visit([&](Flag& f) {
    auto it = snapshot.find(f.name);
    const std::string before = it == snapshot.end() ? "" : it->second;
    if (f.value->String() != before) sources_[f.name] = source;
  });

  // Answered before the real pass over the files, so a broken file does not stop it.
  if (version_) {
    *out_ << Name << " version " << Version << "\n";
    return End(0);
  }
  if (build_version_) {
    *out_ << BuildVersion << "\n";
    return End(0);
  }

  // Explicit variables go in before the environment's bundles, the reverse of the arguments,
  // because setMultiple never overwrites. Bad values are dropped here and leave the option to
  // weaker sources.
  setMultiple(kSourceEnviron, Normalize(Environment())).IgnoreError();
  if (absl::Status st = setMultiple(kSourceEnviron, bundles_[kSourceEnviron]); !st.ok()) {
    return st;
  }

  if (!ConfigFile.empty()) {
    for (const std::string& path : SplitComma(ConfigFile)) {
      if (absl::Status st = readFile(path); !st.ok()) return st;
    }
    if (absl::Status st = setMultiple(kSourceCfgfile, bundles_[kSourceCfgfile]); !st.ok()) {
      return st;
    }
  }

  std::map<std::string, std::string> store;
  if (absl::Status st = readParameterStore(ParameterStorePrefix, &store); !st.ok()) return st;
  // Unknown names and bad values in the store are dropped, whereas a failed request has already
  // ended Parse.
  setMultiple(kSourceAwsps, store).IgnoreError();

  // Comes last so that the report shows values from every source. JSON wins if both forms are
  // requested.
  if (help_json_) {
    UsageJSON(false, false);
    return End(0);
  }
  if (help_) {
    Usage(false);
    return End(0);
  }
  return absl::OkStatus();
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> explicit_values;
  std::map<std::string, std::string> from_bundles;
  registry_->VisitAll([&](Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    auto* bundle = dynamic_cast<BundleValue*>(f.value.get());
    if (bundle == nullptr) {
      explicit_values[f.name] = it->second;
      return;
    }
    // A bundle that already has a group keeps it, and then implies nothing new here.
    if (!bundle->bundle()->selected().empty()) return;
    if (!bundle->bundle()->Select(it->second).ok()) return;  // invalid bundle value: skipped
    for (auto& [k, v] : bundle->bundle()->Get()) from_bundles[k] = v;
  });
  // Explicit values go first; the second call cannot overwrite them.
  setMultiple(source, explicit_values).IgnoreError();
  setMultiple(source, from_bundles).IgnoreError();
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  // as_const picks the const overload, since a unique_ptr does not pass on the constness of this
  // method.
  std::as_const(*registry_).VisitAll([&](const Flag& f) {
    CurrentOption& o = out[f.name];
    o.Value = f.value->String();
    auto s = sources_.find(f.name);
    if (s != sources_.end()) o.Source = s->second;
    auto t = sensitive_.find(f.name);
    // Only a mark: Value above holds the real text, so whoever prints it must do the masking.
    o.Sensitive = t != sensitive_.end() && t->second;
  });
  return out;
}

}  // namespace rz::config
