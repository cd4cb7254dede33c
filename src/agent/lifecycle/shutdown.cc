#include "agent/lifecycle/shutdown.h"

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/options/options.h"
#include "core/panic.h"
#include "log/log.h"
#include "platform/signals.h"
#include "platform/stack.h"

namespace rz::lifecycle {

Shutdown::Shutdown(CleanupParts parts, ShutdownHooks hooks, Clock& clock)
    : parts_(std::move(parts)), hooks_(std::move(hooks)), clock_(clock) {}

Shutdown::~Shutdown() {
  stop_.Fire();
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

void Shutdown::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> l(mu_);
  tasks_.emplace_back(std::move(body));
}

bool Shutdown::Await(chan::Signal& s) { return chan::Select().On(s).On(stop_).Wait() == 0; }

bool Shutdown::Cleanup() {
  if (hooks_.allow_second_processor) hooks_.allow_second_processor();
  if (!clock_.Sleep(kCleanupPause, stop_)) return false;
  // The listeners close in parallel; a close may wait for its receive loop.
  for (const CleanupListener& l : parts_.listeners) {
    ingest::Server* s = l.server;
    Start([s] { (void)s->Close(); });
  }
  for (const CleanupListener& l : parts_.listeners) {
    stage_.Set(l.stage);
    if (!Await(*l.exited)) return false;
  }
  parts_.batches->Close();
  parts_.close_dispatch->Fire();
  stage_.Set("senderExited");
  if (!Await(*parts_.sender_exited)) return false;
  stage_.Set(parts_.ticker->String());
  parts_.ticker->Stop();
  return Await(parts_.ticker->FinishCh());
}

void Shutdown::OnSignal(int sig) {
  const std::string signal_name = platform::SignalName(sig);

  Start([this] {
    if (clock_.Sleep(kShutdownLimit, stop_)) timer_.Fire();
  });
  Start([this, signal_name] {
    const bool ok =
        hooks_.send_event(absl::StrCat(options::kName, " ", options::ProgramVersion(),
                                       " stopped: signal received (", signal_name, ")"));
    event_accepted_.store(ok);
    sent_.Fire();
  });
  Start([this] {
    try {
      Cleanup();
    } catch (const Failure& f) {
      log::Printf("EXIT CLEANUP PANIC: %s\n%s", f.message(), f.stack());
      cleanup_failed_.store(true);
    } catch (...) {
      log::Printf("EXIT CLEANUP PANIC: %s\n%s", DescribeCurrentException(), platform::StackTrace());
      cleanup_failed_.store(true);
    }
    done_.Fire();
  });

  // Waits for both, or for the timer (the Shutdown being destroyed ends the wait too).
  // What has finished when the wait ends counts, also when the timer came at the same time.
  while (!(sent_.Fired() && done_.Fired())) {
    if (chan::Select().On(sent_).On(done_).On(timer_).On(stop_).Wait() >= 2) break;
  }
  // An event that could not be sent is not reported as sent.
  const std::string event =
      sent_.Fired() && event_accepted_.load() ? "[event:sent]" : "[event:timeout]";
  std::string extra;
  if (done_.Fired()) {
    extra = cleanup_failed_.load() ? "[extra:panic]" : "[extra:clean]";
  } else {
    extra = absl::StrCat("[extra:timeout:", stage_.Get(), "]");
  }
  log::Println(options::kName, "version", options::ProgramVersion(), "exiting on", signal_name,
               event, extra);
}

void Shutdown::HandleFirst(chan::Queue<int>& signals) {
  std::optional<int> sig = signals.Receive();
  if (!sig) Panic("the queue of termination signals was closed");
  OnSignal(*sig);
}

absl::Status DeliverTerminationSignals(chan::Queue<int>& signals) {
  return platform::NotifyTerminationSignals([&signals](int sig) {
    // A signal that finds the queue full is dropped; the first one is being handled.
    (void)signals.TrySend(std::move(sig));
  });
}

}  // namespace rz::lifecycle
