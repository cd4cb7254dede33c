/*
 * Runs Config::Parse end to end through its seams and checks two results: the variables bound to
 * the options, and the source recorded for each. The fixture replaces the environment with a list,
 * the output with a string stream and the exit with a thrown Exited, while configuration files are
 * real files in a temporary directory. Tests call Setup first, then adjust the environment, then
 * parse. Where a second run has to start clean, the test builds a new Config, because options set
 * by an earlier run stay set. The second fixture adds a fake parameter-store server.
 */
#include "config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "aws/ssm/client.h"
#include "aws/ssm/testing/fake_ssm_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::config {
namespace {

using ::testing::HasSubstr;

// Thrown by the exit seam so that a test sees where the process would have ended.
struct Exited {
  // The code given to exit_; the tests expect 0 after a report.
  int code;
};

// Owns the variables the options are bound to. A test that replaces cfg_ and calls Setup again
// binds the same variables, which still hold what the previous run left in them.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_config_XXXXXX";
    // mkdtemp fills in the X characters in place, so `templ` holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A program with a few options of each kind, as the agent would set it up.
  void Setup(std::string config_file = "") {
    cfg_->Name = "prog";
    cfg_->Version = "1.2.3";
    cfg_->Synopsis = "a test program";
    cfg_->BuildVersion = "# Built today";
    cfg_->EnvPrefix = "HV";
    // Has to precede Init, which takes the field's content as the default of "config-file".
    cfg_->ConfigFile = std::move(config_file);
    cfg_->Init();
    // Has to follow Init, because the first Init clears the sensitive marks.
    cfg_->Sensitive({"api-token"});
    cfg_->Hide({"secret-knob"});
    cfg_->String(&api_token_, "api-token", "The token");
    cfg_->String(&api_uri_, "api-uri", "The URI");
    cfg_->Int(&log_level_, "log-level", "Level");
    cfg_->Int(&log_max_size_, "log-max-size", "Size");
    cfg_->Uint(&host_id_, "host-id", "Host");
    cfg_->Bool(&secret_knob_, "secret-knob", "Hidden");
    cfg_->BundleVar(&profile_, "profile", "A bundle");
    cfg_->SetOutput(&out_);
    // Throwing unwinds out of Parse, so as with a real exit nothing after the report runs.
    cfg_->SetExit([](int code) { throw Exited{code}; });
    // Keeps HV_ variables of the machine running the test out. Tests that need some call
    // SetEnvironment again after Setup.
    cfg_->SetEnvironment({});
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // Parse opens the file.
    std::ofstream(path) << content;
    return path;
  }

  // Gives "" when no source was recorded, the same text CurrentConfig uses for that case.
  std::string Source(const std::string& name) {
    auto it = cfg_->sources().find(name);
    return it == cfg_->sources().end() ? "" : it->second;
  }

  absl::Status ParseArgs(std::vector<std::string> args) {
    // Parse skips the first entry as the program name. The pointers refer to `args`, which lives
    // until Parse returns, and SetCommandLine copies the text anyway.
    std::vector<const char*> argv = {"prog"};
    for (const auto& a : args) argv.push_back(a.c_str());
    cfg_->SetCommandLine(static_cast<int>(argv.size()), argv.data());
    return cfg_->Parse();
  }

  std::string dir_;
  std::unique_ptr<Config> cfg_ = std::make_unique<Config>();
  std::ostringstream out_;
  std::string api_token_;
  std::string api_uri_ = "https://api.example/api";
  int64_t log_level_ = 4;
  int64_t log_max_size_ = 50;
  uint64_t host_id_ = 0;
  bool secret_knob_ = false;
  // "quiet" implies two options; "secret-knob" without a value switches the boolean on.
  Bundle profile_{{{"quiet", {"log-level=1", "secret-knob"}}, {"loud", {"log-level=7"}}}};
};

TEST_F(ConfigTest, PrecedenceAcrossCommandLineEnvironmentAndFiles) {
  // Each option meets a different set of sources. log-level starts at 4, is 6 in this file, 2 in
  // the second and 5 in the environment, and ends at 5. The unknown name must not make the file
  // fail.
  const std::string first = File("first.json", R"({"log-level": 6, "log-max-size": "10",
      "api-uri": "https://first/api", "no-such-option": 1})");
  const std::string second = File("second.json", R"({"log-level": 2, "host-id": 77,
      "api-uri": "https://second/api"})");
  Setup(first + "," + second);
  // The third entry differs from the prefix only in case and must be ignored, which leaves host-id
  // to the second file.
  cfg_->SetEnvironment({"HV_LOG_LEVEL=5", "HV_API_TOKEN=tok=en=", "hv_HOST_ID=1",
                        "HV_Log_Max_Size=20", "OTHER=1", "HV_NOT_AN_OPTION=1"});
  ASSERT_TRUE(ParseArgs({"-api-uri=https://cmd/api"}).ok());

  EXPECT_EQ(api_uri_, "https://cmd/api");
  EXPECT_EQ(Source("api-uri"), "cmdline");
  EXPECT_EQ(log_level_, 5);  // environment beats the files
  EXPECT_EQ(Source("log-level"), "environ");
  EXPECT_EQ(api_token_, "tok=en=");  // everything after the first "="
  EXPECT_EQ(log_max_size_, 20);      // mixed-case name after the prefix
  EXPECT_EQ(host_id_, 77u);          // hv_ is not the prefix; the second file fills it
  EXPECT_EQ(Source("host-id"), "cfgfile");
  EXPECT_EQ(Source("secret-knob"), "");

  const CurrentOptions current = cfg_->CurrentConfig();
  // CurrentConfig gives the real token along with the mark; the masking belongs to the printed
  // reports.
  EXPECT_EQ(current.at("api-token"), (CurrentOption{"tok=en=", "environ", true}));
  EXPECT_EQ(current.at("log-max-size"), (CurrentOption{"20", "environ", false}));
  // An option no source touched still appears, with its default as text and an empty source.
  EXPECT_EQ(current.at("secret-knob"), (CurrentOption{"false", "", false}));
  EXPECT_EQ(current.at("config-file").Value, first + "," + second);
}

TEST_F(ConfigTest, FirstFileWinsAndStringsTurnIntoValues) {
  const std::string a = File("a.json", R"({"log-level": 3, "host-id": "1000000"})");
  // 123456 is below one million, so as a JSON number it keeps its plain digits and an integer
  // option takes it.
  const std::string b = File("b.json", R"({"log-level": 6, "log-max-size": 123456})");
  Setup(a + "," + b);
  ASSERT_TRUE(ParseArgs({}).ok());
  EXPECT_EQ(log_level_, 3);
  EXPECT_EQ(host_id_, 1000000u);  // a JSON string reaches the option as it is
  EXPECT_EQ(log_max_size_, 123456);
}

TEST_F(ConfigTest, FileErrors) {
  struct Case {
    std::string content;  // empty: the file does not exist
    std::vector<std::string> args;
    std::string error;  // empty: no error
  };
  // The last three cases use the same absent file: tolerated as a default, an error once
  // "-config-file" names it, and tolerated again with strictness off.
  const Case cases[] = {
      // A million as a JSON number reads as 1e+06, which no integer option takes.
      {R"({"host-id": 1000000})", {}, "invalid value \"1e+06\" for option host-id"},
      {R"([1, 2])", {}, "not a JSON object"},
      {R"({"api-token": not-quoted-secret})", {}, "JSON parse error at byte"},
      {"", {}, ""},  // the default list may name files that are missing
      {"", {"-config-file=@"}, "No such file or directory"},
      {"", {"-config-file=@", "-config-file-strict=false"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " " + ::testing::PrintToString(c.args));
    // A new Config for each case, or a "config-file" set by one case would still count as set in
    // the next.
    cfg_ = std::make_unique<Config>();
    const std::string path = c.content.empty() ? dir_ + "/missing.json" : File("f.json", c.content);
    host_id_ = 9;  // not zero: a refused value that zeroes the option must show
    Setup(path);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      // The table cannot know the temporary path, so "@" holds its place until here.
      if (a == "-config-file=@") a = "-config-file=" + path;
    }
    const absl::Status st = ParseArgs(args);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      EXPECT_THAT(std::string(st.message()), HasSubstr(c.error));
      // The malformed document contains the word "secret", so this shows that the error does not
      // quote the input.
      EXPECT_THAT(std::string(st.message()), ::testing::Not(HasSubstr("secret")));
      EXPECT_EQ(host_id_, 9u) << "a refused value must leave the option alone";
    }
  }
}

// Parse credits the arguments by comparing an option's text before and after. Here both are "",
// which separates being set from having a source.
TEST_F(ConfigTest, EmptyCommandLineValueKeepsAnEmptySource) {
  Setup();
  cfg_->SetEnvironment({"HV_API_TOKEN=from-env"});
  ASSERT_TRUE(ParseArgs({"-api-token="}).ok());
  EXPECT_EQ(api_token_, "");
  EXPECT_EQ(Source("api-token"), "");                // its text did not change
  EXPECT_TRUE(cfg_->registry().IsSet("api-token"));  // but the environment may not fill it
}

TEST_F(ConfigTest, ExplicitVectorsAreTheArgsSource) {
  Setup();
  // A vector passed to Parse holds arguments only, with no program name in front.
  ASSERT_TRUE(cfg_->Parse({{"-log-level=7"}}).ok());
  EXPECT_EQ(Source("log-level"), "args");
}

TEST_F(ConfigTest, CommandLineErrorsAndBadPrefix) {
  Setup();
  EXPECT_THAT(std::string(ParseArgs({"-nope"}).message()), HasSubstr("-nope"));
  EXPECT_THAT(std::string(ParseArgs({"-host-id=-1"}).message()), HasSubstr("host-id"));
  // Parse reads the prefix on each call, so changing it after Setup takes effect. It is checked
  // before the arguments are.
  cfg_->EnvPrefix = "H=V";
  EXPECT_EQ(ParseArgs({}).message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, BadEnvironmentValuesAreIgnored) {
  const std::string f = File("f.json", R"({"log-level": 2})");
  Setup(f);
  // Neither text is a valid number for its option. log-level then falls through to the file, and
  // host-id, which the file does not name, keeps its 0.
  cfg_->SetEnvironment({"HV_LOG_LEVEL=loud", "HV_HOST_ID=-5"});
  ASSERT_TRUE(ParseArgs({}).ok());
  EXPECT_EQ(log_level_, 2);
  EXPECT_EQ(Source("log-level"), "cfgfile");
  EXPECT_EQ(host_id_, 0u);
}

TEST_F(ConfigTest, VersionIsAnsweredBeforeABrokenFileButHelpIsNot) {
  const std::string broken = File("broken.json", "{not json");
  Setup(broken);
  try {
    (void)ParseArgs({"-version"});
    // Reached only if Parse returned, which would mean the exit function was not called.
    FAIL() << "version must end the process";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(out_.str(), "prog version 1.2.3\n");

  // Each run on a fresh record: the first one left "version" set.
  out_.str("");
  cfg_ = std::make_unique<Config>();
  Setup(broken);
  // Help is answered after the files are read, so the broken file's error comes back first and
  // nothing is printed.
  EXPECT_THAT(std::string(ParseArgs({"-help"}).message()), HasSubstr("broken.json"));
  EXPECT_EQ(out_.str(), "");

  out_.str("");
  cfg_ = std::make_unique<Config>();
  Setup(broken);
  try {
    (void)ParseArgs({"--build-version"});
    // Two dashes are accepted just like one.
    FAIL() << "build-version must end the process";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(out_.str(), "# Built today\n");
}

TEST_F(ConfigTest, HelpShowsValuesFromEverySource) {
  const std::string f = File("f.json", R"({"host-id": 9})");
  Setup(f);
  cfg_->SetEnvironment({"HV_LOG_LEVEL=6", "HV_API_TOKEN=secret-value"});
  try {
    (void)ParseArgs({"-h", "-api-uri=https://cmd/api"});
    FAIL() << "help must end the process";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  const std::string out = out_.str();
  // One option from each source: the command line here, then the environment and the file. The
  // spaces are part of the expected text and pin the width of the name column.
  EXPECT_THAT(out, HasSubstr("  -api-uri                     \"https://cmd/api\"\n"));
  EXPECT_THAT(out, HasSubstr("  -log-level                   \"6\"\n"));
  EXPECT_THAT(out, HasSubstr("  -host-id                     \"9\"\n"));
  // The token came from the environment, so masking has to work whatever the source.
  EXPECT_THAT(out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("secret-value")));

  out_.str("");
  cfg_ = std::make_unique<Config>();
  Setup(f);
  try {
    (void)ParseArgs({"-help-json"});
    FAIL();
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  // The opening of the report has no spaces or line breaks, as "-help-json" asks for the compact
  // form.
  EXPECT_THAT(out_.str(), ::testing::StartsWith("{\"name\":\"prog\",\"version\":\"1.2.3\""));
}

TEST_F(ConfigTest, BundlesSitBelowTheExplicitValuesOfTheirSource) {
  const std::string f = File("f.json", R"({"log-max-size": 7})");
  Setup(f);
  // Selected on the command line: implied values first, explicit ones override.
  ASSERT_TRUE(ParseArgs({"-profile=quiet", "-log-level=5"}).ok());
  // The bundle sets log-level to 1 before the arguments are parsed, and the explicit 5 then
  // replaces it. Order on the command line plays no part.
  EXPECT_EQ(log_level_, 5);
  EXPECT_EQ(Source("log-level"), "cmdline");
  // Nothing names this option directly, so its value and its source both come through the bundle.
  EXPECT_TRUE(secret_knob_);
  EXPECT_EQ(Source("secret-knob"), "cmdline");
  EXPECT_EQ(Source("profile"), "cmdline");

  // Selected by the environment: below the explicit environment, above the files.
  Config other;
  int64_t level = 4, size = 50;
  // Three sources compete for log-max-size: the default 50, the file's 7 and this bundle's 100.
  Bundle bundle{{{"big", {"log-level=6", "log-max-size=100"}}}};
  other.Name = "prog";
  other.EnvPrefix = "HV";
  other.ConfigFile = f;
  other.Init();
  other.Int(&level, "log-level", "Level");
  other.Int(&size, "log-max-size", "Size");
  other.BundleVar(&bundle, "profile", "A bundle");
  other.SetEnvironment({"HV_PROFILE=big", "HV_LOG_LEVEL=3"});
  ASSERT_TRUE(other.Parse({{}}).ok());
  // The explicit variable gives 3 and is applied before the bundle's 6, which then finds the
  // option set.
  EXPECT_EQ(level, 3);
  // The bundle takes the rank of the source that selected it, here the environment, so its 100
  // beats the file's 7.
  EXPECT_EQ(size, 100);
  EXPECT_EQ(other.sources().at("log-max-size"), "environ");
}

TEST_F(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  Setup();
  cfg_->SetEnvironment({"HV_LOG_LEVEL=6"});
  ASSERT_TRUE(ParseArgs({"-api-token=t"}).ok());
  // One entry for each outcome: the first two options are already set, log-max-size is free,
  // host-id gets a bad number, one name is unknown, and the last selects a bundle.
  cfg_->SetMultipleWithSource("api", {{"log-level", "1"},
                                      {"api-token", "from-api"},
                                      {"log-max-size", "99"},
                                      {"host-id", "not-a-number"},
                                      {"unknown", "1"},
                                      {"profile", "loud"}});
  // Refused twice over: the explicit "1" and the 7 implied by "loud" both find log-level set by
  // the environment.
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(api_token_, "t");
  EXPECT_EQ(log_max_size_, 99);
  EXPECT_EQ(Source("log-max-size"), "api");
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(Source("host-id"), "");
  // The group is selected even though the only option it implies was already taken.
  EXPECT_EQ(profile_.selected(), "loud");
}

TEST_F(ConfigTest, NormalizeTurnsVariablesIntoOptionNames) {
  Setup();
  // "HV_X" has no "=" and "HVX_Y" lacks the underscore right after "HV", so both drop out.
  // "HV_A=b=c" is cut at its first "=" only.
  EXPECT_EQ(cfg_->Normalize({"HV_LOG_MAX_SIZE=10", "HV_Log_Level=6", "hv_LOG_LEVEL=1", "HV_X",
                             "HVX_Y=1", "HV_A=b=c"}),
            (std::map<std::string, std::string>{
                {"a", "b=c"}, {"log-level", "6"}, {"log-max-size", "10"}}));
}

// Adds a local server in place of the AWS service. `creds_` is declared before `server_` because
// the server is built from it, and UseServer signs the client's requests with the same
// credentials.
class ConfigParameterStoreTest : public ConfigTest {
 protected:
  const aws::sigv4::Credentials creds_{"AKIDTEST", "test-secret", ""};
  aws::ssm::testutil::FakeSsmServer server_{creds_, "eu-west-1"};

  // The client goes first, so that the server has no open connection to wait for.
  void TearDown() override {
    // The Config owns the client once Parse has made it, so dropping the Config closes the client.
    cfg_.reset();
    ConfigTest::TearDown();
  }

  void UseServer() {
    // Runs inside Parse, and only when a prefix is set; a test without one makes no client.
    cfg_->SetParameterStoreFactory([this]() -> absl::StatusOr<std::unique_ptr<aws::ssm::Client>> {
      aws::ssm::ClientOptions o;
      o.region = "eu-west-1";
      o.endpoint = server_.endpoint();
      o.credentials = creds_;
      o.ca_file = server_.ca_file();
      o.proxy = "";
      return aws::ssm::Client::Create(o);
    });
  }
};

TEST_F(ConfigParameterStoreTest, PrefixesPagesAndPrecedence) {
  using Page = aws::ssm::testutil::FakeSsmServer::Page;
  // The first parameter is named exactly like the prefix, which leaves no option name, so it is
  // skipped. Token "p2" leads to the next page.
  server_.AddPage("/a/", "", Page{{{"/a/", "skipped"}, {"/a/log-level", "2"}}, "p2"});
  server_.AddPage("/a/", "p2",
                  Page{{{"/a/api-uri", "https://ps/api"}, {"/a/log-level", "3"}},
                       "p2"});  // the same token again ends the paging
  server_.AddPage("/b/", "",
                  Page{{{"/b/log-level", "4"},
                        {"/b/host-id", "12"},
                        {"/b/log-max-size", std::nullopt},
                        {"/elsewhere/api-token", "x"}},
                       ""});
  const std::string f = File("f.json", R"({"host-id": 5})");
  Setup(f);
  UseServer();
  // "/a" is given without its final slash, yet the server has to see "/a/".
  ASSERT_TRUE(ParseArgs({"-parameter-store-prefix=/a,/b/"}).ok());

  // Three values compete: 2 on the first page of /a/, 3 on its second page and 4 under /b/.
  EXPECT_EQ(log_level_, 2);  // the first prefix, and its first page, win
  EXPECT_EQ(Source("log-level"), "awsps");
  EXPECT_EQ(api_uri_, "https://ps/api");
  EXPECT_EQ(host_id_, 5u);  // a file beats the parameter store
  EXPECT_EQ(Source("host-id"), "cfgfile");
  EXPECT_EQ(api_token_, "");
  EXPECT_EQ(Source("api-token"), "");     // keyed by its whole name, which names no option
  EXPECT_EQ(Source("log-max-size"), "");  // no value: empty text, refused by an integer
  EXPECT_EQ(log_max_size_, 50);           // and the refused text left the value alone

  const auto seen = server_.requests();
  // Two pages for /a/ and one for /b/. A fourth request would mean that the repeated token was
  // followed.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/a/");
  EXPECT_EQ(seen[1].next_token, "p2");
  EXPECT_EQ(seen[2].path, "/b/");
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signature_ok);
    EXPECT_TRUE(s.with_decryption);
  }
}

TEST_F(ConfigParameterStoreTest, StoreFailuresEndParse) {
  Setup();
  UseServer();
  // A failed request is returned from Parse, unlike a bad value in the store, which is dropped.
  server_.FailWith(400, R"({"__type":"AccessDeniedException","message":"no"})");
  const absl::Status st = ParseArgs({"-parameter-store-prefix=/a"});
  EXPECT_THAT(std::string(st.message()), HasSubstr("AccessDeniedException"));

  // This factory succeeds but hands back a null client, a case Parse checks apart from a factory
  // error.
  cfg_->SetParameterStoreFactory([] { return std::unique_ptr<aws::ssm::Client>(); });
  EXPECT_EQ(ParseArgs({"-parameter-store-prefix=/a"}).message(), "failed to create ssm client");
}

}  // namespace
}  // namespace rz::config
