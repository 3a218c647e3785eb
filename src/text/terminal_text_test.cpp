#include "text/terminal_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kovra {
namespace {

constexpr bool kLabel = false;
constexpr bool kText = true;

struct Case {
  std::string in;
  bool multiline;
  std::string want;
};

TEST(TerminalText, Cases) {
  const std::vector<Case> cases = {
      {"", kLabel, ""},
      {"", kText, ""},
      {"plain text", kLabel, "plain text"},
      {"one\r\ntwo\n", kText, "one\ntwo\n"},
      {"one\r\ntwo", kLabel, "one\\u000d\\u000atwo"},
      {"a\rb", kText, "a\\u000db"},
      {"a\r\r\nb", kText, "a\\u000d\nb"},
      {"a\r\n\r\n", kText, "a\n\n"},
      {"end\r", kText, "end\\u000d"},
      {"a\tb", kText, "a\tb"},
      {"a\tb", kLabel, "a\\u0009b"},
      {"line\n", kLabel, "line\\u000a"},
      {"\x1b[31m red", kText, "\\u001b[31m red"},
      {"\x1b[31m red", kLabel, "\\u001b[31m red"},
      {std::string("nul\0!", 5), kText, "nul\\u0000!"},
      {"del\x7f", kText, "del\\u007f"},
      {"\xff", kText, "\xef\xbf\xbd"},
      {"\xe2\x82", kText, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\x80", kText, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong NUL
      {"\xed\xa0\x80", kText, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", kLabel,                                      // above U+10FFFF
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\r\n", kText, "\xef\xbf\xbd\xef\xbf\xbd\n"},
      {"\xc2\x85", kText, "\\u0085"},
      {"\xc2\x9b"
       "2J",
       kLabel, "\\u009b2J"},
      {"\xc2\xa0 \xc2\xad", kText, "\xc2\xa0 \xc2\xad"},
      {"\xe2\x80\xae \xe2\x80\xa8 \xe2\x80\x8b", kLabel, "\xe2\x80\xae \xe2\x80\xa8 \xe2\x80\x8b"},
      {"\xf0\x9f\x9a\x80", kText, "\xf0\x9f\x9a\x80"},
      {"\\u001b", kLabel, "\\u001b"},
      // Controls inside and across the eight-byte words that are copied whole.
      {"0123456789abcdef\x1b"
       "0123456\n89abcdef",
       kText, "0123456789abcdef\\u001b0123456\n89abcdef"},
      {"0123456\x01"
       "89abcdef01234567\r\n",
       kText, "0123456\\u000189abcdef01234567\n"},
      {"0123456789abcde\xc3\xa9"
       "0123456789",
       kLabel,
       "0123456789abcde\xc3\xa9"
       "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.multiline ? "text " : "label ") << testing::PrintToString(c.in));
    EXPECT_EQ(terminalText(c.in, c.multiline), c.want);
  }
}

TEST(TerminalText, AppendKeepsWhatTheBufferHeld) {
  std::string out = "[node] ";
  appendTerminalText(out,
                     "a\x1b"
                     "b\r\n",
                     kText);
  EXPECT_EQ(out, "[node] a\\u001bb\n");
}

// An independent strict UTF-8 decoder: the code points of `s`, or nothing when `s` is invalid.
std::optional<std::vector<char32_t>> decodeStrict(const std::string& s) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80                 ? 1
              : b >= 0xC2 && b <= 0xDF ? 2
              : b >= 0xE0 && b <= 0xEF ? 3
              : b >= 0xF0 && b <= 0xF4 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

// Random byte strings drawn mostly from the bytes that matter: controls, CR/LF, lead and
// continuation bytes, the first bytes of C1 and of U+2028, and long printable runs.
std::string randomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "\r",       "\n",
      "\r\n",     "\t",
      "\x1b",     std::string(1, '\0'),
      "\x7f",     "\xc2",
      "\x85",     "\xa0",
      "\xe2",     "\x80",
      "\xa8",     "\xf0",
      "\x9f",     "\xed",
      "\xa0",     "\xff",
      "\\u001b",  "\xc3\xa9",
      "ab",       "0123456789abcdefghij",
      "x",        " ",
      "\xf4\x90",
  };
  std::uniform_int_distribution<std::size_t> count(0, 40), pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> anyByte(0, 255), coin(0, 9);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n)
    s += coin(rng) == 0 ? std::string(1, static_cast<char>(anyByte(rng))) : pieces[pick(rng)];
  return s;
}

TEST(TerminalText, OutputIsValidUtf8WithoutControlsAndAFixedPoint) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string in = randomText(rng);
    for (bool multiline : {kLabel, kText}) {
      std::string out = terminalText(in, multiline);
      SCOPED_TRACE(testing::Message()
                   << (multiline ? "text " : "label ") << testing::PrintToString(in) << " -> "
                   << testing::PrintToString(out));
      auto cps = decodeStrict(out);
      ASSERT_TRUE(cps.has_value()) << "invalid UTF-8";
      for (char32_t cp : *cps) {
        bool control = cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        bool allowed = multiline && (cp == '\n' || cp == '\t');
        ASSERT_TRUE(!control || allowed) << "control U+" << std::hex << static_cast<int>(cp);
      }
      ASSERT_EQ(terminalText(out, multiline), out) << "not a fixed point";
      // Valid input without controls or CR passes unchanged.
      if (auto inCps = decodeStrict(in)) {
        bool clean = true;
        for (char32_t cp : *inCps)
          if ((cp <= 0x1F && !(multiline && (cp == '\n' || cp == '\t'))) || cp == 0x7F ||
              (cp >= 0x80 && cp <= 0x9F))
            clean = false;
        if (clean) {
          ASSERT_EQ(out, in);
        }
      }
    }
  }
}

// appendCleanTerminalText must say clean exactly when Redactor::clean does, append exactly
// what terminalText gives when it does, and leave the buffer as it was when it does not; with
// the 32-byte blocks where this processor has them, and with the 16-byte blocks.
void expectCleanAppend(const Redactor& redact, const std::string& in, bool multiline) {
  const bool clean = redact.clean(in);
  const std::string want = clean ? "[node] " + terminalText(in, multiline) : "[node] ";
  for (bool wide : {true, false}) {
    SCOPED_TRACE(testing::Message() << (wide ? "wide " : "narrow ")
                                    << (multiline ? "text " : "label ")
                                    << testing::PrintToString(in));
    const bool was = detail::useWideScan(wide);
    std::string out = "[node] ";
    const bool said = appendCleanTerminalText(out, in, redact, multiline);
    detail::useWideScan(was);
    ASSERT_EQ(said, clean);
    ASSERT_EQ(out, want);
  }
}

const std::string kPrefix = KOVRA_TOKEN_PREFIX;

TEST(CleanTerminalText, AgreesWithCleanAndTerminalText) {
  const std::string pad15(15, '.');
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const std::vector<std::string> texts = {
      everyByte,
      "",
      "short\r\n",
      kPrefix,
      kPrefix.substr(0, 7),
      "x" + kPrefix.substr(0, 7),
      pad15 + kPrefix + "abc\n",                        // across the first 16-byte boundary
      pad15 + pad15 + "\x1b[0m" + kPrefix,               // at the very end, in the last 16
      std::string(40, '\x1b') + "Tok3n",                 // after much escaped output
      "\xe6\x97\xa5\xe6\x9c\xac" + pad15 + "Tok3n\r\n",   // after CJK
      "\xe6\x97\xa5" + std::string(14, ' ') + "\xe6\x97\xa5x",  // a sequence across 16 bytes
      pad15 + "\r\n" + pad15 + "\r\r\n",                 // a CR LF pair across 16 bytes
      pad15 + pad15 + "\xe2\x82",                        // truncated at the end
      pad15 + "\xc2\x85\xc2\xa0\t\x7f\xff\n" + pad15,
      "Tok" + pad15 + "3n" + pad15,                        // the token in pieces only
      std::string(33, 'T') + "Tok",
      // Long enough for the 32-byte blocks: in each half of a 64-byte step, across the step's
      // end, and in what the 16-byte blocks take over after the last step.
      std::string(200, 'x') + "\x1b" + std::string(100, 'y'),
      std::string(47, '.') + kPrefix + std::string(150, '.'),
      std::string(60, '.') + "Tok3n" + std::string(150, '.'),
      std::string(150, '.') + "\xe6\x97\xa5" + std::string(45, '.') + "\r\n\xc2\x85" +
          std::string(120, '.') + "Tok3n",
      std::string(63, ' ') + "\xe6\x97\xa5" + std::string(61, ' ') + "\r\n" +
          std::string(100, ' ') + "\xff",
  };
  // No token, a token, a one-byte token, a token with control bytes, one longer than most
  // texts, and one that holds the prefix.
  for (const std::string& token :
       {std::string(), std::string("Tok3n"), std::string("\x1b"), std::string("a\r\nb"),
        std::string(40, 'T'), "x" + kPrefix + "Tok3n"}) {
    const Redactor redact(token);
    for (const std::string& text : texts)
      for (bool multiline : {kLabel, kText}) expectCleanAppend(redact, text, multiline);
  }
}

TEST(CleanTerminalText, AgreesOnRandomText) {
  std::mt19937 rng(7);
  const std::vector<std::string> needles = {kPrefix, kPrefix.substr(1), "Tok3n", "Tok3"};
  const Redactor redacts[] = {Redactor(), Redactor("Tok3n"), Redactor("\r\n"),
                              Redactor(kPrefix + "Tok3n")};
  for (int round = 0; round < 20000; ++round) {
    std::string in = randomText(rng);
    // Some long enough for the 32-byte blocks.
    if (round % 4 == 0)
      for (int more = 0; more < 6; ++more) in += randomText(rng);
    if (rng() % 2) in.insert(rng() % (in.size() + 1), needles[rng() % needles.size()]);
    for (const Redactor& redact : redacts)
      for (bool multiline : {kLabel, kText}) expectCleanAppend(redact, in, multiline);
  }
}

TEST(CleanTerminalText, LargeStringBufferToo) {
  const Redactor redact("Tok3n");
  LargeString out = "> ";
  EXPECT_TRUE(appendCleanTerminalText(out, "a\x1b\r\n", redact, kText));
  EXPECT_FALSE(appendCleanTerminalText(out, std::string(20, '\x1b') + "Tok3n", redact, kText));
  EXPECT_EQ(std::string_view(out), "> a\\u001b\n");
}

// The token is masked before the text is escaped: a token with control bytes is found in the
// raw text, not in its escaped form; text with nothing to mask is only escaped.
TEST(SafeText, MasksThenEscapes) {
  struct Case {
    std::string token, text;
    bool multiline;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Tok3n", "plain\x1b[0m\r\n", kText, "plain\\u001b[0m\n"},
      {"Tok3n", "plain\ttab\t", kLabel, "plain\\u0009tab\\u0009"},
      {"a\x1b\r\nb", "<a\x1b\r\nb>\x1b\n", kText, "<[REDACTED]>\\u001b\n"},
      {"", "id " + kPrefix + "Abc-1\tx", kLabel, "id [REDACTED]\\u0009x"},
      {"Tok3n", std::string(70, '.') + "Tok3n\xff", kLabel,
       std::string(70, '.') + "[REDACTED]\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Redactor redact(c.token);
    EXPECT_EQ(safeText(c.text, redact, c.multiline), c.want);
    std::string out = "> ";
    appendSafeText(out, c.text, redact, c.multiline);
    EXPECT_EQ(out, "> " + c.want);
    LargeString large = "> ";
    appendSafeText(large, c.text, redact, c.multiline);
    EXPECT_EQ(std::string_view(large), "> " + c.want);
  }
}

}  // namespace
}  // namespace kovra
