// Fuzzes everything of the configuration framework that reads outside input: the
// command line, the environment, a configuration file and the kind parsers.
//
// Input layout: three parts separated by 0xFF bytes: command-line arguments separated by
// NUL, environment entries separated by NUL, the content of a configuration file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "aws/ssm/client.h"
#include "config/config.h"
#include "config/value.h"

namespace {

struct Exited {};

std::vector<std::string> Split(absl::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (absl::string_view part : absl::StrSplit(s, sep)) out.emplace_back(part);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)rz::config::ParseDuration(input);
  (void)rz::config::ParseInt(input);
  (void)rz::config::ParseUint(input);
  (void)rz::config::ParseFloat(input);

  std::vector<std::string> parts = Split(input, '\xFF');
  parts.resize(3);
  const int fd = memfd_create("config_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!parts[2].empty() && write(fd, parts[2].data(), parts[2].size()) < 0) {
    close(fd);
    return 0;
  }

  std::string text = "x";
  int64_t number = 0;
  uint64_t id = 0;
  double rate = 1;
  absl::Duration timeout = absl::Seconds(5);
  bool flag = false;
  rz::config::Bundle bundle({{"a", {"number=1", "flag"}}, {"b", {"text=y"}}});
  std::ostringstream out;
  {
    rz::config::Config cfg;
    cfg.Name = "fuzz";
    cfg.EnvPrefix = "HV";
    cfg.ConfigFile = "/proc/self/fd/" + std::to_string(fd);
    cfg.Init();
    cfg.String(&text, "text", "text");
    cfg.Int(&number, "number", "number");
    cfg.Uint(&id, "id", "id");
    cfg.Float(&rate, "rate", "rate");
    cfg.Duration(&timeout, "timeout", "timeout");
    cfg.Bool(&flag, "flag", "flag");
    cfg.BundleVar(&bundle, "bundle", "bundle");
    cfg.Sensitive({"text"});
    cfg.SetOutput(&out);
    cfg.SetExit([](int) { throw Exited{}; });
    cfg.SetEnvironment(Split(parts[1], '\0'));
    // The parameter store is never reached: a prefix from the input must not go out.
    cfg.SetParameterStoreFactory([] { return std::unique_ptr<rz::aws::ssm::Client>(); });
    try {
      (void)cfg.Parse({Split(parts[0], '\0')});
      (void)cfg.CurrentConfig();
      cfg.SetMultipleWithSource("api", cfg.Normalize(Split(parts[1], '\0')));
      cfg.Usage(true);
      cfg.UsageJSON(true, true);
    } catch (const Exited&) {
    }
  }
  close(fd);
  return 0;
}
