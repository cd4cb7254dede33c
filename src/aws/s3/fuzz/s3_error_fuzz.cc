// Feeds arbitrary error answers of S3 to ReadError: the body is read as an XML error
// document, under a status picked by the first byte.
//
// Whatever the body, the record keeps the status, its text is never empty (the status line
// stands in for a missing Message), and the status made of it carries the record back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "aws/s3/s3.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "s3_error_fuzz: %s\n", what);
    abort();
  }
}

constexpr int kStatuses[] = {301, 307, 400, 403, 404, 409, 412, 429,
                             500, 501, 503, 100, 201, 302, 405, 599};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rz::aws::s3::Error;
  if (size == 0) return 0;
  const int code = kStatuses[data[0] % 16];
  const std::string status_line = absl::StrCat(code, " Status");
  const absl::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Error e = rz::aws::s3::ReadError(code, status_line, body);
  Check(e.status_code == code, "the record lost the status");
  Check(!e.Text().empty(), "an error without a text");
  if (body.empty()) Check(e.code.empty() && e.Text() == status_line, "an empty body gave fields");

  const absl::Status st = rz::aws::s3::ToStatus(e);
  Check(!st.ok(), "an error answer became a success");
  Check(st.message() == e.Text(), "the status does not read as the record's text");
  const std::optional<Error> back = rz::aws::s3::AsError(st);
  Check(back.has_value(), "the status lost its record");
  Check(back->status_code == e.status_code && back->code == e.code && back->message == e.message &&
            back->bucket_name == e.bucket_name && back->request_id == e.request_id &&
            back->host_id == e.host_id,
        "the record came back changed");
  return 0;
}
