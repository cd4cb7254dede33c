// The listeners of the agent: made at start-up from the three listen options, each run by
// a task of its own under the task runner, closed by the cleanup.
//
//   std::vector<std::unique_ptr<Listener>> ls =
//       CreateListeners({opts.aggr_uri, opts.aggr_bin_uri, unix_path}, listener_log);
//   std::thread([&] { RunListener(*ls[0], batches, listener_log, run_options); }).detach();
#ifndef RZ_AGENT_LIFECYCLE_LISTENERS_H_
#define RZ_AGENT_LIFECYCLE_LISTENERS_H_

#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/logger.h"
#include "core/robustly/robustly.h"
#include "ingest/server.h"

namespace rz::lifecycle {

// One listener of the task table: its server, check-in name, protocol and exit signal.
struct Listener {
  std::unique_ptr<ingest::Server> server;
  std::string task_name;  // "ReceiveMessages", "ReceiveGobMessages", "ReceiveUnixGobMessages"
  bool text = false;      // the text line protocol, else binary samples
  std::string stage;      // the shutdown stage while the cleanup waits for it
  chan::Signal exited;    // fired once its task has ended
};

// The listen options, after the {RUNDIR} substitution of the stream-socket path.
struct ListenAddresses {
  std::string aggr_uri;       // text lines over UDP; empty: none
  std::string aggr_bin_uri;   // binary samples over UDP; empty: none
  std::string unix_bin_path;  // binary samples over a local stream socket; empty: none
};

// Creates the listeners in the order text, binary, stream socket, each asking for a 32 MiB
// receive buffer. A UDP listener that cannot be made, a malformed stream-socket path and no
// listener at all end the process with a FATAL line (exit code 1); a stream socket that
// cannot be made is logged at WARN and skipped. `listener_log` gets the buffer lines.
std::vector<std::unique_ptr<Listener>> CreateListeners(const ListenAddresses& addresses,
                                                       Logger& listener_log);

// The task of one listener: runs its receive loop under the task runner until the server
// is closed, then fires its exit signal.
void RunListener(Listener& l, ingest::BatchQueue& batches, Logger& listener_log,
                 const robustly::RunOptions& run_options);

}  // namespace rz::lifecycle

#endif  // RZ_AGENT_LIFECYCLE_LISTENERS_H_
