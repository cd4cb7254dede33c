// The agent runs on gperftools' tcmalloc (it links the profiler's tcmalloc): this program does
// too, to check ReturnFreeHeapMemory against that allocator.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/memory.h"

namespace rz::platform {
namespace {

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ReturnFreeHeapMemoryOnTcmallocTest, GivesBackTheFreeSpansOfTheTcmallocPageHeap) {
  ASSERT_NE(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"), nullptr)
      << "this test program is meant to run on tcmalloc";
  // As an archive of a backlog does: a few hundred megabytes of large blocks, written and
  // freed. tcmalloc keeps the freed spans in its page heap, resident.
  constexpr size_t kBlock = 1 << 20, kBlocks = 256;  // 256 MiB
  const size_t before = ResidentBytes();
  size_t after_free = 0, after_return = 0;
  std::thread([&] {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(::operator new(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (char* b : blocks) ::operator delete(b);
    after_free = ResidentBytes();
    ReturnFreeHeapMemory();
    after_return = ResidentBytes();
  }).join();
  if (after_free < before + (kBlock * kBlocks) / 2) {
    GTEST_SKIP() << "tcmalloc returned the freed blocks by itself";
  }
  EXPECT_LT(after_return, before + (kBlock * kBlocks) / 4)
      << "before " << before << ", after free " << after_free;
}

}  // namespace
}  // namespace rz::platform
