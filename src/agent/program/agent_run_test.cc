// Runs the real ro-zavizuvoda program as a process of its own, on loopback, against the
// HTTPS API stand-in with a test CA, and checks its start-up, its exit codes, its lock, its
// signals and its state file from the outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "api/testing/stand_in.h"
#include "checkin/ident.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/ts.h"
#include "core/testing/free_port.h"
#include "core/testing/spawn.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ingest/protocol.h"
#include "nlohmann/json.hpp"
#include "series/series.h"

namespace {

using ::rz::api::testing::ApiStandIn;
using ::rz::api::testing::RecordedRequest;
using ::rz::api::testing::Reply;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program.
class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir,
          const std::string& tag)
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {
    pid_ = rz::testing::Spawn(RZ_PROGRAM_PATH, std::move(args), std::move(env), out_, err_);
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Process() {
    if (!code_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait(absl::Seconds(10));
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  int pid() const { return pid_; }
  // Waits for the process to end; returns its exit code (128 + signal when killed), or
  // nullopt when it still runs after `timeout`.
  std::optional<int> Wait(absl::Duration timeout) {
    if (code_) return code_;
    struct pollfd p = {pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) != 1) {
      return std::nullopt;
    }
    const int code = rz::testing::WaitExitCode(pid_);
    if (code < 0) return std::nullopt;
    code_ = code;
    return code_;
  }
  std::string err() const { return ReadFile(err_); }
  std::string out() const { return ReadFile(out_); }
  // The file that holds the program's standard error.
  const std::string& err_path() const { return err_; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> code_;
};

// Waits (at most `timeout`) until `f` holds, checking at short intervals.
template <typename F>
bool Eventually(F f, absl::Duration timeout = absl::Seconds(15)) {
  const absl::Time end = absl::Now() + timeout;
  while (!f()) {
    if (absl::Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The program ends itself at most 5.5 s after a termination signal. How long it then takes
// to be gone and reaped is no part of that limit, and a sanitizer build on busy cores needs
// a margin: the waits allow the limit plus that margin, and the limit itself is checked on
// the times of the agent's own log (ExpectExitLoggedWithinLimit).
constexpr absl::Duration kShutdownLimit = absl::Milliseconds(5500);
const absl::Duration kShutdownWait = absl::Milliseconds(5500 + 14500);

// Expects the last "exiting on" line of `log` to be stamped at most kShutdownLimit after
// `signalled`. The log's times are whole seconds of local time (a line written at 10.9 s
// reads 10 s), so the check holds for an agent within the limit, and fails for one that
// logs its end a whole second or more beyond it.
void ExpectExitLoggedWithinLimit(const std::string& log, absl::Time signalled) {
  const size_t at = log.rfind(" exiting on ");
  ASSERT_NE(at, std::string::npos) << "no exiting line in:\n" << log;
  const size_t line = log.rfind('\n', at);
  const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 19);
  absl::Time logged;
  std::string err;
  ASSERT_TRUE(absl::ParseTime("%Y/%m/%d %H:%M:%S", stamp, absl::LocalTimeZone(), &logged, &err))
      << stamp << ": " << err;
  EXPECT_LE(logged, signalled + kShutdownLimit)
      << "signalled at " << absl::FormatTime(signalled, absl::LocalTimeZone())
      << ", the exiting line is stamped " << stamp;
}

// Sends `signal` to `agent` and expects it to end cleanly: exit code 0 within `wait`, and,
// where the agent logs to the file `log` at this level, its last "exiting on" line stamped
// within kShutdownLimit of the signal (ExpectExitLoggedWithinLimit) and the log's last line
// matching the regular expression `last_line` (when given). `meanwhile` runs between the
// signal and the wait. Call it under ASSERT_NO_FATAL_FAILURE: a failure ends the test.
struct StopChecks {
  std::string log;        // the agent's log file; empty: it logs no exiting line
  std::string last_line;  // a regular expression for the log's last line; empty: any
  absl::Duration wait = kShutdownWait;
  std::function<void()> meanwhile;
};
void StopAgent(Process& agent, int signal, const StopChecks& checks) {
  const absl::Time signalled = absl::Now();
  ASSERT_EQ(kill(agent.pid(), signal), 0);
  if (checks.meanwhile) checks.meanwhile();
  const std::optional<int> code = agent.Wait(checks.wait);
  ASSERT_TRUE(code.has_value()) << "still running " << checks.wait << " after signal " << signal
                                << "\n"
                                << agent.err();
  EXPECT_EQ(*code, 0) << agent.err();
  if (checks.log.empty()) return;
  const std::string log = ReadFile(checks.log);
  ExpectExitLoggedWithinLimit(log, signalled);
  if (!checks.last_line.empty()) {
    EXPECT_THAT(log, ContainsRegex(checks.last_line + "\n$"));
  }
}

int FreeUdpPort() { return rz::testing::FreePort(SOCK_DGRAM); }

// Sends one datagram to 127.0.0.1:`port`.
bool SendUdp(int port, const std::string& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const ssize_t n =
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return n == static_cast<ssize_t>(data.size());
}

// Writes `data` to a new connection on the stream socket at `path`, then closes it.
bool SendStream(const std::string& path, const std::string& data) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::copy(path.begin(), path.end(), a.sun_path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  close(fd);
  return ok;
}

// One binary sample message of the own host (host 0) at second `t`.
std::string BinarySamples(uint32_t t, std::vector<rz::telemetry::Observation> obs) {
  std::string out;
  EXPECT_TRUE(rz::ingest::EncodeObservationsBin(0, t, obs, &out).ok());
  return out;
}

// The port of a "-name=127.0.0.1:PORT" argument.
int PortOf(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    absl::string_view v = a;
    int port = 0;
    if (absl::ConsumePrefix(&v, "-" + name + "=127.0.0.1:") && absl::SimpleAtoi(v, &port)) {
      return port;
    }
  }
  return 0;
}

// The CPUs every thread of `pid` may run on, one entry per thread ("0", "0-1", ...).
std::vector<std::string> ThreadCpus(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator(absl::StrCat("/proc/", pid, "/task"), ec)) {
    for (absl::string_view line : absl::StrSplit(ReadFile(t.path().string() + "/status"), '\n')) {
      if (absl::ConsumePrefix(&line, "Cpus_allowed_list:")) {
        out.emplace_back(absl::StripAsciiWhitespace(line));
      }
    }
  }
  return out;
}

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_agent_run_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // The agent opens its log file in an existing directory, as the installation makes it.
    std::filesystem::create_directory(dir_ + "/log");
    // Its status record goes to the run directory, which the installation makes too.
    std::filesystem::create_directory(dir_ + "/run");
    auto api = ApiStandIn::Start(ApiStandIn::Scheme::kHttps);
    ASSERT_TRUE(api.ok()) << api.status();
    api_ = std::move(*api);
    api_->SetHandler([this](const RecordedRequest& r) {
      Reply reply;
      if (r.method == "GET" && absl::EndsWith(r.path, "/config")) reply.body = config_reply_;
      return reply;
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Env() const {
    return {"SSL_CERT_FILE=" + api_->ca()->ca_file(), "Temp=" + dir_};
  }
  // Arguments of an agent that listens on free ports and a socket in the test directory.
  std::vector<std::string> Args(uint64_t host = 42) {
    return {"-api-token=test-token",
            absl::StrCat("-host-id=", host),
            "-api-uri=" + api_->BaseUri(),
            "-config-file=" + dir_ + "/none.conf",
            "-config-file-strict=false",
            absl::StrCat("-aggr-uri=127.0.0.1:", FreeUdpPort()),
            absl::StrCat("-aggr-bin-uri=127.0.0.1:", FreeUdpPort()),
            absl::StrCat("-aggr-unix-bin-uri=", SocketPath(host)),
            "-lock-dir=" + dir_ + "/lock",
            "-log-dir=" + dir_ + "/log/",
            "-save-file=" + dir_ + "/aggregator.dat",
            "-run-dir=" + dir_ + "/run",
            "-log-level=6"};
  }
  std::string SocketPath(uint64_t host) const { return absl::StrCat(dir_, "/agg", host, ".gob"); }
  std::string LogFile() const { return dir_ + "/log/ro-zavizuvoda.log"; }

  // Starts the agent and waits until it has started its tasks and waits for signals (or
  // has ended).
  std::unique_ptr<Process> StartAgent(std::vector<std::string> args, const std::string& tag,
                                      std::vector<std::string> env = {}) {
    std::vector<std::string> e = Env();
    e.insert(e.end(), env.begin(), env.end());
    auto p = std::make_unique<Process>(std::move(args), e, dir_, tag);
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(Eventually([&] { return Running(*p) || p->Wait(absl::ZeroDuration()); }))
        << p->err();
    return p;
  }
  // Whether the agent logged (to its log file or standard error) that it waits for signals.
  bool Running(const Process& p) const {
    const std::string line = absl::StrCat("pid[", p.pid(), "] waiting for termination signals");
    return p.err().find(line) != std::string::npos ||
           ReadFile(LogFile()).find(line) != std::string::npos;
  }

  std::vector<RecordedRequest> RequestsTo(const std::string& suffix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : api_->Requests()) {
      if (absl::EndsWith(r.path, suffix)) out.push_back(r);
    }
    return out;
  }

  // The points of every series body the stand-in received, by host and metric name, in the
  // order received, with their seconds. Every series starts at a whole minute.
  using Points = std::vector<std::pair<uint32_t, double>>;
  std::map<std::pair<uint64_t, std::string>, Points> SeriesReceived() const {
    std::map<std::pair<uint64_t, std::string>, Points> out;
    for (const auto& r : RequestsTo("/metrics/series")) {
      auto payload = rz::series::UnmarshalSeries(r.body);
      EXPECT_TRUE(payload.ok()) << payload.status();
      if (!payload.ok()) continue;
      for (const auto& h : *payload) {
        for (const auto& m : h.metrics) {
          EXPECT_EQ(m.start_ts % 60, 0u) << m.name;
          // A point's x is its offset from the series' start.
          for (const auto& p : m.points) {
            out[{h.host, m.name}].emplace_back(m.start_ts + p.x, double{p.y});
          }
        }
      }
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<ApiStandIn> api_;
  std::string config_reply_ = "{}";
};

TEST_F(AgentRunTest, StartsReportsItsConfigurationAndEndsCleanlyOnInterrupt) {
  // The API may not move the agent's files or listeners, nor set a value out of range: those
  // are refused with a WARN and the earlier values stand.
  config_reply_ = absl::StrCat(
      R"({"max-query-metrics": "25", "log-level": "2", "api-token": "from-api",
          "proxy-uri": "bad://x", "compression-level": "42", "pid-dir": "/tmp/from-api",
          "run-dir": ")",
      dir_, R"(/from-api"})");
  std::vector<std::string> args = Args();
  args.push_back("-snapshot-backoff=7");  // set here, so the API cannot change it
  auto agent = StartAgent(args, "agent");
  ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();

  // Everything before the log switch went to standard error, the rest to the log file.
  EXPECT_THAT(ReadFile(LogFile()),
              ContainsRegex("\\[INFO\\] pid\\[[0-9]+\\] ro-zavizuvoda version 1\\.9\\.178 "
                            "starting on \\[127\\.0\\.0\\.1:[0-9]+ 127\\.0\\.0\\.1:[0-9]+ "
                            "[^ ]+\\.gob\\], sending to https://127\\.0\\.0\\.1:[0-9]+/api\n"));

  // The configuration was fetched, then reported with the API's value where no other source
  // set the option; the token and the proxy kept their values.
  std::vector<RecordedRequest> fetch = RequestsTo("/hosts/42/agents/ro-zavizuvoda/config");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].Header("Authorization"), "Bearer test-token");
  std::vector<RecordedRequest> report = RequestsTo("/config/current");
  ASSERT_EQ(report.size(), 1u);
  nlohmann::json elems = nlohmann::json::parse(report[0].body)["Elems"];
  EXPECT_EQ(elems["max-query-metrics"]["value"], "25");
  EXPECT_EQ(elems["max-query-metrics"]["source"], "api");
  EXPECT_EQ(elems["log-level"]["value"], "6");
  EXPECT_EQ(elems["log-level"]["source"], "cmdline");
  EXPECT_EQ(elems["snapshot-backoff"]["value"], "7");
  EXPECT_EQ(elems["snapshot-backoff"]["source"], "cmdline");
  // The token and the proxy were used before the fetch: the report still goes direct, with
  // the token of the command line.
  EXPECT_EQ(report[0].Header("Authorization"), "Bearer test-token");
  EXPECT_EQ(elems["api-token"]["source"], "cmdline");
  EXPECT_THAT(report[0].body, Not(HasSubstr("test-token")));
  EXPECT_THAT(report[0].body, Not(HasSubstr("from-api")));
  // Everything goes over checked TLS: no warning says otherwise.
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("skip-certs is set")));
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("is not https")));
  EXPECT_EQ(elems["compression-level"]["value"], "-1");
  EXPECT_EQ(elems["compression-level"].value("source", ""), "");  // the default's
  EXPECT_EQ(elems["pid-dir"]["value"], "/var/run");
  // The command line sets run-dir (the test's own folder): the API's value changes nothing.
  EXPECT_EQ(elems["run-dir"]["value"], dir_ + "/run");
  EXPECT_EQ(elems["run-dir"].value("source", ""), "cmdline");
  const std::string err = agent->err();
  EXPECT_THAT(err, ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] refusing value \"42\" of option "
                                 "compression-level from the API: must be between -2 and 9; "
                                 "keeping \"-1\"\n"));
  EXPECT_THAT(err, HasSubstr("refusing option pid-dir from the API"));

  // The first check-in and the startup event went out before the listeners.
  std::vector<RecordedRequest> checkins = RequestsTo("/hosts/42/agents/ro-zavizuvoda/checkin");
  ASSERT_FALSE(checkins.empty());
  EXPECT_EQ(nlohmann::json::parse(checkins[0].body)["version"], "1.9.178");
  std::vector<RecordedRequest> events = RequestsTo("/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].body)["type"], "Agent Startup");

  // One processor while running.
  const std::vector<std::string> running = ThreadCpus(agent->pid());
  ASSERT_FALSE(running.empty());
  for (const auto& c : running) EXPECT_THAT(c, Not(ContainsRegex("[-,]"))) << c;

  // From the shutdown's first step on, two processors (where the machine has them).
  auto two_processors = [&] {
    if (std::thread::hardware_concurrency() <= 1) return;
    EXPECT_TRUE(Eventually(
        [&] {
          std::vector<std::string> cpus = ThreadCpus(agent->pid());
          return !cpus.empty() && cpus[0].find_first_of("-,") != std::string::npos;
        },
        absl::Seconds(5)));
  };
  ASSERT_NO_FATAL_FAILURE(StopAgent(
      *agent, SIGINT,
      {.log = LogFile(),
       .last_line = "\\[INFO\\] pid\\[[0-9]+\\] ro-zavizuvoda version 1\\.9\\.178 exiting on "
                    "interrupt \\[event:sent\\] \\[extra:clean\\]",
       .meanwhile = two_processors}));
  const std::string log = ReadFile(LogFile());
  events = RequestsTo("/events");
  ASSERT_EQ(events.size(), 2u);
  nlohmann::json shutdown = nlohmann::json::parse(events[1].body);
  EXPECT_EQ(shutdown["type"], "Agent Shutdown");
  EXPECT_EQ(shutdown["message"], "ro-zavizuvoda 1.9.178 stopped: signal received (interrupt)");
  EXPECT_THAT(log, HasSubstr("accumulate: incoming closed; saving state"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/aggregator.dat"));
  // The lock file stays.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lock/ro-zavizuvoda_42"));
}

TEST_F(AgentRunTest, SecondInstanceWithTheSameHostIdExitsFive) {
  auto first = StartAgent(Args(42), "first");
  ASSERT_FALSE(first->Wait(absl::ZeroDuration())) << first->err();

  Process second(Args(42), Env(), dir_, "second");
  std::optional<int> code = second.Wait(absl::Seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 5);
  EXPECT_THAT(second.err(), HasSubstr("another instance appears to be running\n"));
  // It went through the configuration first.
  EXPECT_EQ(RequestsTo("/hosts/42/agents/ro-zavizuvoda/config").size(), 2u);

  // Under a supervisor no lock is taken or tested.
  std::vector<std::string> supervised = Args(42);
  supervised.push_back("-log-type=stderr");
  for (auto& a : supervised) {
    if (absl::StartsWith(a, "-aggr-unix-bin-uri=")) a = "-aggr-unix-bin-uri=" + SocketPath(44);
  }
  auto child = StartAgent(supervised, "child", {"__HV_SUPERVISOR=1"});
  EXPECT_FALSE(child->Wait(absl::ZeroDuration())) << child->err();
  EXPECT_THAT(child->err(), HasSubstr("IsSupervisorChild true"));
  ASSERT_NO_FATAL_FAILURE(StopAgent(*child, SIGTERM, {.log = child->err_path()}));
  EXPECT_THAT(child->err(), HasSubstr("exiting on terminated"));

  // Another host id runs beside the first.
  auto other = StartAgent(Args(43), "other");
  EXPECT_FALSE(other->Wait(absl::ZeroDuration())) << other->err();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lock/ro-zavizuvoda_43"));
  ASSERT_NO_FATAL_FAILURE(StopAgent(*other, SIGTERM, {.log = LogFile()}));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("exiting on terminated"));

  ASSERT_NO_FATAL_FAILURE(StopAgent(*first, SIGINT, {.log = LogFile()}));
}

TEST_F(AgentRunTest, StartUpErrorsEndWithTheirExitCodes) {
  const std::string plain = dir_ + "/plain-file";
  std::ofstream(plain) << "x";
  // A lock file that is a symbolic link, and a lock directory every user may write: exit
  // code 1 with their own text, not the 5 of a lock held by another instance.
  const std::string linked = dir_ + "/linked-lock";
  std::filesystem::create_directory(linked);
  std::filesystem::create_symlink(plain, linked + "/ro-zavizuvoda_42");
  const std::string open_dir = dir_ + "/open-lock";
  std::filesystem::create_directory(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = Args();
    a.push_back("-log-type=stderr");
    for (auto& e : extra) a.push_back(e);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"no listener", with({"-aggr-uri=", "-aggr-bin-uri=", "-aggr-unix-bin-uri="}), 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] no listening URIs\n"},
      {"relative socket path", with({"-aggr-unix-bin-uri=aggregator.gob"}), 1,
       "binary UDS uri must start with / and end in .gob: aggregator.gob\n"},
      {"socket path without .gob", with({"-aggr-unix-bin-uri=/tmp/x.sock"}), 1,
       "binary UDS uri must start with / and end in .gob: /tmp/x.sock\n"},
      {"lock directory", with({"-lock-dir=" + plain + "/lock"}), 1,
       "error creating locking directory \\(" + plain + "/lock\\): "},
      {"lock file is a link", with({"-lock-dir=" + linked}), 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] error opening lock file \\(" + linked +
           "/ro-zavizuvoda_42\\): " + linked + "/ro-zavizuvoda_42 is a symbolic link\n"},
      {"lock directory others can write", with({"-lock-dir=" + open_dir}), 1,
       "error opening lock file \\(" + open_dir + "/ro-zavizuvoda_42\\): " + open_dir +
           " can be written by other users \\(mode 0777\\)\n"},
      {"bad proxy", with({"-proxy-uri=ftp://127.0.0.1:1"}), 4,
       "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp\n"},
      {"bad log type", with({"-log-type=Stderr"}), 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:Stderr\n"},
      {"log file", with({"-log-type=file", "-log-dir=" + plain + "/"}), 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] .*" + plain},
      {"missing token",
       {"-host-id=42", "-api-uri=" + api_->BaseUri()},
       3,
       "api-token flag required.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(c.args, Env(), dir_, "case");
    std::optional<int> code = p.Wait(absl::Seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    EXPECT_THAT(p.err(), ContainsRegex(c.err));
  }

  // The configuration fetch fails: exit code 7.
  api_->SetHandler([](const RecordedRequest&) { return Reply{.status = 500, .body = "{}"}; });
  Process p(with({}), Env(), dir_, "fetch");
  std::optional<int> code = p.Wait(absl::Seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  EXPECT_THAT(p.err(), ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the "
                                     "API: .*500"));
  // Without fetch-config no configuration is fetched or reported.
  const size_t fetched = RequestsTo("/agents/ro-zavizuvoda/config").size();
  const size_t reported = RequestsTo("/config/current").size();
  Process q(with({"-fetch-config=false", "-aggr-uri=", "-aggr-bin-uri=", "-aggr-unix-bin-uri="}),
            Env(), dir_, "nofetch");
  code = q.Wait(absl::Seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(RequestsTo("/agents/ro-zavizuvoda/config").size(), fetched);
  EXPECT_EQ(RequestsTo("/config/current").size(), reported);
}

TEST_F(AgentRunTest, SecretsStayOutOfEveryLogLineEvenWithBadUrls) {
  // The secrets of these runs: the API token, the dump secret, the AWS secret key, and the
  // passwords of an API URI, a proxy URI, a parameter-store and an S3 endpoint.
  const std::vector<std::string> secrets = {"test-token", "dump-SECRET-1", "proxy-PASS-2",
                                            "api-PASS-3", "ssm-PASS-4",    "aws-SECRET-5",
                                            "s3-PASS-6"};
  const std::string closed = absl::StrCat("127.0.0.1:", rz::testing::FreePort());
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = Args();
    for (const char* d : {"-dump-bucket=b", "-dump-key=AK", "-dump-secret=dump-SECRET-1"}) {
      a.push_back(d);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<std::string> no_listener = {
      "-aggr-uri=", "-aggr-bin-uri=", "-aggr-unix-bin-uri=", "-log-type=stderr"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::string logs;  // every line of every run

  // A whole run without TLS checks and with an http S3 endpoint: one WARN for each.
  {
    auto agent = StartAgent(with({"-skip-certs"}), "full",
                            {"AWS_ENDPOINT_URL_S3=http://s3u:s3-PASS-6@127.0.0.1:1"});
    ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();
    ASSERT_NO_FATAL_FAILURE(StopAgent(*agent, SIGINT, {.log = LogFile()}));
    const std::string log = ReadFile(LogFile());
    for (const char* warning : {"] skip-certs is set: ", "] the S3 endpoint "}) {
      const std::vector<std::string> parts = absl::StrSplit(log, warning);
      EXPECT_EQ(parts.size(), 2u) << warning << " once in " << log;
    }
    logs += agent->err() + agent->out() + log;
  }
  struct Run {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string shows;  // a line of the run that names the masked URL or its error
  };
  const Run runs[] = {
      {"password in an http api-uri",
       plus(with({"-api-uri=http://apiuser:api-PASS-3@" + closed + "/api", "-fetch-config=false"}),
            no_listener),
       {},
       1,
       "sending to http://apiuser:xxxxx@" + closed + "/api\n"},
      {"proxy with a password that does not answer",
       plus(with({"-proxy-uri=http://pu:proxy-PASS-2@" + closed}), no_listener),
       {},
       7,
       "failed to get config from the API:"},
      {"proxy URI that does not parse",
       plus(with({"-proxy-uri=socks5://pu:proxy-PASS-2@127.0.0.1:port"}), no_listener),
       {},
       4,
       "bad proxy: parse \"socks5://pu:xxxxx@127.0.0.1:port\""},
      {"api-uri with a bad scheme",
       plus(with({"-api-uri=htps://apiuser:api-PASS-3@" + closed + "/api"}), no_listener),
       {},
       7,
       "failed to get config from the API:"},
      {"parameter store at an http endpoint",
       plus(with({"-parameter-store-prefix=/rz/"}), no_listener),
       {"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AK", "AWS_SECRET_ACCESS_KEY=aws-SECRET-5",
        "AWS_ENDPOINT_URL_SSM=http://su:ssm-PASS-4@" + closed},
       1,
       "endpoint must be an https URL: http://su:xxxxx@" + closed},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> env = Env();
    env.insert(env.end(), r.env.begin(), r.env.end());
    Process p(r.args, env, dir_, "bad");
    const std::optional<int> code = p.Wait(absl::Seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, r.code) << p.err();
    EXPECT_THAT(p.err(), HasSubstr(r.shows));
    logs += p.err() + p.out();
  }
  const std::string log = ReadFile(LogFile());
  EXPECT_THAT(log, ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] skip-certs is set: TLS "));
  EXPECT_THAT(log, HasSubstr("] the S3 endpoint \"http://s3u:xxxxx@127.0.0.1:1\" "
                             "(AWS_ENDPOINT_URL_S3) is not https: archived series"));
  EXPECT_THAT(logs, HasSubstr("] api-uri \"http://apiuser:xxxxx@" + closed +
                              "/api\" is not https: the API token"));
  for (const std::string& secret : secrets) EXPECT_THAT(logs, Not(HasSubstr(secret)));
}

TEST_F(AgentRunTest, CheckInsCarryTheTaskTable) {
  const int64_t before = absl::ToUnixSeconds(absl::Now());
  auto agent = StartAgent(Args(), "agent");
  ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();
  // The start-up check-in goes out before any task is registered; the check-in loop checks
  // in again at its first tick, a second or two later, with the table.
  const std::string path = "/hosts/42/agents/ro-zavizuvoda/checkin";
  ASSERT_TRUE(Eventually([&] { return RequestsTo(path).size() >= 2; }, absl::Seconds(20)));
  const int64_t after = absl::ToUnixSeconds(absl::Now());
  const std::vector<RecordedRequest> checkins = RequestsTo(path);
  const nlohmann::json startup = nlohmann::json::parse(checkins[0].body);
  EXPECT_EQ(startup.at("tasks"), nlohmann::json::array()) << checkins[0].body;
  const nlohmann::json first = nlohmann::json::parse(checkins[1].body);
  const int64_t started = first.at("started"), ts = first.at("ts");
  EXPECT_GE(started, before);
  EXPECT_LE(started, ts);
  EXPECT_LE(ts, after);
  const std::vector<std::string> known = {
      "ReceiveGobMessages", "ReceiveMessages", "ReceiveUnixGobMessages", "accumulate", "dispatcher",
      "sendEvents",         "sender"};
  std::vector<std::string> names;
  ASSERT_FALSE(first.at("tasks").empty()) << checkins[1].body;
  for (const auto& t : first.at("tasks")) {
    SCOPED_TRACE(t.dump());
    const std::string name = t.at("name");
    names.push_back(name);
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end());
    // A task fresh from the start has registered ("Started") or reported well ("OK"), with
    // no event, at a second between the agent's start and this check-in. The accumulation
    // loop is the exception: no sender feeds this agent, so a second of it that has passed
    // reports the quiet ("Warn", an error only after a minute of it).
    const std::string status = t.at("status");
    if (name == "accumulate") {
      EXPECT_THAT(status, ::testing::AnyOf("Started", "Warn"));
    } else {
      EXPECT_THAT(status, ::testing::AnyOf("Started", "OK"));
    }
    EXPECT_EQ(t.at("event"), "");
    const int64_t changed = t.at("ts");
    EXPECT_GE(changed, started);
    EXPECT_LE(changed, ts);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
      << ::testing::PrintToString(names);

  ASSERT_NO_FATAL_FAILURE(StopAgent(*agent, SIGTERM, {.log = LogFile()}));
}

TEST_F(AgentRunTest, AnApiThatNeverAnswersAtShutdownStillEndsWithinTheLimit) {
  auto agent = StartAgent(Args(), "agent");
  ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();
  api_->SetHandler([](const RecordedRequest&) {
    return Reply{.status = 200, .body = "{}", .delay = absl::Seconds(30)};
  });
  const absl::Time signalled = absl::Now();
  ASSERT_NO_FATAL_FAILURE(
      StopAgent(*agent, SIGINT,
                {.log = LogFile(),
                 .last_line = "ro-zavizuvoda version 1\\.9\\.178 exiting on interrupt "
                              "\\[event:timeout\\] \\[extra:(clean|timeout:[^\n]+)\\]"}));
  EXPECT_GE(absl::Now() - signalled, absl::Seconds(5));  // it waited for the event
  // A check-in stalled by the API holds its task, and so the ticker stage, up; either way
  // the process ends.
}

TEST_F(AgentRunTest, StateSavedAtShutdownIsLoadedAndRemovedByTheNextStart) {
  // A back-off that puts the next flush a few seconds from now: a state is only loaded
  // when its last flush is recent.
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  std::vector<std::string> args = Args();
  args.push_back(absl::StrCat("-snapshot-backoff=", (now + 4) % 60));
  auto first = StartAgent(args, "first");
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(LogFile()).find("flushing observations at") != std::string::npos; },
      absl::Seconds(20)))
      << ReadFile(LogFile());
  ASSERT_NO_FATAL_FAILURE(StopAgent(*first, SIGINT, {.log = LogFile()}));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("accumulate: saved state"));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/aggregator.dat"));

  auto second = StartAgent(Args(), "second");
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(LogFile()).find("loaded state") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/aggregator.dat"));
  ASSERT_NO_FATAL_FAILURE(
      StopAgent(*second, SIGTERM,
                {.log = LogFile(),
                 .last_line = "exiting on terminated \\[event:[a-z]+\\] \\[extra:clean\\]"}));
}

// A host id whose dispatch second (the agent posts at one second per minute, chosen by the
// host id) lies a few seconds into both minutes after `minute`: the series of a minute are
// then posted soon after the snapshot a second into the next minute. Its check-in second in
// the next minute (chosen by the API token and the host id) comes before that dispatch
// second, so that a check-in made after every task has started is there by the time the
// series are: the check-in made at start may come before the later tasks register.
uint64_t HostDispatchingEarlyAfter(uint32_t minute, std::string_view api_token) {
  for (uint64_t h = 1000;; ++h) {
    auto offset = [&](uint32_t m) {
      return rz::ts::Ts(m).RandomlyWithinNext(60, {static_cast<uint32_t>(h)}).seconds() - m;
    };
    const uint32_t a = offset(minute + 60), b = offset(minute + 120);
    const uint32_t checkin_seed = static_cast<uint32_t>(
        rz::checkin::IDFromString(absl::StrCat(std::string(api_token), ":", h)));
    const uint32_t c =
        rz::ts::Ts(minute + 60).RandomlyWithinNext(60, {checkin_seed}).seconds() - (minute + 60);
    if (a >= 4 && a <= 12 && b >= 4 && b <= 12 && c + 2 <= a) return h;
  }
}

// The listeners write plain lines (date, time, text: no level tag) whatever the log level:
// at level 2 (ERROR) a bad datagram still leaves its line.
TEST_F(AgentRunTest, ListenerLinesArePlainAndWrittenAtEveryLevel) {
  std::vector<std::string> args = Args();
  std::replace(args.begin(), args.end(), std::string("-log-level=6"), std::string("-log-level=2"));
  // At level 2 the start-up lines are not written: the bad input is sent until its lines
  // show (the listeners may not be up yet).
  Process agent(args, Env(), dir_, "agent");
  ASSERT_TRUE(agent.started());
  std::string bad_sample = BinarySamples(1700000000, {{0, "a", 1, rz::telemetry::kGauge}});
  bad_sample[1] = 99;  // a wrong length field
  const std::string date_time = "\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(Eventually(
      [&] {
        SendUdp(PortOf(args, "aggr-uri"), "bad line here\n");
        SendUdp(PortOf(args, "aggr-bin-uri"), bad_sample);
        const std::string log = "\n" + ReadFile(LogFile());  // every line after a line end
        return ::testing::Value(log, ContainsRegex(date_time + "unable to decode line: field "
                                                               "isn't a legal metric value: "
                                                               "line\n")) &&
               ::testing::Value(log, ContainsRegex(date_time + "ReceiveGobMessages: header "
                                                               "specifies payload size 99 but "
                                                               "payload is 27 bytes, corrupt "
                                                               "data\n"));
      },
      absl::Seconds(30)))
      << ReadFile(LogFile()) << agent.err();
  // At level 2 the agent writes no exiting line to read the shutdown's end from.
  ASSERT_NO_FATAL_FAILURE(StopAgent(agent, SIGTERM, {.wait = absl::Seconds(6)}));
}

TEST_F(AgentRunTest, ObservationsFromAllThreeInputsArePostedAsTheNextMinutesSeries) {
  // Sends well inside a minute, so that all of it is flushed together a second after the
  // minute ends (back-off 1) and posted at the host's dispatch second a few seconds later.
  if (absl::ToUnixSeconds(absl::Now()) % 60 >= 40) {
    const int64_t next = (absl::ToUnixSeconds(absl::Now()) / 60 + 1) * 60;
    absl::SleepFor(absl::FromUnixSeconds(next) - absl::Now() + absl::Milliseconds(100));
  }
  const uint32_t minute = static_cast<uint32_t>(absl::ToUnixSeconds(absl::Now()) / 60 * 60);
  const uint64_t host = HostDispatchingEarlyAfter(minute, "test-token");
  std::vector<std::string> args = Args(host);
  args.push_back("-snapshot-backoff=1");
  auto agent = StartAgent(args, "agent");
  ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();

  using rz::telemetry::kCounter;
  using rz::telemetry::kDerive;
  using rz::telemetry::kGauge;
  const uint32_t t = static_cast<uint32_t>(absl::ToUnixSeconds(absl::Now()));
  // Text lines: a counter, a sampled counter (2 at a rate of 0.25), a timer in milliseconds,
  // a gauge, and a gauge of another host.
  ASSERT_TRUE(SendUdp(PortOf(args, "aggr-uri"),
                      "e2e.counter 5 c\n"
                      "e2e.sampled 2 c @0.25\n"
                      "e2e.timer 1.5ms t\n"
                      "e2e.gauge 42 g\n"
                      "7 e2e.other 3 g\n"));
  // Binary samples over UDP: two readings of a derive metric 3 seconds apart, and a gauge.
  const int bin_port = PortOf(args, "aggr-bin-uri");
  ASSERT_TRUE(SendUdp(bin_port, BinarySamples(t, {{0, "e2e.derive", 1000, kDerive},
                                                  {0, "e2e.bin.gauge", 0.25, kGauge}})));
  ASSERT_TRUE(SendUdp(bin_port, BinarySamples(t + 3, {{0, "e2e.derive", 1600, kDerive}})));
  // Binary samples over the stream socket: a counter in two messages of one second.
  ASSERT_TRUE(
      SendStream(SocketPath(host), BinarySamples(t, {{0, "e2e.unix.counter", 4, kCounter}}) +
                                       BinarySamples(t, {{0, "e2e.unix.counter", 3, kCounter}})));

  const std::vector<std::pair<uint64_t, std::string>> want = {{host, "e2e.counter"},
                                                              {host, "e2e.sampled"},
                                                              {host, "e2e.timer"},
                                                              {host, "e2e.gauge"},
                                                              {7, "e2e.other"},
                                                              {host, "e2e.derive"},
                                                              {host, "e2e.bin.gauge"},
                                                              {host, "e2e.unix.counter"},
                                                              {host, "agents.hv_aggregator.beacon"},
                                                              {7, "agents.hv_aggregator.beacon"}};
  // Posted at most about 72 s after sending (the rest of the minute, the back-off, the host's
  // dispatch second). The waits of this test add up to about 290 s, under ctest's limit of
  // 300 s, so that a slow run fails with its own message.
  std::map<std::pair<uint64_t, std::string>, Points> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = SeriesReceived();
        return std::all_of(want.begin(), want.end(), [&](const auto& k) { return got.count(k); });
      },
      absl::Seconds(75)))
      << [&] {
           std::string keys;
           for (const auto& [k, p] : got) absl::StrAppend(&keys, k.first, "/", k.second, " ");
           return absl::StrCat("series received for: ", keys, "\n", ReadFile(LogFile()));
         }();

  // The text lines carry the second they were received in.
  const Points& counter = got[{host, "e2e.counter"}];
  ASSERT_EQ(counter.size(), 1u);
  const uint32_t received = counter[0].first;
  EXPECT_GE(received, t);
  EXPECT_LE(received, t + 2);
  EXPECT_EQ(counter, (Points{{received, 5}}));  // 5 in one second: 5 per second
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.sampled"))], (Points{{received, 8}}));
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.timer"))], (Points{{received, 1500}}));
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.gauge"))], (Points{{received, 42}}));
  EXPECT_EQ(got[std::make_pair(uint64_t{7}, std::string("e2e.other"))], (Points{{received, 3}}));
  // The first reading of a derive metric gives no point; (1600 - 1000) / 3 s = 200 per second.
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.derive"))], (Points{{t + 3, 200}}));
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.bin.gauge"))], (Points{{t, 0.25}}));
  EXPECT_EQ(got[std::make_pair(host, std::string("e2e.unix.counter"))], (Points{{t, 7}}));
  // The own host's beacon every second, and one for the other host in the second it spoke.
  const Points& beacon = got[{host, "agents.hv_aggregator.beacon"}];
  EXPECT_GE(beacon.size(), 2u);
  for (const auto& p : beacon) EXPECT_EQ(p.second, 1) << p.first;
  // (The beacon goes to the tick after the second's observations: received or one later.)
  const Points& other_beacon = got[{7, "agents.hv_aggregator.beacon"}];
  ASSERT_EQ(other_beacon.size(), 1u);
  EXPECT_EQ(other_beacon[0].second, 1);
  EXPECT_GE(other_beacon[0].first, received);
  EXPECT_LE(other_beacon[0].first, received + 1);

  // The startup event, and a check-in with the task table.
  std::vector<RecordedRequest> events = RequestsTo("/events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(nlohmann::json::parse(events[0].body)["type"], "Agent Startup");
  const std::vector<std::string> tasks = {
      "ReceiveGobMessages", "ReceiveMessages", "ReceiveUnixGobMessages", "accumulate", "dispatcher",
      "sendEvents",         "sender"};
  std::vector<std::string> names;
  std::vector<RecordedRequest> checkins;
  const bool all_named = Eventually(
      [&] {
        checkins = RequestsTo(absl::StrCat("/hosts/", host, "/agents/ro-zavizuvoda/checkin"));
        for (const auto& r : checkins) {
          std::vector<std::string> n;
          const nlohmann::json j = nlohmann::json::parse(r.body);
          for (const auto& task : j["tasks"]) n.push_back(task["name"]);
          std::sort(n.begin(), n.end());
          if (!n.empty()) names = n;
        }
        return names == tasks;
      },
      absl::Seconds(10));
  EXPECT_TRUE(all_named) << checkins.size() << " check-ins, the last: "
                         << (checkins.empty() ? "" : checkins.back().body);
  EXPECT_EQ(names, tasks);

  // A restart loads the saved state and removes it; the derive metric continues from its
  // last reading: a rate, not a first reading.
  ASSERT_NO_FATAL_FAILURE(StopAgent(*agent, SIGINT, {.log = LogFile()}));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("accumulate: saved state"));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/aggregator.dat"));

  auto second = StartAgent(args, "second");
  ASSERT_FALSE(second->Wait(absl::ZeroDuration())) << second->err();
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(LogFile()).find("loaded state") != std::string::npos; }));
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("error closing state file")));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/aggregator.dat"));
  const uint32_t t2 = static_cast<uint32_t>(absl::ToUnixSeconds(absl::Now()));
  ASSERT_GT(t2, t + 3);
  ASSERT_TRUE(
      SendStream(SocketPath(host),
                 BinarySamples(t2, {{0, "e2e.derive", 1600.0 + 50 * (t2 - t - 3), kDerive}})));
  Points derive;
  ASSERT_TRUE(Eventually(
      [&] {
        derive = SeriesReceived()[{host, "e2e.derive"}];
        return derive.size() >= 2;
      },
      absl::Seconds(100)))
      << ReadFile(LogFile());
  EXPECT_EQ(derive, (Points{{t + 3, 200}, {t2, 50}}));

  ASSERT_NO_FATAL_FAILURE(StopAgent(*second, SIGTERM, {.log = LogFile()}));
}

// One run of the status program: its exit code, output and standard error.
struct StatusRun {
  int code = -1;
  std::string out, err;
};
StatusRun RunStatusProgram(const std::string& dir, std::vector<std::string> args) {
  const std::string out = dir + "/status.out", err = dir + "/status.err";
  StatusRun run;
  run.code = rz::testing::WaitExitCode(
      rz::testing::Spawn(RZ_STATUS_PROGRAM_PATH, std::move(args), {}, out, err));
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TEST_F(AgentRunTest, StatusProgramShowsTheRunningAgentAndItsRates) {
  // Takes a little over a minute: the rates need a minute of traffic, and the sender is "OK"
  // only after its first post (at most about 72 s after the start, with a host whose
  // dispatch second lies early in the minute).
  const std::string run_dir = "--run-dir=" + dir_ + "/run";
  StatusRun none = RunStatusProgram(dir_, {run_dir});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("no ro-zavizuvoda agent is running"));

  const int64_t started = absl::ToUnixSeconds(absl::Now());
  const uint64_t host =
      HostDispatchingEarlyAfter(static_cast<uint32_t>(started / 60 * 60), "test-token");
  std::vector<std::string> args = Args(host);
  args.push_back("-snapshot-backoff=1");
  auto agent = StartAgent(args, "agent");
  ASSERT_FALSE(agent->Wait(absl::ZeroDuration())) << agent->err();

  // 250 observations per second: 25 datagrams of 10 text lines, on a fixed schedule.
  constexpr int kPerDatagram = 10, kDatagramsPerSecond = 25;
  constexpr double kRate = kPerDatagram * kDatagramsPerSecond;
  std::string datagram;
  for (int i = 0; i < kPerDatagram; ++i) absl::StrAppend(&datagram, "status.e2e.g", i, " 1 g\n");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  const int port = PortOf(args, "aggr-uri");
  std::thread traffic([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; !stop.load(); ++k) {
      std::this_thread::sleep_until(t0 +
                                    std::chrono::microseconds(1000000 / kDatagramsPerSecond) * k);
      if (SendUdp(port, datagram)) sent += kPerDatagram;
    }
  });
  struct StopTraffic {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopTraffic() {
      stop = true;
      t.join();
    }
  } stop_traffic{stop, traffic};

  // The record, read the way the status program reads it, until a full minute of rates and
  // the first post.
  const std::string record_path = absl::StrCat(dir_, "/run/ro-zavizuvoda_", host, ".status");
  auto status_of = [](const nlohmann::json& rec, const std::string& task) {
    if (!rec.contains("tasks")) return std::string();
    for (const auto& t : rec["tasks"]) {
      if (t["name"] == task) return t["status"].get<std::string>();
    }
    return std::string();
  };
  nlohmann::json rec;
  ASSERT_TRUE(Eventually(
      [&] {
        rec = nlohmann::json::parse(ReadFile(record_path), nullptr, false);
        return rec.is_object() && rec["rate_window_sec"] == 60 &&
               status_of(rec, "sender") == "OK" && status_of(rec, "dispatcher") == "OK";
      },
      absl::Seconds(150)))
      << rec.dump() << "\n"
      << ReadFile(LogFile());

  StatusRun json = RunStatusProgram(dir_, {run_dir, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  const nlohmann::json j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j["instances"].size(), 1u) << json.out;
  EXPECT_EQ(j["stale"].size(), 0u);
  const nlohmann::json& a = j["instances"][0];
  EXPECT_EQ(a["host_id"], host);
  EXPECT_EQ(a["pid"], agent->pid());
  EXPECT_EQ(a["version"], "1.9.178");
  EXPECT_GE(a["started"].get<int64_t>(), started - 1);
  EXPECT_LE(a["uptime_sec"].get<int64_t>(), now - started + 1);
  EXPECT_GE(a["uptime_sec"].get<int64_t>(), 60);
  EXPECT_LE(a["record_age_sec"].get<int64_t>(), 2);
  // Every task of the check-in table; those that report are "OK", the listeners and the
  // event reporter never report and stay "Started".
  std::map<std::string, std::string> states;
  for (const auto& t : a["tasks"]) {
    states[t["name"].get<std::string>()] = t["status"].get<std::string>();
    EXPECT_GE(t["ts"].get<int64_t>(), started - 1) << t;
    EXPECT_LE(t["ts"].get<int64_t>(), now) << t;
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"ReceiveGobMessages", "Started"},
                                                        {"ReceiveMessages", "Started"},
                                                        {"ReceiveUnixGobMessages", "Started"},
                                                        {"accumulate", "OK"},
                                                        {"dispatcher", "OK"},
                                                        {"sendEvents", "Started"},
                                                        {"sender", "OK"}}));
  EXPECT_EQ(a["rate_window_sec"], 60);
  EXPECT_NEAR(a["obs_per_sec"].get<double>(), kRate, kRate * 0.05);
  EXPECT_LE(a["observations"].get<uint64_t>(), sent.load());
  EXPECT_GE(a["observations"].get<uint64_t>(), sent.load() - 3 * kRate);
  EXPECT_EQ(a["kernel_drops"], 0);
  EXPECT_EQ(a["kernel_drops_window"], 0);
  EXPECT_EQ(a["backlog_limit"], 5);
  EXPECT_GE(a["backlog_units"].get<int64_t>(), 0);
  EXPECT_LE(a["backlog_units"].get<int64_t>(), 5);
  EXPECT_FALSE(RequestsTo("/metrics/series").empty());
  EXPECT_GE(a["last_post"].get<int64_t>(), started);
  EXPECT_LE(a["last_post"].get<int64_t>(), now);
  EXPECT_EQ(a["last_archive"], 0);  // no S3 archive configured

  // The text shows the same for people.
  StatusRun text = RunStatusProgram(dir_, {run_dir});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, ContainsRegex(absl::StrCat("^ro-zavizuvoda host ", host, ": pid ",
                                                   agent->pid(), ", version 1\\.9\\.178, up ")));
  EXPECT_THAT(text.out,
              ContainsRegex("\n  observations   2[0-9][0-9]\\.[0-9]/s over the last 60s"));
  EXPECT_THAT(text.out, ContainsRegex("\n    sender +OK +[0-9/]+ [0-9:]+ \\([0-9hms]+ ago\\)\n"));

  // A clean exit removes the record: no agent runs any more.
  ASSERT_NO_FATAL_FAILURE(StopAgent(*agent, SIGTERM, {.log = LogFile()}));
  EXPECT_FALSE(std::filesystem::exists(record_path));
  none = RunStatusProgram(dir_, {run_dir});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("no ro-zavizuvoda agent is running"));
}

}  // namespace

namespace {

// `n` host ids whose dispatch seconds lie between `lo` and `hi` (seconds after the minute's
// start) in each of the four minutes after `minute`, so that a minute cut at its :05 (or
// late, up to :09) is posted a few seconds later.
std::vector<uint64_t> HostsDispatchingBetween(uint32_t minute, uint32_t lo, uint32_t hi, size_t n) {
  std::vector<uint64_t> out;
  for (uint64_t h = 2000; out.size() < n; ++h) {
    bool fits = true;
    for (uint32_t m = minute + 60; m <= minute + 240; m += 60) {
      const uint32_t offset =
          rz::ts::Ts(m).RandomlyWithinNext(60, {static_cast<uint32_t>(h)}).seconds() - m;
      fits = fits && offset >= lo && offset <= hi;
    }
    if (fits) out.push_back(h);
  }
  return out;
}

// Sleeps until the wall clock reads `t`: the test acts at chosen seconds of a minute.
void SleepUntil(absl::Time t) {
  const absl::Duration d = t - absl::Now();
  if (d > absl::ZeroDuration()) absl::SleepFor(d);
}

}  // namespace

// A stop two seconds after a start, then a late snapshot tick: the process stands still
// (SIGSTOP) from :02 to :09 of a minute, across the :05 at which that minute's predecessor
// is cut. Nothing of either is lost: the observation of the first run is loaded and posted,
// and the paused minute arrives whole.
TEST_F(AgentRunTest, AQuickRestartAndALateSnapshotLoseNothing) {
  const uint32_t minute = static_cast<uint32_t>(absl::ToUnixSeconds(absl::Now()) / 60 * 60);
  const uint64_t host = HostsDispatchingBetween(minute, 12, 24, 1)[0];
  std::vector<std::string> args = Args(host);
  const int port = PortOf(args, "aggr-uri");

  // The quick restart.
  auto first = StartAgent(args, "first");
  ASSERT_FALSE(first->Wait(absl::ZeroDuration())) << first->err();
  const absl::Time started = absl::Now();
  ASSERT_TRUE(SendUdp(port, "e2e.quick 7 g\n"));
  SleepUntil(started + absl::Seconds(2));
  ASSERT_NO_FATAL_FAILURE(StopAgent(*first, SIGTERM, {.log = LogFile()}));
  ASSERT_THAT(ReadFile(LogFile()), HasSubstr("accumulate: saved state"));
  auto flushes = [&] {
    const std::string log = ReadFile(LogFile());
    size_t n = 0;
    for (size_t at = 0; (at = log.find("flushing observations at", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  const size_t flushed_before = flushes();
  auto second = StartAgent(args, "second");
  ASSERT_FALSE(second->Wait(absl::ZeroDuration())) << second->err();
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(LogFile()).find("loaded state") != std::string::npos;
  })) << ReadFile(LogFile());

  // The late tick: a counter 4 times a second over a whole minute, with the process
  // stopped from :02 to :09 (what is sent then waits in the socket's buffer). A late tick
  // can only cut into a minute after the run's first flush.
  ASSERT_TRUE(Eventually([&] { return flushes() > flushed_before; }, absl::Seconds(75)))
      << ReadFile(LogFile());
  const int64_t late_minute = (absl::ToUnixSeconds(absl::Now() + absl::Seconds(1)) / 60 + 1) * 60;
  const absl::Time x = absl::FromUnixSeconds(late_minute);
  int sent = 0;
  std::thread sender([&] {
    for (absl::Time t = x + absl::Milliseconds(300); t < x + absl::Seconds(59);
         t += absl::Milliseconds(250)) {
      SleepUntil(t);
      if (SendUdp(port, "e2e.late 1 c\n")) ++sent;
    }
  });
  SleepUntil(x + absl::Milliseconds(2500));
  ASSERT_EQ(kill(second->pid(), SIGSTOP), 0);
  SleepUntil(x + absl::Milliseconds(9500));
  ASSERT_EQ(kill(second->pid(), SIGCONT), 0);
  sender.join();
  ASSERT_GT(sent, 200);

  const auto late_key = std::make_pair(host, std::string("e2e.late"));
  const auto quick_key = std::make_pair(host, std::string("e2e.quick"));
  const auto beacon_key = std::make_pair(host, std::string("agents.hv_aggregator.beacon"));
  auto in_minute = [&](const Points& points) {
    double sum = 0;
    std::set<uint32_t> seconds;
    for (const auto& [t, v] : points) {
      if (t >= late_minute && t < late_minute + 60) {
        sum += v;
        seconds.insert(t);
      }
    }
    return std::make_pair(sum, seconds);
  };
  std::map<std::pair<uint64_t, std::string>, Points> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = SeriesReceived();
        return got.count(quick_key) && in_minute(got[late_key]).first >= sent;
      },
      absl::Seconds(100)))
      << "e2e.late: " << in_minute(got[late_key]).first << " of " << sent
      << ", e2e.quick: " << got.count(quick_key) << "\n"
      << ReadFile(LogFile());
  EXPECT_EQ(got[quick_key].size(), 1u);
  EXPECT_EQ(got[quick_key][0].second, 7);
  EXPECT_EQ(in_minute(got[late_key]).first, sent);
  // The agent's own beacon of every second it ran after the pause is there too.
  const std::set<uint32_t> beacons = in_minute(got[beacon_key]).second;
  for (int64_t s = late_minute + 11; s < late_minute + 60; ++s) {
    EXPECT_TRUE(beacons.count(static_cast<uint32_t>(s))) << "no beacon at :" << s % 60;
  }
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("is stale")));

  ASSERT_NO_FATAL_FAILURE(StopAgent(*second, SIGTERM, {.log = LogFile()}));
}

// Two instances with other host ids on one machine, both with the default state file,
// stopped and started together after a flush: each loads its own state and posts its own
// partial minute, once.
TEST_F(AgentRunTest, TwoInstancesWithTheDefaultStateFileKeepTheirOwnState) {
  const uint32_t minute = static_cast<uint32_t>(absl::ToUnixSeconds(absl::Now()) / 60 * 60);
  const std::vector<uint64_t> hosts = HostsDispatchingBetween(minute, 8, 20, 2);
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> logs;
  for (uint64_t h : hosts) {
    std::vector<std::string> a;
    for (const std::string& arg : Args(h)) {
      if (absl::StartsWith(arg, "-save-file=")) continue;  // the default, in ${Temp}
      if (absl::StartsWith(arg, "-log-dir=")) {
        const std::string log_dir = absl::StrCat(dir_, "/log", h, "/");
        std::filesystem::create_directory(log_dir);
        logs.push_back(log_dir + "ro-zavizuvoda.log");
        a.push_back("-log-dir=" + log_dir);
        continue;
      }
      a.push_back(arg);
    }
    args.push_back(std::move(a));
  }
  auto start_both = [&](const std::string& tag) {
    std::vector<std::unique_ptr<Process>> agents;
    for (size_t i = 0; i < hosts.size(); ++i) {
      agents.push_back(std::make_unique<Process>(args[i], Env(), dir_, absl::StrCat(tag, i)));
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      const std::string line = absl::StrCat("pid[", agents[i]->pid(), "] waiting for termination");
      EXPECT_TRUE(Eventually([&] { return ReadFile(logs[i]).find(line) != std::string::npos; }))
          << agents[i]->err();
    }
    return agents;
  };
  auto stop_both = [&](std::vector<std::unique_ptr<Process>>& agents) {
    // Both at once: the second's signal is sent while the first shuts down.
    std::vector<std::thread> stops;
    for (size_t i = 0; i < agents.size(); ++i) {
      stops.emplace_back(
          [&, i] { ASSERT_NO_FATAL_FAILURE(StopAgent(*agents[i], SIGTERM, {.log = logs[i]})); });
    }
    for (auto& t : stops) t.join();
  };

  std::vector<std::unique_ptr<Process>> agents = start_both("first");
  // Both have flushed once: their saved states are recent enough to load.
  for (const std::string& log : logs) {
    ASSERT_TRUE(Eventually(
        [&] { return ReadFile(log).find("flushing observations at") != std::string::npos; },
        absl::Seconds(80)))
        << ReadFile(log);
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(SendUdp(PortOf(args[i], "aggr-uri"), absl::StrCat("e2e.partial ", i + 1, " g\n")));
  }
  stop_both(agents);
  for (const std::string& log : logs) {
    EXPECT_THAT(ReadFile(log), HasSubstr("accumulate: saved state"));
  }

  agents = start_both("second");
  for (const std::string& log : logs) {
    EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("loaded state") != std::string::npos; }))
        << ReadFile(log);
  }
  std::map<std::pair<uint64_t, std::string>, Points> got;
  auto partial = [&](size_t i) {
    return got[std::make_pair(hosts[i], std::string("e2e.partial"))];
  };
  const bool both = Eventually(
      [&] {
        got = SeriesReceived();
        return !partial(0).empty() && !partial(1).empty();
      },
      absl::Seconds(100));
  stop_both(agents);
  ASSERT_TRUE(both) << ReadFile(logs[0]) << "\n" << ReadFile(logs[1]);
  got = SeriesReceived();
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    ASSERT_EQ(partial(i).size(), 1u);
    EXPECT_EQ(partial(i)[0].second, static_cast<double>(i + 1));
  }
}
