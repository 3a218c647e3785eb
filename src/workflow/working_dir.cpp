#include "workflow/working_dir.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kovra {

namespace {

constexpr std::size_t kMaxLength = 1024;

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (d.valid && isControl(d.codePoint)) return true;
    i += d.length;
  }
  return false;
}

using ascii::isAlpha;
using ascii::isDigit;

bool isLowerOrDigit(char c) { return ascii::isLower(c) || ascii::isDigit(c); }

// "ART-" and 1 to 124 of [A-Za-z0-9_-].
bool isResource(std::string_view s) {
  std::string_view rest = s.substr(4);
  if (rest.empty() || rest.size() > 124) return false;
  for (char c : rest)
    if (!ascii::isWordChar(c)) return false;
  return true;
}

// [a-z0-9][a-z0-9-]{1,61}[a-z0-9]
bool isBucket(std::string_view s) {
  if (s.size() < 3 || s.size() > 63) return false;
  if (!isLowerOrDigit(s.front()) || !isLowerOrDigit(s.back())) return false;
  for (char c : s)
    if (!isLowerOrDigit(c) && c != '-') return false;
  return true;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = ascii::hexValue(s[i + 1]);
    int lo = ascii::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct URI {
  std::string scheme;  // folded to lower case
  bool hasUserInfo = false;
  std::string_view host;
  std::string path;  // percent-decoded
};

// The split the checks need: scheme, authority (user information and host) and decoded path.
std::optional<URI> parseURI(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  URI uri;
  for (char c : s.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    uri.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = s.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      uri.hasUserInfo = true;
      authority.remove_prefix(at + 1);
    }
    uri.host = authority;
  } else if (!rest.starts_with("/")) {
    return uri;  // opaque: no path
  }
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  uri.path = std::move(*path);
  return uri;
}

}  // namespace

Result<std::string> normalizeWorkingDir(std::string_view text) {
  const Error invalid = Error::domain("cli.workingDir");
  std::string_view s = utf8::trimWhiteSpace(text);
  if (s.empty()) return std::string();
  if (utf8::codePointCount(s) > kMaxLength || hasControl(s)) return invalid;

  if (s.starts_with("ART-")) {
    if (!isResource(s)) return invalid;
    return std::string(s);
  }
  if (s.starts_with("/") && !s.starts_with("//")) return std::string(s);

  auto uri = parseURI(s);
  if (!uri) return invalid;
  bool bucket = uri->scheme == "ixu" && isBucket(uri->host);
  bool file = uri->scheme == "file" && uri->host.empty();
  if (!bucket && !file) return invalid;
  if (!s.starts_with(uri->scheme + ":")) return invalid;  // the scheme was written in upper case
  if (uri->hasUserInfo) return invalid;
  if (!uri->path.starts_with("/") || uri->path.size() <= 1) return invalid;
  if (s.find_first_of(" ?#<>\"{}|^`\\[]") != std::string_view::npos) return invalid;
  if (hasControl(uri->path)) return invalid;
  return std::string(s);
}

}  // namespace kovra
