// The generic JSON reader: parse() into Values.

#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "base/json.hpp"
#include "base/json_cursor.hpp"

namespace kovra::json {

using namespace detail;

// Values hold a kind and one payload, and a number keeps its text unparsed. parse() runs the
// cursor's walk with a ValueBuilder, which receives each scalar, key and container, then rejects
// anything but space after the one top-level value. The wide-block flag starts on only where AVX2
// was detected, and useWideBlocks cannot turn it on without it.
Value::Value(bool b) : kind_(Kind::boolean), bool_(b) {}
Value::Value(std::string s) : kind_(Kind::string), text_(std::move(s)) {}
Value::Value(const char* s) : Value(std::string(s)) {}
Value::Value(Array a) : kind_(Kind::array), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::object), object_(std::move(o)) {}

// The text is stored as given, without being checked here.
Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

// The text is the plain decimal form, so -42 becomes "-42".
Value Value::integer(std::int64_t n) { return number(std::to_string(n)); }

namespace detail {

namespace {

#if defined(KOVRA_JSON_WIDE_BLOCKS)
const bool kHasAvx2 = cpu::hasAvx2();
#else
constexpr bool kHasAvx2 = false;
#endif

}  // namespace

bool wideBlocks = kHasAvx2;

bool wideBlocksAvailable() { return kHasAvx2; }

// Returns the previous setting so the caller can restore it; asking for wide blocks without AVX2
// leaves them off.
bool useWideBlocks(bool wide) {
  const bool was = wideBlocks;
  wideBlocks = wide && kHasAvx2;
  return was;
}

}  // namespace detail

namespace {

// Builds a Value on an explicit stack, so deep nesting costs heap, not call stack.
struct ValueBuilder {
  static constexpr bool kDecode = true;
  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> stack;
  Value result;

  // With no open container the value becomes the result; in an object, insert_or_assign makes a
  // repeated key keep its last value.
  void add(Value v) {
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    Frame& f = stack.back();
    if (f.container.kind() == Value::Kind::array) {
      f.container.array().push_back(std::move(v));
    } else {
      f.container.object().insert_or_assign(std::move(f.key), std::move(v));
    }
  }
  void open(bool isObject) {
    stack.push_back({isObject ? Value(Value::Object{}) : Value(Value::Array{}), {}});
  }
  // The finished container is added to its parent, or becomes the result at the top level.
  void close() {
    Value v = std::move(stack.back().container);
    stack.pop_back();
    add(std::move(v));
  }
  void key(std::string_view k) { stack.back().key.assign(k); }
  void string(std::string& s) { add(Value(std::move(s))); }
  void number(std::string_view text) { add(Value::number(std::string(text))); }
  void boolean(bool b) { add(Value(b)); }
  void null() { add(Value()); }
};

}  // namespace


Result<Value> parse(std::string_view text) {
  Cursor c(text);
  ValueBuilder builder;
  if (auto st = c.walk(0, builder); !st) return std::move(st).error();
  c.skipSpace();
  if (!c.atEnd()) return syntaxError(c.pos(), "unexpected data after the value");
  return std::move(builder.result);
}

}  // namespace kovra::json
