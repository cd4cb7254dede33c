// gzip (RFC 1952) streams over std::ostream / std::istream, for the saved state only.
#ifndef RZ_ACCUM_INTERNAL_GZIP_H_
#define RZ_ACCUM_INTERNAL_GZIP_H_

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rz::accum::internal {

// Compresses what is written to it into one gzip member at zlib's default level.
//
//   GzipWriter gz(out);
//   RETURN_IF_ERROR(gz.Init());
//   RETURN_IF_ERROR(gz.Write(bytes));   // as often as needed
//   RETURN_IF_ERROR(gz.Close());        // writes the trailer
class GzipWriter {
 public:
  explicit GzipWriter(std::ostream& out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  absl::Status Init();
  absl::Status Write(std::string_view data);
  // Finishes the member and flushes the stream.
  absl::Status Close();

 private:
  absl::Status Deflate(std::string_view data, int flush);

  struct State;
  std::unique_ptr<State> state_;
  std::ostream& out_;
};

// Reads the whole of a gzip stream (one member or several in a row) from `in` and returns
// the inflated bytes. Refuses input that inflates to more than `max_bytes`, a damaged or
// truncated stream, and bytes after the last member that do not begin another member.
absl::StatusOr<std::string> GunzipAll(std::istream& in, size_t max_bytes);

}  // namespace rz::accum::internal

#endif  // RZ_ACCUM_INTERNAL_GZIP_H_
