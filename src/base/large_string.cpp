#include "base/large_string.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace kovra::large {

namespace {

std::size_t roundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The length of the mapping that holds a block of `bytes`.
std::size_t mappedLength(std::size_t bytes) {
  const std::size_t pages = roundUp(bytes, pageSize());
  const std::size_t huge = hugeSpan(bytes);
  return pages > huge ? pages : huge;
}

// Freed mappings kept for the next block of the same length: the log query asks for blocks of
// the same sizes page after page, and a fresh mapping costs its page faults and the kernel's
// zeroing again (on a virtual machine, more than the work done on a page of logs).
struct Kept {
  void* block = nullptr;
  std::size_t length = 0;
};
constexpr std::size_t kKeptBlocks = 2;
std::mutex keptMutex;
Kept kept[kKeptBlocks];

void* takeKept(std::size_t length) {
  std::lock_guard lock(keptMutex);
  for (Kept& k : kept) {
    if (k.block && k.length == length) return std::exchange(k.block, nullptr);
  }
  return nullptr;
}

bool keep(void* block, std::size_t length) {
  if (length > kMaxKeptLength) return false;
  std::lock_guard lock(keptMutex);
  for (Kept& k : kept) {
    if (!k.block) {
      k = {block, length};
      return true;
    }
  }
  return false;
}

}  // namespace

void release() noexcept {
  std::lock_guard lock(keptMutex);
  for (Kept& k : kept) {
    if (k.block) ::munmap(k.block, k.length);
    k = {};
  }
}

std::size_t hugeSpan(std::size_t bytes) {
  const std::size_t whole = bytes / kHugePage * kHugePage;
  return bytes - whole >= kHugePage / 2 ? whole + kHugePage : whole;
}

void* allocate(std::size_t bytes) {
  if (!kMapsLargeBlocks || bytes < kThreshold) return ::operator new(bytes);
  const std::size_t length = mappedLength(bytes);
  if (void* block = takeKept(length)) return block;
  // Map 2 MiB more than needed, then give back what lies before the first 2 MiB boundary and
  // after the block.
  const std::size_t reserved = length + kHugePage;
  void* region =
      ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(region, aligned - start);
  const std::size_t after = start + reserved - (aligned + length);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + length), after);
  void* block = reinterpret_cast<void*>(aligned);
  // Only advice: without transparent huge pages (EINVAL) the block works the same.
  if (const std::size_t huge = hugeSpan(bytes); huge > 0) ::madvise(block, huge, MADV_HUGEPAGE);
  return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (!kMapsLargeBlocks || bytes < kThreshold) {
    ::operator delete(block);
    return;
  }
  const std::size_t length = mappedLength(bytes);
  if (!keep(block, length)) ::munmap(block, length);
}

}  // namespace kovra::large
