// ro-zavizuvoda: gathers metric observations from the sibling agents on this host,
// aggregates them into one-minute series and delivers them to the metrics API.
#include "agent/lifecycle/lifecycle.h"

int main(int argc, char** argv) { return rz::lifecycle::Main(argc, argv); }
