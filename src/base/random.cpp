/*
 * Draws random bytes from getrandom, or from any RandomSource passed in, and writes them out as
 * lower-case hex text.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii.hpp"

namespace kovra {

Result<void> systemRandom(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop goes on until `size` bytes are filled,
  // and starts again after a signal (EINTR).
  while (filled < size) {
    ssize_t n = getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> randomHex(std::size_t bytes, const RandomSource& random) {
  std::vector<unsigned char> buffer(bytes);
  // A failing source's error is returned as it is; zero bytes give an empty string.
  if (auto filled = random(buffer.data(), buffer.size()); !filled) return std::move(filled).error();
  std::string hex;
  hex.reserve(2 * bytes);
  for (unsigned char b : buffer) {
    // For example, byte 0xa7 becomes "a7".
    hex += ascii::kHexLower[b >> 4];
    hex += ascii::kHexLower[b & 0xf];
  }
  return hex;
}

}  // namespace kovra
