/*
 * Checks a platform endpoint URL by parsing it by hand into a scheme, an authority of host and
 * optional port, and a path no longer than "/". Bracketed hosts are judged as IPv6 by inet_pton,
 * and other hosts by validHostText. https is accepted with any valid host, and http only when
 * net::isLoopbackIP accepts the host.
 */
#include "platform/endpoint.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/ascii.hpp"
#include "net/loopback.hpp"

namespace kovra {

namespace {

using ascii::isAlpha;
using ascii::isDigit;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::toLower(c);
  return out;
}

// Characters a URL host may carry: unreserved and sub-delimiters, "%" escapes, and non-ASCII.
bool validHostText(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) continue;
    // strchr also matches the string's terminating NUL, so without the second test c == 0 would
    // pass.
    if (std::strchr("-._~!$&'()*+,;=:", c) && c != 0) continue;
    // A "%" counts only when two hex digits follow it. i += 2 plus the loop's ++i skips all three
    // characters.
    if (c == '%' && i + 2 < host.size() && ascii::isHexDigit(host[i + 1]) &&
        ascii::isHexDigit(host[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

Result<void> validateEndpoint(std::string_view url) {
  const Error bad("invalid endpoint");
  // Any '?' or '#' rejects the URL, even an empty query or fragment, before parsing begins.
  if (url.find('#') != std::string_view::npos || url.find('?') != std::string_view::npos)
    return bad;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return bad;
  for (char c : url.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return bad;
  // The scheme is lowered only for the comparisons at the end, so "HTTPS" and "HtTp" count as
  // their lowercase forms.
  std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad;  // opaque or without authority: no host
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "" && path != "/") return bad;
  if (authority.find('@') != std::string_view::npos) return bad;

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad;
    // Brackets are stripped before inet_pton and the loopback check. close is at least 1, because
    // authority starts with '['.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad;
      port = after.substr(1);
    }
    if (host.empty()) return bad;
    std::string text(host);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return bad;
  } else {
    std::size_t lastColon = authority.rfind(':');
    // With no colon, substr(0, npos) keeps the whole authority as the host. A host that still
    // holds a colon after the split at the last colon is an unbracketed IPv6 address and is
    // refused.
    host = authority.substr(0, lastColon);
    if (lastColon != std::string_view::npos) port = authority.substr(lastColon + 1);
    if (host.find(':') != std::string_view::npos) return bad;
    if (!validHostText(host)) return bad;
  }
  if (!allDigits(port)) return bad;
  if (host.empty()) return bad;

  if (scheme == "https") return {};
  if (scheme == "http" && net::isLoopbackIP(host)) return {};
  return bad;
}

}  // namespace kovra
