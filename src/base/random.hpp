#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace kovra {

// Fills `buffer` with `size` bytes from a secure random source; the error text is the source's.
using RandomSource = std::function<Result<void>(unsigned char* buffer, std::size_t size)>;

// The operating system's source (getrandom).
Result<void> systemRandom(unsigned char* buffer, std::size_t size);

// 2 * `bytes` lower-case hex characters from `bytes` random bytes, high nibble first.
Result<std::string> randomHex(std::size_t bytes, const RandomSource& random = systemRandom);

}  // namespace kovra
