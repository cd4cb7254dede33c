/*
 * Checks ReplacePathPart, and through it CleanPath, with a table of paths and their expected
 * results.
 */
#include "agent/lifecycle/paths.h"

#include "gtest/gtest.h"

namespace rz::lifecycle {
namespace {

TEST(ReplacePathPartTest, Cases) {
  struct Case {
    const char* path;
    const char* placeholder;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"{RUNDIR}/aggregator.gob", "{RUNDIR}", "/var/run/halvora",
       "/var/run/halvora/aggregator.gob"},
      {"{RUNDIR}/aggregator.gob", "{RUNDIR}", "/var/run/halvora/",
       "/var/run/halvora/aggregator.gob"},
      {"/x/{RUNDIR}/../a.gob", "{RUNDIR}", "run", "/x/a.gob"},
      {"{RUNDIR}/./sub//a.gob", "{RUNDIR}", "/r", "/r/sub/a.gob"},
      {"/tmp/a.gob", "{RUNDIR}", "/r", "/tmp/a.gob"},                  // absent: unchanged
      {"/tmp//a.gob", "", "/r", "/tmp//a.gob"},                        // empty placeholder
      {"{RUNDIR}/{RUNDIR}.gob", "{RUNDIR}", "/r", "/r/{RUNDIR}.gob"},  // first one only
      {"{RUNDIR}/../../a.gob", "{RUNDIR}", "/r", "/a.gob"},
      {"{RUNDIR}", "{RUNDIR}", "rel/dir/", "rel/dir"},
  };
  // In "/x/{RUNDIR}/../a.gob" the ".." removes the inserted "run", because cleaning follows the
  // replacement. In "{RUNDIR}/../../a.gob" the first ".." removes "r" and the second is dropped at
  // the root, leaving "/a.gob".
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.replacement), c.want) << c.path;
  }
}

}  // namespace
}  // namespace rz::lifecycle
