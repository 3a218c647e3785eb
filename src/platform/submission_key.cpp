/*
 * Chooses a submission's request key, generating one when none is given, then checks it and
 * announces it, masked, on the error stream.
 */
#include "platform/submission_key.hpp"

#include "text/ids.hpp"

namespace kovra {

Result<std::string> submissionKey(Writer& err, const Redactor& redact, std::string_view given,
                                  const RandomSource& random) {
  std::string key(given);
  if (key.empty()) {
    auto generated = randomHex(16, random);
    if (!generated) return std::move(generated).error();
    key = std::move(*generated);
  }
  if (!validID(key)) return Error::domain("cli.requestKey");
  (void)err.write("requestKey=" + redact(key) + "\n");
  return key;
}

}  // namespace kovra
