// The usage reports.
//
// Text report:
//   NAME is SYNOPSIS\n\n
//   for each option:  "  -NAME=%q(default)" padded to 30 bytes (or, when longer, followed by
//                     a line end and 30 spaces), a space, the help text, a line end
//   \n  Flag                         Current value\n
//   44 dashes \n
//   for each option:  "  -%-27s %q\n" with the name and the current value ("<sensitive>")
//
// JSON report (members in this order; "synopsis" left out when empty; "scope" only when
// hidden options are included):
//   {"name":..,"version":..,"synopsis":..,"buildVersion":..,
//    "options":[{"name":..,"description":..,"default":..,"scope":"hidden"|"public"},..]}\n
#include <ostream>
#include <string>

#include "absl/strings/str_format.h"
#include "config/config.h"
#include "config/internal/text.h"
#include "core/panic.h"
#include "core/redact.h"
#include "core/text.h"

namespace rz::config {
namespace {

constexpr size_t kUsageColumn = 30;

}  // namespace

void Config::Usage(bool include_hidden) {
  Init();
  const std::set<std::string> hidden = HiddenSet();
  std::string out = absl::StrFormat("%s is %s\n\n", Name, Synopsis);
  registry_->VisitAll([&](Flag& f) {
    if (!include_hidden && hidden.count(f.name) > 0) return;
    std::string first = "  -" + f.name + "=" + rz::Quote(f.def_value);
    if (first.size() <= kUsageColumn) {
      first.append(kUsageColumn - first.size(), ' ');
    } else {
      first.push_back('\n');
      first.append(kUsageColumn, ' ');
    }
    out.append(first).append(" ").append(f.usage).append("\n");
  });
  out.append(
      "\n  Flag                         Current value\n"
      "--------------------------------------------\n");
  registry_->VisitAll([&](Flag& f) {
    if (!include_hidden && hidden.count(f.name) > 0) return;
    auto s = sensitive_.find(f.name);
    const bool sensitive = s != sensitive_.end() && s->second;
    // A URL's password is not shown either (proxy-uri, api-uri).
    out.append(absl::StrFormat(
        "  -%-27s %s\n", f.name,
        rz::Quote(sensitive ? "<sensitive>" : RedactUrlPassword(f.value->String()))));
  });
  *out_ << out;
  out_->flush();
}

absl::StatusOr<std::string> Config::marshal(bool include_hidden) {
  Init();
  const std::set<std::string> hidden = HiddenSet();
  std::string out = "{\"name\":";
  internal::AppendJsonString(&out, Name);
  out.append(",\"version\":");
  internal::AppendJsonString(&out, Version);
  if (!Synopsis.empty()) {
    out.append(",\"synopsis\":");
    internal::AppendJsonString(&out, Synopsis);
  }
  out.append(",\"buildVersion\":");
  internal::AppendJsonString(&out, BuildVersion);
  out.append(",\"options\":[");
  bool first = true;
  registry_->VisitAll([&](Flag& f) {
    const bool is_hidden = hidden.count(f.name) > 0;
    if (!include_hidden && is_hidden) return;
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"name\":");
    internal::AppendJsonString(&out, f.name);
    out.append(",\"description\":");
    internal::AppendJsonString(&out, f.usage);
    out.append(",\"default\":");
    internal::AppendJsonString(&out, f.def_value);
    if (include_hidden) {
      out.append(is_hidden ? ",\"scope\":\"hidden\"" : ",\"scope\":\"public\"");
    }
    out.push_back('}');
  });
  out.append("]}\n");
  return out;
}

void Config::UsageJSON(bool include_hidden, bool indent) {
  absl::StatusOr<std::string> json = marshal(include_hidden);
  if (!json.ok()) Panic("config: usage JSON: " + std::string(json.status().message()));
  *out_ << (indent ? internal::IndentJson(*json, "  ") : *json);
  out_->flush();
}

}  // namespace rz::config
