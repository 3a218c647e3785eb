/*
 * Table-driven tests of the UTF-8 helpers: decode() on valid, overlong, surrogate, out-of-range
 * and truncated input, round trips through append(), and for whole strings the agreement of
 * isValid, toValid, codePointCount and utf16Length, then white space, trimming and display width.
 * Each loop labels its failures with the printed input through SCOPED_TRACE.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace kovra::utf8 {
namespace {

TEST(Utf8, DecodeValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  };
  // The valid rows hit both ends of each length class and the code points on either side of the
  // surrogate block; every invalid row expects U+FFFD with length 1, however many bytes follow the
  // lead byte.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7f", 0x7f, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Lone continuation bytes and bytes that never start a sequence.
      {"\x80", kReplacement, 1, false},
      {"\xBF", kReplacement, 1, false},
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      {"\xFF", kReplacement, 1, false},
      // Overlong forms.
      {"\xC0\x80", kReplacement, 1, false},
      {"\xC1\xBF", kReplacement, 1, false},
      {"\xE0\x9F\xBF", kReplacement, 1, false},
      {"\xF0\x8F\xBF\xBF", kReplacement, 1, false},
      // Surrogates and code points above U+10FFFF.
      {"\xED\xA0\x80", kReplacement, 1, false},
      {"\xED\xBF\xBF", kReplacement, 1, false},
      {"\xF4\x90\x80\x80", kReplacement, 1, false},
      // Truncated and interrupted sequences.
      {"\xC2", kReplacement, 1, false},
      {"\xE2\x82", kReplacement, 1, false},
      {"\xF0\x9F\x98", kReplacement, 1, false},
      {"\xE2\x41\x82", kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.codePoint, c.codePoint);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
}

// The view ends after E2 82, so the third byte exists in memory but decode() must still see a
// truncated sequence; the full view decoded at position 1 gives U+20AC.
TEST(Utf8, DecodeStopsAtTheEndOfTheViewNotTheBuffer) {
  const std::string_view full = "x\xE2\x82\xAC";
  const Decoded d = decode(full.substr(0, 3), 1);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 1u);
  EXPECT_EQ(decode(full, 1).codePoint, 0x20AC);
}

TEST(Utf8, AppendEncodesAndReplacesWhatCannotBeEncoded) {
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    // The leading "a" puts the encoding at offset 1, so decode() is checked at a nonzero position
    // and the encoded length is out.size() - 1.
    std::string out = "a";
    append(out, cp);
    const Decoded d = decode(out, 1);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(d.codePoint, cp);
    EXPECT_EQ(d.length, out.size() - 1);
  }
  std::string out;
  // A surrogate and the first value past U+10FFFF each become the three bytes EF BF BD.
  append(out, 0xD800);
  append(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, StringFunctions) {
  struct Case {
    std::string s;
    bool valid;
    std::string repaired;
    std::size_t codePoints;
    std::size_t utf16;
  };
  // Every invalid byte adds one U+FFFD to the repaired form and one to each count; in the
  // surrogate row ED allows no second byte above 0x9F, so all three bytes are replaced separately.
  const Case cases[] = {
      {"", true, "", 0, 0},
      {"plain ascii text, longer than a word", true, "plain ascii text, longer than a word", 36,
       36},
      {"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", true,
       "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", 10, 11},
      // A truncated four-byte sequence is three invalid bytes, each replaced.
      {"ab\xF0\x9F\x98z", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", 6, 6},
      {"\xFF\xFE", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2, 2},
      {"0123456789abcdef\x80", false, "0123456789abcdef\xEF\xBF\xBD", 17, 17},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3, 3},
  };
  // In the mixed row h, é, l, l, o, a space, two ideographs, a space and U+1F600 make 10 code
  // points, and the emoji alone needs two UTF-16 units, giving 11; the row of sixteen characters
  // sends asciiRun through two whole words before the trailing 0x80.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(isValid(c.s), c.valid);
    EXPECT_EQ(toValid(c.s), c.repaired);
    EXPECT_EQ(codePointCount(c.s), c.codePoints);
    EXPECT_EQ(utf16Length(c.s), c.utf16);
  }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The spaces list holds each range end and every single code point; the others list holds the
  // neighbours of each range plus format characters such as U+200B and U+FEFF, which must be
  // rejected.
  for (char32_t cp : spaces)
    EXPECT_TRUE(isWhiteSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  // Neighbours of the ranges, and characters other definitions count as space.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                             0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D,
                             0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  for (char32_t cp : others)
    EXPECT_FALSE(isWhiteSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Utf8, TrimWhiteSpace) {
  // Interior spaces survive; U+200B is not White_Space and stays as trailing content; the lone
  // 0xFF and the truncated lead 0xC2 are invalid bytes and are kept, since only valid space is
  // trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80id\xC2\xA0", "id"},                // U+3000 ... U+00A0
      {"\xE2\x80\xA8x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+2028 trimmed, U+200B kept
      {" \xFF ", "\xFF"},                              // an invalid byte is not space
      {"x \xC2", "x \xC2"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(trimWhiteSpace(in), want);
  }
}

TEST(Utf8, DisplayWidthCountsWideCharactersTwice) {
  // Wide rows count two per character: four ideographs give 8, five fullwidth letters 10. The last
  // row sums 1+1+1: U+00A0 is below U+0300, U+303F sits just past the range ending at 0x303E, and
  // U+FF61 just past the one ending at 0xFF60.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"run-0001", 8},
      {"训练任务", 8},      // CJK ideographs
      {"ｔｒａｉｎ", 10},   // fullwidth Latin
      {"カナ한글", 8},      // kana, Hangul syllables
      {"\xE3\x80\x80", 2},  // U+3000 ideographic space
      {"e\xCC\x81", 1},     // e + combining acute
      {"a\xE2\x80\x8B"
       "b",
       2},                                      // zero-width space
      {"\xF0\x9F\x9A\x80", 2},                  // U+1F680 rocket
      {"\xF0\xA0\x80\x80", 2},                  // U+20000, outside the BMP
      {"\xFF\xFE", 2},                          // invalid bytes show as U+FFFD
      {"\xC2\xA0\xE3\x80\xBF\xEF\xBD\xA1", 3},  // no-break space, U+303F, halfwidth
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(displayWidth(in), want);
  }
}

}  // namespace
}  // namespace kovra::utf8
