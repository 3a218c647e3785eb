#pragma once

#include <string>
#include <string_view>

namespace kovra {

// Masks secrets in printed text: first every occurrence of the token (left to right, without
// overlaps), then every text of the platform's user-token form, the prefix KOVRA_TOKEN_PREFIX
// followed by one or more of [A-Za-z0-9_-] (leftmost, longest, without overlaps); each becomes
// "[REDACTED]". Made once per command from the token, so that hot paths read the environment
// once.
class Redactor {
 public:
  explicit Redactor(std::string token) : token_(std::move(token)) {}

  std::string redact(std::string_view s) const;

  // True when `s` holds neither the token nor the prefix, so that redact(s) == s. One pass over
  // `s`, much faster than redact() on log text, which is nearly always clean.
  bool clean(std::string_view s) const;

 private:
  std::string token_;
};

}  // namespace kovra
