// loadgen: sends metric observations to a listener and prints what it sent.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loadgen/loadgen.h"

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
  auto result = rz::loadgen::Run(*opts);
  if (!result.ok()) {
    std::fprintf(stderr, "loadgen: %s\n", std::string(result.status().message()).c_str());
    return 1;
  }
  std::printf("%s\n", rz::loadgen::Summary(*opts, *result).c_str());
  return 0;
}
