// ro-zavizuvoda: gathers metric observations from the sibling agents on this host,
// aggregates them into one-minute series and delivers them to the metrics API.
#include "agent/options/options.h"
#include "agent/options/startup.h"
#include "config/config.h"
#include "log/fatal.h"
#include "log/log.h"

int main(int argc, char** argv) {
  return rz::common::CatchPanic([&] {
    rz::config::Config cfg;
    rz::options::Options opts;
    rz::options::ConfigInit(cfg, opts, argc, argv);

    // The network set-up, the API client, the log file and the agent's tasks are not part
    // of this build yet: refuse to pretend to run.
    rz::log::Fatalln(
        "not yet able to run: network, API and task start-up are missing from "
        "this build");
    return 1;
  });
}
