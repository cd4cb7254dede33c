#include "agent/lifecycle/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "agent/accumulate/accumulate.h"
#include "agent/lifecycle/listeners.h"
#include "agent/lifecycle/paths.h"
#include "agent/lifecycle/shutdown.h"
#include "agent/lifecycle/slots.h"
#include "agent/options/options.h"
#include "agent/options/startup.h"
#include "agent/workunit/workunit.h"
#include "api/endpoints.h"
#include "config/config.h"
#include "core/chan.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/redact.h"
#include "core/robustly/robustly.h"
#include "ingest/server.h"
#include "log/fatal.h"
#include "log/log.h"
#include "platform/cpu.h"
#include "platform/lock_file.h"

namespace rz::lifecycle {
namespace {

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
      RunRegistered("sendEvents", absl::ZeroDuration(), a.run_options,
                    [&](checkin::State&) { EventReporter(a.id, *a.events, sub->C()); });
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
      RunRegistered("dispatcher", absl::Seconds(180), a.run_options,
                    [&](checkin::State& st) { Dispatcher(a.id, *a.delivery, st); });
      sub->Unsubscribe();
    });
  }
  // 5. The sender.
  StartTask([&a] {
    RunRegistered("sender", absl::Seconds(180), a.run_options,
                  [&](checkin::State& st) { Sender(a.id, *a.delivery, st); });
    a.sender_exited.Fire();
  });
  // 6-8. The listeners that were created.
  for (auto& l : a.listeners) {
    Listener* lp = l.get();
    StartTask([&a, lp] { RunListener(*lp, *a.batches, log::LineLogger(), a.run_options); });
  }
  // 9. The accumulation loop.
  {
    auto sub = ticker.DrySubscribe("accumulate");
    StartTask([&a, sub] {
      RunRegistered("accumulate", absl::Seconds(10), a.run_options, [&](checkin::State& st) {
        // Made by the first run; it keeps what it accumulated across later runs.
        if (a.accumulate == nullptr) {
          const options::StatePaths paths = options::ResolveStatePaths(
              a.opts.save_file, a.cfg.sources().contains("save-file"), a.opts.host_id);
          a.accumulate = std::make_unique<agent::Accumulate>(
              *a.batches, *a.snapshots, st,
              agent::AccumulateOptions{.host_id = a.opts.host_id,
                                       .snapshot_backoff = a.startup.flush_delay,
                                       .save_file = paths.save_file,
                                       .legacy_save_file = paths.legacy});
        }
        a.accumulate->Run(st);
      });
      a.snapshots->Close();
      a.random_ticks_exited.Wait();
      a.dispatch_ticks->Close();
      sub->Unsubscribe();
    });
  }
}

// Waits for the first termination signal, runs the shutdown and ends the process with
// exit code 0. Later signals wait in the queue or are dropped.
[[noreturn]] void HandleStandardSignals(Agent& a) {
  CleanupParts parts{.batches = a.batches.get(),
                     .close_dispatch = &a.close_dispatch,
                     .sender_exited = &a.sender_exited,
                     .ticker = a.ticker.get()};
  for (auto& l : a.listeners) parts.listeners.push_back({l->server.get(), l->stage, &l->exited});
  ShutdownHooks hooks{
      .send_event = [&a](const std::string& message) { return SendShutdownEvent(a.id, message); },
      .allow_second_processor =
          [] {
            if (platform::MachineProcessors() > 1) {
              if (absl::Status st = platform::LimitProcessors(2); !st.ok()) {
                log::Warnln("cannot allow a second processor:", st);
              }
            }
          }};
  // Never destroyed: its tasks may still run while the process ends.
  Shutdown& shutdown = *new Shutdown(std::move(parts), std::move(hooks));

  chan::Queue<int>& signals = *new chan::Queue<int>(1);
  if (absl::Status st = DeliverTerminationSignals(signals); !st.ok()) {
    Panic(absl::StrCat("cannot receive termination signals: ", st.message()));
  }
  log::Debugln("waiting for termination signals");
  shutdown.HandleFirst(signals);
  StopStatus();
  ExitNow(0);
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
    // Exit code 5 means only that another instance holds the lock; LockProcess ends the
    // process itself (exit code 1) on any other error.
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
              a.opts.aggr_unix_bin_uri, RedactUrlPassword(a.opts.api_uri));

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
  a.listeners = CreateListeners({a.opts.aggr_uri, a.opts.aggr_bin_uri, unix_path}, a.listener_log);

  a.batches = std::make_unique<ingest::BatchQueue>(1024);
  a.snapshots = std::make_unique<agent::SnapshotQueue>(1024);
  a.dispatch_ticks = std::make_unique<agent::DispatchTickQueue>(1);
  a.events = std::make_unique<chan::Queue<api::Event>>(10);
  a.delivery = std::make_unique<DeliveryQueues>(DeliveryQueues{*a.snapshots, *a.dispatch_ticks,
                                                               a.close_dispatch, *a.events,
                                                               workunit::Backlog().Capacity() + 2});
  PrepareDelivery(a.id, *a.delivery);

  StartTasks(a);
  StartStatus(a.id, a.opts.run_dir);

  HandleStandardSignals(a);
}

}  // namespace

absl::Status LockProcess(const std::string& dir, const std::string& file_name) {
  if (absl::Status st = platform::MakeDirs(dir, 0755); !st.ok()) {
    log::Fatalf("error creating locking directory (%s): %s", dir, st.message());
  }
  const std::string path = absl::StrCat(dir, "/", file_name);
  absl::StatusOr<int> fd = platform::OpenLockFile(dir, file_name);
  if (!fd.ok()) log::Fatalf("error opening lock file (%s): %s", path, fd.status().message());
  // The descriptor is kept open, and so locked, for the life of the process.
  absl::Status st = platform::LockFileNoBlock(*fd);
  if (!st.ok() && !absl::IsFailedPrecondition(st)) {
    log::Fatalf("error locking lock file (%s): %s", path, st.message());
  }
  return st;
}

int Main(int argc, char** argv) {
  return fatal::CatchPanic([&] { return Run(argc, argv); });
}

}  // namespace rz::lifecycle
