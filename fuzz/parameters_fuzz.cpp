// `--parameter NAME=VALUE`: setParameters and doubleQuoted.
//
// Input: one byte of choices, then VALUE up to the first NUL; after it, optionally, a Workflow
// text of the input's own (then a NUL and the NAME to set, or none for its first declared name).
// Without a text of its own, the choices byte picks one of the layouts below (line ends LF or
// CRLF), each declaring "p" and "q", and which of the two to set.
//
// Checked, with the project's own reader and independently of setParameters' own reading back:
//  - doubleQuoted(VALUE) is one line of printable characters (escapes for the others), and
//    `k: ` followed by it reads as exactly VALUE.
//  - A changed text reads as a document whose NAME entry has a string `value` equal to VALUE;
//    the bytes outside the old value (or, for an entry without one, everything) are as they were,
//    the change standing after the entry's `name`... key and within its value; and the document
//    says what it said before everywhere else (every node but the value the same, in order).
//  - Every failure is one of setParameters' own; VALUE that is not UTF-8 always fails, and on the
//    built-in layouts every UTF-8 VALUE is set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/fuzz_support.hpp"
#include "workflow/parameters.hpp"
#include "workflow/yaml.hpp"

namespace kovra {
namespace {

using yaml::Document;
using yaml::Node;
using yaml::NodeID;
using yaml::NodeKind;
using yaml::Value;

// Declarations of "p" and "q" in the forms a Workflow file writes them. The text of each goes
// between kHead and kTail.
constexpr std::string_view kLayouts[] = {
    "      - name: p\n        value: old\n      - name: q\n",
    "      - name: p   # the learning rate\n        value: \"0.1\"  # kept\n"
    "      - {name: q, value: x}\n",
    "      - name: q\n        value: 1\n      - name: p\n",
    "      - {name: p}\n      - {name: q , value: 'it''s' }\n",
    "      - name: p\n        value: |\n          old\n          text\n\n      - name: q\n"
    "        value: >-\n          folded\n",
    "      - name: p\n        value:\n      - name: q\n        value: ~\n",
    "      - name: p\n        value: &v old\n      - name: q\n        value: *v\n",
    "      - name: p\n        value:\n          - a\n          - b\n      - name: q\n"
    "        value: {a: b}\n",
    "      - value: old\n        name: p\n      - value: !!str 3\n        name: q\n",
    "      - name: \"p\"\n        value: 'old'\n      - {'name': q, value: [1, 2]}\n",
    "      - name: p\n        value: \"multi\n          line\"\n      - name: q\n"
    "        value: plain\n          continued\n",
    "      - name: p\n        value: \"\"\n      - &entry {name: q}\n",
    "      -   name: p\n          value:   spaced   \n      -\n        name: q\n",
    "      - name: p\n        description: last entry\n      - name: q\n        value: x",
};
constexpr std::string_view kHead =
    "apiVersion: argoproj.io/v1alpha1\n"
    "kind: Workflow\n"
    "metadata:\n"
    "  generateName: fuzz-\n"
    "spec:\n"
    "  entrypoint: main\n"
    "  arguments:\n"
    "    parameters:\n";
constexpr std::string_view kTail =
    "\n"
    "  templates:\n"
    "    - name: main\n"
    "      container: {image: alpine}\n";

// The first document of `text` and its root, if it reads (checked for repeated keys and the
// like or not: setParameters only reads).
struct Read {
  std::optional<Document> doc;
  std::optional<Value> root;
};
Read readFirst(std::string_view text) {
  Read r;
  yaml::Reader reader(text);
  auto doc = reader.next();
  if (!doc || !*doc) return r;
  r.doc = std::move(**doc);
  r.root.emplace(*r.doc, r.doc->root());
  return r;
}

// The entries of spec.arguments.parameters, each with the text of its string `name`.
std::vector<std::pair<std::string, Value>> entries(const Value& root) {
  std::vector<std::pair<std::string, Value>> out;
  auto spec = root.member("spec");
  auto arguments = spec ? spec->member("arguments") : std::nullopt;
  auto parameters = arguments ? arguments->member("parameters") : std::nullopt;
  if (!parameters) return out;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    const Value entry = parameters->item(i);
    auto name = entry.member("name");
    if (name && name->isString()) out.emplace_back(std::string(name->text()), entry);
  }
  return out;
}

std::optional<Value> entryNamed(const Value& root, std::string_view name) {
  for (auto& [entryName, entry] : entries(root))
    if (entryName == name) return entry;
  return std::nullopt;
}

// The key and the value, as written, of the member `name` of the mapping `m`.
std::optional<std::pair<NodeID, NodeID>> memberNodes(const Document& doc, NodeID m,
                                                     std::string_view name) {
  auto kids = doc.children(m);
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const NodeID key = doc.resolve(kids[i]);
    if (doc.node(key).kind == NodeKind::scalar && doc.text(key) == name)
      return std::pair(kids[i], kids[i + 1]);
  }
  return std::nullopt;
}

// Whether the trees at `a` (in `da`) and `b` (in `db`) say the same: kinds, scalar styles, tags
// and texts, children in order; aliases are compared as aliases. Under `entry` (a node of `da`)
// the member `value` is left out on both sides.
bool sameTree(const Document& da, NodeID a, const Document& db, NodeID b, NodeID entry) {
  const Node& na = da.node(a);
  const Node& nb = db.node(b);
  if (na.kind != nb.kind) return false;
  if (na.kind == NodeKind::alias) return true;
  if (na.kind == NodeKind::scalar)
    return na.plain == nb.plain && na.tag == nb.tag && da.text(a) == db.text(b);
  auto ka = da.children(a);
  auto kb = db.children(b);
  std::vector<std::size_t> ia, ib;  // the children compared, by index
  auto pick = [](const Document& d, std::span<const NodeID> kids, bool skipValue,
                 std::vector<std::size_t>& out) {
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (skipValue && i % 2 == 0 && i + 1 < kids.size()) {
        const NodeID key = d.resolve(kids[i]);
        if (d.node(key).kind == NodeKind::scalar && d.text(key) == "value") {
          ++i;
          continue;
        }
      }
      out.push_back(i);
    }
  };
  const bool atEntry = na.kind == NodeKind::mapping && a == entry;
  pick(da, ka, atEntry, ia);
  pick(db, kb, atEntry, ib);
  if (ia.size() != ib.size()) return false;
  for (std::size_t i = 0; i < ia.size(); ++i)
    if (!sameTree(da, ka[ia[i]], db, kb[ib[i]], entry)) return false;
  return true;
}

// doubleQuoted(VALUE) writes no control character, DEL, C1 control, line or paragraph
// separator or byte-order mark as it is (other readers take some for line breaks), and the
// document `k: <quoted>` gives VALUE back.
void checkQuoted(const std::string& value) {
  const std::string quoted = doubleQuoted(value);
  for (std::size_t i = 0; i < quoted.size();) {
    const utf8::Decoded d = utf8::decode(quoted, i);
    FUZZ_CHECK(d.valid && !fuzz::isControl(d.codePoint) && d.codePoint != 0x2028 &&
               d.codePoint != 0x2029 && d.codePoint != 0xfeff);
    i += d.length;
  }
  const std::string text = "k: " + quoted + "\n";
  Read r = readFirst(text);
  FUZZ_CHECK(r.doc.has_value() && yaml::toValue(*r.doc).ok());
  auto v = r.root->member("k");
  FUZZ_CHECK(v && v->type() == Value::Type::string && v->text() == value);
}

void checkSet(const std::string& text, const std::string& name, const std::string& value,
              bool mustSet) {
  const bool valid = utf8::isValid(value);
  if (valid) checkQuoted(value);
  auto changed = setParameters(text, {{name, value}}, {});
  Read before = readFirst(text);
  std::optional<Value> entry = before.root ? entryNamed(*before.root, name) : std::nullopt;

  if (!changed) {
    const Error& e = changed.error();
    const std::string_view key = e.key();
    FUZZ_CHECK(key == "cli.yaml" || key == "cli.parameterNoneDeclared" ||
               key == "cli.parameterUndeclared" || key == "cli.parameterNotSet");
    if (key == "cli.parameterNoneDeclared" || key == "cli.parameterUndeclared") {
      FUZZ_CHECK(before.root.has_value() && !entry);
      FUZZ_CHECK(entries(*before.root).empty() == (key == "cli.parameterNoneDeclared"));
    }
    if (key == "cli.parameterNotSet") FUZZ_CHECK(entry.has_value());
    FUZZ_CHECK(!mustSet || !valid);
    return;
  }
  FUZZ_CHECK(valid);
  FUZZ_CHECK(before.root.has_value() && entry.has_value());

  // It reads back with the value.
  Read after = readFirst(*changed);
  FUZZ_CHECK(after.root.has_value());
  auto newEntry = entryNamed(*after.root, name);
  FUZZ_CHECK(newEntry.has_value());
  auto newValue = newEntry->member("value");
  FUZZ_CHECK(newValue && newValue->type() == Value::Type::string && newValue->text() == value);

  // Every byte outside the change is as it was: what differs lies after the key `value` and
  // within its old value (with the anchor or tag written before it), or, where the entry had no
  // value, the new text is the old one with something inserted into the entry.
  const std::string_view a = text, b = *changed;
  std::size_t prefix = 0;  // bytes the same from the start
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;  // bytes the same from the end
  while (suffix < a.size() && suffix < b.size() &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  const Document& doc = *before.doc;
  const NodeID entryID = entry->id();
  const Node& entryNode = doc.node(entryID);
  if (auto member = memberNodes(doc, entryID, "value")) {
    // a[0, key end) and a[limit, end) are kept, in that order.
    const std::size_t keyEnd = doc.node(member->first).to;
    std::size_t limit = std::max(keyEnd, static_cast<std::size_t>(doc.node(member->second).to));
    while (limit < a.size() && std::string_view(" \t\r\n,}]").find(a[limit]) == std::string_view::npos)
      ++limit;
    FUZZ_CHECK(prefix >= keyEnd && suffix >= a.size() - limit &&
               b.size() >= keyEnd + (a.size() - limit));
  } else {
    // Inserted at a point t with a[0, t) and a[t, end) both kept.
    FUZZ_CHECK(b.size() > a.size() && prefix + suffix >= a.size());
    std::size_t lineEnd = entryNode.to;
    while (lineEnd < a.size() && a[lineEnd] != '\n' && a[lineEnd] != '\r') ++lineEnd;
    const std::size_t first = a.size() - std::min(suffix, a.size());
    const std::size_t last = std::min(prefix, a.size());
    FUZZ_CHECK(std::max<std::size_t>(first, entryNode.from) <= std::min(last, lineEnd));
  }

  // And the document says the same everywhere else.
  FUZZ_CHECK(sameTree(doc, doc.root(), *after.doc, after.doc->root(), entryID));
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  fuzz::Input in(data, size);
  const std::uint8_t choices = in.byte();
  const std::vector<std::string> parts = fuzz::split(in.rest(), '\0');
  const std::string& value = parts[0];
  if (parts.size() > 1 && !parts[1].empty()) {
    // A text of the input's own, and the name given or its first declared one.
    const std::string& text = parts[1];
    std::string name = parts.size() > 2 ? parts[2] : "";
    if (name.empty()) {
      Read r = readFirst(text);
      auto declared = r.root ? entries(*r.root) : std::vector<std::pair<std::string, Value>>();
      name = declared.empty() ? "p" : declared.front().first;
    }
    checkSet(text, name, value, false);
    return 0;
  }
  std::string layout = std::string(kHead) +
                       std::string(kLayouts[(choices & 0x0f) % std::size(kLayouts)]) +
                       std::string(kTail);
  if (choices & 0x10) {
    std::string crlf;
    for (char c : layout) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    layout = std::move(crlf);
  }
  checkSet(layout, choices & 0x20 ? "q" : "p", value, true);
  return 0;
}
