#include "checkin/prof/prof.h"

#include <gperftools/profiler.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "api/client.h"
#include "api/testing/stand_in.h"
#include "checkin/prof/internal/contention.h"
#include "config/value.h"
#include "core/panic.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"

#if RZ_PROF_HEAP
#include <gperftools/heap-profiler.h>
#endif

namespace rz::prof {

// Work for the profiles to find. These functions live outside the anonymous namespace so
// that the program exports their names and in-process stacks can name them.

// Keeps the processor busy in a function of its own, so that the CPU profile names it.
__attribute__((noinline)) double BurnCpuForProfile(const std::atomic<bool>& done) {
  // The sum is returned so that the loop has a result to keep. The flag is read once per 99,999
  // additions, which leaves nearly all the time to the arithmetic, and i starts at 1 to avoid
  // dividing by zero.
  double x = 0;
  while (!done.load(std::memory_order_relaxed)) {
    for (int i = 1; i < 100000; ++i) x += std::sqrt(static_cast<double>(i)) / i;
  }
  return x;
}

// Allocates memory that stays live, so that the heap profile names this function.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForHeapProfile() {
  // 256 blocks of 16384 bytes make 4 MiB. The caller must hold the returned vector until the
  // profile has been taken, because the test asks for memory still in use.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 256; ++i) {
    kept.emplace_back(new char[16384]);
    kept.back()[0] = static_cast<char>(i);
  }
  return kept;
}

// A task thread's body: waits on its queue until it closes.
__attribute__((noinline)) void WaitOnQueueUntilClosed(chan::Queue<int>* q) {
  // Received values are dropped. A thread in here can be joined only after its queue has been
  // closed.
  while (q->Receive()) {
  }
}

// A thread named like one of the agent's tasks, waiting on its queue until it closes.
__attribute__((noinline)) std::thread StartNamedThread(const char* name, chan::Queue<int>& q) {
  std::thread t(WaitOnQueueUntilClosed, &q);
  // The creator sets the name, so it is in place when this function returns, whether or not the
  // new thread has run yet. Linux allows 15 characters; "accumulate" has 10.
  pthread_setname_np(t.native_handle(), name);
  return t;
}

// Waits on an empty queue with a short time-out, so that the block profile names this
// function.
__attribute__((noinline)) void WaitOnQueue(chan::Queue<int>& q) {
  // The test sends nothing to the queue, so the wait ends through the 2 ms time-out and got stays
  // empty.
  std::optional<int> got;
  chan::Select().Receive(q, &got).For(std::chrono::milliseconds(2)).Wait();
}

// Two threads take one absl::Mutex in turns (TakeMutexInTurns releases it) and hold it long enough
// that the other one stops spinning and sleeps: the releases that wake it are contended.
__attribute__((noinline)) void TakeMutexInTurns(absl::Mutex* mu, std::atomic<int64_t>* shared) {
  for (int i = 0; i < 300; ++i) {
    // The lock's scope is one turn of the loop, so each thread releases the mutex 300 times, after
    // 20,000 atomic additions each time.
    absl::MutexLock l(mu);
    for (int k = 0; k < 20000; ++k) shared->fetch_add(k, std::memory_order_relaxed);
  }
}
void ContendOnMutex() {
  absl::Mutex mu;
  std::atomic<int64_t> shared{0};
  // Both threads use pointers to the locals above, so they must be joined before this function
  // returns.
  std::thread a(TakeMutexInTurns, &mu, &shared), b(TakeMutexInTurns, &mu, &shared);
  a.join();
  b.join();
}

namespace {

using api::testing::ApiStandIn;
using api::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using rz::testing::CapturedLog;

std::shared_ptr<api::Client> NewTestClient() {
  return std::make_shared<api::Client>(
      "t",
      std::make_shared<net::HttpClient>(
          std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(10), true));
}

// The profile bytes of one upload: the body is one Base64 JSON string.
std::string ProfileOf(const RecordedRequest& r) {
  // The upload is sent with gzip encoding, yet the recorded body parses directly as JSON, so it
  // has been unpacked by the time it gets here.
  std::string bytes;
  EXPECT_TRUE(absl::Base64Unescape(nlohmann::json::parse(r.body).get<std::string>(), &bytes));
  return bytes;
}

// An exit code of -1 means that the tool did not exit normally, for instance because a signal
// ended it.
struct PprofResult {
  int exit_code = -1;
  std::string output;
};

// Runs google-pprof --text on `profile` with this test program as the binary.
PprofResult Pprof(const std::string& profile, const std::string& extra = "") {
  // A writable array, because mkstemp puts the real file name in place of the X characters.
  char path[] = "/tmp/rz-prof-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, profile.data(), profile.size()), static_cast<ssize_t>(profile.size()));
  close(fd);
  char exe[4096];
  // readlink writes no terminating zero, so one byte is held back for it. The addresses in the
  // profile belong to this running program, which is why its own path goes to the tool.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  EXPECT_GT(n, 0);
  exe[n] = '\0';
  // Error output is merged into the captured text, so a failed expectation can show it. Input
  // comes from /dev/null so that the tool cannot wait for the terminal.
  std::string cmd =
      absl::StrCat("google-pprof --text ", extra, " ", exe, " ", path, " 2>&1 </dev/null");
  PprofResult r;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, got);
  // pclose returns a wait status, not the exit code, so it has to be decoded.
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  unlink(path);
  return r;
}

// Matches a line such as "1200 3 @ 0x55d0", two numbers followed by a stack. Header lines such as
// "sampling period=10" do not match, so a profile with a header alone gives false.
bool HasSampleLine(const std::string& contention_profile) {
  static const std::regex kSample("(^|\n)[0-9]+ [0-9]+ @ 0x");
  return std::regex_search(contention_profile, kSample);
}

class ProfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandIn::Start(ApiStandIn::Scheme::kHttps);
    ASSERT_TRUE(s.ok()) << s.status();
    api_ = std::move(*s);
    // The optional tells an unset variable from one set to an empty value, so TearDown knows
    // whether to restore it or remove it.
    const char* old = getenv("SSL_CERT_FILE");
    if (old) old_cert_file_ = old;
    // The test CA stands in for the operating system's store.
    setenv("SSL_CERT_FILE", api_->ca()->ca_file().c_str(), 1);
    api::SetApiUri(api_->BaseUri());
    client_ = NewTestClient();
  }
  void TearDown() override {
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    api::SetApiUri(std::string(api::kDefaultApiUri));
  }

  // Runs the task on its own thread until Stop().
  void Start(const std::string& option, polytick::Clock& clock) {
    // The signal and the task are members because the background thread uses them after Start
    // returns. Call Stop before a second Start, which replaces both.
    stop_ = std::make_unique<chan::Signal>();
    task_ = std::make_unique<ProfileTask>(*client_, 42, "ro-zavizuvoda", option, clock);
    result_ = std::async(std::launch::async, [this] { return task_->Run(*stop_); });
  }
  // Blocks until Run has returned, so log lines, request counts and switches checked afterwards no
  // longer change through this task. It can be called once per Start, since get uses up the
  // future.
  absl::Status Stop() {
    stop_->Fire();
    return result_.get();
  }

  std::unique_ptr<ApiStandIn> api_;
  std::optional<std::string> old_cert_file_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<chan::Signal> stop_;
  std::unique_ptr<ProfileTask> task_;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the members above.
  std::future<absl::Status> result_;
};

TEST_F(ProfTest, BadOptionsEndTheTaskWithTheirTexts) {
  CapturedLog log;
  // Taken from the parser itself, so the cases below check how the message is wrapped without
  // fixing the parser's own wording.
  const std::string no_unit = std::string(config::ParseDuration("30").status().message());
  ASSERT_FALSE(no_unit.empty());
  struct Case {
    std::string option;
    std::string error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': " + no_unit},
      {"disk/30", "prof: bad duration in option 'disk/30': " + no_unit},  // checked first
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above zero"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': the interval must be above zero"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
  };
  polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
  for (const Case& c : cases) {
    ProfileTask task(*client_, 42, "ro-zavizuvoda", c.option, clock);
    chan::Signal stop;
    absl::Status s = task.Run(stop);
    EXPECT_EQ(s.message(), c.error) << c.option;
  }
  // Option errors come before the first log line, wait and upload, so none of these may have
  // happened.
  EXPECT_EQ(api_->RequestCount(), 0u);
  EXPECT_TRUE(log.Matching(log::LogLevel::kInfo, "will send").empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ProfTest, CpuProfileEveryIntervalReadByPprof) {
  CapturedLog log;
  Start("cpu/300ms", polytick::RealClock());
  // The line is logged before the first interval begins, so that interval may start without the
  // burner; hence the check on the second upload below.
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "will send cpu profile every 300ms"));
  std::atomic<bool> done{false};
  std::thread burner([&] {
    // The volatile variable keeps the call's result in use, so the work is not optimised away.
    volatile double sink = BurnCpuForProfile(done);
    (void)sink;
  });
  // Kept in a variable rather than asserted here: an assertion would leave the test at once, and
  // destroying a thread that has not been joined terminates the program.
  bool two = api_->WaitForRequests(2, absl::Seconds(30));
  done = true;
  burner.join();
  EXPECT_TRUE(Stop().ok());
  ASSERT_TRUE(two);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled) << "the CPU profiler is stopped when the task ends";

  auto reqs = api_->Requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/42/agents/ro-zavizuvoda/profiles/cpu");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  // The task looks at the stop signal only while it waits, so an upload in progress is finished
  // and logged before Stop returns.
  EXPECT_GE(log.Matching(log::LogLevel::kInfo, "sent cpu profile").size(), 2u);
  // The second interval ran wholly while the burner was busy.
  PprofResult r = Pprof(ProfileOf(reqs[1]));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Total:"));
  EXPECT_THAT(r.output, HasSubstr("BurnCpuForProfile"));
}

TEST_F(ProfTest, HeapProfileReadByPprof) {
  CapturedLog log;
  if (!KindAvailable("heap")) {
    // Without tcmalloc, Run fails before it reaches the clock. That error is checked here and the
    // rest of the test is skipped.
    polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
    ProfileTask task(*client_, 42, "ro-zavizuvoda", "heap/1s", clock);
    chan::Signal stop;
    EXPECT_EQ(task.Run(stop).message(),
              "prof: heap profiles need tcmalloc, which this build does not link");
    GTEST_SKIP() << "heap profiles need tcmalloc, which this build leaves out";
  }
  Start("heap/200ms", polytick::RealClock());
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "will send heap profile every 200ms"));
  // Stays in scope to the end of the test, so the blocks are still live in the profile examined
  // below.
  auto kept = AllocateForHeapProfile();
  // Counted after the allocation. If 3 requests are in by now, the one at index 3 may hold a
  // profile taken before the blocks existed, but the one at index 4 was taken later. Hence the
  // wait for two more and the use of before + 1.
  size_t before = api_->RequestCount();
  ASSERT_TRUE(api_->WaitForRequests(before + 2, absl::Seconds(30)));
  EXPECT_TRUE(Stop().ok());
#if RZ_PROF_HEAP
  EXPECT_FALSE(IsHeapProfilerRunning()) << "the heap profiler is stopped when the task ends";
#endif
  auto reqs = api_->Requests();
  const RecordedRequest& last = reqs[before + 1];
  EXPECT_EQ(last.path, "/api/v2/hosts/42/agents/ro-zavizuvoda/profiles/heap");
  std::string profile = ProfileOf(last);
  EXPECT_THAT(profile, StartsWith("heap profile:"));
  // Selects live bytes rather than everything allocated since the profiler started.
  PprofResult r = Pprof(profile, "--inuse_space");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("AllocateForHeapProfile"));
  EXPECT_GE(log.Matching(log::LogLevel::kInfo, "sent heap profile").size(), 2u);
}

TEST_F(ProfTest, ThreadsAndThreadCreateNameTheTaskThreads) {
  CapturedLog log;
  // Stays open until both profiles have been taken: the stacks and the list of live threads show
  // the two threads only while they wait on it.
  chan::Queue<int> q(1);
  std::thread sender = StartNamedThread("sender", q);
  std::thread accumulate = StartNamedThread("accumulate", q);
  polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));

  Start("threads/1m", clock);
  ASSERT_TRUE(api_->WaitForRequests(1, absl::Seconds(30)));
  EXPECT_TRUE(Stop().ok());
  auto reqs = api_->Requests();
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/42/agents/ro-zavizuvoda/profiles/threads");
  std::string threads = ProfileOf(reqs[0]);
  EXPECT_THAT(threads, StartsWith("threads profile: total "));
  EXPECT_THAT(threads, HasSubstr(" (sender):\n"));
  EXPECT_THAT(threads, HasSubstr(" (accumulate):\n"));
  // The named threads are listed with the stack where they wait.
  std::regex waiting("\\(sender\\):\n(#[^\n]*\n)*#[0-9]+ rz::prof::WaitOnQueueUntilClosed");
  // The repeated group skips whole frame lines, so the waiting function may stand at any depth.
  // The blank line after a thread ends the run of frames, so a match cannot reach into another
  // thread's stack.
  EXPECT_TRUE(std::regex_search(threads, waiting)) << threads;
  EXPECT_THAT(log.Matching(log::LogLevel::kInfo, "will send threads profile every 1m0s"),
              ::testing::SizeIs(1));

  // The first task has ended, so the next request to arrive, at index before, belongs to the
  // second one.
  size_t before = api_->RequestCount();
  Start("threadcreate/1m", clock);
  ASSERT_TRUE(api_->WaitForRequests(before + 1, absl::Seconds(30)));
  EXPECT_TRUE(Stop().ok());
  reqs = api_->Requests();
  EXPECT_EQ(reqs[before].path, "/api/v2/hosts/42/agents/ro-zavizuvoda/profiles/threadcreate");
  std::string created = ProfileOf(reqs[before]);
  EXPECT_THAT(created, StartsWith("threadcreate profile: total "));
  // Both threads were made at one site, which lists them and the function that made them.
  std::regex site(
      "# threads alive:[^\n]*\\(sender\\)[^\n]*\n(#[^\n]*\n)*#[0-9]+ rz::prof::StartNamedThread");
  std::regex site2("# threads alive:[^\n]*\\(accumulate\\)");
  // Live threads are listed in order of thread id, so the patterns allow other names before and
  // after the wanted one. The creating function must be among the frames directly below that list.
  EXPECT_TRUE(std::regex_search(created, site)) << created;
  EXPECT_TRUE(std::regex_search(created, site2)) << created;

  // Closing ends the loops in both threads; joining them first would block for good.
  q.Close();
  sender.join();
  accumulate.join();
}

TEST_F(ProfTest, BlockAndMutexProfilesSampleWaitsWithTheirStacks) {
  CapturedLog log;
  Start("block/200ms", polytick::RealClock());
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "will send block profile every 200ms"));
  // The kind is built before the "will send" line is logged, so the rate is already set when that
  // line has been seen.
  EXPECT_EQ(internal::BlockRate(), kBlockRateNanos);
  chan::Queue<int> q(1);
  // Twenty waits of 2 ms make about 40 ms of blocking, far above the 10 ns sampling rate.
  for (int i = 0; i < 20; ++i) WaitOnQueue(q);
  size_t before = api_->RequestCount();
  ASSERT_TRUE(api_->WaitForRequests(before + 1, absl::Seconds(30)));
  EXPECT_TRUE(Stop().ok());
  EXPECT_EQ(internal::BlockRate(), 0) << "block sampling is off when the task ends";
  auto reqs = api_->Requests();
  EXPECT_EQ(reqs[before].path, "/api/v2/hosts/42/agents/ro-zavizuvoda/profiles/block");
  std::string block = ProfileOf(reqs[before]);
  // A billion cycles per second makes one cycle equal to one nanosecond.
  EXPECT_THAT(block, StartsWith("--- contention:\ncycles/second=1000000000\nsampling period=1\n"));
  PprofResult r = Pprof(block);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("WaitOnQueue"));

  // Contention depends on how the two threads meet: contend until a profile holds a sample.
  Start("mutex/100ms", polytick::RealClock());
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "will send mutex profile every 100ms"));
  EXPECT_EQ(internal::MutexFraction(), kMutexFraction);
  std::string mutex;
  // Each round contends and then looks at the next upload to arrive, until one holds a sample or
  // 50 rounds have passed. The assertion after the loop tells the two endings apart.
  for (int round = 0; round < 50 && !HasSampleLine(mutex); ++round) {
    ContendOnMutex();
    size_t n = api_->RequestCount();
    ASSERT_TRUE(api_->WaitForRequests(n + 1, absl::Seconds(30)));
    mutex = ProfileOf(api_->Requests()[n]);
  }
  EXPECT_TRUE(Stop().ok());
  EXPECT_EQ(internal::MutexFraction(), 0) << "mutex sampling is off when the task ends";
  ASSERT_TRUE(HasSampleLine(mutex)) << mutex;
  // The header states the one-in-10 rate set by kMutexFraction.
  EXPECT_THAT(mutex, HasSubstr("sampling period=10\n"));
  r = Pprof(mutex);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The stack is the releasing thread's.
  EXPECT_THAT(r.output, HasSubstr("TakeMutexInTurns"));
}

// Calls the samplers directly, with no task or API. Nothing blocks or contends between start and
// write, so the profiles carry no samples, and google-pprof must still accept them.
TEST(ContentionProfiles, NothingSampledIsAValidEmptyProfile) {
  internal::StartBlockSampling(kBlockRateNanos);
  std::string block = internal::WriteBlockProfile();
  internal::StopBlockSampling();
  internal::StartMutexSampling(kMutexFraction);
  std::string mutex = internal::WriteMutexProfile();
  internal::StopMutexSampling();
  for (const std::string& p : {block, mutex}) {
    EXPECT_FALSE(HasSampleLine(p)) << p;
    PprofResult r = Pprof(p);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

TEST_F(ProfTest, UnreachableApiLogsOneWarningPerIntervalAndGoesOn) {
  CapturedLog log;
  api::SetApiUri(absl::StrCat("https://127.0.0.1:", api::testing::FreePort(), "/api"));
  polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
  Start("threadcreate/1m", clock);
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kWarn, "error sending threadcreate profile: ", 3));
  EXPECT_TRUE(Stop().ok());
  const size_t warnings =
      log.Matching(log::LogLevel::kWarn, "error sending threadcreate profile: ").size();
  // Read after Stop, so both counts are final. With 3 warnings, 3 or 4 waits are accepted.
  std::vector<absl::Duration> sleeps = clock.sleeps();
  // One profile per interval, each upload tried once: a warning for every interval that ended
  // (the last wait may have been cut short by the stop).
  EXPECT_TRUE(sleeps.size() == warnings || sleeps.size() == warnings + 1)
      << sleeps.size() << " waits, " << warnings << " warnings";
  // The wait stays at one minute after failures: the task neither backs off nor hurries.
  for (absl::Duration d : sleeps) EXPECT_EQ(d, absl::Minutes(1));
  EXPECT_TRUE(log.Matching(log::LogLevel::kInfo, "sent threadcreate profile").empty());
  EXPECT_EQ(api_->RequestCount(), 0u);
}

TEST_F(ProfTest, RefusedUploadIsNotRetriedAndTheNextGoesOut) {
  CapturedLog log;
  // Answers the first upload with an error. The wait for a "sent" line below then shows that the
  // task carried on to a later one.
  api_->Enqueue({.status = 500, .body = ""});
  polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
  Start("threadcreate/1m", clock);
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "sent threadcreate profile"));
  EXPECT_TRUE(Stop().ok());
  auto warn = log.Matching(log::LogLevel::kWarn, "error sending threadcreate profile: ");
  // A single warning for the single refusal; had the same upload been tried again and refused,
  // there would be more.
  ASSERT_EQ(warn.size(), 1u);
  auto reqs = api_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  // The refused request is recorded too, so the first accepted upload is at index 1.
  EXPECT_NE(ProfileOf(reqs[0]), "");
  EXPECT_THAT(ProfileOf(reqs[1]), StartsWith("threadcreate profile: total "));
}

// A clock whose wait fails the way a programming error does, to unwind the task.
class FailingClock final : public polytick::Clock {
 public:
  absl::Time Now() override { return absl::FromUnixSeconds(1700000000); }
  // Run calls this right after BeginInterval, so the exception leaves it while the profiling is on
  // and the destructors have the most to undo.
  bool Sleep(absl::Duration, chan::Signal&) override { Panic("clock failed"); }
  std::unique_ptr<polytick::PeriodicTimer> NewPeriodicTimer(absl::Duration) override {
    Panic("no timers");
  }
};

TEST_F(ProfTest, EverySetUpIsUndoneOnEveryWayOut) {
  CapturedLog log;
  // Reads the switches themselves rather than anything the task reports, so a kind that forgot its
  // clean-up is noticed.
  auto all_off = [] {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    EXPECT_FALSE(state.enabled);
#if RZ_PROF_HEAP
    EXPECT_FALSE(IsHeapProfilerRunning());
#endif
    // A null recorder means that the queues no longer report their waits to the block profile.
    EXPECT_EQ(chan::internal::g_block_recorder.load(), nullptr);
    EXPECT_EQ(internal::BlockRate(), 0);
    EXPECT_EQ(internal::MutexFraction(), 0);
  };
  // The two thread kinds are left out because they switch nothing on.
  for (const char* kind : {"cpu", "heap", "block", "mutex"}) {
    if (!KindAvailable(kind)) continue;
    SCOPED_TRACE(kind);
    // An unexpected failure unwinding through the task.
    FailingClock failing;
    ProfileTask task(*client_, 42, "ro-zavizuvoda", absl::StrCat(kind, "/1m"), failing);
    chan::Signal stop;
    // Unwinding must release the running mark as well; otherwise the second Run below would fail
    // with "another profile is running".
    EXPECT_THROW(task.Run(stop), Failure);
    all_off();
    // A stop during the wait.
    polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
    // Fired before Run starts. The set-up is still made, the first wait ends at once and the task
    // returns OK without an upload.
    stop.Fire();
    ProfileTask stopped(*client_, 42, "ro-zavizuvoda", absl::StrCat(kind, "/1m"), clock);
    EXPECT_TRUE(stopped.Run(stop).ok());
    all_off();
  }
  EXPECT_EQ(api_->RequestCount(), 0u);
}

TEST_F(ProfTest, OneTaskAtATime) {
  CapturedLog log;
  // An interval of an hour keeps the first task in its wait, holding the mark, for the whole test.
  Start("cpu/1h", polytick::RealClock());
  // The first task logs this after taking the mark, so from here on the second is certain to find
  // it taken.
  ASSERT_TRUE(log.WaitForMatching(log::LogLevel::kInfo, "will send cpu profile every 1h0m0s"));
  polytick::FakeClock clock(absl::FromUnixSeconds(1700000000));
  ProfileTask second(*client_, 42, "ro-zavizuvoda", "block/1m", clock);
  chan::Signal stop;
  EXPECT_EQ(second.Run(stop).message(), "prof: another profile is running");
  // The second task is turned away before its kind is built, so block sampling was not touched.
  EXPECT_EQ(internal::BlockRate(), 0);
  EXPECT_TRUE(Stop().ok());
  EXPECT_EQ(api_->RequestCount(), 0u) << "a stopped interval is not uploaded";
}

}  // namespace
}  // namespace rz::prof
