/*
 * Parses JSON text into Value trees and writes them back as compact JSON. Parser is a
 * recursive-descent reader over a string_view with a single cursor, pos_. Each grammar method
 * advances the cursor and, on failure, records a reason through bad(), so document() can report
 * that reason with the offset reached. Depth is passed down through value(), array() and object()
 * to cap nesting. The writer walks a Value recursively and sends every string and member name
 * through appendQuoted, which escapes control characters and replaces bytes that are not valid
 * UTF-8 with U+FFFD.
 */
#include "json_text.hpp"

#include <cstdio>

namespace mockgw::json {

using kovra::Error;
using kovra::Result;

// The text is stored unchecked and written verbatim by writeValue, so callers must pass a valid
// JSON number; the parser calls this only with text that its own number() has accepted.
Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

// Scans from the back, so that with duplicate names such as {"a":1,"a":2} the later member wins;
// for a non-object, object_ is empty and the result is nullptr.
const Value* Value::find(std::string_view name) const {
  for (auto it = object_.rbegin(); it != object_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

namespace {

// Encodes a code point as 1 to 4 UTF-8 bytes; for example U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6),
// then 0xA9 (0x80 | 0xE9 & 0x3F). The string parser passes at most U+10FFFF, with surrogates
// already replaced.
void appendUtf8(std::string& out, std::uint32_t cp) {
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

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is none.
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (cp below the minimum for its length, such as C0 80 for NUL), values
  // above U+10FFFF and UTF-16 surrogates, so appendQuoted replaces them byte by byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Requires exactly one value: white space around it is skipped, and any other text after it
  // fails, so "{} {}" is rejected.
  Result<Value> document() {
    Value v;
    skipSpace();
    if (!value(v, 0)) return fail();
    skipSpace();
    if (pos_ != s_.size()) {
      error_ = "unexpected text after the value";
      return fail();
    }
    return v;
  }

 private:
  // The offset is pos_ where parsing stopped, which can lie just past the offending character,
  // because several methods consume it before checking.
  Error fail() const {
    return Error("invalid JSON at offset " + std::to_string(pos_) + ": " + error_);
  }

  bool bad(const char* what) {
    error_ = what;
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return bad("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    // Depth starts at 0, so 64 nested arrays reach depth 63 and pass, while a 65th opening bracket
    // reaches kMaxDepth and fails before any further recursion, which also bounds stack use on
    // very deep input.
    if (depth >= kMaxDepth) return bad("nesting too deep");
    if (pos_ >= s_.size()) return bad("unexpected end of input");
    char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out = Value(std::move(text));
      return true;
    }
    // The comma expression assigns only after literal() succeeds, and then yields true; "nul"
    // fails because the remaining text is shorter than the word.
    if (c == 't') return literal("true") && (out = Value(true), true);
    if (c == 'f') return literal("false") && (out = Value(false), true);
    if (c == 'n') return literal("null") && (out = Value(), true);
    return number(out);
  }

  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Value& out) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero takes no further integer digits: in "[01]" the number ends after the 0, and
    // the array then fails on the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return bad("expected a value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return bad("expected digits after the decimal point");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return bad("expected exponent digits");
    }
    out = Value::number(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return bad("truncated \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= h - '0';
      } else if (h >= 'a' && h <= 'f') {
        cp |= h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        cp |= h - 'A' + 10;
      } else {
        return bad("bad \\u escape");
      }
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return bad("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON, so a literal tab inside a string fails;
      // bytes from 0x80 up are copied without checks.
      if (static_cast<unsigned char>(c) < 0x20) return bad("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return bad("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the next escape stands on its own
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          break;
        }
        default:
          return bad("bad escape");
      }
    }
  }

  // Called with pos_ on '['. The empty array is handled first, so a trailing comma, as in "[1,]",
  // still fails when value() meets ']'.
  bool array(Value& out, int depth) {
    ++pos_;
    Value::Array items;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    while (true) {
      skipSpace();
      Value item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unterminated array");
      char c = s_[pos_++];
      if (c == ']') break;
      if (c != ',') return bad("expected , or ]");
    }
    out = Value(std::move(items));
    return true;
  }

  // Members are appended in input order with duplicates kept; each name must be a string, and the
  // loop accepts neither a trailing comma nor a missing ':'.
  bool object(Value& out, int depth) {
    ++pos_;
    Value::Object members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return bad("expected a member name");
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("expected :");
      ++pos_;
      skipSpace();
      Value item;
      if (!value(item, depth + 1)) return false;
      members.emplace_back(std::move(name), std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unterminated object");
      char c = s_[pos_++];
      if (c == '}') break;
      if (c != ',') return bad("expected , or }");
    }
    out = Value(std::move(members));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Numbers are written from their stored text and object members in stored order, duplicates
// included, with no white space between tokens.
void writeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::number:
      out += v.text();
      break;
    case Value::Kind::string:
      appendQuoted(out, v.text());
      break;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : v.object()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, name);
        out += ':';
        writeValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Advances by whole UTF-8 sequences: a valid multi-byte sequence is copied as it is, and each
  // byte that starts no valid sequence becomes U+FFFD on its own, so "\xC3\x28" gives U+FFFD
  // followed by '('.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = validSequence(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace mockgw::json
