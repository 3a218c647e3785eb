// The reindenter: the indented encoding of JSON text written straight from the text, the same
// bytes as the writer gives for the parsed value.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/json_escape.hpp"

namespace kovra::json {

using namespace detail;

namespace {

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
  // what is held stays small even where deep nesting makes every line long. Stops as soon as
  // `flush` returns false: nothing more would be handed out.
  template <class Flush>
  void run(std::size_t pos, Flush&& flush) {
    if (begin(pos)) return;
    while (depth_ > 0) {
      if (!flush()) return;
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
  std::optional<ContainerEnds> ends;
  if (shape.maxObjectDepth > Reindenter::kMaxRescanDepth) ends.emplace(text);
  Reindenter(text, out, masker, ends ? &*ends : nullptr).run(start.pos(), flush);
  if (!sunk) return sunk;
  return sink(out, true);
}

}  // namespace kovra::json
