#include "text/redactor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kovra {
namespace {

const std::string kPrefix = KOVRA_TOKEN_PREFIX;

// clean() is a fast scan for the two needles; it must agree with a plain search wherever they
// stand: at either end, across every 16-byte boundary, overlapping, or only partly present.
TEST(Redactor, CleanFindsEveryTokenAndPrefixWherever) {
  std::mt19937 rng(42);
  const std::string alphabet = "kvr_pat_Tok3n-xyz\n ";
  for (const std::string& token :
       std::vector<std::string>{"", "Tok3n", "kvr_pat_Tok3n-xyz", "x", std::string(40, 'k')}) {
    const Redactor redactor(token);
    for (int round = 0; round < 20000; ++round) {
      std::string s(rng() % 70, ' ');
      for (char& c : s) c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 && !s.empty()) {
        const std::string& needle = rng() % 2 || token.empty() ? kPrefix : token;
        s.insert(rng() % (s.size() + 1), needle.substr(0, needle.size() - rng() % 2));
      }
      const bool want = s.find(kPrefix) == std::string::npos &&
                        (token.empty() || s.find(token) == std::string::npos);
      ASSERT_EQ(redactor.clean(s), want) << "token \"" << token << "\" in \"" << s << "\"";
      if (want) {
        ASSERT_EQ(redactor(s), s);
      }
    }
  }
}

}  // namespace
}  // namespace kovra
