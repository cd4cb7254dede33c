// The option registry and the command-line parser.
//
// Command-line grammar (parsing stops at the first argument that is not an option, or after
// a lone "--"; a lone "-" is not an option):
//   -name=value   --name=value
//   -name value   --name value     (options that are not bool)
//   -name         --name           (bool options: sets true; -name=false clears)
#ifndef RZ_CONFIG_FLAG_SET_H_
#define RZ_CONFIG_FLAG_SET_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "config/value.h"

namespace rz::config {

// One registered option.
struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // text form of the value when it was registered
  std::unique_ptr<Value> value;
};

// True for the error of FlagSet::Set on a name that no option has.
bool IsNoSuchFlag(const absl::Status& status);

// Registered options by name, each with a set mark. Writes no output: every problem comes
// back as a status. Not thread-safe; used on the start-up path only.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Registers an option; the default text is the value's text form now.
  // REQUIRES: no option of that name exists (a programming error: panics).
  Flag& Register(std::string name, std::string usage, std::unique_ptr<Value> value);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Sets an option from text and gives it the set mark. NotFound "no such flag -NAME" when
  // no option has that name; the kind's InvalidArgument when the text does not parse.
  absl::Status Set(std::string_view name, std::string_view text);

  // True when the option carries the set mark.
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }

  // Visits options in ascending byte order of their names: all of them, or the set ones.
  void VisitAll(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(Flag&)>& fn);

  // Parses command-line arguments (without the program name); see the grammar above.
  // Stops at the first error. Arguments after the options are kept in args().
  absl::Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return args_; }
  bool parsed() const { return parsed_; }

  // The set marks and parse state, to undo a trial run. Option values are not included.
  struct State {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };
  State SaveState() const { return State{actual_, parsed_, args_}; }
  void RestoreState(State state);

 private:
  // Parses one option at args_[0]. Returns false (with OK) when options have ended.
  absl::Status ParseOne(bool* more);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace rz::config

#endif  // RZ_CONFIG_FLAG_SET_H_
