// The JSON reader, writer and record filling.
//
// Checked for every input:
//  1. A parsed value writes back (compact and indented) to text that parses to the same value,
//     and writing that again gives the same bytes; the writer never emits raw < > & U+2028
//     U+2029, never a control character but the line feeds of the indented layout (no C0, no
//     DEL, no C1 control), and always emits valid UTF-8.
//  1a. With a masker, the written text and the reindented text still parse and agree, and
//     neither shows the secret, raw or in any escape (no decoded string or name holds it).
//  2. Filling a record agrees with the generic reader: it fails whenever parsing fails, and
//     when every member maps to exactly one field it succeeds exactly when each value has the
//     field's type, with the values the generic reader saw. A failed filling stores nothing in
//     the record's fields.
//  3. Any bytes, quoted by the writer, read back as those bytes with invalid UTF-8 replaced.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_support.hpp"

namespace kovra {
namespace {

using fuzz::memberFold;
using fuzz::membersInText;
using fuzz::membersInValue;
using json::Value;

// The record under test: every kind of field, and an array of records of its own kind, two
// levels deep like the pages the client decodes (the program has no record nested deeper;
// deeper "items" members match no field and are skipped).
constexpr int kRecordLevels = 3;
struct Item {
  std::string name;
  // A view field, copied into `label` once its record has decoded (the view may be of the
  // record's own decoded copy, which goes with the record).
  std::string_view labelView;
  std::string label;
  std::int64_t n = 0;
  bool flag = false;
  std::optional<std::string_view> raw;
  std::vector<Item> items;
  bool itemsPresent = false;
};

json::Record itemRecord(Item& item, int level, bool asRead = false);

// Fills `item` from the element `e`, keeping what its view shows.
Result<void> decodeItem(json::Element& e, Item& item, int level, bool asRead) {
  const json::Record record = itemRecord(item, level, asRead);
  auto ok = e.decode(record);
  item.label = item.labelView;
  return ok;
}

// `asRead`: the arrays are handed out as they are read (arrayAsRead) instead of after the check.
json::Record itemRecord(Item& item, int level, bool asRead) {
  auto record = json::Record()
                    .field("name", &item.name)
                    .view("label", &item.labelView)
                    .field("n", &item.n)
                    .field("flag", &item.flag)
                    .raw("raw", &item.raw);
  if (level + 1 < kRecordLevels) {
    auto element = [&item, level, asRead](json::Element& e) -> Result<void> {
      item.items.emplace_back();
      return decodeItem(e, item.items.back(), level + 1, asRead);
    };
    if (asRead) {
      record.arrayAsRead("items", element, [&item] { item.items.clear(); }, &item.itemsPresent);
    } else {
      record.array("items", element, &item.itemsPresent);
    }
  }
  return record;
}

std::optional<std::int64_t> asInt64(const std::string& number) {
  std::int64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

enum class Prediction { fails, succeeds, unknown };

// What filling an Item from `v` must give, judged from the generic value alone, for a text in
// which no object repeats a member name. Unknown when some field is matched by several member
// names (then the members' order in the text decides, which the generic value no longer shows).
Prediction predict(const Value& v, int level) {
  if (v.isNull()) return Prediction::succeeds;
  if (v.kind() != Value::Kind::object) return Prediction::fails;
  bool fails = false;
  for (std::string_view field : {"name", "label", "n", "flag", "raw", "items"}) {
    if (field == "items" && level + 1 == kRecordLevels) continue;
    bool several = false;
    const Value* member = memberFold(v, field, &several);
    if (several) return Prediction::unknown;
    if (!member || member->isNull() || field == "raw") continue;
    const Value::Kind kind = member->kind();
    if (field == "name" || field == "label") fails |= kind != Value::Kind::string;
    if (field == "flag") fails |= kind != Value::Kind::boolean;
    if (field == "n") fails |= kind != Value::Kind::number || !asInt64(member->text());
    if (field == "items") {
      if (kind != Value::Kind::array) {
        fails = true;
        continue;
      }
      for (const Value& element : member->array()) {
        Prediction p = predict(element, level + 1);
        if (p == Prediction::unknown) return p;
        fails |= p == Prediction::fails;
      }
    }
  }
  return fails ? Prediction::fails : Prediction::succeeds;
}

// After a successful fill of a fresh Item from `v` (predicted to succeed): the fields hold what
// the generic value holds.
void checkSame(const Value& v, const Item& item, int level) {
  if (v.isNull()) {
    FUZZ_CHECK(item.name.empty() && item.label.empty() && item.n == 0 && !item.flag && !item.raw &&
               item.items.empty());
    return;
  }
  const Value* name = memberFold(v, "name");
  FUZZ_CHECK(item.name == (name && !name->isNull() ? name->text() : ""));
  const Value* label = memberFold(v, "label");
  FUZZ_CHECK(item.label == (label && !label->isNull() ? label->text() : ""));
  const Value* n = memberFold(v, "n");
  FUZZ_CHECK(item.n == (n && !n->isNull() ? *asInt64(n->text()) : 0));
  const Value* flag = memberFold(v, "flag");
  FUZZ_CHECK(item.flag == (flag && flag->boolean()));
  const Value* raw = memberFold(v, "raw");
  FUZZ_CHECK(item.raw.has_value() == (raw != nullptr));
  if (raw) {
    auto reparsed = json::parse(*item.raw);
    FUZZ_CHECK(reparsed && *reparsed == *raw);
  }
  const Value* items = level + 1 < kRecordLevels ? memberFold(v, "items") : nullptr;
  const bool isArray = items && items->kind() == Value::Kind::array;
  FUZZ_CHECK(item.itemsPresent == isArray);
  FUZZ_CHECK(item.items.size() == (isArray ? items->array().size() : 0));
  for (std::size_t i = 0; i < item.items.size(); ++i)
    checkSame(items->array()[i], item.items[i], level + 1);
}

bool sameItem(const Item& a, const Item& b) {
  if (a.name != b.name || a.label != b.label || a.n != b.n || a.flag != b.flag || a.raw != b.raw ||
      a.itemsPresent != b.itemsPresent || a.items.size() != b.items.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!sameItem(a.items[i], b.items[i])) return false;
  return true;
}

// The deepest nesting of brackets in valid JSON `text`.
int nestingInText(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// True when `text` (valid UTF-8) holds no control character but line feeds: no C0 control, no
// DEL and no C1 control (U+0080..U+009F, encoded C2 80..C2 9F).
bool noTerminalControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

// Masks one secret made of the characters the writer escapes or that end a string.
class FixedMasker final : public json::Masker {
 public:
  static constexpr std::string_view kSecret = "a\"<\\";
  std::vector<Span> find(std::string_view text) const override {
    std::vector<Span> hits;
    for (std::size_t at = text.find(kSecret); at != std::string_view::npos;
         at = text.find(kSecret, at + kSecret.size()))
      hits.push_back({at, at + kSecret.size()});
    return hits;
  }
  std::string_view replacement() const override { return "[M]"; }
};

bool holdsSecret(const Value& v) {
  if (v.kind() == Value::Kind::string)
    return v.text().find(FixedMasker::kSecret) != std::string::npos;
  for (const Value& e : v.array())
    if (holdsSecret(e)) return true;
  for (const auto& [name, member] : v.object())
    if (name.find(FixedMasker::kSecret) != std::string::npos || holdsSecret(member)) return true;
  return false;
}

// Indented text grows with the square of the nesting (every level indents every line below
// it), so deeply nested values are written compactly only, which keeps the run fast.
constexpr int kMaxIndentedNesting = 256;

void checkWriter(const Value& v, int nesting) {
  for (json::Layout layout : {json::Layout::compact, json::Layout::indented}) {
    if (layout == json::Layout::indented && nesting > kMaxIndentedNesting) continue;
    const std::string written = json::write(v, layout);
    FUZZ_CHECK(utf8::isValid(written));
    FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos);
    FUZZ_CHECK(noTerminalControls(written));
    auto again = json::parse(written);
    FUZZ_CHECK(again && *again == v);
    FUZZ_CHECK(json::write(*again, layout) == written);
  }
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  if (parsed) checkWriter(*parsed, nestingInText(text));

  // reindent writes the indented form straight from the text: the same bytes, or the same
  // refusal, as parsing and writing; every piece but the last ends with a line feed.
  if (!parsed || nestingInText(text) <= kMaxIndentedNesting) {
    std::string pieces;
    bool lastSeen = false;
    auto reindented = json::reindent(text, [&](std::string_view piece, bool last) -> Result<void> {
      FUZZ_CHECK(!lastSeen);
      FUZZ_CHECK(last || (!piece.empty() && piece.back() == '\n'));
      lastSeen = last;
      pieces.append(piece);
      return {};
    });
    FUZZ_CHECK(reindented.ok() == parsed.ok());
    if (parsed) FUZZ_CHECK(lastSeen && pieces == json::write(*parsed, json::Layout::indented));
    if (!parsed) FUZZ_CHECK(pieces.empty());
    FUZZ_CHECK(noTerminalControls(pieces));

    if (parsed) {
      const FixedMasker masker;
      std::string masked;
      auto done = json::reindent(
          text,
          [&](std::string_view piece, bool) -> Result<void> {
            masked.append(piece);
            return {};
          },
          &masker);
      FUZZ_CHECK(done.ok());
      FUZZ_CHECK(masked == json::write(*parsed, json::Layout::indented, &masker));
      FUZZ_CHECK(masked.find(FixedMasker::kSecret) == std::string::npos);
      auto back = json::parse(masked);
      FUZZ_CHECK(back && !holdsSecret(*back));

      // Text already read whole is indented the same way without being checked again.
      std::string appended = "x";
      json::appendReindented(appended, text, 0);
      FUZZ_CHECK(appended == "x" + pieces);
      appended.clear();
      json::appendReindented(appended, text, 0, &masker);
      FUZZ_CHECK(appended == masked);
    }
  }

  Item item;
  const json::Record top = itemRecord(item, 0);
  auto filled = json::decode(text, top);
  item.label = item.labelView;
  if (!filled) {
    // A failed decoding stores nothing in the record's own fields.
    FUZZ_CHECK(item.name.empty() && item.labelView.data() == nullptr && item.n == 0 &&
               !item.flag && !item.raw && !item.itemsPresent);
  }
  if (!parsed) {
    FUZZ_CHECK(!filled);
  } else {
    // With a repeated name every occurrence is type-checked, but the generic value keeps only
    // the last, so it cannot tell the outcome.
    const bool repeats = membersInText(text) != membersInValue(*parsed);
    Prediction expected = repeats ? Prediction::unknown : predict(*parsed, 0);
    if (expected != Prediction::unknown) {
      FUZZ_CHECK(filled.ok() == (expected == Prediction::succeeds));
      if (filled) checkSame(*parsed, item, 0);
    } else if (filled) {
      FUZZ_CHECK(parsed->kind() == json::Value::Kind::object);
    }
  }

  // Arrays read as they come: the same outcome and, on success, the same record.
  Item asRead;
  const json::Record topAsRead = itemRecord(asRead, 0, /*asRead=*/true);
  auto filledAsRead = json::decode(text, topAsRead);
  asRead.label = asRead.labelView;
  FUZZ_CHECK(filledAsRead.ok() == filled.ok());
  if (filled) FUZZ_CHECK(sameItem(asRead, item));

  std::string quoted;
  json::appendQuoted(quoted, text);
  auto unquoted = json::parse(quoted);
  FUZZ_CHECK(unquoted && *unquoted == json::Value(utf8::toValid(text)));
  return 0;
}
