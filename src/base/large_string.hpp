#pragma once

// Memory for the few large texts of a command: a platform answer (up to 4 MiB) and the log text
// decoded from it. A block of 1 MiB or more is mapped on its own, aligned to 2 MiB and marked
// for transparent huge pages, so that filling 4 MiB costs a few page faults instead of about a
// thousand (on a virtual machine each of those can cost 10 µs); a freed mapping is kept for the
// next block of its length, as the pages of a log query come one after another. Smaller blocks come from the
// ordinary heap. Where the kernel offers no huge pages the blocks are plain mappings. Under
// AddressSanitizer every block comes from the heap, so that overflows of these texts are caught.

#include <cstddef>
#include <string>

namespace kovra {

namespace large {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapsLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapsLargeBlocks = false;
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif

inline constexpr std::size_t kThreshold = std::size_t{1} << 20;  // blocks from here on are mapped
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `bytes` of memory; throws std::bad_alloc when none is left.
void* allocate(std::size_t bytes);
// Returns a block of allocate(bytes), with the same `bytes`. Up to two freed mappings of at
// most kMaxKeptLength are kept and handed out again for blocks of the same mapped length.
void deallocate(void* block, std::size_t bytes) noexcept;
inline constexpr std::size_t kMaxKeptLength = std::size_t{6} << 20;  // a 4 MiB answer fits
// Unmaps the kept mappings.
void release() noexcept;

// The part of a mapped block of `bytes` that is marked for huge pages: whole 2 MiB pages, plus
// the last partial one when at least half of it is used (a smaller rest, say the terminating
// byte of a 4 MiB string, would otherwise take 2 MiB for a few bytes).
std::size_t hugeSpan(std::size_t bytes);

}  // namespace large

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(large::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { large::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// A string for the large texts above; it converts to std::string_view like std::string.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

}  // namespace kovra
