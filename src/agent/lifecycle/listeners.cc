/*
 * Turns the configured listen addresses into running receive loops. CreateListeners opens a server
 * per non-empty address and pairs it with its task name, protocol and shutdown stage; RunListener
 * later drives one of them on its caller's thread, feeding the shared batch queue. The exit signal
 * fired at the end of that run is what tells a waiting shutdown that the loop is done.
 */
#include "agent/lifecycle/listeners.h"

#include <utility>

#include "absl/strings/match.h"
#include "agent/lifecycle/slots.h"
#include "checkin/state.h"
#include "log/log.h"
#include "platform/hostport.h"

namespace rz::lifecycle {
namespace {

constexpr int kListenerBufferBytes = 33554432;  // 32 MiB

// Listeners are meant for the sibling agents of this host: one that any other host can
// reach is said out loud, whichever source set its address.
void WarnUnlessLoopback(const char* option, const ingest::Server& s) {
  const std::string addr = s.Addr();
  absl::StatusOr<platform::HostPort> hp = platform::SplitHostPort(addr);
  // An address that cannot be split falls through to the warning as well, so only a confirmed
  // loopback IP stays silent.
  if (hp.ok() && platform::IsLoopbackIp(hp->host)) return;
  log::Warnf(
      "%s listens on %s, which is not a loopback address: other hosts can send it "
      "observations",
      option, addr);
}

}  // namespace

std::vector<std::unique_ptr<Listener>> CreateListeners(const ListenAddresses& addresses,
                                                       Logger& listener_log) {
  std::vector<std::unique_ptr<Listener>> listeners;
  auto add = [&listeners](std::unique_ptr<ingest::Server> s, const char* name, bool text,
                          const char* stage) {
    // Held by pointer so that its address survives growth of the vector: tasks and the shutdown
    // keep raw pointers to the listener and its exit signal.
    auto l = std::make_unique<Listener>();
    l->server = std::move(s);
    l->task_name = name;
    l->text = text;
    l->stage = stage;
    listeners.push_back(std::move(l));
  };
  // Every listener asks for 32 MiB, the text one too: at the system default (often
  // 208 KiB) a burst overflows the socket before the loop can take it.
  auto set_buffer = [&listener_log](ingest::Server& s, const char* name, const std::string& where) {
    // A refused size is not fatal; the listener keeps the buffer it has, and the size is still
    // logged below.
    if (absl::Status st = s.SetReadBufferSize(kListenerBufferBytes); !st.ok()) {
      log::Warnln("cannot set the receive buffer of", where, "to 32 MiB:", st);
    }
    ingest::LogReadBufferSize(s, name, kListenerBufferBytes, listener_log);
  };
  if (!addresses.aggr_uri.empty()) {
    auto s = ingest::NewServer("udp", addresses.aggr_uri);
    // Fatalln does not return, so `**s` below is reached only with a server.
    if (!s.ok()) log::Fatalln(s.status());
    WarnUnlessLoopback("aggr-uri", **s);
    set_buffer(**s, "ReceiveMessages", addresses.aggr_uri);
    // Comes last because it moves the server out of `s`, which the two calls above still use.
    add(std::move(*s), "ReceiveMessages", true, "asExited");
  }
  if (!addresses.aggr_bin_uri.empty()) {
    auto s = ingest::NewServer("udp", addresses.aggr_bin_uri);
    if (!s.ok()) log::Fatalln(s.status());
    WarnUnlessLoopback("aggr-bin-uri", **s);
    set_buffer(**s, "ReceiveGobMessages", addresses.aggr_bin_uri);
    add(std::move(*s), "ReceiveGobMessages", false, "asGobExited");
  }
  const std::string& unix_path = addresses.unix_bin_path;
  if (!unix_path.empty()) {
    // "/run/a.gob" passes; "run/a.gob" and "/run/a.sock" end the process.
    if (!absl::StartsWith(unix_path, "/") || unix_path.size() < 4 ||
        !absl::EndsWith(unix_path, ".gob")) {
      log::Fatalln("binary UDS uri must start with / and end in .gob:", unix_path);
    }
    auto s = ingest::NewServer("unix", unix_path);
    if (!s.ok()) {
      log::Warnln(s.status());
    } else {
      set_buffer(**s, "ReceiveUnixGobMessages", unix_path);
      add(std::move(*s), "ReceiveUnixGobMessages", false, "asUnixGobExited");
    }
  }
  // Also reached when the stream socket was the sole address and could not be made.
  if (listeners.empty()) log::Fatalln("no listening URIs");
  return listeners;
}

void RunListener(Listener& l, ingest::BatchQueue& batches, Logger& listener_log,
                 const robustly::RunOptions& run_options) {
  RunRegistered(l.task_name, absl::ZeroDuration(), run_options, [&](checkin::State&) {
    absl::Status s = l.text ? l.server->ReceiveMessages(batches, &listener_log)
                            : l.server->ReceiveGobMessages(batches, &listener_log);
    if (!s.ok()) log::Warnln(l.task_name, "ended:", s);
  });
  // Fires only after the task runner has returned, not after each run of the loop.
  l.exited.Fire();
}

}  // namespace rz::lifecycle
