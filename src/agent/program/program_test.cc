// Runs the real ro-zavizuvoda binary with a controlled environment and checks its output
// and exit codes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "core/testing/spawn.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The code stays -1 when the process could not be started, so the comparisons with 0, 1 or 3 in
// the tests fail as well.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives an empty string for a file that cannot be opened and reports nothing itself. Binary mode
// keeps the bytes as written, so comparisons with golden files are exact.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so it needs a buffer it may
    // change. dir_ takes the path only after success.
    std::string templ = ::testing::TempDir() + "rz_program_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // The default configuration files of the host must not reach the program: every run
    // reads this empty one unless the test names its own.
    empty_config_ = dir_ + "/empty.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before any program run can open it.
    std::ofstream(empty_config_) << "{}";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the program with exactly `env` as its environment, plus HV_CONFIG_FILE naming an
  // empty configuration when neither `args` nor `env` name a configuration file.
  Outcome Exec(std::vector<std::string> args, std::vector<std::string> env = {}) {
    bool names_config = false;
    // Matches the option with one dash or two, but only when name and value are one argument
    // joined by "=". A test that passes the value as a separate argument would also get the empty
    // file through the environment.
    for (const auto& a : args) names_config |= a.find("config-file=") != std::string::npos;
    for (const auto& e : env) names_config |= e.starts_with("HV_CONFIG_FILE=");
    if (!names_config) env.push_back("HV_CONFIG_FILE=" + empty_config_);
    // Runs within one test share these two paths, so the text is copied into the Outcome before
    // the next run can write there.
    const std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
    Outcome run;
    const pid_t pid =
        rz::testing::Spawn(RZ_PROGRAM_PATH, std::move(args), std::move(env), out_path, err_path);
    // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns an Outcome.
    if (pid <= 0) {
      ADD_FAILURE() << "cannot start " << RZ_PROGRAM_PATH;
      return run;
    }
    // The wait has to come before the reads: until the process has ended, the two files may hold
    // only part of its output.
    run.code = rz::testing::WaitExitCode(pid);
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    // Reports show the configuration files as given: show the empty one as the default
    // list, so that golden texts stay those of a host without configuration.
    if (!names_config) {
      run.out = absl::StrReplaceAll(run.out, {{empty_config_, kDefaultConfigFiles}});
      run.err = absl::StrReplaceAll(run.err, {{empty_config_, kDefaultConfigFiles}});
    }
    return run;
  }

  // A missing golden file reads as empty text, so it shows up as a mismatch with the program's
  // output and not as a file error.
  std::string Golden(const std::string& name) {
    return ReadFile(std::string(RZ_TESTDATA_DIR) + "/" + name);
  }

  // Exec puts this list in place of the path of the empty file, so it must be spelled exactly as
  // the golden files have it.
  static constexpr char kDefaultConfigFiles[] =
      "/etc/halvora/ro-zavizuvoda.conf,/etc/halvora/global.conf";
  std::string dir_;
  std::string empty_config_;
};

TEST_F(ProgramTest, HelpMatchesGoldenFile) {
  for (const char* flag : {"--help", "-h", "-help"}) {
    const Outcome run = Exec({flag});
    EXPECT_EQ(run.code, 0) << flag;
    EXPECT_EQ(run.out, Golden("help.txt")) << flag;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ProgramTest, HelpJsonMatchesGoldenFile) {
  // The build line differs from build to build, so the expected text cannot be fixed in the golden
  // file. The program is asked for it first, and the answer fills the @BUILD_VERSION@ mark.
  const Outcome build = Exec({"--build-version"});
  ASSERT_EQ(build.code, 0);
  ASSERT_FALSE(build.out.empty());
  // Drops the final newline, since the mark stands inside a line of JSON. The check for empty
  // output comes first because size() - 1 would wrap around at size 0.
  const std::string build_version = build.out.substr(0, build.out.size() - 1);
  const Outcome run = Exec({"--help-json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            absl::StrReplaceAll(Golden("help.json"), {{"@BUILD_VERSION@", build_version}}));
}

TEST_F(ProgramTest, VersionAndBuildVersion) {
  Outcome run = Exec({"-version"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "ro-zavizuvoda version 1.9.178\n");

  run = Exec({"--build-version"});
  EXPECT_EQ(run.code, 0);
  // The pattern must cover the whole output. The second alternative accepts a build that does not
  // know its git revision, as "unknown" does not fit the hexadecimal digits of the first.
  EXPECT_THAT(run.out, MatchesRegex("# Built [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC with "
                                    "[A-Za-z]+ [0-9.]+ for [A-Za-z]+ [a-z0-9_]+ from git "
                                    "[0-9a-f]+\n|# Built .* from git unknown\n"));
}

TEST_F(ProgramTest, HelpSecretListsHiddenOptionsAndMasksSecrets) {
  // One secret comes from the command line and one from the environment. Both values end in
  // "secret-value", so a single substring check further down covers the two of them on each
  // stream.
  const Outcome run = Exec({"-help-secret", "-dump-secret=s3-secret-value"},
                           {"HV_API_TOKEN=api-secret-value", "Temp=/var/tmp/hv"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(run.out, HasSubstr("  -dump-secret                 \"<sensitive>\"\n"));
  EXPECT_THAT(run.out, HasSubstr("  -robust-timeout=\"5s\"         Maximum permitted time for "
                                 "exceeding --robust-rate\n"));
  EXPECT_THAT(run.out, HasSubstr("  -robust-rate=\"1\"             Maximum permitted panics "
                                 "per second\n"));
  EXPECT_THAT(run.out, HasSubstr("  -fetch-config=\"true\"         Fetch configuration from, and "
                                 "report it to, the API\n"));
  EXPECT_THAT(run.out, HasSubstr("  -h=\"false\" "));
  // The directory comes from the Temp variable passed above: "/var/tmp/hv" gives
  // "/var/tmp/hv/aggregator.dat".
  EXPECT_THAT(run.out, HasSubstr("  -save-file=\"/var/tmp/hv/aggregator.dat\""));
  EXPECT_THAT(run.out, Not(HasSubstr("secret-value")));
  EXPECT_THAT(run.err, Not(HasSubstr("secret-value")));
}

TEST_F(ProgramTest, LicensePrintsTermsAndNotices) {
  const Outcome run = Exec({"--license"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, StartsWith("ro-zavizuvoda: terms of use\n"));
  // Checks only that each component is named, so the wording of the notices can change without
  // touching this test.
  for (const char* part : {"Abseil", "OpenSSL", "libcurl", "JSON for Modern C++", "pugixml",
                           "libdeflate", "gperftools", "zlib", "Apache License"}) {
    EXPECT_THAT(run.out, HasSubstr(part));
  }
  EXPECT_THAT(run.out, ::testing::EndsWith("\n"));
}

TEST_F(ProgramTest, RequiredOptionsAndTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  };
  // The token is checked before the host id: with both missing the exit code is 3, and with only
  // the host id missing it is 1. A host id of 0 counts as missing. The last two cases have no
  // token either but end with 1, which shows that errors in parsing the command line are reported
  // before the check for required options.
  const Case cases[] = {
      {{}, {}, 3, "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.\n"},
      {{"-host-id=7"}, {}, 3, "api-token flag required\\.\n"},
      {{"-api-token=t"}, {}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\.\n"},
      {{}, {"HV_API_TOKEN=t", "HV_HOST_ID=0"}, 1, "host-id flag required\\.\n"},
      {{"-nope"}, {}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] flag provided but not defined: -nope\n"},
      {{"-host-id=-1"}, {}, 1, "invalid value \"-1\" for flag -host-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    const Outcome run = Exec(c.args, c.env);
    EXPECT_EQ(run.code, c.code);
    // Searches anywhere in the output, so a case may leave out the prefix. The next check then
    // ties the date, time and level to the start of the output for every case.
    EXPECT_THAT(run.err, ::testing::ContainsRegex(c.err));
    EXPECT_THAT(run.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] .*\n"));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ProgramTest, SmallBacklogWarnsAndGoesOn) {
  // No listener: the start-up goes on past the backlog check and ends at the listeners.
  const std::vector<std::string> base = {
      "-api-token=t", "-host-id=42",    "-fetch-config=false",        "-log-type=stderr",
      "-aggr-uri=",   "-aggr-bin-uri=", "-lock-dir=" + dir_ + "/lock"};
  // With -backlog=3 the reported sum is 10, so the default of backlog-extra adds 7, two short of
  // the required 12. The second run leaves backlog at its default and must not warn. Both runs end
  // with 1 for want of a listener, so only the error text tells them apart.
  std::vector<std::string> args = base;
  args.push_back("-backlog=3");
  const Outcome run = Exec(args);
  EXPECT_THAT(run.err, HasSubstr("[WARN] pid["));
  EXPECT_THAT(run.err, HasSubstr("] backlog capacity (backlog + backlog-extra) 10 is less than "
                                 "the minimum required 12.\n"));
  EXPECT_THAT(run.err, HasSubstr("] no listening URIs\n"));
  EXPECT_EQ(run.code, 1);

  const Outcome quiet = Exec(base);
  EXPECT_THAT(quiet.err, Not(HasSubstr("backlog capacity")));
  EXPECT_EQ(quiet.code, 1);
}

TEST_F(ProgramTest, OutOfRangeValuesEndTheStartNamingOptionAndRange) {
  // No listener and no fetch: a start that passes the checks ends at the listeners.
  const std::vector<std::string> base = {
      "-api-token=t", "-host-id=42",    "-fetch-config=false",        "-log-type=stderr",
      "-aggr-uri=",   "-aggr-bin-uri=", "-lock-dir=" + dir_ + "/lock"};
  const std::string file = dir_ + "/ranges.conf";
  // This file sets backlog, which the base arguments leave alone, so the refused 0 can only come
  // from here and the message must name cfgfile as its source.
  std::ofstream(file) << R"({"backlog": 0, "api-token": "t"})";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // empty: the start goes on
  };
  // Limits are tried from both sides: compression level -3 is refused while -2 and 9 pass, and
  // log-max-size passes at 9223372036854 but not one higher. The cases also cover the three
  // sources a message can name: cmdline, environ and cfgfile.
  const Case cases[] = {
      {{"--compression-level=42"},
       {},
       "invalid value \"42\" for option compression-level (set by cmdline): must be between -2 "
       "and 9\n"},
      {{"-compression-level=-3"}, {}, "option compression-level (set by cmdline): must be"},
      {{"-compression-level=-2"}, {}, ""},
      {{"-compression-level=9"}, {}, ""},
      {{},
       {"HV_LOG_MAX_SIZE=9223372036855"},
       "invalid value \"9223372036855\" for option log-max-size (set by environ): must be "
       "between 0 and 9223372036854\n"},
      {{}, {"HV_LOG_MAX_SIZE=9223372036854"}, ""},
      {{"-config-file=" + file},
       {},
       "invalid value \"0\" for option backlog (set by cfgfile): must be between 1 and 1000000\n"},
      {{"-backlog-extra=-1"}, {}, "option backlog-extra (set by cmdline): must be between 0 and"},
      {{"-log-max-backups=-1"}, {}, "option log-max-backups (set by cmdline): must be between 0"},
      {{"-snapshot-backoff=4294967301"}, {}, "option snapshot-backoff (set by cmdline): must be"},
      {{"-max-query-metrics=2147483648"}, {}, "option max-query-metrics (set by cmdline): must"},
      {{"-robust-timeout=-1s"}, {}, "option robust-timeout (set by cmdline): must be 0s or more\n"},
      {{"-robust-rate=-1"}, {}, "option robust-rate (set by cmdline): must be a number, 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Exec(args, c.env);
    EXPECT_EQ(run.code, 1);
    // An accepted value also ends with exit code 1, at the listeners, so the error text has to
    // show which of the two checks stopped the start.
    if (c.err.empty()) {
      EXPECT_THAT(run.err, HasSubstr("] no listening URIs\n"));
      EXPECT_THAT(run.err, Not(HasSubstr("invalid value")));
    } else {
      EXPECT_THAT(run.err, MatchesRegex("[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] .*\n"));
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
}

TEST_F(ProgramTest, VersionIsAnsweredBeforeABrokenConfigFileButHelpIsNot) {
  const std::string broken = dir_ + "/broken.conf";
  // The JSON breaks off after the colon, so parsing it must fail.
  std::ofstream(broken) << "{\"log-level\": ";
  Outcome run = Exec({"-config-file=" + broken, "-version"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "ro-zavizuvoda version 1.9.178\n");

  // Help prints the values in force, so it needs the configuration file that the version answer
  // does without. The run must fail with nothing on standard output and name the file in the
  // error.
  run = Exec({"-config-file=" + broken, "-help"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(broken));

  // A file named through the environment is read after the command line.
  const std::string good = dir_ + "/good.conf";
  std::ofstream(good) << R"({"api-token": "from-file", "host-id": 12, "log-level": 6})";
  // The file sets log-level to 6 and the environment sets it to 5. Help must show 5, so the
  // environment wins over the file, while host-id 12 comes through from the file because nothing
  // else sets it.
  run = Exec({"-help"}, {"HV_CONFIG_FILE=" + good, "HV_LOG_LEVEL=5"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("  -host-id                     \"12\"\n"));
  EXPECT_THAT(run.out, HasSubstr("  -log-level                   \"5\"\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("from-file")));
}

}  // namespace
