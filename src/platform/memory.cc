#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

// gperftools' tcmalloc, when the program links it, keeps freed spans in its page heap and hands
// them back only slowly as later frees come; this asks it to give them all back. Weak, so that
// programs on the C library's allocator (the sanitizer build, most tests) link without it.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace rz::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

// REQUIRES: size <= SIZE_MAX / 2, so that the rounding does not wrap.
size_t RoundToHugePages(size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// Maps `size` bytes rounded up to whole huge pages (that length goes to *mapped), starting on
// a huge-page boundary, with the huge-page advice. Throws std::bad_alloc.
char* MapHugePages(size_t size, size_t* mapped) {
  if (size > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t rounded = RoundToHugePages(size);
  // Map one huge page more than needed so that the block can start on a huge-page boundary;
  // the kernel backs only aligned 2 MiB ranges with huge pages.
  const size_t length = rounded + kHugePage;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(p);
  const auto addr = reinterpret_cast<uintptr_t>(base);
  const size_t lead = (kHugePage - addr % kHugePage) % kHugePage;
  // Give back what the alignment does not use.
  if (lead > 0) munmap(base, lead);
  const size_t tail = length - lead - rounded;
  if (tail > 0) munmap(base + lead + rounded, tail);
  // Only advice: without huge pages the block still works, with small pages.
  madvise(base + lead, rounded, MADV_HUGEPAGE);
  *mapped = rounded;
  return base + lead;
}

}  // namespace

void* AllocateHugePageBlock(size_t bytes) {
  if (bytes < kHugePageBlockFrom) return ::operator new(bytes == 0 ? 1 : bytes);
  size_t mapped = 0;
  return MapHugePages(bytes, &mapped);
}

void FreeHugePageBlock(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePageBlockFrom) {
    ::operator delete(p);
    return;
  }
  munmap(p, RoundToHugePages(bytes));
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { Release(); }

LargeBuffer LargeBuffer::Allocate(size_t size) {
  LargeBuffer b;
  b.size_ = size;
  if (size < kMappedFrom) {
    b.data_ = new char[size == 0 ? 1 : size];
    return b;
  }
  b.data_ = MapHugePages(size, &b.mapped_);
  return b;
}

void LargeBuffer::Shrink(size_t used) {
  if (used >= size_) return;
  size_ = used;
  if (mapped_ == 0) return;
  // The touched huge page that holds the end is split; the small pages after it go.
  const size_t keep = std::max(kSmallPage, (used + kSmallPage - 1) / kSmallPage * kSmallPage);
  if (keep < mapped_ && munmap(data_ + keep, mapped_ - keep) == 0) mapped_ = keep;
}

void AdviseHugePages(void* p, size_t size) {
  if (size < LargeBuffer::kMappedFrom) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t last = (start + size) / kHugePage * kHugePage;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void LargeBuffer::Release() {
  if (data_ == nullptr) return;
  if (mapped_ > 0) {
    munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void ReturnFreeHeapMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();  // the program runs on gperftools' tcmalloc
  } else {
    malloc_trim(0);
  }
}

}  // namespace rz::platform
