// Large scratch buffers: the JSON text and the compressed body of a work unit, tens to
// hundreds of megabytes that are written once, read once and freed.
//
//   platform::LargeBuffer buf = platform::LargeBuffer::Allocate(bound);
//   char* end = Fill(buf.data());
//
// Big buffers are mapped directly and advised to use transparent huge pages, so that filling
// them takes one page fault per 2 MiB instead of one per 4 KiB (a fault is costly, most of all
// in a virtual machine), and freeing one hands the memory straight back to the system. The
// bytes are not initialised; pages never written are never touched.
#ifndef RZ_PLATFORM_MEMORY_H_
#define RZ_PLATFORM_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <new>

namespace rz::platform {

class LargeBuffer {
 public:
  // Buffers from this size on are mapped with the huge-page advice; smaller ones come from
  // the heap.
  static constexpr size_t kMappedFrom = size_t{4} << 20;

  LargeBuffer() = default;
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  // A buffer of `size` uninitialised bytes. Throws std::bad_alloc when the memory is not
  // available.
  static LargeBuffer Allocate(size_t size);

  char* data() const { return data_; }
  size_t size() const { return size_; }

  // Keeps the first `used` bytes (at most size()) and gives the whole small pages after
  // them back to the system, so that a bound that was only partly filled holds no more
  // than it needs; size() becomes `used`. Heap buffers only change their size().
  void Shrink(size_t used);

 private:
  void Release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // length of the mapping, 0 when the bytes come from the heap
};

// Blocks from this size on (one huge page) are mapped by AllocateHugePageBlock.
inline constexpr size_t kHugePageBlockFrom = size_t{2} << 20;

// Allocates `bytes` for a container: from kHugePageBlockFrom on, a mapping of whole huge pages
// that starts on a huge page and carries the huge-page advice, as a large LargeBuffer; below,
// the heap (aligned as operator new aligns). Throws std::bad_alloc. FreeHugePageBlock takes
// the same `bytes`.
void* AllocateHugePageBlock(size_t bytes);
void FreeHugePageBlock(void* p, size_t bytes) noexcept;

// A standard allocator over AllocateHugePageBlock, for the large scratch arrays that are
// sorted or read out of order, where small pages cost a fault per 4 KiB and a TLB miss on
// most accesses.
template <typename T>
class HugePageAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateHugePageBlock(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeHugePageBlock(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Advises the kernel to back the whole 2 MiB pages inside [p, p + size) with huge pages
// before they are first written, for a large allocation made elsewhere (a std::string's
// reserved storage, say). Does nothing below LargeBuffer::kMappedFrom; only advice, it
// never fails.
void AdviseHugePages(void* p, size_t size);

// Hands the free pages that the heap keeps back to the system: tcmalloc's free spans when the
// program runs on it (the agent does), else glibc's malloc_trim over every arena. Both keep
// what was freed for later allocations: after a rare, large transient job (archiving a backlog
// of several minutes decodes and re-encodes hundreds of megabytes), the process would otherwise
// hold its peak for good. Costs a walk over the free lists: call it after such a job, not on a
// hot path.
void ReturnFreeHeapMemory();

}  // namespace rz::platform

#endif  // RZ_PLATFORM_MEMORY_H_
