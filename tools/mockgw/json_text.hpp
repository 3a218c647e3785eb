#pragma once

// The mock gateway's own small JSON reader and writer. It deliberately does not share the
// client's JSON code: the mock is the other side of every end-to-end test, and a fault in a
// shared reader or writer would cancel itself out there instead of showing.
//
// Reader: standard JSON, exactly one value with optional surrounding white space; numbers keep
// their text; strings are unescaped (a lone surrogate escape becomes U+FFFD); nesting deeper
// than kMaxDepth fails. Objects keep their members in input order, repeats included; `find`
// returns the last one.
// Writer: compact; object members in the order given; strings escaped so that the output is
// always valid JSON and valid UTF-8 (each byte that is not valid UTF-8 becomes U+FFFD).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace mockgw::json {

inline constexpr int kMaxDepth = 64;

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(bool b) : kind_(Kind::boolean), bool_(b) {}
  Value(std::string s) : kind_(Kind::string), text_(std::move(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::int64_t n) : kind_(Kind::number), text_(std::to_string(n)) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(Array a) : kind_(Kind::array), array_(std::move(a)) {}
  Value(Object o) : kind_(Kind::object), object_(std::move(o)) {}
  // A number exactly as `text` (which must be a valid JSON number).
  static Value number(std::string text);

  Kind kind() const { return kind_; }
  bool isString() const { return kind_ == Kind::string; }
  bool isObject() const { return kind_ == Kind::object; }
  bool boolean() const { return bool_; }
  // The string's contents or the number's text.
  const std::string& text() const { return text_; }
  const Array& array() const { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // The last member named `name` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view name) const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// Parses exactly one JSON value; the error text says what was wrong and where.
kovra::Result<Value> parse(std::string_view text);

// Compact encoding of `v`.
std::string write(const Value& v);

// Appends `s` as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace mockgw::json
