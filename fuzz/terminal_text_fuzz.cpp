// terminalText in both modes.
//
// Checked: the output is valid UTF-8; it holds no control character but LF and TAB in text
// mode, and none at all in label mode; it is a fixed point in the same mode; appending to a
// buffer gives the same bytes; and it equals a plain byte-by-byte reading of the rules (with a
// decoder of its own), which the word-at-a-time fast path must agree with. And the scan that
// escapes and decides clean text at once says clean exactly when Redactor::clean does (with no
// token, the fuzzed Apps' token, and a token of up to three bytes taken from the input), appends
// the same bytes when it does and leaves the buffer as it was when it does not, with the 32-byte
// blocks (where the processor has them) and with the 16-byte blocks alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "text/terminal_text.hpp"

namespace {

// The code point at s[i] and its length; {0xFFFD, 1} for a byte that does not start a valid,
// shortest-form sequence of a scalar value.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (length == 0 || b > 0xF4 || i + length > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string reference(std::string_view text, bool multiline) {
  std::string folded;
  if (multiline) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      folded += text[i];
    }
    text = folded;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decodeAt(text, i);
    i += length;
    if (multiline && (cp == '\n' || cp == '\t')) {
      out += static_cast<char>(cp);
    } else if (kovra::fuzz::isControl(cp)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      appendUTF8(out, cp);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool multiline : {true, false}) {
    const std::string out = terminalText(text, multiline);
    FUZZ_CHECK(fuzz::cleanText(out, multiline ? U"\n\t" : U""));
    FUZZ_CHECK(terminalText(out, multiline) == out);
    std::string appended = "[x] ";
    appendTerminalText(appended, text, multiline);
    FUZZ_CHECK(appended == "[x] " + out);
    FUZZ_CHECK(out == reference(text, multiline));

    const Redactor redacts[] = {Redactor(), Redactor(std::string(fuzz::kToken)),
                                Redactor(std::string(text.substr(0, text.size() % 4)))};
    for (const Redactor& redact : redacts) {
      std::string fused = "[x] ";
      const bool clean = appendCleanTerminalText(fused, text, redact, multiline);
      FUZZ_CHECK(clean == redact.clean(text));
      FUZZ_CHECK(fused == (clean ? "[x] " + out : std::string("[x] ")));
      // The 16-byte blocks must give what the 32-byte blocks (where there are any) gave.
      const bool was = detail::useWideScan(false);
      std::string narrow = "[x] ";
      const bool narrowClean = appendCleanTerminalText(narrow, text, redact, multiline);
      detail::useWideScan(was);
      FUZZ_CHECK(narrowClean == clean);
      FUZZ_CHECK(narrow == fused);
    }
  }
  return 0;
}
