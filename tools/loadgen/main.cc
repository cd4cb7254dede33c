// loadgen: sends metric observations to a listener and prints what it sent.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loadgen/loadgen.h"

namespace {

// Set by SIGINT and SIGTERM: the run ends early and still prints what it sent.
std::atomic<bool> stop{false};
void OnSignal(int) { stop.store(true); }
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = rz::loadgen::ParseArgs(args);
  if (!opts.ok()) {
    if (absl::IsCancelled(opts.status())) {  // --help
      std::fputs(std::string(opts.status().message()).c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "loadgen: %s\n%s", std::string(opts.status().message()).c_str(),
                 rz::loadgen::Usage().c_str());
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  auto result = rz::loadgen::Run(*opts, &stop);
  if (!result.ok()) {
    std::fprintf(stderr, "loadgen: %s\n", std::string(result.status().message()).c_str());
    return 1;
  }
  std::printf("%s\n", rz::loadgen::Summary(*opts, *result).c_str());
  return 0;
}
