// Record decoding: decode() fills the fields of a Record from one JSON object, storing them only
// when the whole decoding succeeds.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/json_cursor.hpp"

namespace kovra::json {

using namespace detail;

namespace {

// Sets the compact key of the field just added.
void setKey(Record::Field& f) {
  for (char c : f.name)
    if (kDecodeSpecial[static_cast<unsigned char>(c)]) return;
  f.key = "\"" + f.name + "\":";
  const std::size_t n = std::min<std::size_t>(f.key.size(), 8);
  const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(&f.keyHead, f.key.data(), n);
  std::memcpy(&f.keyMask, ones, n);
  if (f.key.size() > 8 && f.key.size() <= 16)
    std::memcpy(&f.keyTail, f.key.data() + f.key.size() - 8, 8);
}

}  // namespace

Record& Record::field(std::string_view name, std::string* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::field(std::string_view name, LargeString* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::field(std::string_view name, std::int64_t* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::field(std::string_view name, bool* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::view(std::string_view name, std::string_view* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::raw(std::string_view name, std::optional<std::string_view>* target) {
  fields_.push_back({std::string(name), target});
  setKey(fields_.back());
  return *this;
}

Record& Record::array(std::string_view name, std::function<Result<void>(Element&)> element,
                      bool* present) {
  fields_.push_back({std::string(name), Field::ArrayTarget{std::move(element), present}});
  setKey(fields_.back());
  return *this;
}

Record& Record::arrayAsRead(std::string_view name, std::function<Result<void>(Element&)> element,
                            std::function<void()> restart, bool* present) {
  fields_.push_back(
      {std::string(name), Field::ArrayTarget{std::move(element), present, std::move(restart)}});
  setKey(fields_.back());
  return *this;
}

namespace {

using Field = Record::Field;

static_assert(std::is_same_v<std::variant_alternative_t<Field::kText, decltype(Field::target)>,
                             std::string*> &&
              std::is_same_v<std::variant_alternative_t<Field::kLargeText, decltype(Field::target)>,
                             LargeString*> &&
              std::is_same_v<std::variant_alternative_t<Field::kInteger, decltype(Field::target)>,
                             std::int64_t*> &&
              std::is_same_v<std::variant_alternative_t<Field::kBoolean, decltype(Field::target)>,
                             bool*> &&
              std::is_same_v<std::variant_alternative_t<Field::kRaw, decltype(Field::target)>,
                             std::optional<std::string_view>*> &&
              std::is_same_v<std::variant_alternative_t<Field::kArray, decltype(Field::target)>,
                             Field::ArrayTarget> &&
              std::is_same_v<std::variant_alternative_t<Field::kView, decltype(Field::target)>,
                             std::string_view*>);

// Whether a field of this kind takes a string.
[[gnu::always_inline]] inline bool takesString(std::size_t kind) {
  return kind <= Field::kLargeText || kind == Field::kView;
}

// The index of the field named `name`, or the number of fields when none is. Members usually
// come in the order of the fields, so the exact search starts at `hint` (the field after the
// last one found, below the number of fields) and goes round; an exact match moves `hint` on.
std::size_t findField(const Record& record, std::string_view name, std::size_t& hint) {
  const std::vector<Field>& fields = record.fields();
  const std::size_t count = fields.size();
  for (std::size_t k = 0, i = hint; k < count; ++k, ++i) {
    if (i == count) i = 0;
    const Field& f = fields[i];
    if (f.name.size() == name.size() && sameBytes(name.data(), f.name.data(), name.size())) {
      hint = i + 1 == count ? 0 : i + 1;
      return i;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (ascii::equalFold(fields[i].name, name)) return i;
  }
  return count;
}

// Whether the text `s` of `size` bytes has the compact key of `f` at `pos`.
[[gnu::always_inline]] inline bool atKey(const char* s, std::size_t size, std::size_t pos,
                                         const Field& f) {
  const std::size_t left = size - pos;
  if (f.key.empty() || left < f.key.size()) return false;
  const char* p = s + pos;
  if (left >= 8) {
    std::uint64_t head;
    std::memcpy(&head, p, 8);
    if (((head ^ f.keyHead) & f.keyMask) != 0) return false;
    if (f.key.size() <= 8) return true;
    if (f.key.size() <= 16) {
      std::uint64_t tail;
      std::memcpy(&tail, p + f.key.size() - 8, 8);
      return tail == f.keyTail;
    }
  }
  return sameBytes(p, f.key.data(), f.key.size());
}

// Begins a decoding into `record`: the staged values, one for each field, none set (a failed
// decoding may have left some set).
void beginStaging(const Record& record) {
  const std::size_t count = record.fields().size();
  std::vector<Record::Staged>& staged = record.staged();
  if (staged.size() != count) staged.resize(count);
  std::vector<std::uint64_t>& bits = record.setBits();
  if (bits.size() != (count + 63) / 64) bits.resize((count + 63) / 64);
  for (std::uint64_t& word : bits) word = 0;
}

// Marks the staged value of field `i` set.
[[gnu::always_inline]] inline void markSet(const Record& record, std::size_t i) {
  record.setBits()[i / 64] |= std::uint64_t{1} << (i % 64);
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
    if (!pending.empty()) {
      if (auto st = decodeArrays(text_, depth_, pending); !st) return st;
    }
    commit(record, pending);
    return {};
  }

  std::string_view raw() const override {
    // The array was validated before its elements were handed out, so finding the end cannot
    // fail; for an array read as it comes, a malformed element shows empty here and its end()
    // then fails the decoding.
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

// Hands out the elements of the array at the cursor as they are read, leaving the cursor after
// it. `depth` is the number of containers around the array.
Status readElements(Cursor& c, const Field::ArrayTarget& target, int depth) {
  if (depth >= kMaxDepth) return syntaxError(c.pos(), "nesting too deep");
  if (auto st = c.expect('['); !st) return st;
  c.skipSpace();
  if (c.peek() == ']') return c.expect(']');
  for (;;) {
    ElementAt element(c.text(), c.pos(), depth + 1);
    if (target.element) {
      if (auto st = target.element(element); !st) return st;
    }
    auto end = element.end();
    if (!end) return std::move(end).error();
    c = Cursor(c.text(), *end);
    c.skipSpace();
    if (c.peek() == ']') return c.expect(']');
    if (auto st = c.expect(','); !st) return st;
    c.skipSpace();
    if (c.peek() == ']') return c.unexpected();
  }
}

Status decodeArrays(std::string_view text, int depth, const std::vector<PendingArray>& pending) {
  for (const PendingArray& p : pending) {
    if (p.target->restart) continue;  // handed out already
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

// Stages for field `i`, whose target is a string, the string at the cursor, decoded (it begins
// with a quote; the bytes from after the quote to `special` are plain: `special` is at its first
// special byte or before it).
Status stageDecoded(Cursor& c, const Record& record, std::size_t i, std::size_t special) {
  Record::Staged& staged = record.staged()[i];
  Status st;
  if (record.fields()[i].target.index() == Field::kText) {
    staged.text.clear();
    st = c.stringFrom(staged.text, special);
  } else {
    staged.largeText.clear();
    st = c.stringFrom(staged.largeText, special);
  }
  if (!st) return st;
  staged.isView = false;
  markSet(record, i);
  return {};
}

// Stages the string at the cursor (it begins with a quote) for field `i`, whose target is a
// string: as a view of the input when it needs no decoding.
[[gnu::always_inline]] inline Status stageString(Cursor& c, const Record& record, std::size_t i) {
  std::size_t special;
  if (const auto plain = c.plainString(special)) {
    Record::Staged& staged = record.staged()[i];
    staged.view = *plain;
    staged.isView = true;
    markSet(record, i);
    return {};
  }
  return stageDecoded(c, record, i, special);
}

// Stages for field `i`, whose target is an integer, the number at the cursor when it is a plain
// one of up to 18 digits (no sign, no leading zero, no fraction or exponent). Returns false,
// having read nothing, for any other value: fill() then reads it by the full rules.
[[gnu::always_inline]] inline bool stageSmallInteger(Cursor& c, const Record& record,
                                                     std::size_t i) {
  const std::string_view s = c.text();
  const std::size_t start = c.pos();
  if (start >= s.size() || s[start] < '1' || s[start] > '9') return false;
  std::size_t p = start;
  std::int64_t v = 0;
  while (p < s.size() && isDigit(s[p]) && p - start < 18) v = v * 10 + (s[p++] - '0');
  if (p < s.size() && (isDigit(s[p]) || s[p] == '.' || s[p] == 'e' || s[p] == 'E')) return false;
  c.skip(p - start);
  Record::Staged& staged = record.staged()[i];
  staged.number = v;
  markSet(record, i);
  return true;
}

// Stages for field `i`, whose target is a boolean, the literal true or false at the cursor.
// Returns false, having read nothing, for any other value.
[[gnu::always_inline]] inline bool stageBoolean(Cursor& c, const Record& record, std::size_t i) {
  bool v;
  if (c.consume("true")) {
    v = true;
  } else if (c.consume("false")) {
    v = false;
  } else {
    return false;
  }
  Record::Staged& staged = record.staged()[i];
  staged.boolean = v;
  markSet(record, i);
  return true;
}

// Reads the value at the cursor for field `i` of `record` into its staged value. `depth` counts
// the containers around it.
Status fill(Cursor& c, const Record& record, std::size_t i, int depth,
            std::vector<PendingArray>& pending) {
  const Field& f = record.fields()[i];
  Record::Staged& staged = record.staged()[i];
  const std::size_t at = c.pos();
  const char first = c.peek();
  if (first == 'n' && !std::holds_alternative<std::optional<std::string_view>*>(f.target)) {
    if (auto st = c.literal("null"); !st) return st;
    if (auto* a = std::get_if<Field::ArrayTarget>(&f.target)) {
      // A later null empties the member again, as if the earlier array had not been there.
      if (a->restart) a->restart();
      std::erase_if(pending, [a](const PendingArray& p) { return p.target == a; });
    }
    return {};
  }
  if (takesString(f.target.index())) {
    if (first != '"') return typeError(at, f.name);
    return stageString(c, record, i);
  }
  if (std::holds_alternative<std::int64_t*>(f.target)) {
    if (first != '-' && !isDigit(first)) return typeError(at, f.name);
    auto text = c.number();
    if (!text) return std::move(text).error();
    std::int64_t v = 0;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return typeError(at, f.name);
    staged.number = v;
    markSet(record, i);
    return {};
  }
  if (std::holds_alternative<bool*>(f.target)) {
    if (first != 't' && first != 'f') return typeError(at, f.name);
    if (auto st = c.literal(first == 't' ? "true" : "false"); !st) return st;
    staged.boolean = first == 't';
    markSet(record, i);
    return {};
  }
  if (std::holds_alternative<std::optional<std::string_view>*>(f.target)) {
    if (auto st = c.skipValue(depth); !st) return st;
    staged.raw = c.text().substr(at, c.pos() - at);
    markSet(record, i);
    return {};
  }
  // An array member: validated now, its elements handed out once the whole object has been
  // read, so that only the last of repeated members counts; or handed out now, as they are read.
  const auto& a = std::get<Field::ArrayTarget>(f.target);
  if (first != '[') return typeError(at, f.name);
  if (a.restart) {
    a.restart();
    if (auto st = readElements(c, a, depth); !st) return st;
  } else if (auto st = c.skipValue(depth); !st) {
    return st;
  }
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
  const std::vector<Field>& fields = record.fields();
  std::vector<std::uint64_t>& bits = record.setBits();
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
      Record::Staged& value = staged[i];
      const auto& target = fields[i].target;
      // Swapped, not copied: the old contents' memory stays with the record for its next use.
      switch (target.index()) {
        case Field::kText:
          if (value.isView) {
            (*std::get_if<Field::kText>(&target))->assign(value.view);
          } else {
            (*std::get_if<Field::kText>(&target))->swap(value.text);
          }
          break;
        case Field::kLargeText:
          if (value.isView) {
            (*std::get_if<Field::kLargeText>(&target))->assign(value.view);
          } else {
            (*std::get_if<Field::kLargeText>(&target))->swap(value.largeText);
          }
          break;
        case Field::kInteger:
          **std::get_if<Field::kInteger>(&target) = value.number;
          break;
        case Field::kBoolean:
          **std::get_if<Field::kBoolean>(&target) = value.boolean;
          break;
        case Field::kRaw:
          **std::get_if<Field::kRaw>(&target) = value.raw;
          break;
        case Field::kView:
          // The decoded copy stays staged: the view is of it.
          **std::get_if<Field::kView>(&target) =
              value.isView ? value.view : std::string_view(value.largeText);
          break;
        default:  // arrays: their elements were handed out already
          break;
      }
    }
    bits[w] = 0;
  }
  for (const PendingArray& p : pending)
    if (p.target->present) *p.target->present = true;
}

// Fills `record` from the object (or null) at the cursor. Array members are left in `pending`.
Status decodeObject(Cursor& c, const Record& record, int depth,
                    std::vector<PendingArray>& pending) {
  beginStaging(record);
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
  const std::vector<Field>& fields = record.fields();
  const std::size_t count = fields.size();
  std::size_t hint = 0;  // below count, or 0 for a record without fields
  // The common members are read with the position in a local, which stays in a register; the
  // cursor is moved to it only for the calls that read the rest.
  const std::string_view text = c.text();
  const char* const s = text.data();
  const std::size_t size = text.size();
  std::size_t p = c.pos();
  Record::Staged* const staged = record.staged().data();
  auto skipSpace = [&] {
    while (p < size && isSpace(s[p])) ++p;
  };
  for (;;) {
    // Members are usually written compactly: a field's key at the cursor is that member, found
    // in the order the search by name would find it, from the field after the last one found
    // (members usually come in the order of the fields).
    skipSpace();
    std::size_t i = count;
    for (std::size_t k = 0, j = hint; k < count; ++k) {
      if (atKey(s, size, p, fields[j])) {
        i = j;
        break;
      }
      if (++j == count) j = 0;
    }
    if (i < count) {
      p += fields[i].key.size();
      hint = i + 1 == count ? 0 : i + 1;
    } else {
      c.seek(p);
      auto name = c.memberName(scratch);
      if (!name) return std::move(name).error();
      p = c.pos();
      i = findField(record, *name, hint);
    }
    skipSpace();
    // Each reading that can fail holds its own status: the common values, staged in place, have
    // none to check or destroy.
    const std::size_t kind = i == count ? Field::kArray : fields[i].target.index();
    if (i < count && kind == Field::kLargeText && p < size && s[p] == '"') {
      // A text that may be large is copied whatever it holds: it is decoded as it is copied,
      // without a look ahead for a view.
      c.seek(p);
      if (auto st = stageDecoded(c, record, i, p + 1); !st) return st;
      p = c.pos();
    } else if (i < count && takesString(kind) && p < size && s[p] == '"') {
      // The common values are staged here; fill() reads the others and reports errors.
      if (const std::size_t special = firstSpecialAt(text, p); special < size && s[special] == '"') {
        staged[i].view = text.substr(p + 1, special - p - 1);
        staged[i].isView = true;
        markSet(record, i);
        p = special + 1;
      } else {
        c.seek(p);
        if (auto st = stageDecoded(c, record, i, special); !st) return st;
        p = c.pos();
      }
    } else {
      c.seek(p);
      if (i == count) {
        if (auto st = c.skipValue(depth + 1); !st) return st;
      } else if (!(kind == Field::kInteger && stageSmallInteger(c, record, i)) &&
                 !(kind == Field::kBoolean && stageBoolean(c, record, i))) {
        if (auto st = fill(c, record, i, depth + 1, pending); !st) return st;
      }
      p = c.pos();
    }
    skipSpace();
    if (p < size && s[p] == '}') {
      c.seek(p + 1);
      return {};
    }
    if (p < size && s[p] == ',') {
      ++p;
      continue;
    }
    c.seek(p);
    return c.unexpected();
  }
}

// Calls the restart callbacks of the arrays of `record` handed out as they are read.
void restartArrays(const Record& record) {
  for (const Field& f : record.fields()) {
    const auto* a = std::get_if<Field::ArrayTarget>(&f.target);
    if (a && a->restart) a->restart();
  }
}

// decodeMember() but for storing `inner`: reads the whole text, stores `record`'s fields and
// leaves `inner`'s staged, with its array() members in `innerPending`.
Status readWithMember(Cursor& c, const Record& record, std::string_view member, const Record& inner,
                      std::vector<PendingArray>& innerPending, bool& begun) {
  beginStaging(record);
  std::vector<PendingArray> pending;
  c.skipSpace();
  if (c.peek() != '{') return Error("json: expected an object");
  if (auto st = c.expect('{'); !st) return st;
  c.skipSpace();
  if (c.peek() == '}') return Error("json: member missing");
  std::string scratch;
  std::size_t hint = 0;
  for (;;) {
    auto name = c.memberName(scratch);
    if (!name) return std::move(name).error();
    c.skipSpace();
    Status st;
    if (*name == member) {
      if (begun) return Error("json: member repeated");
      begun = true;
      if (c.peek() != '{') return Error("json: member not an object");
      st = decodeObject(c, inner, 1, innerPending);
    } else if (const std::size_t i = findField(record, *name, hint); i < record.fields().size()) {
      st = fill(c, record, i, 1, pending);
    } else if (ascii::equalFold(*name, member)) {
      return Error("json: member named in other letter case");
    } else {
      st = c.skipValue(1);
    }
    if (!st) return st;
    c.skipSpace();
    if (c.peek() == '}') break;
    if (auto sep = c.expect(','); !sep) return sep;
  }
  if (auto st = c.expect('}'); !st) return st;
  c.skipSpace();
  if (!c.atEnd()) return syntaxError(c.pos(), "unexpected data after the value");
  if (!begun) return Error("json: member missing");
  if (auto st = decodeArrays(c.text(), 0, pending); !st) return st;
  commit(record, pending);
  return {};
}

}  // namespace

Result<void> decodeMember(std::string_view text, const Record& record, std::string_view member,
                          const Record& inner, const std::function<bool()>& keep) {
  Cursor c(text);
  std::vector<PendingArray> innerPending;
  bool begun = false;
  Status st = readWithMember(c, record, member, inner, innerPending, begun);
  if (st && keep()) {
    st = decodeArrays(text, 1, innerPending);
    if (st) {
      commit(inner, innerPending);
      return {};
    }
  }
  if (begun) restartArrays(inner);
  return st;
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

}  // namespace kovra::json
