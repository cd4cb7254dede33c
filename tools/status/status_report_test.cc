/*
 * Tests the text report on a hand-built scan, and the whole program through Main on record files
 * in a temporary directory. The time is fixed and the live process ids are passed in as a set, so
 * neither the clock nor the machine's processes affect the results. Live supplies the base record
 * from which the expected ages and texts follow. The fixture's Put writes a file and Run calls
 * Main, returning the exit code and both output streams.
 */
#include "tools/status/status_report.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/status/record.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace rz::status_tool {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// 3603 seconds after the start time in Live and one second after its last update, hence "up
// 1h0m3s" and "1s ago" in the expected texts.
const absl::Time kNow = absl::FromUnixSeconds(1700003603);  // 2023/11/14 23:13:23 UTC

// A healthy record for the given host and process. It covers the special cases of the report: a
// task with an event and two without, and a last_archive of 0, which is shown as "never".
status::Record Live(uint64_t host, int64_t pid) {
  status::Record r;
  r.name = "ro-zavizuvoda";
  r.host_id = host;
  r.pid = pid;
  r.version = "1.9.178";
  r.started = 1700000000;
  r.updated = 1700003602;
  r.tasks = {{"ReceiveMessages", "OK", "", 1700000001},
             {"accumulate", "OK", "", 1700003602},
             {"sender", "Error", "a1b2", 1700003545}};
  r.observations = 123456;
  // Exactly representable in binary, so the JSON test can compare it for equality, while the text
  // report rounds it to 1000.2.
  r.obs_per_sec = 1000.25;
  r.rate_window_sec = 60;
  r.kernel_drops = 7;
  r.kernel_drops_window = 2;
  r.backlog_units = 1;
  r.backlog_limit = 5;
  r.last_post = 1700003545;
  r.last_archive = 0;
  return r;
}

TEST(FormatTextTest, ShowsEveryFieldOfARunningAgentAndTheStaleRecords) {
  ScanResult scan;
  scan.run_dir = "/run/halvora";
  status::Record late = Live(43, 200);
  // 30s is past kNotUpdatedAfter, so this record gets the warning. Only `updated` changes, so the
  // uptime stays 1h0m3s.
  late.updated = 1700003603 - 30;
  scan.running = {{"ro-zavizuvoda_42.status", Live(42, 100)}, {"ro-zavizuvoda_43.status", late}};
  scan.stale = {{"ro-zavizuvoda_44.status", Live(44, 300)}};
  const std::string text = FormatText(scan, kNow, absl::UTCTimeZone());
  // The search finds the blank line before host 43, so the compared part is the whole first block
  // including its final newline.
  EXPECT_EQ(text.substr(0, text.find("\nro-zavizuvoda host 43")),
            "ro-zavizuvoda host 42: pid 100, version 1.9.178, up 1h0m3s (since 2023/11/14 "
            "22:13:20)\n"
            "  observations   1000.2/s over the last 60s (123456 since start)\n"
            "  kernel drops   2 in the last 60s (7 since start)\n"
            "  backlog        1 of 5 units pending\n"
            "  last post      2023/11/14 23:12:25 (58s ago)\n"
            "  last archive   never\n"
            "  tasks\n"
            "    ReceiveMessages  OK      2023/11/14 22:13:21 (1h0m2s ago)\n"
            "    accumulate       OK      2023/11/14 23:13:22 (1s ago)\n"
            "    sender           Error   2023/11/14 23:12:25 (58s ago)  \"a1b2\"\n");
  // A record that stopped changing is flagged; a fresh one is not.
  EXPECT_THAT(text, HasSubstr("ro-zavizuvoda host 43: pid 200, version 1.9.178, up 1h0m3s"
                              " (since 2023/11/14 22:13:20)\n"
                              "  WARNING: record not updated for 30s: "));
  // The first and last match are the same position, so there is just one warning; the check above
  // has already shown that there is at least one.
  EXPECT_EQ(text.find("WARNING"), text.rfind("WARNING"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "\nstale record /run/halvora/ro-zavizuvoda_44.status: host 44, pid 300 is "
                        "not running (last written 2023/11/14 23:13:22 (1s ago))\n"));
}

// Gives each test its own temporary directory, removed with its contents afterwards.
class StatusMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `templ` holds the real
    // directory name after the call.
    std::string templ = ::testing::TempDir() + "rz_status_tool_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before Main reads it. The parent directory must exist already: a failed open raises no error
  // here.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  // `alive` takes the place of ProcessAlive: a record counts as running exactly when its pid is in
  // the set. `args` leaves out the program name, as Main expects.
  Outcome Run(std::vector<std::string> args, std::set<int64_t> alive) {
    std::ostringstream out, err;
    const int code =
        Main(args, out, err, kNow, [&alive](int64_t pid) { return alive.count(pid) > 0; });
    return {code, out.str(), err.str()};
  }

  std::string dir_;
};

// Each case fills a fresh "run" subdirectory and checks the exit code and both streams. The "empty
// run directory" case holds one unrelated file, since an empty list would mean that the directory
// is not created.
TEST_F(StatusMainTest, ExitCodesAndTextsForWhatTheRunDirectoryHolds) {
  const std::string live = status::EncodeRecord(Live(42, 100));
  const std::string other = status::EncodeRecord(Live(43, 200));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // none: no run directory at all
    std::set<int64_t> alive;
    int code;
    // "^" and "$" match at the ends of the whole text, not of each line. So "^ro-zavizuvoda host
    // 42" also requires host 42 to come first, and the "$" in the last case means nothing may
    // follow the message about the broken record.
    std::vector<std::string> out;      // regexes the output must contain
    std::vector<std::string> err;      // regexes standard error must contain
    // The pattern "." matches any character, so it requires the output to be empty.
    std::vector<std::string> not_out;  // and must not
  } cases[] = {
      {"no run directory",
       {},
       {},
       1,
       {},
       {"cannot read .*/run: No such file or directory", "no ro-zavizuvoda agent is running"},
       {"."}},
      {"empty run directory",
       {{"other-agent.pid", "1"}},
       {},
       1,
       {},
       {"no ro-zavizuvoda agent is running \\(no live status record in "},
       {"."}},
      {"one agent",
       {{"ro-zavizuvoda_42.status", live}},
       {100},
       0,
       {"^ro-zavizuvoda host 42: pid 100, version 1.9.178, up 1h0m3s", "  observations   1000.2/s"},
       {},
       {"stale"}},
      {"stale only",
       {{"ro-zavizuvoda_42.status", live}},
       {},
       1,
       {"^stale record .*/ro-zavizuvoda_42.status: host 42, pid 100 is not running"},
       {"no ro-zavizuvoda agent is running"},
       {"observations"}},
      {"two agents, a stale one and files that are no records",
       {{"ro-zavizuvoda_43.status", other},
        {"ro-zavizuvoda_42.status", live},
        {"ro-zavizuvoda_44.status", status::EncodeRecord(Live(44, 300))},
        {"ro-zavizuvoda_45.status", "{\"format\":"},
        {"ro-zavizuvoda_42.status.tmp", "not read"},
        {"other_42.status", "not read"}},
       {100, 200},
       0,
       {"^ro-zavizuvoda host 42:[^\n]*\n(.*\n)+\nro-zavizuvoda host 43:",
        "\n\nstale record [^\n]*_44.status: host 44"},
       {"^ro-zavizuvoda-status: cannot read .*/ro-zavizuvoda_45.status: not a status record \\(no "
        "JSON object\\)\n$"},
       {"status\\.tmp", "other_42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left. Using a subdirectory lets the first case run without a
    // run directory while dir_ itself still exists.
    fs::remove_all(dir_ + "/run");
    if (!c.files.empty()) fs::create_directory(dir_ + "/run");
    for (const auto& [name, text] : c.files) Put("run/" + name, text);
    const Outcome o = Run({"--run-dir=" + dir_ + "/run"}, c.alive);
    EXPECT_EQ(o.code, c.code) << o.err;
    for (const auto& re : c.out) EXPECT_THAT(o.out, ContainsRegex(re));
    for (const auto& re : c.err) EXPECT_THAT(o.err, ContainsRegex(re));
    for (const auto& re : c.not_out) EXPECT_THAT(o.out, Not(ContainsRegex(re)));
    // `not_out` looks only at standard output, so the missing-agent message is ruled out
    // separately for runs that found one.
    if (c.code == 0) {
      EXPECT_EQ(o.err.find("no ro-zavizuvoda agent"), std::string::npos);
    }
  }
}

// One record is live, one is stale, and "[]" is valid JSON but no record, so each of the three
// arrays must end up with one entry.
TEST_F(StatusMainTest, JsonHoldsTheSameAsTheText) {
  Put("ro-zavizuvoda_42.status", status::EncodeRecord(Live(42, 100)));
  Put("ro-zavizuvoda_44.status", status::EncodeRecord(Live(44, 300)));
  Put("ro-zavizuvoda_45.status", "[]");
  // "-run-dir DIR" and "-json" as the agent spells its options, too.
  const Outcome o = Run({"-run-dir", dir_, "-json"}, {100});
  EXPECT_EQ(o.code, 0);
  const nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["run_dir"], dir_);
  // An ASSERT, so that the test stops here instead of indexing a missing element below.
  ASSERT_EQ(j["instances"].size(), 1u);
  const nlohmann::json& a = j["instances"][0];
  EXPECT_EQ(a["host_id"], 42);
  EXPECT_EQ(a["pid"], 100);
  EXPECT_EQ(a["version"], "1.9.178");
  // 1700003603 - 1700000000.
  EXPECT_EQ(a["uptime_sec"], 3603);
  EXPECT_EQ(a["record_age_sec"], 1);
  // JSON carries the unrounded rate.
  EXPECT_EQ(a["obs_per_sec"], 1000.25);
  EXPECT_EQ(a["rate_window_sec"], 60);
  EXPECT_EQ(a["kernel_drops"], 7);
  EXPECT_EQ(a["backlog_units"], 1);
  EXPECT_EQ(a["backlog_limit"], 5);
  EXPECT_EQ(a["last_post"], 1700003545);
  // The raw 0 is kept here; only the text report turns it into "never".
  EXPECT_EQ(a["last_archive"], 0);
  ASSERT_EQ(a["tasks"].size(), 3u);
  // Compares the whole object, so a missing or additional member would fail too. The index relies
  // on the tasks keeping the order they have in the record.
  EXPECT_EQ(a["tasks"][2],
            (nlohmann::json{
                {"name", "sender"}, {"status", "Error"}, {"event", "a1b2"}, {"ts", 1700003545}}));
  ASSERT_EQ(j["stale"].size(), 1u);
  EXPECT_EQ(j["stale"][0]["host_id"], 44);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_THAT(j["errors"][0].get<std::string>(), HasSubstr("ro-zavizuvoda_45.status"));

  // No agent: still a JSON answer, and exit code 1.
  const Outcome none = Run({"--json", "--run-dir=" + dir_}, {});
  // The same files with no live process: both valid records now count as stale, so `instances` is
  // empty but still present.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(nlohmann::json::parse(none.out)["instances"].size(), 0u);
  EXPECT_THAT(none.err, HasSubstr("no ro-zavizuvoda agent is running"));
}

// In these cases Main returns while handling its arguments, before it scans a directory.
// "--run-dir" without a value is reported as an unknown argument, while "--run-dir=" passes the
// parsing and is refused afterwards for being empty.
TEST_F(StatusMainTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Substrings to look for. An empty `out` means that nothing may be printed there, while an
    // empty `err` matches any text.
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: ro-zavizuvoda-status [--run-dir=DIR] [--json]\n", ""},
      {{"--verbose"}, 2, "", "unknown argument \"--verbose\"\nUsage:"},
      {{"--run-dir"}, 2, "", "unknown argument \"--run-dir\""},
      {{"--run-dir="}, 2, "", "--run-dir is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = Run(c.args, {});
    EXPECT_EQ(o.code, c.code);
    // HasSubstr of an empty string holds for any output, so emptiness needs its own check.
    if (c.out.empty()) {
      EXPECT_EQ(o.out, "");
    }
    EXPECT_THAT(o.out, HasSubstr(c.out));
    EXPECT_THAT(o.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace rz::status_tool
