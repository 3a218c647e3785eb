#pragma once

// What the fuzz targets share: a checked assertion that stops the run with a message, the
// token their Apps hold (the Apps themselves are the unit tests' test::FakeApp), and small
// input helpers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/writer.hpp"
#include "i18n/catalogue.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"
#include "tests/support/fake_http.hpp"

// Aborts (which libFuzzer reports as a crash, saving the input) when `cond` is false. Active in
// every build type, unlike assert().
#define FUZZ_CHECK(cond)                                         \
  do {                                                           \
    if (!(cond)) ::kovra::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (false)

namespace kovra::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// The token every fuzzed App holds as ARGO_TOKEN (test::FakeApp's first argument). It contains no
// "\u00" and no byte that escaping or line folding could produce, so seeing it in output always
// means a leak.
inline constexpr std::string_view kToken = "t0ken-Secret-42";
inline constexpr std::string_view kTokenPrefix = KOVRA_TOKEN_PREFIX;

// True when `s` shows the token, or a text of the platform's user-token form (the prefix
// followed by at least one token character): what Redact must have removed.
inline bool leaksToken(std::string_view s) {
  if (s.find(kToken) != std::string_view::npos) return true;
  for (std::size_t at = s.find(kTokenPrefix); at != std::string_view::npos;
       at = s.find(kTokenPrefix, at + 1)) {
    std::size_t next = at + kTokenPrefix.size();
    if (next < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[next]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')
        return true;
    }
  }
  return false;
}

// The C0 controls, DEL and the C1 controls.
inline bool isControl(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// True when `s` is valid UTF-8 and holds no control character other than those in `allowed`.
inline bool cleanText(std::string_view s, std::u32string_view allowed) {
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) return false;
    if (isControl(d.codePoint) && allowed.find(d.codePoint) == std::u32string_view::npos)
      return false;
    i += d.length;
  }
  return true;
}

// True when `message` is the text of one of `keys` in English or Chinese.
inline bool isCatalogueText(std::string_view message,
                            std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    for (std::string_view lang : {"en", "zh"})
      if (message == i18n::lookup(lang, key)) return true;
  return false;
}

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Member names in valid JSON `text`: the colons outside strings.
inline std::size_t membersInText(std::string_view text) {
  std::size_t count = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (inString) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        inString = false;
    } else if (text[i] == '"') {
      inString = true;
    } else if (text[i] == ':') {
      ++count;
    }
  }
  return count;
}

// Members kept by a parsed value; fewer than membersInText() of its text when some object
// repeats a name.
inline std::size_t membersInValue(const json::Value& v) {
  std::size_t count = 0;
  for (const json::Value& element : v.array()) count += membersInValue(element);
  for (const auto& [key, value] : v.object()) count += 1 + membersInValue(value);
  return count;
}

// The member of object `v` whose name equals `name` without regard to ASCII case, when exactly
// one does; `*several` is set when more than one does.
inline const json::Value* memberFold(const json::Value& v, std::string_view name,
                                     bool* several = nullptr) {
  const json::Value* found = nullptr;
  int matches = 0;
  for (const auto& [key, value] : v.object()) {
    if (equalFold(key, name)) {
      found = &value;
      ++matches;
    }
  }
  if (several) *several = matches > 1;
  return matches == 1 ? found : nullptr;
}

// Reads input bytes front to back; past the end every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// `s` split at every `separator` (so n separators give n + 1 parts).
inline std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = s.find(separator);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace kovra::fuzz
