#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "text/redactor.hpp"

namespace kovra {

// The request key of a submission: `given` when not empty, else 32 lower-case hex characters
// from 16 random bytes. A key that breaks validID is the domain error cli.requestKey; an error
// of the random source is returned as it is. On success writes "requestKey=<masked key>\n" to
// `err` (a failed write is ignored).
Result<std::string> submissionKey(Writer& err, const Redactor& redact, std::string_view given,
                                  const RandomSource& random = systemRandom);

}  // namespace kovra
