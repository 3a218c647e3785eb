#include "base/large_string.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kovra {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The VmFlags line of the mapping in /proc/self/smaps that contains `address`, or "".
std::string vmFlagsAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool isMapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(address) / page * page;
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(at), 1, &resident) == 0 || errno != ENOMEM;
}

TEST(LargeString, HugeSpanLeavesOutASmallRest) {
  struct Case {
    std::size_t bytes;
    std::size_t span;
  };
  const Case cases[] = {
      {1 * kMiB, 2 * kMiB},      // half a huge page used: worth one
      {1 * kMiB - 1, 0},         // less than half a page
      {2 * kMiB, 2 * kMiB},      // exact
      {3 * kMiB, 4 * kMiB},      // the rest is half a page
      {4 * kMiB + 2, 4 * kMiB},  // a 4 MiB string and its terminator: the byte stays small
      {5 * kMiB - 1, 4 * kMiB},  // a rest just under half a page
  };
  for (const Case& c : cases) EXPECT_EQ(large::hugeSpan(c.bytes), c.span) << c.bytes;
}

TEST(LargeString, LargeTextsLiveInTheirOwnHugePageMappings) {
  LargeString text;
  // Grown step by step across the threshold, so blocks are moved from the heap to a mapping
  // and between mappings; every byte must survive.
  for (std::size_t i = 0; text.size() < 5 * kMiB; ++i) text += std::to_string(i) + '\n';
  LargeString copy = text;
  ASSERT_EQ(copy, text);
  const std::string expectedStart = "0\n1\n2\n3\n";
  EXPECT_EQ(std::string_view(copy).substr(0, expectedStart.size()), expectedStart);

  if (!large::kMapsLargeBlocks) GTEST_SKIP() << "the sanitizer build keeps every block on the heap";
  const char* block = text.data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % large::kHugePage, 0u);
  if (::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  EXPECT_NE(vmFlagsAt(block).find(" hg"), std::string::npos) << vmFlagsAt(block);

  // A freed mapping is kept for the next block of its length, and unmapped on release.
  const std::size_t capacity = text.capacity();
  LargeString().swap(text);
  LargeString next;
  next.reserve(capacity);
  EXPECT_EQ(next.data(), block) << "the mapping was not used again";
  LargeString().swap(next);
  large::release();
  EXPECT_FALSE(isMapped(block)) << "the mapping outlived its string";
}

TEST(LargeString, SmallTextsStayOnTheHeap) {
  LargeString text(1000, 'x');
  EXPECT_EQ(vmFlagsAt(text.data()).find(" hg"), std::string::npos);
  text.reserve(large::kThreshold / 2);
  EXPECT_EQ(vmFlagsAt(text.data()).find(" hg"), std::string::npos);
  EXPECT_EQ(std::string_view(text), std::string(1000, 'x'));
}

}  // namespace
}  // namespace kovra
