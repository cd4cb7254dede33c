/*
 * Keeps a table of named options and fills their values from text or from a command line.
 * Registration puts an option into `formal_`; Parse copies the arguments into `args_` and has
 * ParseOne consume them from the front, one option per call, until it reports the end or an error.
 * When a value accepts its text, the option's name goes into `actual_`, the set mark that Visit
 * filters by. Register options before parsing, since an unknown name ends Parse with an error.
 */
#include "config/flag_set.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/panic.h"
#include "core/text.h"

namespace rz::config {
namespace {

// Set builds its error from this prefix and IsNoSuchFlag matches on it, so both must keep using
// the same constant.
constexpr char kNoSuchFlag[] = "no such flag -";

}  // namespace

bool IsNoSuchFlag(const absl::Status& status) {
  // The code alone is not enough: Set hands a value's own error back unchanged, and the prefix
  // tells the two sources apart.
  return absl::IsNotFound(status) && absl::StartsWith(status.message(), kNoSuchFlag);
}

Flag& FlagSet::Register(std::string name, std::string usage, std::unique_ptr<Value> value) {
  if (formal_.count(name) > 0) {
    Panic(absl::StrCat(name_, " flag redefined: ", name));
  }
  Flag flag;
  flag.name = name;
  flag.usage = std::move(usage);
  // Read before the move below, which leaves `value` null.
  flag.def_value = value->String();
  flag.value = std::move(value);
  // Map nodes do not move, so the returned reference stays good across later registrations.
  return formal_.emplace(std::move(name), std::move(flag)).first->second;
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

absl::Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return absl::NotFoundError(kNoSuchFlag + std::string(name));
  absl::Status status = flag->value->Set(text);
  if (!status.ok()) return status;
  actual_.insert(std::string(name));
  return absl::OkStatus();
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  for (auto& [name, flag] : formal_) {
    if (actual_.count(name) > 0) fn(flag);
  }
}

void FlagSet::RestoreState(State state) {
  actual_ = std::move(state.actual);
  parsed_ = state.parsed;
  args_ = std::move(state.args);
}

absl::Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Raised before any argument is examined, so parsed() is true after a failed run too. Marks from
  // earlier calls stay.
  parsed_ = true;
  args_ = args;
  for (;;) {
    bool more = false;
    absl::Status status = ParseOne(&more);
    if (!status.ok()) return status;
    if (!more) return absl::OkStatus();
  }
}

absl::Status FlagSet::ParseOne(bool* more) {
  *more = false;
  if (args_.empty()) return absl::OkStatus();
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return absl::OkStatus();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return absl::OkStatus();
    }
  }
  std::string name = s.substr(minuses);
  // "---n=1" arrives here as "-n=1" and "-=1" as "=1". The bad argument is still at the front of
  // `args_` on return.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return absl::InvalidArgumentError(absl::StrCat("bad flag syntax: ", s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first '=' splits, so "name=a=b=c" becomes name "name" and value "a=b=c". The value must be
  // copied out before resize cuts it off.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("flag provided but not defined: -", name));
  }
  if (flag->value->IsBool()) {
    if (!has_value) value = "true";
    if (absl::Status st = flag->value->Set(value); !st.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("invalid boolean value ", rz::Quote(value),
                                                     " for -", name, ": ", st.message()));
    }
  } else {
    // The next argument is taken whatever it looks like, even with a leading '-': "-n -3" passes
    // "-3" to the value.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      return absl::InvalidArgumentError(absl::StrCat("flag needs an argument: -", name));
    }
    if (absl::Status st = flag->value->Set(value); !st.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("invalid value ", rz::Quote(value),
                                                     " for flag -", name, ": ", st.message()));
    }
  }
  // Reached only after the value accepted the text, so a rejected option gains no mark.
  actual_.insert(name);
  *more = true;
  return absl::OkStatus();
}

}  // namespace rz::config
