#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kovra::ascii {
namespace {

TEST(Ascii, TrimsTakeTheirOwnCharactersOnly) {
  struct Case {
    std::string_view in, blanks, blanksAndLineEnds;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t", "", ""},
      {" \ttext/plain \t", "text/plain", "text/plain"},
      {"\r\n a b \r\n", "\r\n a b \r\n", "a b"},
      {"\t\r x\n\t", "\r x\n", "x"},
      {"\v x \f", "\v x \f", "\v x \f"},  // neither takes other white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimBlanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(trimBlanksAndLineEnds(c.in), c.blanksAndLineEnds) << c.in;
  }
}

TEST(Ascii, EqualFoldFoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("runId", "runIds"));
  EXPECT_FALSE(equalFold("[", "{"));                // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(equalFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
}

}  // namespace
}  // namespace kovra::ascii
