/*
 * Checks the buffers, the advice call and the allocator through what the kernel reports about the
 * process's own mappings. Two helpers read /proc/self/smaps: one finds the flags of the mapping
 * behind an address, the other looks for the huge-page flag among them. The tests write patterns
 * and read them back, then compare mappings before and after a shrink, move or free. Checks of the
 * huge-page flag are skipped on kernels without that feature, while the byte checks run
 * everywhere.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/heap_return_test_util.h"

namespace rz::platform {
namespace {

// The VmFlags line of the mapping of this process that holds address p ("" when none does).
std::string VmFlagsAt(const void* p) {
  // An entry in smaps is a "lo-hi ..." header followed by attribute lines. A line such as
  // "Anonymous:" can begin with a valid hex digit, so the dash is needed to tell a header apart.
  // The range is half open: hi already belongs to whatever follows.
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= addr && addr < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

// Compares whole words, so "hg" can't match inside another flag. An unmapped address yields an
// empty line and therefore false.
bool HasHugePageAdvice(const void* p) {
  std::istringstream flags(VmFlagsAt(p));
  std::string f;
  while (flags >> f) {
    if (f == "hg") return true;
  }
  return false;
}

// The sizes straddle the switch from heap to mapping at 4 MiB, and size 0 must still give a
// non-null pointer.
TEST(LargeBufferTest, SmallAndLargeBuffersHoldWhatIsWritten) {
  for (size_t size : {size_t{0}, size_t{100}, LargeBuffer::kMappedFrom - 1,
                      LargeBuffer::kMappedFrom, size_t{37} << 20}) {
    SCOPED_TRACE(size);
    LargeBuffer b = LargeBuffer::Allocate(size);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), size);
    // A step of 4093 is just under a small page, so each page is written, at a shifting offset.
    // The read loop stops short of the last byte, which now holds 'z'.
    for (size_t i = 0; i < size; i += 4093) b.data()[i] = static_cast<char>(i % 251);
    if (size > 0) b.data()[size - 1] = 'z';
    for (size_t i = 0; i + 1 < size; i += 4093) {
      if (b.data()[i] != static_cast<char>(i % 251)) FAIL() << "byte " << i;
    }
    if (size > 0) {
      EXPECT_EQ(b.data()[size - 1], 'z');
    }
  }
}

// Looks only for the file, not the mode written in it: the tests check that the advice was
// recorded, not that huge pages were handed out.
bool KernelHasHugePages() {
  return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

TEST(LargeBufferTest, LargeBuffersStartOnHugePagesWithTheAdvice) {
  if (!KernelHasHugePages()) GTEST_SKIP() << "kernel without transparent huge pages";
  LargeBuffer small = LargeBuffer::Allocate(4096);
  LargeBuffer big = LargeBuffer::Allocate(LargeBuffer::kMappedFrom + 12345);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % (size_t{2} << 20), 0u);
  EXPECT_TRUE(HasHugePageAdvice(big.data())) << VmFlagsAt(big.data());
  // The last byte lies 12344 bytes into the third huge page, so the advice has to cover the partly
  // used tail too.
  EXPECT_TRUE(HasHugePageAdvice(big.data() + big.size() - 1));
  EXPECT_FALSE(HasHugePageAdvice(small.data())) << VmFlagsAt(small.data());
}

TEST(LargeBufferTest, ShrinkKeepsTheBytesAndUnmapsTheRest) {
  const size_t size = size_t{37} << 20;
  // One byte past a page boundary: the last page kept holds a single used byte, which catches
  // rounding down.
  const size_t used = (size_t{10} << 20) + 1;
  LargeBuffer b = LargeBuffer::Allocate(size);
  for (size_t i = 0; i < size; i += 4096) b.data()[i] = static_cast<char>(i % 251);
  b.data()[used - 1] = 'z';
  b.Shrink(used);
  EXPECT_EQ(b.size(), used);
  for (size_t i = 0; i + 1 < used; i += 4096) {
    if (b.data()[i] != static_cast<char>(i % 251)) FAIL() << "byte " << i;
  }
  EXPECT_EQ(b.data()[used - 1], 'z');
  // The page after the one that holds the last byte is no longer mapped.
  unsigned char vec[1];
  // Rounds up to the end of that page: 10485761 becomes 10489856, or 2561 pages. mincore fails
  // with ENOMEM on an unmapped range, which makes it a probe for both sides of the cut.
  char* after = b.data() + (used + 4095) / 4096 * 4096;
  EXPECT_EQ(mincore(after, 4096, vec), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(mincore(after - 4096, 4096, vec), 0);
  b.Shrink(size);  // never grows
  EXPECT_EQ(b.size(), used);

  LargeBuffer small = LargeBuffer::Allocate(100);
  small.Shrink(10);
  EXPECT_EQ(small.size(), 10u);
}

// Rounding the first size up to a page would wrap around to a tiny number; the second rounds
// without wrapping but exceeds the address space.
TEST(LargeBufferTest, ImpossibleSizesThrowBadAlloc) {
  EXPECT_THROW(LargeBuffer::Allocate(SIZE_MAX - 100), std::bad_alloc);
  EXPECT_THROW(LargeBuffer::Allocate(SIZE_MAX / 4), std::bad_alloc);  // no such mapping
}

TEST(LargeBufferTest, MovingHandsOverTheBytesAndFreeingUnmaps) {
  LargeBuffer a = LargeBuffer::Allocate(size_t{8} << 20);
  char* const bytes = a.data();
  std::memset(bytes, 'x', a.size());
  LargeBuffer b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(b.data()[b.size() - 1], 'x');

  LargeBuffer c = LargeBuffer::Allocate(16);
  c = std::move(b);
  EXPECT_EQ(c.data(), bytes);
  // Assigning an empty buffer makes c release the mapping it took over, while c stays in scope.
  c = LargeBuffer();
  // The mapping is gone: no line of /proc/self/smaps covers the old address any more.
  EXPECT_EQ(VmFlagsAt(bytes), "");
}

TEST(LargeBufferTest, AdviceOnAnotherAllocationKeepsItsBytes) {
  std::string s;
  const size_t n = size_t{10} << 20;
  s.reserve(n);
  // The advice comes between reserve and append because it must precede the first write. The
  // append fits the reserved capacity, so the storage doesn't move.
  AdviseHugePages(s.data(), n);
  s.append(n, 'q');
  EXPECT_EQ(s.size(), n);
  EXPECT_EQ(s.find_first_not_of('q'), std::string::npos);
  // The whole 2 MiB pages inside the storage carry the advice.
  if (!KernelHasHugePages()) GTEST_SKIP() << "kernel without transparent huge pages";
  const auto start = reinterpret_cast<uintptr_t>(s.data());
  // First 2 MiB boundary at or after the start. Ten MiB hold at least four whole huge pages
  // wherever they begin, so this address is inside the storage.
  const uintptr_t inner = (start + (size_t{2} << 20) - 1) / (size_t{2} << 20) * (size_t{2} << 20);
  EXPECT_TRUE(HasHugePageAdvice(reinterpret_cast<const void*>(inner)));

  std::string tiny(100, 't');
  AdviseHugePages(tiny.data(), tiny.size());  // below the threshold: nothing to do
  EXPECT_EQ(tiny, std::string(100, 't'));
}

TEST(HugePageAllocatorTest, ContainersGrowAcrossTheThresholdAndKeepTheirElements) {
  // From the heap to a mapping and on to a larger one, with every element carried over.
  std::vector<uint64_t, HugePageAllocator<uint64_t>> v;
  // 786432 elements, 6 MiB in all; the 2 MiB threshold is reached at 262144 elements.
  const size_t n = 3 * kHugePageBlockFrom / sizeof(uint64_t);
  for (uint64_t i = 0; i < n; ++i) v.push_back(i * 2654435761u);
  for (uint64_t i = 0; i < n; ++i) {
    if (v[i] != i * 2654435761u) FAIL() << "element " << i;
  }
  std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>> s;
  s.reserve(kHugePageBlockFrom - 1);
  s.append(kHugePageBlockFrom - 1, 'a');
  s.append(5, 'b');  // reallocates into a mapping
  EXPECT_EQ(s.size(), kHugePageBlockFrom + 4);
  EXPECT_EQ(s.find_first_not_of('a'), kHugePageBlockFrom - 1);
  EXPECT_EQ(s.substr(s.size() - 5), "bbbbb");

  if (!KernelHasHugePages()) GTEST_SKIP() << "kernel without transparent huge pages";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t{2} << 20), 0u);
  EXPECT_TRUE(HasHugePageAdvice(v.data())) << VmFlagsAt(v.data());
  EXPECT_TRUE(HasHugePageAdvice(&v.back()));
  std::vector<char, HugePageAllocator<char>> small(1000, 'x');
  EXPECT_FALSE(HasHugePageAdvice(small.data())) << VmFlagsAt(small.data());
}

TEST(HugePageAllocatorTest, FreeingAMappedBlockUnmapsAllOfIt) {
  HugePageAllocator<char> a;
  const size_t bytes = kHugePageBlockFrom + 12345;  // two huge pages
  char* p = a.allocate(bytes);
  std::memset(p, 'y', bytes);
  // Proves the lookup finds the block while it lives, so that the empty results below mean it was
  // unmapped.
  ASSERT_NE(VmFlagsAt(p + bytes - 1), "");
  a.deallocate(p, bytes);
  EXPECT_EQ(VmFlagsAt(p), "");
  EXPECT_EQ(VmFlagsAt(p + bytes - 1), "");
  // With one-byte elements this count passes the allocator's own overflow check, so the exception
  // has to come from the block allocation.
  EXPECT_THROW(a.allocate(SIZE_MAX / 2), std::bad_alloc);
}

TEST(ReturnFreeHeapMemoryTest, GivesBackWhatAThreadFreedBelowALiveBlock) {
  // Blocks below the mapping threshold: the heap cannot shrink its top past the live block, so
  // the freed pages stay resident until they are returned.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
  // 64 KiB is under glibc's default mmap threshold of 128 KiB; larger blocks could get their own
  // mappings, which free() unmaps at once.
  ExpectFreedHeapBlocksReturned(64 << 10, 1024);  // 64 MiB
}

}  // namespace
}  // namespace rz::platform
