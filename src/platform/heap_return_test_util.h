// The check of ReturnFreeHeapMemory shared by the tests on the C library's allocator and on
// tcmalloc: a thread writes `blocks` heap blocks of `block` bytes, keeps one small block after
// them, frees the rest and returns the free memory, as an archive of a backlog does.
#ifndef RZ_PLATFORM_HEAP_RETURN_TEST_UTIL_H_
#define RZ_PLATFORM_HEAP_RETURN_TEST_UTIL_H_

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/memory.h"

namespace rz::platform {

inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Skips when the allocator gave the freed blocks back by itself (then there is nothing to
// check); otherwise expects ReturnFreeHeapMemory to leave at most a quarter of them resident.
inline void ExpectFreedHeapBlocksReturned(size_t block, size_t blocks) {
  const size_t before = ResidentBytes();
  size_t after_free = 0, after_return = 0;
  std::thread([&] {
    std::vector<char*> written;
    for (size_t i = 0; i < blocks; ++i) {
      written.push_back(static_cast<char*>(::operator new(block)));
      std::memset(written.back(), 1, block);
    }
    char* live = static_cast<char*>(::operator new(64));
    for (char* b : written) ::operator delete(b);
    after_free = ResidentBytes();
    ReturnFreeHeapMemory();
    after_return = ResidentBytes();
    ::operator delete(live);
  }).join();
  if (after_free < before + (block * blocks) / 2) {
    GTEST_SKIP() << "the heap returned the freed blocks by itself";
  }
  EXPECT_LT(after_return, before + (block * blocks) / 4)
      << "before " << before << ", after free " << after_free;
}

}  // namespace rz::platform

#endif  // RZ_PLATFORM_HEAP_RETURN_TEST_UTIL_H_
