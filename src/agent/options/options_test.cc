#include "agent/options/options.h"

#include <map>
#include <string>

#include "agent/options/startup.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::options {
namespace {

using ::testing::HasSubstr;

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
    auto getenv = [&](const char* name) -> const char* {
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

}  // namespace
}  // namespace rz::options
