#include "platform/submission_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/ids.hpp"

namespace kovra {

Result<void> systemRandom(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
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

Result<std::string> submissionKey(Writer& err, const Redactor& redact, std::string_view given,
                                  const RandomSource& random) {
  std::string key(given);
  if (key.empty()) {
    unsigned char bytes[16];
    if (auto r = random(bytes, sizeof bytes); !r) return std::move(r).error();
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      key += kHex[b >> 4];
      key += kHex[b & 0xf];
    }
  }
  if (!validID(key)) return Error::domain("cli.requestKey");
  (void)err.write("requestKey=" + redact(key) + "\n");
  return key;
}

}  // namespace kovra
