#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kovra {

// Masks secrets in text that is printed: every occurrence of the user's token (the value of
// ARGO_TOKEN; left to right, without overlaps), then every match of the platform's user-token
// pattern (its eight-character prefix and one or more of A-Z a-z 0-9 _ -, longest, leftmost
// first), each as "[REDACTED]". Never fails. As a json::Masker it gives the JSON writer the same
// secrets to mask inside the strings, names and numbers it writes.
class Redactor final : public json::Masker {
 public:
  explicit Redactor(std::string token = {});

  std::string operator()(std::string_view text) const;

  // The token's occurrences and the pattern's matches in `text`, left to right, without
  // overlaps (of two that start together, the longer).
  std::vector<Span> find(std::string_view text) const override;
  std::string_view replacement() const override;

  // True when `text` holds neither the token nor the pattern's prefix, so that masking leaves it
  // as it is. One pass, much faster than masking: log text is nearly always clean.
  bool clean(std::string_view text) const;

  // What clean() looks for, for scans that decide it while doing other work: a text is clean
  // when neither of the two occurs in it. `token` is the prefix again (the same view) when
  // there is no token or the token holds the prefix, which then decides alone.
  struct Needles {
    std::string_view prefix;
    std::string_view token;
  };
  Needles needles() const {
    return {prefix_, token_.empty() || tokenHoldsPrefix_ ? prefix_ : std::string_view(token_)};
  }

  // True when the token holds a line feed: text masked in pieces that end at line feeds could
  // then leave part of it, so such text must be masked whole.
  bool spansLines() const { return token_.find('\n') != std::string::npos; }

 private:
  std::string token_;
  std::string_view prefix_;  // the pattern's prefix (static text)
  bool tokenHoldsPrefix_ = false;
};

}  // namespace kovra
