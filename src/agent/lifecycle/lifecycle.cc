#include "agent/lifecycle/lifecycle.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "agent/accumulate/accumulate.h"
#include "agent/lifecycle/paths.h"
#include "agent/lifecycle/slots.h"
#include "agent/options/options.h"
#include "agent/options/startup.h"
#include "agent/workunit/workunit.h"
#include "api/endpoints.h"
#include "config/config.h"
#include "core/chan.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/robustly/robustly.h"
#include "ingest/server.h"
#include "log/fatal.h"
#include "log/log.h"
#include "platform/cpu.h"
#include "platform/lock_file.h"
#include "platform/signals.h"
#include "platform/stack.h"

namespace rz::lifecycle {
namespace {

constexpr int kListenerBufferBytes = 33554432;  // 32 MiB
constexpr absl::Duration kShutdownLimit = absl::Milliseconds(5500);

// The task runner's failures are logged at WARN.
class WarnLineLogger final : public rz::Logger {
 public:
  void Output(std::string message) override { log::Warn(message); }
};

// Ends the process at once: the tasks still running are not waited for and nothing else
// runs on the way out (no destructors of process-wide records in use by other threads).
[[noreturn]] void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The shutdown stage: what the cleanup waits for, read by the signal handler when its
// time runs out.
class ShutdownStage {
 public:
  void Set(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    stage_ = std::move(s);
  }
  std::string Get() {
    std::lock_guard<std::mutex> l(mu_);
    return stage_;
  }

 private:
  std::mutex mu_;
  std::string stage_ = "<nil>";
};

// One listener of the table: its server, check-in name, protocol and exit signal.
struct Listener {
  std::unique_ptr<ingest::Server> server;
  std::string task_name;  // "ReceiveMessages", "ReceiveGobMessages", "ReceiveUnixGobMessages"
  bool text = false;      // the text line protocol, else binary samples
  std::string stage;      // the shutdown stage while the cleanup waits for it
  chan::Signal exited;
};

// Starts `body` on a thread of its own for the rest of the process.
void StartTask(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Everything main builds; it lives until the process ends.
struct Agent {
  config::Config cfg;
  options::Options opts;
  options::Startup startup;
  Identity id;
  robustly::RunOptions run_options;
  WarnLineLogger warn_logger;
  // The start-up lines about the listeners' receive buffers, leveled like the rest of the
  // process log. The receive loops write through the plain line logger instead (date and
  // time, no level tag, no level filtering).
  log::Logger listener_log;
  std::unique_ptr<polytick::Ticker> ticker;
  std::vector<std::unique_ptr<Listener>> listeners;  // in creation order

  std::unique_ptr<ingest::BatchQueue> batches;
  std::unique_ptr<agent::SnapshotQueue> snapshots;
  std::unique_ptr<agent::DispatchTickQueue> dispatch_ticks;
  std::unique_ptr<chan::Queue<api::Event>> events;
  std::unique_ptr<DeliveryQueues> delivery;
  chan::Signal random_ticks_exited;
  chan::Signal close_dispatch;
  chan::Signal sender_exited;

  std::unique_ptr<agent::Accumulate> accumulate;
  ShutdownStage stage;
};

std::optional<std::string> ConfigValue(const config::CurrentOption& o) { return o.Value; }

void ReportConfiguration(Agent& a) {
  std::map<std::string, api::ConfigElem> elems;
  for (const auto& [name, o] : a.cfg.CurrentConfig()) {
    elems[name] = api::ConfigElem{ConfigValue(o), o.Source, o.Sensitive};
  }
  api::ApiResult r = api::ReportConfig(*a.id.client, a.opts.host_id, options::kName, elems);
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.status.message());
}

void CreateListeners(Agent& a, const std::string& unix_path) {
  auto add = [&a](std::unique_ptr<ingest::Server> s, const char* name, bool text,
                  const char* stage) {
    auto l = std::make_unique<Listener>();
    l->server = std::move(s);
    l->task_name = name;
    l->text = text;
    l->stage = stage;
    a.listeners.push_back(std::move(l));
  };
  // Every listener asks for 32 MiB, the text one too: at the system default (often
  // 208 KiB) a burst overflows the socket before the loop can take it.
  auto set_buffer = [&a](ingest::Server& s, const char* name, const std::string& where) {
    if (absl::Status st = s.SetReadBufferSize(kListenerBufferBytes); !st.ok()) {
      log::Warnln("cannot set the receive buffer of", where, "to 32 MiB:", st);
    }
    ingest::LogReadBufferSize(s, name, kListenerBufferBytes, a.listener_log);
  };
  if (!a.opts.aggr_uri.empty()) {
    auto s = ingest::NewServer("udp", a.opts.aggr_uri);
    if (!s.ok()) log::Fatalln(s.status());
    set_buffer(**s, "ReceiveMessages", a.opts.aggr_uri);
    add(std::move(*s), "ReceiveMessages", true, "asExited");
  }
  if (!a.opts.aggr_bin_uri.empty()) {
    auto s = ingest::NewServer("udp", a.opts.aggr_bin_uri);
    if (!s.ok()) log::Fatalln(s.status());
    set_buffer(**s, "ReceiveGobMessages", a.opts.aggr_bin_uri);
    add(std::move(*s), "ReceiveGobMessages", false, "asGobExited");
  }
  if (!unix_path.empty()) {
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
  if (a.listeners.empty()) log::Fatalln("no listening URIs");
}

// Starts the tasks of the task table, in its order.
void StartTasks(Agent& a) {
  polytick::Ticker& ticker = *a.ticker;

  // 1. The check-in loop.
  {
    auto sub = ticker.Subscribe("SendLoop");
    StartTask([&a, sub] {
      robustly::Run([&] { CheckinLoop(a.id, sub->C()); }, a.run_options);
      sub->Unsubscribe();
    });
  }
  // 2. The event reporter.
  {
    auto sub = ticker.Subscribe("sendEvents");
    StartTask([&a, sub] {
      std::shared_ptr<checkin::State> st = StartTaskState("sendEvents", absl::ZeroDuration());
      robustly::Run([&] { EventReporter(a.id, *a.events, sub->C()); }, a.run_options);
      st->Exit();
      sub->Unsubscribe();
    });
  }
  // 3. The dispatch ticks.
  {
    auto sub = ticker.Subscribe("sendRandomTicks");
    StartTask([&a, sub] {
      robustly::Run(
          [&] { agent::sendRandomTicks(a.opts.host_id, 60, sub->C(), *a.dispatch_ticks); },
          a.run_options);
      a.random_ticks_exited.Fire();
      sub->Unsubscribe();
    });
  }
  // 4. The dispatcher.
  {
    auto sub = ticker.DrySubscribe("dispatcher");
    StartTask([&a, sub] {
      std::shared_ptr<checkin::State> st = StartTaskState("dispatcher", absl::Seconds(180));
      robustly::Run([&] { Dispatcher(a.id, *a.delivery, *st); }, a.run_options);
      st->Exit();
      sub->Unsubscribe();
    });
  }
  // 5. The sender.
  StartTask([&a] {
    std::shared_ptr<checkin::State> st = StartTaskState("sender", absl::Seconds(180));
    robustly::Run([&] { Sender(a.id, *a.delivery, *st); }, a.run_options);
    st->Exit();
    a.sender_exited.Fire();
  });
  // 6-8. The listeners that were created.
  for (auto& l : a.listeners) {
    Listener* lp = l.get();
    StartTask([&a, lp] {
      std::shared_ptr<checkin::State> st = StartTaskState(lp->task_name, absl::ZeroDuration());
      robustly::Run(
          [&] {
            absl::Status s = lp->text
                                 ? lp->server->ReceiveMessages(*a.batches, &log::LineLogger())
                                 : lp->server->ReceiveGobMessages(*a.batches, &log::LineLogger());
            if (!s.ok()) log::Warnln(lp->task_name, "ended:", s);
          },
          a.run_options);
      st->Exit();
      lp->exited.Fire();
    });
  }
  // 9. The accumulation loop.
  {
    auto sub = ticker.DrySubscribe("accumulate");
    StartTask([&a, sub] {
      std::shared_ptr<checkin::State> st = StartTaskState("accumulate", absl::Seconds(10));
      a.accumulate = std::make_unique<agent::Accumulate>(
          *a.batches, *a.snapshots, *st,
          agent::AccumulateOptions{.host_id = a.opts.host_id,
                                   .snapshot_backoff = a.startup.flush_delay,
                                   .save_file = a.opts.save_file});
      robustly::Run([&] { a.accumulate->Run(); }, a.run_options);
      st->Exit();
      a.snapshots->Close();
      a.random_ticks_exited.Wait();
      a.dispatch_ticks->Close();
      sub->Unsubscribe();
    });
  }
}

// The cleanup operation, in its order; the stage names what it waits for.
void Cleanup(Agent& a) {
  if (platform::MachineProcessors() > 1) {
    if (absl::Status st = platform::LimitProcessors(2); !st.ok()) {
      log::Warnln("cannot allow a second processor:", st);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& l : a.listeners) {
    ingest::Server* s = l->server.get();
    StartTask([s] { (void)s->Close(); });
  }
  for (auto& l : a.listeners) {
    a.stage.Set(l->stage);
    l->exited.Wait();
  }
  a.batches->Close();
  a.close_dispatch.Fire();
  a.stage.Set("senderExited");
  a.sender_exited.Wait();
  a.stage.Set(a.ticker->String());
  a.ticker->Stop();
  a.ticker->FinishCh().Wait();
}

[[noreturn]] void OnSignal(Agent& a, int sig) {
  const auto deadline =
      chan::Clock::now() + std::chrono::milliseconds(absl::ToInt64Milliseconds(kShutdownLimit));
  const std::string signal_name = platform::SignalName(sig);

  // Both tasks may outlive the handler; what they share is kept alive with them.
  auto sent = std::make_shared<chan::Signal>();
  auto event_sent = std::make_shared<std::atomic<bool>>(false);
  StartTask([&a, sent, event_sent, signal_name] {
    const bool ok =
        SendShutdownEvent(a.id, absl::StrCat(options::kName, " ", options::ProgramVersion(),
                                             " stopped: signal received (", signal_name, ")"));
    event_sent->store(ok);
    sent->Fire();
  });

  auto done = std::make_shared<chan::Signal>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  StartTask([&a, done, failed] {
    try {
      Cleanup(a);
    } catch (const Failure& f) {
      log::Printf("EXIT CLEANUP PANIC: %s\n%s", f.message(), f.stack());
      failed->store(true);
    } catch (...) {
      log::Printf("EXIT CLEANUP PANIC: %s\n%s", DescribeCurrentException(), platform::StackTrace());
      failed->store(true);
    }
    done->Fire();
  });

  std::string event = "[event:timeout]";
  std::string extra;
  bool sent_seen = false, done_seen = false;
  while (!(sent_seen && done_seen)) {
    chan::Select sel;
    int sent_case = -1, done_case = -1, n = 0;
    if (!sent_seen) {
      sel.On(*sent);
      sent_case = n++;
    }
    if (!done_seen) {
      sel.On(*done);
      done_case = n++;
    }
    const int ready = sel.Until(deadline).Wait();
    if (ready == chan::kTimedOut) {
      if (!done_seen) extra = absl::StrCat("[extra:timeout:", a.stage.Get(), "]");
      break;
    }
    if (ready == sent_case) {
      sent_seen = true;
      // An event that could not be sent at all is not reported as sent.
      if (event_sent->load()) event = "[event:sent]";
    } else if (ready == done_case) {
      done_seen = true;
      extra = failed->load() ? "[extra:panic]" : "[extra:clean]";
    }
  }
  log::Println(options::kName, "version", options::ProgramVersion(), "exiting on", signal_name,
               event, extra);
  ExitNow(0);
}

// Delivers the termination signals to `handler`, one at a time, on the calling task, for
// ever. The handler never returns, so only the first signal is handled.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler) {
  chan::Queue<int> signals(1);
  if (absl::Status st = platform::NotifyTerminationSignals([&signals](int sig) {
        // A signal that finds the queue full is dropped; the first one is being handled.
        (void)signals.TrySend(std::move(sig));
      });
      !st.ok()) {
    Panic(absl::StrCat("cannot receive termination signals: ", st.message()));
  }
  log::Debugln("waiting for termination signals");
  for (;;) {
    std::optional<int> sig = signals.Receive();
    if (sig) handler(*sig);
  }
}

int Run(int argc, char** argv) {
  std::srand(static_cast<unsigned>(absl::GetCurrentTimeNanos()));
  // Everything the tasks share lives until the process ends; it is never destroyed, as
  // tasks may still use it while the process exits.
  Agent& a = *new Agent();

  a.startup = options::ConfigInit(a.cfg, a.opts, argc, argv);
  a.id = Identity{options::kName,
                  options::ProgramVersion(),
                  options::BuildVersion(),
                  a.opts.host_id,
                  a.opts.api_token,
                  a.startup.client,
                  static_cast<int>(a.opts.max_query_metrics),
                  s3dump::Settings{a.opts.dump_bucket, a.opts.dump_key, a.opts.dump_secret,
                                   a.opts.api_uri, a.opts.api_token, a.opts.host_id}};

  if (!options::IsSupervisorChild()) {
    if (!LockProcess(a.opts.lock_dir, absl::StrCat(options::kName, "_", a.opts.host_id)).ok()) {
      std::fputs("another instance appears to be running\n", stderr);
      ExitNow(5);
    }
  }

  a.run_options.RateLimit = a.opts.robust_rate;
  a.run_options.Timeout = a.opts.robust_timeout;
  a.run_options.RetryDelay = absl::ZeroDuration();
  a.run_options.PrintStack = true;
  a.run_options.Logger = &a.warn_logger;

  log::Printf("%s version %s starting on [%s %s %s], sending to %s\n", options::kName,
              options::ProgramVersion(), a.opts.aggr_uri, a.opts.aggr_bin_uri,
              a.opts.aggr_unix_bin_uri, a.opts.api_uri);

  a.ticker = polytick::New(absl::Seconds(1), absl::Seconds(1));

  if (a.opts.fetch_config) ReportConfiguration(a);
  if (!a.opts.profiling.empty()) StartProfiling(a.id, a.opts.profiling);
  CheckinStartup(a.id);

  const std::string unix_path =
      ReplacePathPart(a.opts.aggr_unix_bin_uri, "{RUNDIR}", a.opts.run_dir);
  // Listeners are closed on the way out of main when the main task unwinds.
  struct CloseListeners {
    Agent& a;
    bool armed = true;
    ~CloseListeners() {
      if (!armed) return;
      for (auto it = a.listeners.rbegin(); it != a.listeners.rend(); ++it) {
        (void)(*it)->server->Close();
      }
    }
  } close_listeners{a};
  CreateListeners(a, unix_path);

  a.batches = std::make_unique<ingest::BatchQueue>(1024);
  a.snapshots = std::make_unique<agent::SnapshotQueue>(1024);
  a.dispatch_ticks = std::make_unique<agent::DispatchTickQueue>(1);
  a.events = std::make_unique<chan::Queue<api::Event>>(10);
  a.delivery = std::make_unique<DeliveryQueues>(DeliveryQueues{*a.snapshots, *a.dispatch_ticks,
                                                               a.close_dispatch, *a.events,
                                                               workunit::Backlog().Capacity() + 2});
  PrepareDelivery(a.id, *a.delivery);

  StartTasks(a);

  HandleStandardSignals([&a](int sig) { OnSignal(a, sig); });
}

}  // namespace

absl::Status LockProcess(const std::string& dir, const std::string& file_name) {
  if (absl::Status st = platform::MakeDirs(dir, 0755); !st.ok()) {
    log::Fatalf("error creating locking directory (%s): %s", dir, st.message());
  }
  absl::StatusOr<int> fd = platform::OpenLockFile(absl::StrCat(dir, "/", file_name));
  if (!fd.ok()) return fd.status();
  // The descriptor is kept open, and so locked, for the life of the process.
  return platform::LockFileNoBlock(*fd);
}

int Main(int argc, char** argv) {
  return fatal::CatchPanic([&] { return Run(argc, argv); });
}

}  // namespace rz::lifecycle
