/*
 * Decides which option values may take effect. CheckOptionRange holds the rules for a single
 * value, and two callers share it: CheckRanges turns the first bad value of the current
 * configuration into an error, while RefuseFromApi deletes bad entries from the fetched map and
 * logs them. RefuseFromApi changes only that map and leaves the configuration as it is, so it has
 * to run before the fetched values are applied. InsecureTransportWarnings is separate from these:
 * it returns text and refuses nothing.
 */
#include "agent/options/checks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "aws/s3/s3.h"
#include "config/value.h"
#include "core/redact.h"
#include "core/text.h"
#include "log/log.h"

namespace rz::options {
namespace {

// Both bounds are inclusive. They are signed even for an option of unsigned kind.
struct IntRange {
  std::string_view name;
  int64_t lo, hi;
};

// Integer options (signed kind, except snapshot-backoff, which is unsigned).
constexpr IntRange kIntRanges[] = {
    {"compression-level", -2, 9},
    {"backlog", 1, 1000000},
    {"backlog-extra", 0, 1000000},
    // log-max-size megabytes of 1,000,000 bytes: the byte count must fit 64 bits.
    {"log-max-size", 0, std::numeric_limits<int64_t>::max() / 1000000},
    {"log-max-backups", 0, std::numeric_limits<int32_t>::max()},
    {"max-query-metrics", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    // A state saved at a stop has its last flush up to snapshot-backoff + 60 s behind; a
    // start accepts a state up to 720 s old.
    {"snapshot-backoff", 0, 600},
};

// An empty result means only that the option has no integer range; CheckOptionRange then goes on
// to the options of other kinds.
std::optional<IntRange> IntRangeOf(std::string_view name) {
  for (const IntRange& r : kIntRanges) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

absl::Status Between(int64_t lo, int64_t hi) {
  return absl::InvalidArgumentError(absl::StrCat("must be between ", lo, " and ", hi));
}

}  // namespace

absl::Status CheckOptionRange(std::string_view name, std::string_view text) {
  if (std::optional<IntRange> r = IntRangeOf(name)) {
    // Parsed as unsigned because a value such as 9223372036854775808 does not fit int64_t: it has
    // to be read as a number to be refused as too large. The lower bound of 0 needs no test here.
    if (name == "snapshot-backoff") {
      absl::StatusOr<uint64_t> v = config::ParseUint(text);
      if (v.ok() && *v > static_cast<uint64_t>(r->hi)) return Between(r->lo, r->hi);
      return absl::OkStatus();
    }
    absl::StatusOr<int64_t> v = config::ParseInt(text);
    // For compression-level, -3 and 10 are refused while -2 and 9 pass. A text that does not parse
    // skips the test and yields OK.
    if (v.ok() && (*v < r->lo || *v > r->hi)) return Between(r->lo, r->hi);
    return absl::OkStatus();
  }
  if (name == "robust-rate") {
    absl::StatusOr<double> v = config::ParseFloat(text);
    // NaN compares false with every rate: the task runner would never give up.
    if (v.ok() && (std::isnan(*v) || *v < 0)) {
      return absl::InvalidArgumentError("must be a number, 0 or more");
    }
    return absl::OkStatus();
  }
  if (name == "robust-timeout") {
    absl::StatusOr<absl::Duration> v = config::ParseDuration(text);
    // Zero is allowed: "0s" passes and "-1s" is refused.
    if (v.ok() && *v < absl::ZeroDuration()) {
      return absl::InvalidArgumentError("must be 0s or more");
    }
    return absl::OkStatus();
  }
  return absl::OkStatus();
}

absl::Status CheckRanges(const config::Config& cfg) {
  // Defaults are checked along with values that were set, so a default outside its range would
  // fail here too.
  for (const auto& [name, o] : cfg.CurrentConfig()) {
    absl::Status st = CheckOptionRange(name, o.Value);
    if (st.ok()) continue;
    // The message quotes the value in full. Neither dump-secret nor api-token has a range, so
    // neither can reach this point; keep that in mind when adding a range.
    return absl::InvalidArgumentError(
        absl::StrCat("invalid value ", Quote(o.Value), " for option ", name, " (set by ",
                     o.Source.empty() ? "default" : o.Source, "): ", st.message()));
  }
  return absl::OkStatus();
}

const std::vector<std::string_view>& LocalOnlyOptions() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string_view> kLocal = {
      "save-file", "log-dir",  "lock-dir",     "run-dir",
      "pid-dir",   "aggr-uri", "aggr-bin-uri", "aggr-unix-bin-uri"};
  return kLocal;
}

void RefuseFromApi(config::Config& cfg, std::map<std::string, std::string>& fetched) {
  // A copy taken before the loop, so the iterators into it and the "keeping" values in the log
  // lines hold for the whole pass.
  const config::CurrentOptions current = cfg.CurrentConfig();
  for (auto it = fetched.begin(); it != fetched.end();) {
    // These refer into the map entry itself, so each branch below logs before it erases.
    const std::string& name = it->first;
    const std::string& text = it->second;
    auto cur = current.find(name);
    // Unknown names are the framework's to drop; options set by another source keep that
    // source's value whatever the API says.
    const bool open = cur != current.end() && !cfg.registry().IsSet(name);
    // Local-only names are dropped whether or not the option is open. The log-type and range
    // checks apply to open options alone, and other entries stay in the map.
    bool local = false;
    for (std::string_view l : LocalOnlyOptions()) local |= l == name;
    if (local) {
      // A value equal to the current one is dropped without a WARN, since refusing it changes
      // nothing.
      if (open && cur->second.Value != text) {
        log::Warnf(
            "refusing option %s from the API (%s): files and listen "
            "addresses are set only "
            "locally; keeping %s",
            name, Quote(text), Quote(cur->second.Value));
      }
      it = fetched.erase(it);
      continue;
    }
    // A log type the start refuses would end every agent's start at once.
    if (open && name == "log-type" && text != "file" && text != "syslog" && text != "stderr") {
      log::Warnf(
          "refusing value %s of option log-type from the API: must be file, syslog or "
          "stderr; keeping %s",
          Quote(text), Quote(cur->second.Value));
      it = fetched.erase(it);
      continue;
    }
    if (open) {
      // With compression-level at its default of -1, a fetched "42" is removed and the WARN
      // reports that "-1" is kept.
      if (absl::Status st = CheckOptionRange(name, text); !st.ok()) {
        log::Warnf("refusing value %s of option %s from the API: %s; keeping %s", Quote(text), name,
                   st.message(), Quote(cur->second.Value));
        it = fetched.erase(it);
        continue;
      }
    }
    // Reached only by entries that stay; the erasing branches continue from the iterator that
    // erase returns.
    ++it;
  }
}

std::vector<std::string> InsecureTransportWarnings(
    const Options& opts, const std::function<const char*(const char*)>& getenv) {
  auto plain_http = [](std::string_view url) {
    return absl::StartsWithIgnoreCase(
        absl::StripLeadingAsciiWhitespace(absl::string_view(url.data(), url.size())), "http://");
  };
  std::vector<std::string> out;
  if (opts.skip_certs) {
    out.push_back(
        "skip-certs is set: TLS certificates and host names are not "
        "checked, so anyone on the "
        "path can pose as the API or S3 and read the API token, the "
        "configuration and the "
        "metrics");
  }
  if (plain_http(opts.api_uri)) {
    // The password is removed before quoting, because this text is meant for the log.
    out.push_back(absl::StrCat("api-uri ", Quote(RedactUrlPassword(opts.api_uri)),
                               " is not https: the API token, the configuration and the "
                               "metrics travel in clear"));
  }
  // The archive counts as configured only when bucket, key and secret are all given; otherwise an
  // http endpoint draws no warning.
  const bool archive =
      !opts.dump_bucket.empty() && !opts.dump_key.empty() && !opts.dump_secret.empty();
  for (const char* var : aws::kS3EndpointVariables) {
    const char* v = getenv(var);
    if (v == nullptr || *v == '\0') continue;
    if (archive && plain_http(v)) {
      out.push_back(absl::StrCat("the S3 endpoint ", Quote(RedactUrlPassword(v)), " (", var,
                                 ") is not https: archived series, and the API token that "
                                 "each archive holds, travel in clear"));
    }
    // The first variable with a non-empty value ends the search. If it holds an https address, an
    // http address in a later variable is not reported.
    break;
  }
  return out;
}

}  // namespace rz::options
