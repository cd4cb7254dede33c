#include "agent/options/options.h"

#include <map>
#include <string>

#include "agent/options/checks.h"
#include "agent/options/startup.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"

namespace rz::options {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The check-in's "sha" is the last word of the build line: a full 40-digit commit id.
TEST(OptionsTest, BuildLineEndsWithTheFullCommitId) {
  std::string line = BuildVersion();
  EXPECT_THAT(line, ::testing::StartsWith("# Built "));
  std::string sha = line.substr(line.rfind(' ') + 1);
  EXPECT_THAT(sha, ::testing::MatchesRegex("[0-9a-f]{40}")) << line;
}

TEST(OptionsTest, DefaultSaveFileFollowsTempThenTmpdirThenTmp) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"Temp", "/t"}, {"TMPDIR", "/d"}}, "/t/aggregator.dat"},
      {{{"Temp", ""}, {"TMPDIR", "/d/"}}, "/d/aggregator.dat"},
      {{{"TEMP", "/x"}}, "/tmp/aggregator.dat"},  // the name is case-sensitive
      {{}, "/tmp/aggregator.dat"},
      {{{"Temp", "/"}}, "/aggregator.dat"},
  };
  for (const auto& [env, want] : cases) {
    auto getenv = [&env = env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DefaultSaveFile(getenv), want);
  }
}

TEST(OptionsTest, TheDefaultStateFileIsMadePerHostAndASetOneIsUsedAsGiven) {
  struct Case {
    std::string save_file;
    bool set;
    StatePaths want;
  } cases[] = {
      {"/t/aggregator.dat", false, {"/t/aggregator_86.dat", "/t/aggregator.dat"}},
      {"/aggregator.dat", false, {"/aggregator_86.dat", "/aggregator.dat"}},
      // Set by any source, even to the default's text.
      {"/t/aggregator.dat", true, {"/t/aggregator.dat", ""}},
      {"/var/lib/halvora/state", true, {"/var/lib/halvora/state", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_file);
    const StatePaths got = ResolveStatePaths(c.save_file, c.set, 86);
    EXPECT_EQ(got.save_file, c.want.save_file);
    EXPECT_EQ(got.legacy, c.want.legacy);
  }
}

TEST(OptionsTest, RegisteredDefaultsAndMarks) {
  config::Config cfg;
  Options opts;
  SetIdentity(cfg);
  Register(cfg, opts, [](const char*) -> const char* { return nullptr; });
  const config::CurrentOptions current = cfg.CurrentConfig();
  const std::map<std::string, std::string> defaults = {
      {"backlog", "5"},
      {"backlog-extra", "7"},
      {"robust-rate", "1"},
      {"robust-timeout", "5s"},
      {"fetch-config", "true"},
      {"host-id", "0"},
      {"snapshot-backoff", "5"},
      {"compression-level", "-1"},
      {"max-query-metrics", "-1"},
      {"log-level", "4"},
      {"save-file", "/tmp/aggregator.dat"},
      {"config-file", "/etc/halvora/ro-zavizuvoda.conf,/etc/halvora/global.conf"},
  };
  for (const auto& [name, value] : defaults) EXPECT_EQ(current.at(name).Value, value) << name;
  EXPECT_EQ(current.size(), 35u + 8u);  // the agent's options and the built-in ones
  EXPECT_TRUE(current.at("api-token").Sensitive);
  EXPECT_TRUE(current.at("dump-secret").Sensitive);
  EXPECT_FALSE(current.at("dump-key").Sensitive);
  EXPECT_EQ(HiddenOptions().size(), 17u);
  for (std::string_view name : HiddenOptions()) {
    EXPECT_EQ(current.count(std::string(name)), 1u) << name;
  }
  EXPECT_THAT(opts.api_uri, ::testing::MatchesRegex("https://[^/]+/api"));
  EXPECT_EQ(BacklogCapacity(opts), kMinBacklogCapacity);
  EXPECT_EQ(cfg.Name, "ro-zavizuvoda");
  EXPECT_EQ(cfg.Version, "1.9.178");
  EXPECT_EQ(cfg.EnvPrefix, "HV");
}

TEST(OptionsTest, LicenseCarriesEveryLinkedLibrary) {
  const std::string text(LicenseText());
  for (const char* notice :
       {"Copyright (c) Halvora", "Google Inc.", "The Abseil Authors", "The OpenSSL Project Authors",
        "Daniel Stenberg", "Niels Lohmann", "Arseny Kapoulkine", "Eric Biggers",
        "Jean-loup Gailly and Mark Adler", "TERMS AND CONDITIONS FOR USE, REPRODUCTION"}) {
    EXPECT_THAT(text, HasSubstr(notice));
  }
  EXPECT_NE(text.back(), '\n');
}

TEST(OptionChecksTest, RangesAtTheirEdges) {
  struct Case {
    std::string_view name, text;
    std::string_view err;  // empty: in range
  } cases[] = {
      {"compression-level", "-2", ""},
      {"compression-level", "9", ""},
      {"compression-level", "-1", ""},
      {"compression-level", "42", "must be between -2 and 9"},
      {"compression-level", "-3", "must be between -2 and 9"},
      {"compression-level", "0x0A", "must be between -2 and 9"},
      {"backlog", "1", ""},
      {"backlog", "0", "must be between 1 and 1000000"},
      {"backlog", "-5", "must be between 1 and 1000000"},
      {"backlog-extra", "0", ""},
      {"backlog-extra", "1000001", "must be between 0 and 1000000"},
      {"log-max-size", "0", ""},
      {"log-max-size", "9223372036854", ""},
      {"log-max-size", "9223372036855", "must be between 0 and 9223372036854"},
      {"log-max-size", "-1", "must be between 0 and 9223372036854"},
      {"log-max-backups", "-1", "must be between 0 and 2147483647"},
      {"max-query-metrics", "-1", ""},
      {"max-query-metrics", "2147483648", "must be between -2147483648 and 2147483647"},
      {"snapshot-backoff", "600", ""},
      {"snapshot-backoff", "601", "must be between 0 and 600"},
      {"snapshot-backoff", "4294967301", "must be between 0 and 600"},
      {"robust-rate", "0", ""},
      {"robust-rate", "inf", ""},
      {"robust-rate", "-0.5", "must be a number, 0 or more"},
      {"robust-rate", "nan", "must be a number, 0 or more"},
      {"robust-timeout", "0s", ""},
      {"robust-timeout", "-1ms", "must be 0s or more"},
      // Text the kind cannot read is its parser's error, not a range error; options without
      // a range take anything their kind reads.
      {"compression-level", "high", ""},
      {"log-level", "42", ""},
      {"host-id", "18446744073709551615", ""},
  };
  for (const Case& c : cases) {
    absl::Status st = CheckOptionRange(c.name, c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << "=" << c.text << ": " << st;
    } else {
      EXPECT_EQ(std::string(st.message()), c.err) << c.name << "=" << c.text;
    }
  }
}

class ApiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIdentity(cfg_);
    Register(cfg_, opts_, [](const char*) -> const char* { return nullptr; });
    cfg_.SetEnvironment({});
    cfg_.ConfigFile = "";
  }
  config::Config cfg_;
  Options opts_;
};

TEST_F(ApiConfigTest, PathsListenersAndOutOfRangeValuesAreRefusedWithAWarning) {
  ASSERT_TRUE(cfg_.Parse({{"-log-dir=/var/log/mine/", "-backlog=9"}}).ok());
  std::map<std::string, std::string> fetched = {
      {"save-file", "/etc/passwd"},
      {"log-dir", "/tmp/"},  // set locally: the API cannot change it anyway
      {"lock-dir", "/tmp/lock"},
      {"run-dir", "/run/halvora"},  // equal to the current value: nothing to refuse
      {"pid-dir", "/tmp"},
      {"aggr-uri", "0.0.0.0:8032"},
      {"aggr-bin-uri", "0.0.0.0:8034"},
      {"aggr-unix-bin-uri", "/tmp/x.gob"},
      {"compression-level", "42"},
      {"backlog", "0"},  // set locally
      {"snapshot-backoff", "9999"},
      {"log-max-size", "20"},         // in range: taken
      {"max-query-metrics", "many"},  // unreadable: dropped by the framework, as before
      {"log-type", "Stderr"},         // would end the start
  };
  opts_.run_dir = "/run/halvora";
  testing::CapturedLog log;
  RefuseFromApi(cfg_, fetched);
  cfg_.SetMultipleWithSource(config::kSourceApi, fetched);

  std::vector<std::string> keys;
  for (const auto& [k, v] : fetched) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("backlog", "log-max-size", "max-query-metrics"));
  EXPECT_EQ(opts_.save_file, "/tmp/aggregator.dat");
  EXPECT_EQ(opts_.lock_dir, "/var/lock/halvora");
  EXPECT_EQ(opts_.pid_dir, "/var/run");
  EXPECT_EQ(opts_.aggr_uri, "127.0.0.1:8032");
  EXPECT_EQ(opts_.aggr_bin_uri, "127.0.0.1:8034");
  EXPECT_EQ(opts_.aggr_unix_bin_uri, "");
  EXPECT_EQ(opts_.log_dir, "/var/log/mine/");
  EXPECT_EQ(opts_.compression_level, -1);
  EXPECT_EQ(opts_.backlog, 9);
  EXPECT_EQ(opts_.snapshot_backoff, 5u);
  EXPECT_EQ(opts_.log_max_size, 20);
  EXPECT_EQ(cfg_.sources().count("compression-level"), 0u);
  EXPECT_EQ(cfg_.sources().at("log-max-size"), "api");
  EXPECT_EQ(cfg_.sources().count("run-dir"), 0u);

  const std::vector<std::string> warns = log.At(log::LogLevel::kWarn);
  EXPECT_EQ(warns.size(), 9u) << ::testing::PrintToString(warns);
  EXPECT_EQ(opts_.log_type, "file");
  EXPECT_THAT(warns, ::testing::Contains("refusing value \"Stderr\" of option log-type from the "
                                         "API: must be file, syslog or stderr; keeping \"file\""));
  EXPECT_THAT(warns, ::testing::Contains(
                         "refusing option save-file from the API (\"/etc/passwd\"): files and "
                         "listen addresses are set only locally; keeping \"/tmp/aggregator.dat\""));
  EXPECT_THAT(warns, ::testing::Contains("refusing value \"42\" of option compression-level "
                                         "from the API: must be between -2 and 9; keeping \"-1\""));
  EXPECT_THAT(warns, ::testing::Contains("refusing value \"9999\" of option snapshot-backoff "
                                         "from the API: must be between 0 and 600; keeping \"5\""));
  for (const char* name :
       {"lock-dir", "pid-dir", "aggr-uri", "aggr-bin-uri", "aggr-unix-bin-uri"}) {
    EXPECT_THAT(warns, ::testing::Contains(HasSubstr(absl::StrCat("refusing option ", name, " "))))
        << name;
  }
}

TEST(OptionChecksTest, OneWarningForEachSettingThatSendsInClear) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  Options secure;
  secure.dump_bucket = "b";
  secure.dump_key = "k";
  secure.dump_secret = "s";
  EXPECT_THAT(InsecureTransportWarnings(secure, env({})), IsEmpty());
  EXPECT_THAT(
      InsecureTransportWarnings(secure, env({{"AWS_ENDPOINT_URL_S3", "https://s3.local"},
                                             {"AWS_ENDPOINT_URL", "http://ignored.local"}})),
      IsEmpty());

  Options o = secure;
  o.skip_certs = true;
  o.api_uri = "HTTP://agent:pw@api.local/api";
  std::vector<std::string> w =
      InsecureTransportWarnings(o, env({{"AWS_ENDPOINT_URL", "http://u:s3pw@127.0.0.1:9000"}}));
  ASSERT_EQ(w.size(), 3u) << ::testing::PrintToString(w);
  EXPECT_THAT(w[0], ::testing::StartsWith("skip-certs is set: TLS certificates and host names "
                                          "are not checked"));
  EXPECT_EQ(w[1],
            "api-uri \"HTTP://agent:xxxxx@api.local/api\" is not https: the API token, the "
            "configuration and the metrics travel in clear");
  EXPECT_EQ(w[2],
            "the S3 endpoint \"http://u:xxxxx@127.0.0.1:9000\" (AWS_ENDPOINT_URL) is not https: "
            "archived series, and the API token that each archive holds, travel in clear");

  // The S3 endpoint carries nothing while the archive is not configured.
  o.dump_secret.clear();
  EXPECT_EQ(InsecureTransportWarnings(o, env({{"AWS_ENDPOINT_URL_S3", "http://s3.local"}})).size(),
            2u);
}

}  // namespace
}  // namespace rz::options
