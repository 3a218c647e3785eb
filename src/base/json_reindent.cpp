// The reindenter: the indented encoding of JSON text written straight from the text, the same
// bytes as the writer gives for the parsed value.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/json_escape.hpp"

namespace kovra::json {

using namespace detail;

namespace {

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

// Writes validated JSON text indented, straight from the text, every line `base` levels further
// in. An object's members are found by skipping over their values, sorted by name, and then
// written one by one. Skipping reads the text inside an object once more for each object around
// it, which costs nothing for the usual shallow answers; once objects nest more deeply than
// kMaxRescanDepth, the ends of member values are looked up in a ContainerEnds table instead,
// made then.
class Reindenter {
 public:
  static constexpr int kMaxRescanDepth = 32;

  Reindenter(std::string_view text, std::string& out, const Masker* masker, int base)
      : s_(text), out_(out), masker_(masker), base_(base) {}

  // Writes the value at `pos`; calls `flush` after each bracket, member or element, so that
  // what is held stays small even where deep nesting makes every line long. Stops as soon as
  // `flush` returns false: nothing more would be handed out.
  template <class Flush>
  void run(std::size_t pos, Flush&& flush) {
    if (begin(pos)) return;
    while (depth_ > 0) {
      if (!flush()) return;
      Frame& f = frames_[depth_ - 1];
      const int level = base_ + static_cast<int>(depth_);
      if (f.object) {
        if (f.index == f.members.size()) {
          indent(out_, level - 1);
          out_.push_back('}');
          after_ = f.end;
          --depth_;
          --objectDepth_;
          continue;
        }
        indent(out_, level, f.index++ > 0);
        const Member& m = f.members[f.index - 1];
        if (masker_) {
          appendString(out_, m.name, masker_);
        } else if (m.plainName) {
          out_.append(m.name.data() - 1, m.name.size() + 2);
        } else {
          out_.push_back('"');
          appendBody(m.name);
          out_.push_back('"');
        }
        out_ += ": ";
        if (m.plainValue && !masker_) {
          out_.append(s_.data() + m.value, m.end - m.value);
        } else {
          begin(m.value);  // may open a frame: `f` is not used after this
        }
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
        }
        indent(out_, level, f.index++ > 0);
        begin(c.pos());
      }
    }
  }

 private:
  struct Member {
    std::string_view name;  // decoded
    std::size_t value;      // where the value starts
    std::size_t end;        // just after it
    std::uint64_t key;      // for sorting: see sortByName
    bool plainName;         // the name is written as it stands in the text, quotes and all
    bool plainValue;        // the value, a string or number or literal, is written as it stands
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
    if (object && ++objectDepth_ > kMaxRescanDepth && !ends_) ends_.emplace(s_);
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
      default:  // a number, written as it stands
        after_ = skipValid(pos);
        appendScalar(out_, s_.substr(pos, after_ - pos), masker_);
        return true;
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
    std::size_t at = c.pos();          // a name's opening quote
    for (;;) {
      Member m{};
      if (const std::size_t quote = plainEnd(at + 1); quote < s_.size() && s_[quote] == '"') {
        m.name = s_.substr(at + 1, quote - at - 1);
        m.plainName = true;
        at = skipSpaceAt(quote + 1) + 1;  // after the colon
      } else {
        Cursor names(s_, at);
        auto name = names.memberName(scratch);  // through the colon
        if (name && name->data() == scratch.data()) {
          decoded.push_back(f.members.size());
          f.names.push_back(scratch);
        }
        m.name = name ? *name : std::string_view();
        at = names.pos();
      }
      m.value = at = skipSpaceAt(at);
      if (s_[at] == '"') {
        const std::size_t quote = plainEnd(at + 1);
        m.plainValue = quote < s_.size() && s_[quote] == '"';
        m.end = m.plainValue ? quote + 1 : stringEnd(at);
      } else if (s_[at] == '{' || s_[at] == '[') {
        const std::size_t end = ends_ ? ends_->end(at) : at;
        m.end = end != at ? end : skipValid(at);
      } else {
        m.end = skipValid(at);
        m.plainValue = true;
      }
      f.members.push_back(m);
      at = skipSpaceAt(m.end);
      if (at >= s_.size() || s_[at] == '}') break;
      at = skipSpaceAt(at + 1);  // after the comma
    }
    f.end = at + 1;
    for (std::size_t i = 0; i < decoded.size(); ++i) f.members[decoded[i]].name = f.names[i];
    // A repeated name keeps its last value, in the place of its name.
    sortByName(f.members);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && f.members[i + 1].key == f.members[i].key &&
          f.members[i + 1].name == f.members[i].name)
        continue;
      f.members[kept++] = f.members[i];
    }
    f.members.resize(kept);
    return false;
  }

  // The first byte at or after `pos` that the writer cannot copy as it is (a quote ends a plain
  // string), or the text's size.
  std::size_t plainEnd(std::size_t pos) const {
    if (pos >= s_.size()) return s_.size();
    const std::size_t rest = s_.size() - pos;
    return pos + plainLength(s_.data() + pos, rest, s_.data() + s_.size());
  }

  std::size_t skipSpaceAt(std::size_t pos) const {
    while (pos < s_.size() && isSpace(s_[pos])) ++pos;
    return pos;
  }

  // Just after the string whose opening quote is at `pos`.
  std::size_t stringEnd(std::size_t pos) const {
    for (pos = findSpecial<false>(s_, pos + 1); pos < s_.size() && s_[pos] != '"';
         pos = findSpecial<false>(s_, pos))
      pos += s_[pos] == '\\' ? 2 : 1;
    return pos + 1;
  }

  // Just after the value at `pos`. The text has been read whole, so this only looks for where
  // the value ends: the closing quote of a string, the matching bracket of a container, the
  // delimiter after a number or literal.
  std::size_t skipValid(std::size_t pos) const {
    const char first = s_[pos];
    if (first == '"') return stringEnd(pos);
    if (first != '{' && first != '[') {
      while (pos < s_.size() && !isSpace(s_[pos]) && s_[pos] != ',' && s_[pos] != '}' &&
             s_[pos] != ']')
        ++pos;
      return pos;
    }
    int open = 0;
    for (; pos < s_.size(); ++pos) {
      const char c = s_[pos];
      if (c == '"') {
        pos = stringEnd(pos) - 1;
      } else if (c == '{' || c == '[') {
        ++open;
      } else if ((c == '}' || c == ']') && --open == 0) {
        return pos + 1;
      }
    }
    return pos;
  }

  // Sorts members by name, keeping the order of equal names. Objects have a dozen members or so,
  // often nearly sorted: an insertion sort needs no buffer and few comparisons there.
  static void sortByName(std::vector<Member>& members) {
    constexpr std::size_t kFew = 24;
    // A name's first eight bytes as a number that orders as the bytes do (zeros after a shorter
    // name, which order before any byte); only names that agree there are compared further.
    for (Member& m : members) {
      char head[8] = {};
      if (!m.name.empty()) std::memcpy(head, m.name.data(), std::min<std::size_t>(8, m.name.size()));
      std::uint64_t key;
      std::memcpy(&key, head, 8);
      // The first byte the most significant.
      if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
      m.key = key;
    }
    auto less = [](const Member& a, const Member& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.name < b.name;
    };
    if (members.size() > kFew) {
      std::stable_sort(members.begin(), members.end(), less);
      return;
    }
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      const Member m = members[i];
      std::size_t j = i;
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  }

  // Appends `s`, a view of the text or a decoded name, by the writer rules.
  void appendBody(std::string_view s) {
    const char* end = s_.data() + s_.size();
    const bool inText = std::less_equal<const char*>()(s_.data(), s.data()) &&
                        std::less_equal<const char*>()(s.data() + s.size(), end);
    const std::size_t plain = plainLength(s.data(), s.size(), inText ? end : s.data() + s.size());
    out_.append(s.data(), plain);
    if (plain < s.size()) appendQuotedBody(out_, s.substr(plain));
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
    // Most strings hold nothing to escape: they are copied up to their closing quote.
    const char* text = s_.data() + pos + 1;
    const std::size_t rest = s_.size() - pos - 1;
    if (const std::size_t plain = plainLength(text, rest, text + rest);
        plain < rest && text[plain] == '"') {
      out_.append(text, plain + 1);
      return pos + plain + 2;
    }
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
  const int base_;
  std::optional<ContainerEnds> ends_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  int objectDepth_ = 0;  // of the open frames, how many are objects
  std::size_t after_ = 0;  // just after the value written last
};

}  // namespace


Result<void> reindent(std::string_view text,
                      const std::function<Result<void>(std::string_view, bool)>& sink,
                      const Masker* masker) {
  constexpr std::size_t kPiece = 64 * 1024;
  Cursor check(text);
  if (auto st = check.skipValue(0); !st) return st;
  check.skipSpace();
  if (!check.atEnd()) return syntaxError(check.pos(), "unexpected data after the value");

  std::string out;
  Result<void> sunk;
  // Hands out what is complete up to the last line feed, once enough has gathered; false once
  // the sink has failed, which ends the walk (a reader that went away, an interrupt).
  auto flush = [&] {
    if (out.size() < kPiece) return true;
    const std::size_t lf = out.rfind('\n');
    if (lf == std::string::npos || lf == 0) return true;
    sunk = sink(std::string_view(out).substr(0, lf + 1), false);
    out.erase(0, lf + 1);
    return static_cast<bool>(sunk);
  };
  Cursor start(text);
  start.skipSpace();
  Reindenter(text, out, masker, 0).run(start.pos(), flush);
  if (!sunk) return sunk;
  return sink(out, true);
}

void appendReindented(std::string& out, std::string_view text, int level, const Masker* masker) {
  Cursor start(text);
  start.skipSpace();
  Reindenter(text, out, masker, level).run(start.pos(), [] { return true; });
}

}  // namespace kovra::json
