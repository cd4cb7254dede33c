// Option kinds: the typed values behind registered options, each with a parser for the text
// that sources supply and a text form for reports.
//
//   kind      accepted text                                          text form
//   text      anything                                               as is
//   bool      1 t T TRUE true True / 0 f F FALSE false False         "true" / "false"
//   signed    [+-] then decimal, 0x.., 0o.., 0b.. or leading-0 octal  decimal
//   unsigned  as signed, without sign                                decimal
//   float     decimal or exponent notation (also inf, nan)           shortest form ("1", "1e+06")
//   duration  [+-] (number unit)+ with units ns us µs ms s m h, or 0  same notation ("1m30s")
//   bundle    one of the bundle's group names                        the selected group
#ifndef RZ_CONFIG_VALUE_H_
#define RZ_CONFIG_VALUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace rz::config {

// Parsers of the kinds, shared by the option values and usable on their own. Errors are
// InvalidArgument ("invalid syntax", "value out of range", ...).
absl::StatusOr<bool> ParseBool(std::string_view s);
absl::StatusOr<int64_t> ParseInt(std::string_view s);
absl::StatusOr<uint64_t> ParseUint(std::string_view s);
absl::StatusOr<double> ParseFloat(std::string_view s);
absl::StatusOr<absl::Duration> ParseDuration(std::string_view s);

// Text forms of the kinds.
std::string FormatFloat(double v);
std::string FormatDuration(absl::Duration d);

// A typed option value. Set parses a source's text; on failure the value is unchanged.
class Value {
 public:
  virtual ~Value() = default;
  virtual absl::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Bool options may be given on the command line without a value.
  virtual bool IsBool() const { return false; }
};

// The value of a bundle option: named groups of option settings, one of which a source may
// select. Each entry of a group is "name=value", or a bare "name" meaning "name=true".
class Bundle {
 public:
  Bundle() = default;
  explicit Bundle(std::map<std::string, std::vector<std::string>> options)
      : options_(std::move(options)) {}

  const std::map<std::string, std::vector<std::string>>& options() const { return options_; }
  // The selected group name; empty when none is.
  const std::string& selected() const { return selected_; }
  // Selects `group`; InvalidArgument when the bundle has no such group.
  absl::Status Select(std::string_view group);
  // The settings of the selected group, option name -> text; empty when nothing (or an
  // empty group) is selected. A later entry overwrites an earlier one of the same name.
  std::map<std::string, std::string> Get() const;

 private:
  std::map<std::string, std::vector<std::string>> options_;
  std::string selected_;
};

// Values bound to a variable that the caller owns and reads after parsing.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  int64_t* p_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  uint64_t* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override { return FormatFloat(*p_); }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(absl::Duration* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override { return config::FormatDuration(*p_); }

 private:
  absl::Duration* p_;
};

class BundleValue final : public Value {
 public:
  explicit BundleValue(Bundle* p) : p_(p) {}
  absl::Status Set(std::string_view text) override { return p_->Select(text); }
  std::string String() const override { return p_->selected(); }
  Bundle* bundle() const { return p_; }

 private:
  Bundle* p_;
};

}  // namespace rz::config

#endif  // RZ_CONFIG_VALUE_H_
