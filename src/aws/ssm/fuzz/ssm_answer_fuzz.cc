// Feeds arbitrary answers of the parameter store to DecodeGetParametersByPathAnswer, under
// a status picked by the first byte (200 for most inputs).
//
// Whatever the answer: a page comes only from a 200; an error of a 200 is one of the fixed
// "malformed answer" texts (nothing of the answer, which may hold decrypted values, goes
// into it); an error answer's text is one line of bounded length, and throttling and server
// errors read as unavailable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "aws/ssm/client.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "ssm_answer_fuzz: %s\n", what);
    abort();
  }
}

constexpr long kStatuses[] = {400, 401, 403, 404, 429, 500, 502, 503};
constexpr char kPrefix[] = "parameter store: AmazonSSM.GetParametersByPath: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const long status = data[0] < 0xc0 ? 200 : kStatuses[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto out = rz::aws::ssm::DecodeGetParametersByPathAnswer(status, body);
  if (out.ok()) {
    Check(status == 200, "a page from an error answer");
    return 0;
  }
  const absl::string_view text = out.status().message();
  Check(absl::StartsWith(text, kPrefix), "an error without the call's name");
  if (status == 200) {
    Check(absl::IsInternal(out.status()), "a malformed answer with the wrong code");
    const absl::string_view why = text.substr(sizeof kPrefix - 1);
    Check(why == "malformed answer: not a JSON object" ||
              why == "malformed answer: Parameters is not an array" ||
              why == "malformed answer: a parameter is not an object" ||
              why == "malformed answer: a parameter has no Name",
          "a malformed answer's text carries more than the fault");
    return 0;
  }
  Check(absl::StartsWith(text, absl::StrCat(kPrefix, "HTTP ", status)), "the status is missing");
  Check(text.find('\n') == text.npos && text.find('\r') == text.npos, "a text of several lines");
  // The prefix, the status, and the type and the message of at most 303 bytes each.
  Check(text.size() <= sizeof kPrefix + 8 + 2 * (303 + 2), "an error text without bound");
  if (status >= 500 || status == 429) {
    Check(absl::IsUnavailable(out.status()), "a server error that reads as final");
  }
  return 0;
}
