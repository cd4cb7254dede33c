// ro-zavizuvoda-status: what every ro-zavizuvoda agent on this machine is doing.
#include <iostream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "tools/status/status_report.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return rz::status_tool::Main(args, std::cout, std::cerr, absl::Now());
}
