#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/app.hpp"

namespace kovra {

// Fills `buffer` with `size` bytes from a secure random source; the error text is the source's.
using RandomSource = std::function<Result<void>(unsigned char* buffer, std::size_t size)>;

// The operating system's source (getrandom).
Result<void> systemRandom(unsigned char* buffer, std::size_t size);

// The request key of a submission: `given` when not empty, else 32 lower-case hex characters
// from 16 random bytes. A key that breaks validID fails with cli.requestKey. On success writes
// "requestKey=<masked key>\n" to app.Err (a failed write is ignored).
Result<std::string> submissionKey(App& app, std::string_view given,
                                  const RandomSource& random = systemRandom);

}  // namespace kovra
