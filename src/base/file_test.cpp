#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

class ReadBoundedTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }

  test::TempDir dir_{"kovra-file"};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Regular files are read by the size they report, pipes in growing steps: both give every byte
// up to the limit and refuse one byte more.
TEST_F(ReadBoundedTest, GivesTheWholeFileUpToTheLimit) {
  constexpr std::size_t kLimit = 300 * 1024;  // several of the steps a pipe is read in
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, kLimit - 1, kLimit,
                           kLimit + 1, 2 * kLimit}) {
    SCOPED_TRACE(size);
    const std::string text = pattern(size);
    const std::string file = path("regular");
    std::ofstream(file, std::ios::binary) << text;
    BoundedRead regular = readBounded(file, kLimit);

    const std::string fifo = path("fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // At most the bytes the reader takes (limit + 1), so that no write outlives it.
    std::thread writer([&] {
      const std::size_t bytes = std::min(text.size(), kLimit + 1);
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      for (std::size_t done = 0; fd >= 0 && done < bytes;) {
        ssize_t n = ::write(fd, text.data() + done, bytes - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    BoundedRead piped = readBounded(fifo, kLimit);
    writer.join();

    for (const BoundedRead* r : {&regular, &piped}) {
      if (size <= kLimit) {
        ASSERT_EQ(r->status, BoundedRead::Status::ok);
        EXPECT_EQ(r->text, text);
        EXPECT_LE(r->text.capacity(), size + size / 8 + 64);
      } else {
        EXPECT_EQ(r->status, BoundedRead::Status::tooLarge);
      }
    }
  }
}

TEST_F(ReadBoundedTest, OpenAndReadFailuresAreTold) {
  EXPECT_EQ(readBounded(path("absent"), 10).status, BoundedRead::Status::cannotOpen);
  BoundedRead directory = readBounded(dir_.path(), 10);
  EXPECT_EQ(directory.status, BoundedRead::Status::cannotRead);
  EXPECT_EQ(directory.error, EISDIR);
}

}  // namespace
}  // namespace kovra
