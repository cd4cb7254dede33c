/*
 * Tests FlagSet through three options bound to plain variables: the accepted grammar with its
 * leftover arguments, the error messages, and the set marks with their undo. Each test builds its
 * own variables and set, so no state passes from one case to the next.
 */
#include "config/flag_set.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The initial values double as the defaults that the cases expect when an option is not given.
struct Vars {
  std::string name = "def";
  bool flag = false;
  int64_t n = 5;
};

// The registered values write through pointers into `v`, so `v` must outlive the returned set.
FlagSet MakeSet(Vars* v) {
  FlagSet set("test");
  set.Register("name", "a text", std::make_unique<StringValue>(&v->name));
  set.Register("flag", "a bool", std::make_unique<BoolValue>(&v->flag));
  set.Register("n", "a number", std::make_unique<IntValue>(&v->n));
  return set;
}

TEST(FlagSetTest, CommandLineGrammar) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool flag;
    int64_t n;
    std::vector<std::string> rest;
  };
  // Columns: arguments, expected name, flag and n, then what args() must hold afterwards.
  // Variables an input does not touch are listed with their defaults.
  const Case cases[] = {
      {{"-name=x", "--n=7"}, "x", false, 7, {}},
      {{"-name", "x", "--n", "-3"}, "x", false, -3, {}},
      {{"-flag", "-n", "1"}, "def", true, 1, {}},
      {{"--flag", "-flag=false"}, "def", false, 5, {}},
      {{"-name=a=b=c"}, "a=b=c", false, 5, {}},
      {{"-name="}, "", false, 5, {}},
      {{"-flag", "false"}, "def", true, 5, {"false"}},  // a bool takes no separate value
      {{"-n", "2", "rest", "-name=x"}, "def", false, 2, {"rest", "-name=x"}},
      {{"--", "-name=x"}, "def", false, 5, {"-name=x"}},
      {{"-", "-name=x"}, "def", false, 5, {"-", "-name=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    FlagSet set = MakeSet(&v);
    ASSERT_TRUE(set.Parse(c.args).ok());
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.flag, c.flag);
    EXPECT_EQ(v.n, c.n);
    EXPECT_THAT(set.args(), ElementsAreArray(c.rest));
  }
}

TEST(FlagSetTest, CommandLineErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n"},
      {{"-flag=maybe"}, "invalid boolean value \"maybe\" for -flag"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n=1"}, "bad flag syntax: ---n=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& [args, message] : cases) {
    Vars v;
    FlagSet set = MakeSet(&v);
    const absl::Status st = set.Parse(args);
    // A substring match, because ParseOne appends the value's own error text after some of these
    // messages. An OK status has an empty message and would fail here as well.
    EXPECT_THAT(std::string(st.message()), HasSubstr(message));
    // Covers the rejected "-n=abc" in particular: a failed conversion must leave the variable
    // alone.
    EXPECT_EQ(v.n, 5);
  }
}

TEST(FlagSetTest, SetMarksAndUndo) {
  Vars v;
  FlagSet set = MakeSet(&v);
  EXPECT_TRUE(IsNoSuchFlag(set.Set("nope", "1")));
  // The name exists and the text is bad, so the error must not count as an unknown name; the next
  // check shows that the failure left no mark.
  EXPECT_FALSE(IsNoSuchFlag(set.Set("n", "x")));
  EXPECT_FALSE(set.IsSet("n"));

  const FlagSet::State state = set.SaveState();
  ASSERT_TRUE(set.Parse({"-n=9", "-name=z"}).ok());
  EXPECT_TRUE(set.IsSet("n"));
  std::vector<std::string> visited;
  // "flag" is registered but was not given, so it must be missing from the visit.
  set.Visit([&](Flag& f) { visited.push_back(f.name); });
  EXPECT_THAT(visited, ElementsAreArray({"n", "name"}));  // byte order

  set.RestoreState(state);
  EXPECT_FALSE(set.IsSet("n"));
  EXPECT_EQ(v.n, 9) << "undoing the marks leaves the values";
  // The default text was captured at registration, so it is still "5" although the variable now
  // holds 9.
  EXPECT_EQ(set.Lookup("n")->def_value, "5");
}

}  // namespace
}  // namespace rz::config
