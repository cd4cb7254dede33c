// The agent runs on gperftools' tcmalloc (it links the profiler's tcmalloc): this program does
// too, to check ReturnFreeHeapMemory against that allocator.
#include <dlfcn.h>

#include "gtest/gtest.h"
#include "platform/heap_return_test_util.h"

namespace rz::platform {
namespace {

TEST(ReturnFreeHeapMemoryOnTcmallocTest, GivesBackTheFreeSpansOfTheTcmallocPageHeap) {
  ASSERT_NE(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"), nullptr)
      << "this test program is meant to run on tcmalloc";
  // Large blocks, as an archive of a backlog writes: tcmalloc keeps the freed spans in its page
  // heap, resident.
  ExpectFreedHeapBlocksReturned(1 << 20, 256);  // 256 MiB
}

}  // namespace
}  // namespace rz::platform
