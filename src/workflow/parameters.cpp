#include "workflow/parameters.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kovra {

namespace {

using yaml::Document;
using yaml::Node;
using yaml::NodeID;
using yaml::NodeKind;

Error named(const char* key, std::string_view name, const yaml::Mask& mask,
            std::string more = {}) {
  return Error::domain(key, yaml::quoted(name, mask) + more);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The key and the written value of the member `name` of a mapping.
struct Member {
  NodeID key;
  NodeID value;
};

std::optional<Member> memberOf(const Document& doc, NodeID mapping, std::string_view name) {
  const NodeID m = doc.resolve(mapping);
  if (doc.node(m).kind != NodeKind::mapping) return std::nullopt;
  auto kids = doc.children(m);
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const NodeID key = doc.resolve(kids[i]);
    if (doc.node(key).kind == NodeKind::scalar && doc.text(key) == name)
      return Member{kids[i], kids[i + 1]};
  }
  return std::nullopt;
}

// The anchors and tags written at the start of a node: where they end, and the anchors (each
// followed by a blank) to write again before a new value.
struct Properties {
  std::size_t end;
  std::string anchors;
};

Properties propertiesOf(std::string_view text, const Node& n) {
  Properties p{n.from, {}};
  std::size_t i = n.from;
  while (i < text.size() && (text[i] == '&' || text[i] == '!')) {
    std::size_t end = i;
    while (end < text.size() && !isBlank(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']')
      ++end;
    if (text[i] == '&') {
      p.anchors.append(text.substr(i, end - i));
      p.anchors += ' ';
    }
    p.end = end;
    i = end;
    while (i < text.size() && isBlank(text[i])) ++i;
  }
  return p;
}

// After the ':' that follows a key: past blanks, line breaks and comments. std::nullopt when no
// ':' follows.
std::optional<std::size_t> afterColon(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (isBlank(text[i])) {
      ++i;
    } else {
      break;
    }
  }
  if (i < text.size() && text[i] == ':') return i + 1;
  return std::nullopt;
}

struct Edit {
  std::size_t from;
  std::size_t to;
  std::string with;
};

// The change that sets the value of one entry, or std::nullopt when it cannot be made in place.
std::optional<Edit> setValue(std::string_view text, const Document& doc, NodeID entry,
                             const std::string& quoted) {
  if (auto member = memberOf(doc, entry, "value")) {
    const Node& v = doc.node(member->value);
    const Properties props = propertiesOf(text, v);
    std::size_t first = props.end;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
    const bool collection = v.kind == NodeKind::mapping || v.kind == NodeKind::sequence;
    if (collection && first < text.size() && text[first] != '[' && text[first] != '{') {
      // A block collection: everything after the colon goes, down to its last character.
      auto colon = afterColon(text, doc.node(member->key).to);
      if (!colon) return std::nullopt;
      return Edit{*colon, v.to, " " + props.anchors + quoted};
    }
    const std::size_t to = std::max<std::size_t>(v.to, props.end);
    const bool bare = v.from == to && v.from > 0 && text[v.from - 1] == ':';
    return Edit{v.from, to, (bare ? " " : "") + props.anchors + quoted};
  }
  // No value yet: one more member after the last.
  const NodeID m = doc.resolve(entry);
  const Node& mapping = doc.node(m);
  const Properties props = propertiesOf(text, mapping);
  std::size_t first = props.end;
  while (first < text.size() && isBlank(text[first])) ++first;
  if (first < text.size() && text[first] == '{') {
    if (mapping.to == 0 || text[mapping.to - 1] != '}') return std::nullopt;
    std::size_t at = mapping.to - 1;
    std::size_t before = at;
    while (before > first && isBlank(text[before - 1])) --before;
    const bool comma = before > first + 1 && text[before - 1] == ',';
    return Edit{at, at, std::string(comma ? " " : ", ") + "value: " + quoted};
  }
  auto kids = doc.children(m);
  if (kids.empty()) return std::nullopt;
  if (mapping.from > 0 && !isBlank(text[mapping.from - 1]) && text[mapping.from - 1] != '-')
    return std::nullopt;  // a flow pair outside braces
  // At the end of the line of its last character, indented as its first key.
  std::size_t at = mapping.to;
  while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
  const bool crlf = at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
  const std::string indent(doc.node(kids[0]).mark.column - 1, ' ');
  return Edit{at, at, (crlf ? "\r\n" : "\n") + indent + "value: " + quoted};
}

// The entries of spec.arguments.parameters, by the text of their name.
std::vector<std::pair<std::string_view, NodeID>> declared(const Document& doc) {
  std::vector<std::pair<std::string_view, NodeID>> entries;
  auto spec = memberOf(doc, doc.root(), "spec");
  auto arguments = spec ? memberOf(doc, spec->value, "arguments") : std::nullopt;
  auto parameters = arguments ? memberOf(doc, arguments->value, "parameters") : std::nullopt;
  if (!parameters) return entries;
  const NodeID list = doc.resolve(parameters->value);
  if (doc.node(list).kind != NodeKind::sequence) return entries;
  for (NodeID item : doc.children(list)) {
    auto name = memberOf(doc, item, "name");
    if (!name) continue;
    const NodeID n = doc.resolve(name->value);
    if (doc.node(n).kind != NodeKind::scalar) continue;
    if (yaml::scalarType(doc.node(n), doc.text(n)) != yaml::Value::Type::string) continue;
    entries.emplace_back(doc.text(n), item);
  }
  return entries;
}

// The entry named `name`, the first of them.
std::optional<NodeID> entryNamed(const std::vector<std::pair<std::string_view, NodeID>>& entries,
                                 std::string_view name) {
  for (const auto& [entryName, id] : entries)
    if (entryName == name) return id;
  return std::nullopt;
}

// The first document of `text`.
Result<Document> firstDocument(const std::string& text, const yaml::Mask& mask) {
  yaml::Reader reader(text, mask);
  auto doc = reader.next();
  if (!doc) return std::move(doc).error();
  if (!*doc) return Error::domain("cli.yaml", "EOF");
  return std::move(**doc);
}

}  // namespace

std::vector<ParameterValue> parameterValues(const std::vector<std::string>& given) {
  std::vector<ParameterValue> values;
  values.reserve(given.size());
  for (const std::string& g : given) {
    const std::size_t eq = g.find('=');
    if (eq == std::string::npos)
      values.push_back({g, {}});
    else
      values.push_back({g.substr(0, eq), g.substr(eq + 1)});
  }
  return values;
}

Result<void> checkParameterNames(const std::vector<ParameterValue>& values,
                                 const yaml::Mask& mask) {
  std::unordered_set<std::string_view> seen;
  for (const ParameterValue& p : values) {
    if (!seen.insert(p.name).second) return named("cli.parameterRepeated", p.name, mask);
  }
  return {};
}

std::string doubleQuoted(std::string_view value) {
  std::string out = "\"";
  out.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\r':
          out += "\\r";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += ascii::kHexLower[c >> 4];
        out += ascii::kHexLower[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const utf8::Decoded d = utf8::decode(value, i);
    const char32_t cp = d.codePoint;
    if (d.valid && !((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff)) {
      out.append(value.substr(i, d.length));
    } else {
      // An escape for what may not stand in the text; an invalid byte has none and stays
      // (setParameters refuses such a value).
      if (!d.valid) {
        out += value[i];
      } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += ascii::kHexLower[(cp >> shift) & 15];
      }
    }
    i += d.length;
  }
  return out + "\"";
}

Result<std::string> setParameters(const std::string& text, const std::vector<ParameterValue>& values,
                                  const yaml::Mask& mask) {
  if (values.empty()) return text;
  if (auto names = checkParameterNames(values, mask); !names) return std::move(names).error();
  std::vector<Edit> edits;
  {
    auto doc = firstDocument(text, mask);
    if (!doc) return std::move(doc).error();
    const auto entries = declared(*doc);
    for (const ParameterValue& p : values) {
      const auto entry = entryNamed(entries, p.name);
      if (!entry) {
        if (entries.empty()) return named("cli.parameterNoneDeclared", p.name, mask);
        constexpr std::size_t kShown = 20;
        std::string list = ";";
        for (std::size_t i = 0; i < entries.size() && i < kShown; ++i)
          list += (i ? ", " : " ") + yaml::quoted(entries[i].first, mask);
        if (entries.size() > kShown) list += ", ...";
        return named("cli.parameterUndeclared", p.name, mask, list);
      }
      // Invalid UTF-8 has no escape in YAML.
      if (!utf8::isValid(p.value)) return named("cli.parameterNotSet", p.name, mask);
      auto edit = setValue(text, *doc, *entry, doubleQuoted(p.value));
      if (!edit) return named("cli.parameterNotSet", p.name, mask);
      edits.push_back(std::move(*edit));
    }
  }
  // From the end, so that each change leaves the offsets of the others as they were.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from > b.from; });
  std::string changed = text;
  for (const Edit& e : edits) changed.replace(e.from, e.to - e.from, e.with);

  // The changed text must say what was asked.
  auto doc = firstDocument(changed, mask);
  if (!doc) return std::move(doc).error();
  const auto entries = declared(*doc);
  for (const ParameterValue& p : values) {
    const auto entry = entryNamed(entries, p.name);
    const std::optional<Member> value = entry ? memberOf(*doc, *entry, "value") : std::nullopt;
    const NodeID v = value ? doc->resolve(value->value) : 0;
    if (!value || doc->node(v).kind != NodeKind::scalar ||
        yaml::scalarType(doc->node(v), doc->text(v)) != yaml::Value::Type::string ||
        doc->text(v) != p.value)
      return named("cli.parameterNotSet", p.name, mask);
  }
  return changed;
}

}  // namespace kovra
