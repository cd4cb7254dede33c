// ro-zavizuvoda: gathers metric observations from the sibling agents on this host,
// aggregates them into one-minute series and delivers them to the metrics API.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "agent/options/options.h"
#include "agent/options/startup.h"
#include "config/config.h"
#include "core/text.h"

int main(int argc, char** argv) {
  rz::config::Config cfg;
  rz::options::Options opts;
  rz::options::ConfigInit(cfg, opts, argc, argv);

  // The network set-up, the API client, the log file and the agent's tasks are not part of
  // this build yet: refuse to pretend to run.
  const std::string line = absl::StrFormat(
      "%s [FATAL] pid[%d] %s\n", rz::FormatLogTime(absl::Now()), static_cast<int>(getpid()),
      "not yet able to run: network, API and task start-up are missing from this build");
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
