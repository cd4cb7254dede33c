// Writes series JSON and its gzip form, with the values they must read back to, for the
// independent check in json_check_test.py.
//
//   json_sample DIR
// writes DIR/payload.json, DIR/payload.json.gz and DIR/expect.txt with one line per series
//   S <host> <hex of the name bytes> <startts> <number of points>
// followed by one line per point
//   P <X> <hex of the 64 bits of Y>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "series/codec.h"
#include "series/series.h"

namespace {

using rz::series::HostMetrics;
using rz::series::MetricPoint;
using rz::series::MetricSeries;

// Each byte is read as unsigned, so it is a value from 0 to 255 and gives exactly two digits. An
// empty string gives an empty result, which leaves two spaces side by side in the S line of the
// unnamed series.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += absl::StrFormat("%02x", c);
  return out;
}

std::vector<HostMetrics> Sample() {
  // Several values sit just either side of a limit: 9.999999999999999e-7 and 1e-6,
  // 999999999999999900000 and 1e21. 1e15 + 0.125 is below 2^53 but not whole, and 9007199254740994
  // is 2^53 + 2, so WriteY passes both to the general writer.
  const double tricky[] = {0,
                           1,
                           -0.5,
                           0.1,
                           1.0 / 3,
                           12.5,
                           1e-6,
                           1e-7,
                           9.999999999999999e-7,
                           1.5e-10,
                           123456789012345680000.0,
                           999999999999999900000.0,
                           1e21,
                           1e15 + 0.125,
                           9007199254740994.0,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           18446744073709551615.0,
                           -1e300};
  std::vector<HostMetrics> out;
  HostMetrics a{std::numeric_limits<uint64_t>::max(), {}};
  MetricSeries s{"host.cpu.user", 1700000040, {}};
  uint32_t x = 0;
  for (double v : tricky) s.points.push_back({x++, v});
  // This X has ten digits, the most a uint32_t can have; the loop above reaches only 19.
  s.points.push_back({std::numeric_limits<uint32_t>::max(), 2.5});
  a.metrics.push_back(s);
  a.metrics.push_back({"empty", 60, {}});
  out.push_back(a);

  // Names that need escaping.
  HostMetrics b{0, {}};
  // The name with a NUL needs its explicit length of 9, since a plain literal would end at the
  // NUL. Its literal is split because "\x00c" would read the c as another hex digit.
  const std::string names[] = {"<script>alert('&')</script>",
                               "quote\" backslash\\ slash/",
                               "\b\f\n\r\t",
                               std::string("nul\x00"
                                           "ctl\x1f\x7f",
                                           9),
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "\xe2\x80\xa8\xe2\x80\xa9",
                               "bad\xffutf8",
                               ""};
  uint32_t start = 0;
  for (const auto& n : names) b.metrics.push_back({n, start += 60, {{1, 1}}});
  out.push_back(b);

  // Doubles from random bit patterns: every magnitude and digit count.
  std::mt19937_64 rng(20261215);
  // 2^53 + 1 has no exact double, so a reader that takes host through a double gets
  // 9007199254740992 and the difference shows.
  HostMetrics c{9007199254740993ull, {}};
  MetricSeries r{"random", 4294967280u, {}};
  // Infinities and NaNs are drawn again, because a single one would make the whole encoding fail.
  while (r.points.size() < 5000) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) r.points.push_back({static_cast<uint32_t>(rng()), v});
  }
  c.metrics.push_back(r);
  out.push_back(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_sample DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<HostMetrics> sample = Sample();
  absl::StatusOr<std::string> json = rz::series::MarshalSeries(sample);
  absl::StatusOr<std::string> gz = rz::series::CompressSeries(sample, -1);
  // Both encodings are checked before a file is opened, so a failure here leaves the contents of
  // DIR as they were.
  if (!json.ok() || !gz.ok()) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  std::ofstream(dir + "/payload.json", std::ios::binary) << *json;
  std::ofstream(dir + "/payload.json.gz", std::ios::binary) << *gz;
  std::ofstream expect(dir + "/expect.txt");
  for (const HostMetrics& h : sample) {
    for (const MetricSeries& s : h.metrics) {
      expect << "S " << h.host << " " << Hex(s.name) << " " << s.start_ts << " " << s.points.size()
             << "\n";
      for (const MetricPoint& p : s.points) {
        // The braces copy Y first: std::bit_cast takes a reference, and none may be bound to the
        // packed field. The bits of 1.0 print as 3ff0000000000000, which spares the comparison any
        // decimal rounding.
        expect << "P " << p.x << " "
               << absl::StrFormat("%016x", std::bit_cast<uint64_t>(double{p.y})) << "\n";
      }
    }
  }
  return expect.good() ? 0 : 1;
}
