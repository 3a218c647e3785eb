#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace kovra::json {

Value::Value(bool b) : kind_(Kind::boolean), bool_(b) {}
Value::Value(std::string s) : kind_(Kind::string), text_(std::move(s)) {}
Value::Value(const char* s) : Value(std::string(s)) {}
Value::Value(Array a) : kind_(Kind::array), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::object), object_(std::move(o)) {}

Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

Value Value::integer(std::int64_t n) { return number(std::to_string(n)); }

Record& Record::field(std::string_view name, std::string* target) {
  fields_.push_back({std::string(name), target});
  return *this;
}

Record& Record::field(std::string_view name, LargeString* target) {
  fields_.push_back({std::string(name), target});
  return *this;
}

Record& Record::field(std::string_view name, std::int64_t* target) {
  fields_.push_back({std::string(name), target});
  return *this;
}

Record& Record::field(std::string_view name, bool* target) {
  fields_.push_back({std::string(name), target});
  return *this;
}

Record& Record::raw(std::string_view name, std::optional<std::string_view>* target) {
  fields_.push_back({std::string(name), target});
  return *this;
}

Record& Record::array(std::string_view name, std::function<Result<void>(Element&)> element,
                      bool* present) {
  fields_.push_back({std::string(name), Field::ArrayTarget{std::move(element), present}});
  return *this;
}

namespace {

Error syntaxError(std::size_t offset, std::string_view what) {
  return Error("json: " + std::string(what) + " at offset " + std::to_string(offset));
}

Error typeError(std::size_t offset, std::string_view field) {
  return Error("json: wrong type for member \"" + std::string(field) + "\" at offset " +
               std::to_string(offset));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The two-character escapes: the letter after the backslash and the character it stands for.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscapedChars = "\"\\/\b\f\n\r\t";
// The same by the letter: what it stands for, or 0 for a letter that begins no such escape. Log
// texts hold an escape every line, so finding one is a table look-up.
constexpr std::array<char, 256> kEscapeMeaning = [] {
  std::array<char, 256> t{};
  for (std::size_t i = 0; i < kEscapeLetters.size(); ++i)
    t[static_cast<unsigned char>(kEscapeLetters[i])] = kEscapedChars[i];
  return t;
}();

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and,
// for the decoding scanner, the start of every non-ASCII sequence (which must be checked).
constexpr std::array<bool, 256> specialBytes(bool nonASCII) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || (nonASCII && c >= 0x80);
  return t;
}
constexpr auto kSkipSpecial = specialBytes(false);
constexpr auto kDecodeSpecial = specialBytes(true);

// The first special byte at or after `pos`, or s.size(). Log texts make strings long, so 16 or 8
// bytes are tested at a time; each word test is exact about whether the word holds one.
template <bool kNonASCII>
std::size_t findSpecial(std::string_view s, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8('"'), slashes = _mm_set1_epi8('\\');
  // Bytes below 0x20, compared as unsigned by flipping the sign bits.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i controlEnd = _mm_xor_si128(_mm_set1_epi8(0x20), flip);
  while (pos + 16 <= s.size()) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quotes), _mm_cmpeq_epi8(w, slashes)),
                     _mm_cmplt_epi8(_mm_xor_si128(w, flip), controlEnd));
    int mask = _mm_movemask_epi8(hit);
    if (kNonASCII) mask |= _mm_movemask_epi8(w);
    if (mask) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                        ((w - kOnes * 0x20) & ~w) | (kNonASCII ? w : 0);
    if (hit & kHighs) break;
    pos += 8;
  }
  const auto& table = kNonASCII ? kDecodeSpecial : kSkipSpecial;
  while (pos < s.size() && !table[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape starting at s[pos] ("\uXXXX"), or -1.
long hex4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Sinks receive what Cursor::walk reads. kDecode says whether string contents are wanted.
struct SkipSink {
  static constexpr bool kDecode = false;
  void open(bool) {}
  void close() {}
  void key(std::string_view) {}
  void string(std::string&) {}
  void number(std::string_view) {}
  void boolean(bool) {}
  void null() {}
};

// Builds a Value on an explicit stack, so deep nesting costs heap, not call stack.
struct ValueBuilder {
  static constexpr bool kDecode = true;
  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> stack;
  Value result;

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

class Cursor {
 public:
  explicit Cursor(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  // The small steps are inlined: a frame of the live stream takes hundreds of them.
  [[gnu::always_inline]] char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= s_.size(); }
  [[gnu::always_inline]] void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  [[gnu::always_inline]] Status expect(char c) {
    if (peek() != c) return unexpected();
    ++pos_;
    return {};
  }

  Status literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return unexpected();
    pos_ += word.size();
    return {};
  }

  // Validates a number by the JSON grammar and returns its text.
  Result<std::string_view> number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return unexpected();
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return unexpected();
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return unexpected();
      while (isDigit(peek())) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // Reads the string at the cursor, appending its decoded contents to `out`.
  template <class String>
  Status string(String& out) {
    std::size_t run = pos_ + 1;  // after the opening quote
    // Most strings hold no escape and no non-ASCII byte: their contents are copied at once.
    if (const std::size_t end = findSpecial<true>(s_, run); end < s_.size() && s_[end] == '"') {
      out.append(s_.substr(run, end - run));
      pos_ = end + 1;
      return {};
    }
    // Growing a long text step by step costs more than finding its end first.
    if constexpr (std::is_same_v<String, LargeString>) {
      if (Cursor probe = *this; probe.skipString()) out.reserve(out.size() + probe.pos_ - pos_);
    }
    pos_ = run;
    for (;;) {
      pos_ = findSpecial<true>(s_, pos_);
      if (atEnd()) return syntaxError(pos_, "unterminated string");
      const unsigned char c = s_[pos_];
      if (c >= 0x80) {
        const utf8::Decoded d = utf8::decode(s_, pos_);
        if (d.valid) {
          pos_ += d.length;
          continue;
        }
        out.append(s_.substr(run, pos_ - run));
        utf8::append(out, utf8::kReplacement);
        run = ++pos_;
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return syntaxError(pos_, "control character in string");
      if (auto st = escape(out); !st) return st;
      run = pos_;
    }
  }

  // Validates the string at the cursor without decoding it.
  Status skipString() {
    ++pos_;
    for (;;) {
      pos_ = findSpecial<false>(s_, pos_);
      if (atEnd()) return syntaxError(pos_, "unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return syntaxError(pos_, "control character in string");
      const unsigned char letter = pos_ + 1 < s_.size() ? s_[pos_ + 1] : 0;
      if (letter == 'u' && hex4(s_, pos_) >= 0) {
        pos_ += 6;
      } else if (kEscapeMeaning[letter]) {
        pos_ += 2;
      } else {
        return syntaxError(pos_, "invalid escape");
      }
    }
  }

  // Reads one complete value, handing what it finds to `sink`. `depth` is the number of
  // containers around the value. Nesting is tracked here, not on the call stack.
  template <class Sink>
  Status walk(int depth, Sink& sink) {
    std::string open;  // '[' or '{' for each container opened here
    std::string text;
    for (;;) {
      skipSpace();
      const char c = peek();
      if (c == '[' || c == '{') {
        if (depth + static_cast<int>(open.size()) >= kMaxDepth) {
          return syntaxError(pos_, "nesting too deep");
        }
        ++pos_;
        open.push_back(c);
        sink.open(c == '{');
        skipSpace();
        if (peek() != (c == '{' ? '}' : ']')) {
          if (c == '{') {
            if (auto st = member(sink, text); !st) return st;
          }
          continue;  // the first element or member value
        }
        ++pos_;
        open.pop_back();
        sink.close();
      } else if (c == '"') {
        if constexpr (Sink::kDecode) {
          text.clear();
          if (auto st = string(text); !st) return st;
          sink.string(text);
        } else if (auto st = skipString(); !st) {
          return st;
        }
      } else if (c == '-' || isDigit(c)) {
        auto n = number();
        if (!n) return std::move(n).error();
        sink.number(*n);
      } else {
        Status st = c == 't' ? literal("true") : c == 'f' ? literal("false") : literal("null");
        if (!st) return st;
        if (c == 'n') {
          sink.null();
        } else {
          sink.boolean(c == 't');
        }
      }
      // After a value: a comma, or the end of one or more containers.
      for (;;) {
        if (open.empty()) return {};
        skipSpace();
        const bool inObject = open.back() == '{';
        if (peek() == ',') {
          ++pos_;
          if (inObject) {
            if (auto st = member(sink, text); !st) return st;
          }
          break;
        }
        if (auto st = expect(inObject ? '}' : ']'); !st) return st;
        open.pop_back();
        sink.close();
      }
    }
  }

  Status skipValue(int depth) {
    SkipSink sink;
    return walk(depth, sink);
  }

  // Reads a member name and its colon. The name is a view of the input when it needs no
  // decoding, else of `scratch`.
  Result<std::string_view> memberName(std::string& scratch) {
    skipSpace();
    if (peek() != '"') return unexpected();
    const std::size_t start = pos_ + 1;
    const std::size_t end = findSpecial<true>(s_, start);
    std::string_view name;
    if (end < s_.size() && s_[end] == '"') {
      name = s_.substr(start, end - start);
      pos_ = end + 1;
    } else {
      scratch.clear();
      if (auto st = string(scratch); !st) return std::move(st).error();
      name = scratch;
    }
    skipSpace();
    if (auto st = expect(':'); !st) return std::move(st).error();
    return name;
  }

  template <class Sink>
  Status member(Sink& sink, std::string& scratch) {
    auto name = memberName(scratch);
    if (!name) return std::move(name).error();
    sink.key(*name);
    return {};
  }

  [[gnu::noinline, gnu::cold]] Error unexpected() const {
    return atEnd() ? syntaxError(pos_, "unexpected end of input")
                   : syntaxError(pos_, "unexpected character");
  }

  std::string_view text() const { return s_; }

  // Decodes the escape at the cursor (a backslash) into `out`.
  template <class String>
  Status escape(String& out) {
    const unsigned char letter = pos_ + 1 < s_.size() ? s_[pos_ + 1] : 0;
    if (const char meaning = kEscapeMeaning[letter]) {
      out.push_back(meaning);
      pos_ += 2;
      return {};
    }
    long cp = letter == 'u' ? hex4(s_, pos_) : -1;
    if (cp >= 0) {
      pos_ += 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Only a high half directly followed by a low half forms a pair; any other surrogate
        // stands alone and is replaced, and whatever follows it is read on its own.
        const long low = cp < 0xDC00 ? hex4(s_, pos_) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          cp = utf8::kReplacement;
        }
      }
      utf8::append(out, static_cast<char32_t>(cp));
      return {};
    }
    return syntaxError(pos_, "invalid escape");
  }

 private:
  std::string_view s_;
  std::size_t pos_;
};

using Field = Record::Field;

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field named `name`. Members usually come in the order of the fields, so the exact search
// starts at `hint` (the field after the last one found) and goes round.
const Field* findField(const Record& record, std::string_view name, std::size_t& hint) {
  const std::vector<Field>& fields = record.fields();
  for (std::size_t k = 0, i = hint; k < fields.size(); ++k, ++i) {
    if (i == fields.size()) i = 0;
    const Field& f = fields[i];
    if (f.name.size() == name.size() && std::equal(name.begin(), name.end(), f.name.begin())) {
      hint = i + 1;
      return &f;
    }
  }
  for (const Field& f : record.fields()) {
    if (equalFoldASCII(f.name, name)) return &f;
  }
  return nullptr;
}

// An array member waiting for its elements to be handed out: where its last value starts.
struct PendingArray {
  const Field::ArrayTarget* target;
  std::size_t start;
};

Status decodeObject(Cursor& c, const Record& record, int depth, std::vector<PendingArray>& pending);
Status decodeArrays(std::string_view text, int depth, const std::vector<PendingArray>& pending);
void commit(const Record& record, const std::vector<PendingArray>& pending);

class ElementAt final : public Element {
 public:
  ElementAt(std::string_view text, std::size_t start, int depth)
      : text_(text), start_(start), depth_(depth) {}

  Result<void> decode(const Record& record) override {
    Cursor c(text_, start_);
    std::vector<PendingArray> pending;
    if (auto st = decodeObject(c, record, depth_, pending); !st) return st;
    end_ = c.pos();
    if (auto st = decodeArrays(text_, depth_, pending); !st) return st;
    commit(record, pending);
    return {};
  }

  std::string_view raw() const override {
    // The whole array was validated before its elements are handed out, so finding the end
    // cannot fail here.
    const auto end = this->end();
    return text_.substr(start_, (end ? *end : start_) - start_);
  }

  Result<std::size_t> end() const {
    if (end_ == 0) {
      Cursor c(text_, start_);
      if (auto st = c.skipValue(depth_); !st) return std::move(st).error();
      end_ = c.pos();
    }
    return end_;
  }

 private:
  std::string_view text_;
  std::size_t start_;
  int depth_;
  mutable std::size_t end_ = 0;  // 0 until known; a value never ends at offset 0
};

Status decodeArrays(std::string_view text, int depth, const std::vector<PendingArray>& pending) {
  for (const PendingArray& p : pending) {
    Cursor c(text, p.start + 1);
    c.skipSpace();
    if (c.peek() == ']') continue;
    for (;;) {
      ElementAt element(text, c.pos(), depth + 1);
      if (p.target->element) {
        if (auto st = p.target->element(element); !st) return st;
      }
      auto end = element.end();
      if (!end) return std::move(end).error();
      c = Cursor(text, *end);
      c.skipSpace();
      if (c.peek() == ']') break;
      if (auto st = c.expect(','); !st) return st;
      c.skipSpace();
    }
  }
  return {};
}

// Reads the value at the cursor for field `f` into `staged`. `depth` counts the containers
// around it.
Status fill(Cursor& c, const Field& f, Record::Staged& staged, int depth,
            std::vector<PendingArray>& pending) {
  const std::size_t at = c.pos();
  const char first = c.peek();
  if (first == 'n' && !std::holds_alternative<std::optional<std::string_view>*>(f.target)) {
    if (auto st = c.literal("null"); !st) return st;
    if (auto* a = std::get_if<Field::ArrayTarget>(&f.target)) {
      // A later null empties the member again, as if the earlier array had not been there.
      std::erase_if(pending, [a](const PendingArray& p) { return p.target == a; });
    }
    return {};
  }
  auto fillString = [&](auto& text) -> Status {
    if (first != '"') return typeError(at, f.name);
    text.clear();
    if (auto st = c.string(text); !st) return st;
    staged.set = true;
    return {};
  };
  if (std::holds_alternative<std::string*>(f.target)) return fillString(staged.text);
  if (std::holds_alternative<LargeString*>(f.target)) return fillString(staged.largeText);
  if (std::holds_alternative<std::int64_t*>(f.target)) {
    if (first != '-' && !isDigit(first)) return typeError(at, f.name);
    auto text = c.number();
    if (!text) return std::move(text).error();
    std::int64_t v = 0;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return typeError(at, f.name);
    staged.number = v;
    staged.set = true;
    return {};
  }
  if (std::holds_alternative<bool*>(f.target)) {
    if (first != 't' && first != 'f') return typeError(at, f.name);
    if (auto st = c.literal(first == 't' ? "true" : "false"); !st) return st;
    staged.boolean = first == 't';
    staged.set = true;
    return {};
  }
  if (std::holds_alternative<std::optional<std::string_view>*>(f.target)) {
    if (auto st = c.skipValue(depth); !st) return st;
    staged.raw = c.text().substr(at, c.pos() - at);
    staged.set = true;
    return {};
  }
  // An array member: validated now, its elements handed out once the whole object has been
  // read, so that only the last of repeated members counts.
  const auto& a = std::get<Field::ArrayTarget>(f.target);
  if (first != '[') return typeError(at, f.name);
  if (auto st = c.skipValue(depth); !st) return st;
  for (PendingArray& p : pending) {
    if (p.target == &a) {
      p.start = at;
      return {};
    }
  }
  pending.push_back({&a, at});
  return {};
}

// Stores the staged values of `record` into their targets; an array member's `present` is set
// when its elements were handed out (it is in `pending`).
void commit(const Record& record, const std::vector<PendingArray>& pending) {
  std::vector<Record::Staged>& staged = record.staged();
  for (std::size_t i = 0; i < record.fields().size(); ++i) {
    Record::Staged& value = staged[i];
    if (!value.set) continue;
    const auto& target = record.fields()[i].target;
    value.set = false;
    // Swapped, not copied: the old contents' memory stays with the record for its next use.
    switch (target.index()) {
      case 0:
        std::get<0>(target)->swap(value.text);
        break;
      case 1:
        std::get<1>(target)->swap(value.largeText);
        break;
      case 2:
        *std::get<2>(target) = value.number;
        break;
      case 3:
        *std::get<3>(target) = value.boolean;
        break;
      case 4:
        *std::get<4>(target) = value.raw;
        break;
      default:  // arrays: their elements were handed out already
        break;
    }
  }
  for (const PendingArray& p : pending)
    if (p.target->present) *p.target->present = true;
}

// Fills `record` from the object (or null) at the cursor. Array members are left in `pending`.
Status decodeObject(Cursor& c, const Record& record, int depth,
                    std::vector<PendingArray>& pending) {
  std::vector<Record::Staged>& staged = record.staged();
  if (staged.size() != record.fields().size()) staged.resize(record.fields().size());
  for (Record::Staged& value : staged) value.set = false;
  c.skipSpace();
  const std::size_t at = c.pos();
  if (c.peek() == 'n') return c.literal("null");
  if (c.peek() != '{') {
    if (auto st = c.skipValue(depth); !st) return st;
    return Error("json: expected an object at offset " + std::to_string(at));
  }
  if (depth >= kMaxDepth) return syntaxError(at, "nesting too deep");
  if (auto st = c.expect('{'); !st) return st;
  c.skipSpace();
  if (c.peek() == '}') return c.expect('}');
  std::string scratch;
  std::size_t hint = 0;
  for (;;) {
    auto name = c.memberName(scratch);
    if (!name) return std::move(name).error();
    c.skipSpace();
    const Field* f = findField(record, *name, hint);
    Status st = f ? fill(c, *f, staged[f - record.fields().data()], depth + 1, pending)
                  : c.skipValue(depth + 1);
    if (!st) return st;
    c.skipSpace();
    if (c.peek() == '}') return c.expect('}');
    if (auto sep = c.expect(','); !sep) return sep;
  }
}

// Quoted strings and scalars as the writer writes them, with what `masker` finds masked (both
// defined with the string writer below).
void appendString(std::string& out, std::string_view s, const Masker* masker);
void appendScalar(std::string& out, std::string_view text, const Masker* masker);

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes `root` with an explicit stack of open containers, so any value the reader accepts can
// be written back without deep recursion.
void writeValue(std::string& out, const Value& root, bool indented, const Masker* masker) {
  struct Frame {
    const Value* container;
    std::size_t index;  // next element or member
    Value::Object::const_iterator member;
  };
  std::vector<Frame> open;
  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::null:
        appendScalar(out, "null", masker);
        return;
      case Value::Kind::boolean:
        appendScalar(out, v.boolean() ? "true" : "false", masker);
        return;
      case Value::Kind::number:
        appendScalar(out, v.text(), masker);
        return;
      case Value::Kind::string:
        appendString(out, v.text(), masker);
        return;
      case Value::Kind::array:
        if (v.array().empty()) {
          out += "[]";
        } else {
          out.push_back('[');
          open.push_back({&v, 0, {}});
        }
        return;
      case Value::Kind::object:
        if (v.object().empty()) {
          out += "{}";
        } else {
          out.push_back('{');
          open.push_back({&v, 0, v.object().begin()});  // std::map: ascending byte order
        }
        return;
    }
  };
  begin(root);
  while (!open.empty()) {
    Frame& f = open.back();
    const bool isArray = f.container->kind() == Value::Kind::array;
    const std::size_t size = isArray ? f.container->array().size() : f.container->object().size();
    const int level = static_cast<int>(open.size());
    if (f.index == size) {
      if (indented) indent(out, level - 1);
      out.push_back(isArray ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (f.index++ > 0) out.push_back(',');
    if (indented) indent(out, level);
    const Value* next;
    if (isArray) {
      next = &f.container->array()[f.index - 1];
    } else {
      appendString(out, f.member->first, masker);
      out += indented ? ": " : ":";
      next = &(f.member++)->second;
    }
    begin(*next);  // may grow `open`, so `f` is not used after this
  }
}

// Bytes the writer cannot copy as they are: those JSON must escape, the HTML-sensitive ones,
// and the start of non-ASCII sequences (checked for validity, U+2028 and U+2029).
constexpr std::array<bool, 256> kWriteSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Appends `s` by the writer rules for string contents, without the quotes.
void appendQuotedBody(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (!kWriteSpecial[c]) {
      ++i;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(s, i);
      const bool c1 = d.valid && d.codePoint <= 0x9F;
      if (d.valid && !c1 && d.codePoint != 0x2028 && d.codePoint != 0x2029) {
        i += d.length;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (c1) {
        const char esc[] = {'\\', 'u', '0', '0', kHex[d.codePoint >> 4], kHex[d.codePoint & 0xF]};
        out.append(esc, sizeof esc);
      } else {
        out += !d.valid ? "\xEF\xBF\xBD" : d.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      }
      run = i += d.length;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (const std::size_t e = kEscapedChars.find(static_cast<char>(c)); e != kEscapedChars.npos) {
      out.push_back('\\');
      out.push_back(kEscapeLetters[e]);
    } else {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    run = ++i;
  }
  out.append(s.substr(run));
}

// `s` with what `masker` finds replaced; `s` itself when it finds nothing.
std::string maskText(std::string_view s, const Masker& masker) {
  std::string out;
  std::size_t copied = 0;
  for (const Masker::Span& hit : masker.find(s)) {
    out.append(s.substr(copied, hit.begin - copied));
    out.append(masker.replacement());
    copied = hit.end;
  }
  out.append(s.substr(copied));
  return out;
}


void appendString(std::string& out, std::string_view s, const Masker* masker) {
  if (!masker) {
    appendQuoted(out, s);
    return;
  }
  std::string text = utf8::isValid(s) ? std::string(s) : utf8::toValid(s);
  if (!masker->find(text).empty()) text = maskText(text, *masker);
  // The escapes can form a secret that the decoded text does not hold (one that ends in a
  // backslash shows in front of every escape), and so can the quotes with the "," or ":" that
  // may follow. Each occurrence in the encoded form masks the decoded characters its bytes
  // belong to; one that covers only quotes and delimiters masks nothing. The replacement may join its neighbours into a new occurrence, so this repeats; a
  // text that keeps producing them is replaced whole.
  constexpr int kRounds = 4;
  std::string encoded, one;
  std::vector<std::size_t> decodedAt, encodedAt;  // where each character starts in both forms
  for (int round = 0;; ++round) {
    encoded.assign(1, '"');
    appendQuotedBody(encoded, text);
    encoded.push_back('"');
    const std::size_t quoted = encoded.size();
    encoded.push_back(',');
    std::vector<Masker::Span> hits = masker->find(encoded);
    if (hits.empty()) {
      encoded.back() = ':';
      hits = masker->find(encoded);
    }
    if (hits.empty()) {
      out.append(encoded, 0, quoted);
      return;
    }
    if (round == kRounds) {
      appendQuoted(out, masker->replacement());
      return;
    }
    decodedAt.clear();
    encodedAt.clear();
    std::size_t at = 1;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = utf8::decode(text, i).length;
      one.clear();
      appendQuotedBody(one, std::string_view(text).substr(i, n));
      decodedAt.push_back(i);
      encodedAt.push_back(at);
      at += one.size();
      i += n;
    }
    decodedAt.push_back(text.size());
    encodedAt.push_back(at);
    const std::size_t chars = decodedAt.size() - 1;
    std::string masked;
    std::size_t copiedChars = 0;
    for (const Masker::Span& hit : hits) {
      // First character whose encoding ends after hit.begin; last one that starts before hit.end.
      std::size_t first = static_cast<std::size_t>(
          std::upper_bound(encodedAt.begin() + 1, encodedAt.end(), hit.begin) - encodedAt.begin() -
          1);
      const std::size_t end = static_cast<std::size_t>(
          std::lower_bound(encodedAt.begin(), encodedAt.begin() + chars, hit.end) -
          encodedAt.begin());
      first = std::max(first, copiedChars);
      if (first >= end) continue;
      masked.append(text, decodedAt[copiedChars], decodedAt[first] - decodedAt[copiedChars]);
      masked.append(masker->replacement());
      copiedChars = end;
    }
    masked.append(text, decodedAt[copiedChars], std::string::npos);
    if (masked == text) {  // every occurrence lies in the quotes and the delimiter
      out.append(encoded, 0, quoted);
      return;
    }
    text = std::move(masked);
  }
}

void appendScalar(std::string& out, std::string_view text, const Masker* masker) {
  if (masker && (!masker->find(text).empty() || !masker->find(std::string(text) + ",").empty())) {
    appendQuoted(out, masker->replacement());
    return;
  }
  out.append(text);
}

// Checks a whole text while noting how deeply its objects nest.
struct ShapeSink : SkipSink {
  std::string objects;  // for each open container, whether it is an object
  int objectDepth = 0;
  int maxObjectDepth = 0;
  void open(bool isObject) {
    objects.push_back(isObject);
    if (isObject) maxObjectDepth = std::max(maxObjectDepth, ++objectDepth);
  }
  void close() {
    if (objects.back()) --objectDepth;
    objects.pop_back();
  }
};

// The end of every non-empty container that is the value of an object member, found in one pass
// over validated text: the reindenter skips such values to sort an object's members, and without
// this table it would read the text inside an object once more for each object around it.
class ContainerEnds {
 public:
  explicit ContainerEnds(std::string_view s) {
    constexpr std::size_t kNone = std::string_view::npos;
    std::vector<std::size_t> open;  // for each open container its entry, or kNone
    char last = 0;                  // the last byte outside strings and white space
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (isSpace(c)) continue;
      if (c == '"') {
        std::size_t pos = i + 1;
        for (;;) {
          pos = findSpecial<false>(s, pos);
          if (pos >= s.size() || s[pos] == '"') break;
          pos += 2;  // a backslash and the byte after it; the text is valid
        }
        i = pos;
      } else if (c == '{' || c == '[') {
        open.push_back(last == ':' ? starts_.size() : kNone);
        if (last == ':') {
          starts_.push_back(i);
          ends_.push_back(i);
        }
      } else if ((c == '}' || c == ']') && !open.empty()) {
        if (open.back() != kNone) ends_[open.back()] = i + 1;
        open.pop_back();
      }
      last = c;
    }
  }

  // Just after the container that starts at `pos`, a member value; `pos` when it is not known.
  std::size_t end(std::size_t pos) const {
    auto it = std::lower_bound(starts_.begin(), starts_.end(), pos);
    if (it == starts_.end() || *it != pos) return pos;
    return ends_[static_cast<std::size_t>(it - starts_.begin())];
  }

 private:
  std::vector<std::size_t> starts_;  // ascending, as containers open in text order
  std::vector<std::size_t> ends_;
};

// Writes validated JSON text indented, straight from the text. An object's members are found by
// skipping over their values, sorted by name, and then written one by one. Skipping reads the
// text inside an object once more for each object around it, which costs nothing for the usual
// shallow answers; for objects nested more deeply than kMaxRescanDepth the ends of member values
// are looked up in a ContainerEnds table instead.
class Reindenter {
 public:
  static constexpr int kMaxRescanDepth = 32;

  Reindenter(std::string_view text, std::string& out, const Masker* masker,
             const ContainerEnds* ends)
      : s_(text), out_(out), masker_(masker), ends_(ends) {}

  // Writes the value at `pos`; calls `flush` after each bracket, member or element, so that
  // what is held stays small even where deep nesting makes every line long.
  template <class Flush>
  void run(std::size_t pos, Flush&& flush) {
    if (begin(pos)) return;
    while (depth_ > 0) {
      flush();
      Frame& f = frames_[depth_ - 1];
      const int level = static_cast<int>(depth_);
      if (f.object) {
        if (f.index == f.members.size()) {
          indent(out_, level - 1);
          out_.push_back('}');
          after_ = f.end;
          --depth_;
          continue;
        }
        if (f.index++ > 0) out_.push_back(',');
        indent(out_, level);
        const Member& m = f.members[f.index - 1];
        if (masker_) {
          appendString(out_, m.name, masker_);
        } else {
          out_.push_back('"');
          appendQuotedBody(out_, m.name);
          out_.push_back('"');
        }
        out_ += ": ";
        begin(m.value);  // may open a frame: `f` is not used after this
      } else {
        Cursor c(s_, f.index == 0 ? f.first : after_);
        c.skipSpace();
        if (f.index > 0) {
          if (c.peek() == ']') {
            indent(out_, level - 1);
            out_.push_back(']');
            after_ = c.pos() + 1;
            --depth_;
            continue;
          }
          (void)c.expect(',');
          c.skipSpace();
          out_.push_back(',');
        }
        ++f.index;
        indent(out_, level);
        begin(c.pos());
      }
    }
  }

 private:
  struct Member {
    std::string_view name;  // decoded
    std::size_t value;      // where the value starts
  };
  struct Frame {
    bool object = false;
    std::vector<Member> members;     // objects: sorted by name, the last of repeated names
    std::vector<std::string> names;  // names whose decoded text differs from the input
    std::size_t index = 0;           // members or elements written
    std::size_t first = 0;           // arrays: where the first element starts
    std::size_t end = 0;             // objects: just after the closing brace
  };

  // Frames are reused, keeping their vectors' memory.
  Frame& push(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.members.clear();
    f.names.clear();
    f.index = 0;
    return f;
  }

  // Writes a scalar or an empty container whole and returns true, setting after_; otherwise
  // writes the opening bracket, opens a frame and returns false.
  bool begin(std::size_t pos) {
    Cursor c(s_, pos);
    switch (c.peek()) {
      case '"':
        after_ = writeString(pos);
        return true;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c.peek() == 't' ? "true" : c.peek() == 'f' ? "false" : "null";
        appendScalar(out_, word, masker_);
        after_ = pos + word.size();
        return true;
      }
      case '[':
      case '{':
        break;
      default: {
        auto number = c.number();
        appendScalar(out_, number ? *number : std::string_view(), masker_);
        after_ = c.pos();
        return true;
      }
    }
    const bool object = c.peek() == '{';
    (void)c.expect(c.peek());
    c.skipSpace();
    if (c.peek() == (object ? '}' : ']')) {
      out_ += object ? "{}" : "[]";
      after_ = c.pos() + 1;
      return true;
    }
    Frame& f = push(object);
    out_.push_back(object ? '{' : '[');
    if (!object) {
      f.first = c.pos();
      return false;
    }
    std::string scratch;
    std::vector<std::size_t> decoded;  // members whose name is in f.names
    for (;;) {
      auto name = c.memberName(scratch);
      c.skipSpace();
      if (name && name->data() == scratch.data()) {
        decoded.push_back(f.members.size());
        f.names.push_back(scratch);
      }
      f.members.push_back({name ? *name : std::string_view(), c.pos()});
      if (const std::size_t end = ends_ ? ends_->end(c.pos()) : c.pos(); end != c.pos()) {
        c = Cursor(s_, end);
      } else {
        (void)c.skipValue(0);
      }
      c.skipSpace();
      if (c.peek() == '}') break;
      (void)c.expect(',');
    }
    f.end = c.pos() + 1;
    for (std::size_t i = 0; i < decoded.size(); ++i) f.members[decoded[i]].name = f.names[i];
    // A repeated name keeps its last value, in the place of its name.
    std::stable_sort(f.members.begin(), f.members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && f.members[i + 1].name == f.members[i].name) continue;
      f.members[kept++] = f.members[i];
    }
    f.members.resize(kept);
    return false;
  }

  // Writes the string at `pos` (its opening quote) re-encoded; returns the position after it.
  // Only escapes need decoding: a run of other bytes encodes the same whether or not it was
  // decoded first, as decoding and encoding replace the same invalid bytes.
  std::size_t writeString(std::size_t pos) {
    if (masker_) {
      // A secret is looked for in the whole decoded text, so the string is decoded first.
      Cursor whole(s_, pos);
      std::string decoded;
      (void)whole.string(decoded);
      appendString(out_, decoded, masker_);
      return whole.pos();
    }
    out_.push_back('"');
    Cursor c(s_, pos + 1);
    std::string decoded;
    for (;;) {
      const std::size_t start = c.pos();
      const std::size_t stop = findSpecial<false>(s_, start);
      appendQuotedBody(out_, s_.substr(start, stop - start));
      if (stop >= s_.size() || s_[stop] == '"') {
        out_.push_back('"');
        return stop + 1;
      }
      c = Cursor(s_, stop);
      decoded.clear();
      (void)c.escape(decoded);
      appendQuotedBody(out_, decoded);
    }
  }

  std::string_view s_;
  std::string& out_;
  const Masker* masker_;
  const ContainerEnds* ends_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t after_ = 0;  // just after the value written last
};

}  // namespace

Result<void> reindent(std::string_view text,
                      const std::function<Result<void>(std::string_view, bool)>& sink,
                      const Masker* masker) {
  constexpr std::size_t kPiece = 64 * 1024;
  Cursor check(text);
  ShapeSink shape;
  if (auto st = check.walk(0, shape); !st) return st;
  check.skipSpace();
  if (!check.atEnd()) return syntaxError(check.pos(), "unexpected data after the value");

  std::string out;
  Result<void> sunk;
  // Hands out what is complete up to the last line feed, once enough has gathered.
  auto flush = [&] {
    if (!sunk || out.size() < kPiece) return;
    const std::size_t lf = out.rfind('\n');
    if (lf == std::string::npos || lf == 0) return;
    sunk = sink(std::string_view(out).substr(0, lf + 1), false);
    out.erase(0, lf + 1);
  };
  Cursor start(text);
  start.skipSpace();
  std::optional<ContainerEnds> ends;
  if (shape.maxObjectDepth > Reindenter::kMaxRescanDepth) ends.emplace(text);
  Reindenter(text, out, masker, ends ? &*ends : nullptr).run(start.pos(), flush);
  if (!sunk) return sunk;
  return sink(out, true);
}

Result<Value> parse(std::string_view text) {
  Cursor c(text);
  ValueBuilder builder;
  if (auto st = c.walk(0, builder); !st) return std::move(st).error();
  c.skipSpace();
  if (!c.atEnd()) return syntaxError(c.pos(), "unexpected data after the value");
  return std::move(builder.result);
}

Result<void> decode(std::string_view text, const Record& record) {
  Cursor c(text);
  std::vector<PendingArray> pending;
  if (auto st = decodeObject(c, record, 0, pending); !st) return st;
  c.skipSpace();
  if (!c.atEnd()) return syntaxError(c.pos(), "unexpected data after the value");
  if (auto st = decodeArrays(text, 0, pending); !st) return st;
  commit(record, pending);
  return {};
}

std::string write(const Value& v, Layout layout, const Masker* masker) {
  std::string out;
  writeValue(out, v, layout == Layout::indented, masker);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendQuotedBody(out, s);
  out.push_back('"');
}

}  // namespace kovra::json
