#include "workflow/yaml.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "workflow/libyaml.hpp"

namespace kovra::yaml {

namespace {

// A failure of the reader: its short description and, where there is one, its position.
Error failure(std::string what, Mark at = {}) {
  return Error::domain("cli.yaml", std::move(what), static_cast<int>(at.line),
                       static_cast<int>(at.column));
}

Mark markOf(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

// A name or key for a message: masked, quoted, control characters escaped, long texts cut after
// 64 characters (never inside one, and only after masking, so no cut can leave part of a secret
// unmasked).
std::string quoted(std::string_view raw, const Mask& mask) {
  constexpr std::size_t kShown = 64;
  const std::string masked = mask ? mask(raw) : std::string(raw);
  std::string_view s = masked;
  std::size_t end = 0;
  for (std::size_t shown = 0; end < s.size() && shown < kShown; ++shown)
    end += utf8::decode(s, end).length;
  std::string out = "\"";
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += ascii::kHexLower[c >> 4];
      out += ascii::kHexLower[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < s.size()) out += "...";
  return out + "\"";
}

Tag tagOf(const yaml_char_t* tag) {
  if (tag == nullptr) return Tag::none;
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t == YAML_NULL_TAG) return Tag::null;
  if (t == YAML_BOOL_TAG) return Tag::boolean;
  if (t == YAML_INT_TAG) return Tag::integer;
  if (t == YAML_FLOAT_TAG) return Tag::floating;
  if (t == YAML_STR_TAG) return Tag::string;
  return Tag::other;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isCoreInt(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  if (s.starts_with("0x")) return allOf(s.substr(2), ascii::isHexDigit);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, ascii::isDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && ascii::isDigit(s[i])) ++i;
    return i - from;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// ---- Document ----

std::span<const NodeID> Document::children(NodeID id) const {
  const Node& n = nodes_[id];
  if (n.kind != NodeKind::sequence && n.kind != NodeKind::mapping) return {};
  return std::span<const NodeID>(children_).subspan(n.begin, n.size);
}

std::string_view Document::text(NodeID id) const {
  const Node& n = nodes_[id];
  if (n.kind != NodeKind::scalar) return {};
  return std::string_view(texts_).substr(n.begin, n.size);
}

NodeID Document::resolve(NodeID id) const {
  const Node& n = nodes_[id];
  return n.kind == NodeKind::alias ? n.begin : id;
}

// ---- Reader ----

struct Reader::State {
  const LibYaml* lib = nullptr;  // nullptr when no parser could be set up
  yaml_parser_t parser;
  std::string_view text;
  Mask mask;
  bool started = false;  // the stream-start event was consumed
  bool failed = false;
  bool ended = false;
  Error error;
};

Reader::Reader(std::string_view text, Mask mask) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.text = text;
  s.mask = std::move(mask);
  const LibYaml* lib = libYaml();
  s.failed = true;
  if (lib == nullptr) {
    s.error = failure(std::string("cannot load ") + kLibYamlName);
    return;
  }
  if (lib->parserInitialize(&s.parser) == 0) {
    s.error = failure("out of memory");
    return;
  }
  s.lib = lib;
  s.failed = false;
  s.lib->parserSetInputString(&s.parser, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
}

Reader::~Reader() {
  if (state_->lib != nullptr) state_->lib->parserDelete(&state_->parser);
}

namespace {

// The libyaml failure, located.
Error parserError(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem != nullptr ? p.problem : "invalid YAML";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return failure("out of memory");
    case YAML_READER_ERROR: {
      // Reader errors carry a byte offset instead of a mark.
      std::size_t offset = std::min(p.problem_offset, text.size());
      Mark m{1, 1};
      for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
          ++m.line;
          m.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
          ++m.column;
        }
      }
      return failure(std::move(problem), m);
    }
    default:
      return failure(std::move(problem), markOf(p.problem_mark));
  }
}

// Owns one event and frees it on every way out.
struct Event {
  const LibYaml& lib;
  yaml_event_t e{};
  explicit Event(const LibYaml& l) : lib(l) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { lib.eventDelete(&e); }
};

}  // namespace

// Builds one document from its events. Nodes are stored when complete, so children precede
// their parent; the pending list holds the finished children of the collections still open.
class Builder {
 public:
  // Reserving by the text's size costs nothing until used, and spares a large document the
  // copies of repeated growth.
  Builder(Document& doc, std::size_t textSize, const Mask& mask) : doc_(doc), mask_(mask) {
    doc_.nodes_.reserve(textSize / 2 + 1);
    doc_.texts_.reserve(textSize);
    pending_.reserve(textSize / 2 + 1);
  }

  Result<void> scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    Node n;
    n.kind = NodeKind::scalar;
    n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    n.tag = tagOf(s.tag);
    n.mark = markOf(e.start_mark);
    n.begin = static_cast<std::uint32_t>(doc_.texts_.size());
    n.size = static_cast<std::uint32_t>(s.length);
    doc_.texts_.append(reinterpret_cast<const char*>(s.value), s.length);
    return add(n, s.anchor);
  }

  Result<void> open(const yaml_event_t& e, NodeKind kind) {
    if (open_.size() >= kMaxDepth)
      return failure("nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                     markOf(e.start_mark));
    const yaml_char_t* anchor =
        kind == NodeKind::mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
    Open o;
    o.kind = kind;
    o.mark = markOf(e.start_mark);
    o.pendingFrom = pending_.size();
    if (anchor != nullptr) o.anchor = reinterpret_cast<const char*>(anchor);
    open_.push_back(std::move(o));
    return {};
  }

  Result<void> close() {
    Open o = std::move(open_.back());
    open_.pop_back();
    Node n;
    n.kind = o.kind;
    n.mark = o.mark;
    n.begin = static_cast<std::uint32_t>(doc_.children_.size());
    n.size = static_cast<std::uint32_t>(pending_.size() - o.pendingFrom);
    doc_.children_.insert(doc_.children_.end(), pending_.begin() + o.pendingFrom, pending_.end());
    pending_.resize(o.pendingFrom);
    const yaml_char_t* anchor =
        o.anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(o.anchor.c_str());
    return add(n, anchor);
  }

  Result<void> alias(const yaml_event_t& e) {
    std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto found = anchors_.find(name);
    Mark mark = markOf(e.start_mark);
    if (found == anchors_.end()) return failure("unknown anchor " + quoted(name, mask_), mark);
    Node n;
    n.kind = NodeKind::alias;
    n.mark = mark;
    n.begin = found->second;
    return add(n, nullptr);
  }

 private:
  struct Open {
    NodeKind kind;
    Mark mark;
    std::size_t pendingFrom;
    std::string anchor;
  };

  Result<void> add(const Node& n, const yaml_char_t* anchor) {
    if (doc_.nodes_.size() >= std::numeric_limits<NodeID>::max() ||
        doc_.texts_.size() >= std::numeric_limits<std::uint32_t>::max())
      return failure("document too large", n.mark);
    auto id = static_cast<NodeID>(doc_.nodes_.size());
    doc_.nodes_.push_back(n);
    pending_.push_back(id);
    // A later anchor of the same name replaces an earlier one.
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = id;
    return {};
  }

  Document& doc_;
  const Mask& mask_;
  std::vector<Open> open_;
  std::vector<NodeID> pending_;
  std::unordered_map<std::string, NodeID> anchors_;
};

Result<std::optional<Document>> Reader::next() {
  State& s = *state_;
  if (s.failed) return s.error;
  if (s.ended) return std::optional<Document>();

  auto fail = [&s](Error e) {
    s.failed = true;
    s.error = e;
    return e;
  };
  auto parse = [&s](Event& ev) { return s.lib->parserParse(&s.parser, &ev.e) != 0; };

  if (!s.started) {
    // libyaml would read UTF-16 by its byte-order mark (and take the start of UTF-32 for it),
    // and the text sent on would not be the document that was checked. Without such a mark it
    // reads UTF-8 and refuses invalid sequences itself.
    const std::string_view t = s.text;
    const char* other = t.starts_with(std::string_view("\xFF\xFE\0\0", 4)) ||
                                t.starts_with(std::string_view("\0\0\xFE\xFF", 4))
                            ? "cli.yamlUTF32"
                        : t.starts_with("\xFF\xFE") || t.starts_with("\xFE\xFF") ? "cli.yamlUTF16"
                                                                                 : nullptr;
    if (other) return fail(Error::domain("cli.yaml", other, 0, 0, Error::Detail::message));
    Event ev(*s.lib);
    if (!parse(ev)) return fail(parserError(s.parser, s.text));
    s.started = true;  // the first event is always the stream start
  }

  {
    Event ev(*s.lib);
    if (!parse(ev)) return fail(parserError(s.parser, s.text));
    if (ev.e.type == YAML_STREAM_END_EVENT) {
      s.ended = true;
      return std::optional<Document>();
    }
  }

  Document doc;
  Builder builder(doc, s.text.size(), s.mask);
  for (;;) {
    Event ev(*s.lib);
    if (!parse(ev)) return fail(parserError(s.parser, s.text));
    Result<void> step;
    switch (ev.e.type) {
      case YAML_SCALAR_EVENT:
        step = builder.scalar(ev.e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        step = builder.open(ev.e, NodeKind::sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        step = builder.open(ev.e, NodeKind::mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        step = builder.close();
        break;
      case YAML_ALIAS_EVENT:
        step = builder.alias(ev.e);
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (doc.nodeCount() == 0) return fail(failure("empty document", markOf(ev.e.start_mark)));
        return std::optional<Document>(std::move(doc));
      default:
        return fail(failure("unexpected YAML event", markOf(ev.e.start_mark)));
    }
    if (!step) return fail(step.error());
  }
}

// ---- Values ----

Value::Type scalarType(const Node& node, std::string_view s) {
  switch (node.tag) {
    case Tag::null:
      return Value::Type::null;
    case Tag::boolean:
      return Value::Type::boolean;
    case Tag::integer:
      return Value::Type::integer;
    case Tag::floating:
      return Value::Type::floating;
    case Tag::string:
    case Tag::other:
      return Value::Type::string;
    case Tag::none:
      break;
  }
  if (!node.plain) return Value::Type::string;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Type::null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return Value::Type::boolean;
  if (isCoreInt(s)) return Value::Type::integer;
  if (isCoreFloat(s)) return Value::Type::floating;
  return Value::Type::string;
}

Value::Type Value::type() const {
  const Node& n = doc_->node(id_);
  switch (n.kind) {
    case NodeKind::sequence:
      return Type::sequence;
    case NodeKind::mapping: {
      auto kids = doc_->children(id_);
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        NodeID key = doc_->resolve(kids[i]);
        const Node& k = doc_->node(key);
        if (k.kind != NodeKind::scalar || scalarType(k, doc_->text(key)) != Type::string)
          return Type::otherMapping;
      }
      return Type::mapping;
    }
    default:
      return scalarType(n, doc_->text(id_));
  }
}

std::size_t Value::size() const {
  return doc_->node(id_).kind == NodeKind::sequence ? doc_->children(id_).size() : 0;
}

Value Value::item(std::size_t i) const { return Value(*doc_, doc_->children(id_)[i]); }

std::optional<Value> Value::member(std::string_view name) const {
  if (doc_->node(id_).kind != NodeKind::mapping) return std::nullopt;
  auto kids = doc_->children(id_);
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    NodeID key = doc_->resolve(kids[i]);
    if (doc_->node(key).kind == NodeKind::scalar && doc_->text(key) == name)
      return Value(*doc_, kids[i + 1]);
  }
  return std::nullopt;
}

namespace {

// Gives equal keys equal numbers (rule 5): scalars by their text, collections by kind and the
// numbers of their children. Each node is numbered once, so the work is linear in the written
// document even when aliases repeat a collection.
class KeyNumbers {
 public:
  explicit KeyNumbers(const Document& doc) : doc_(doc) {}

  // Recursion depth is bounded by the expanded depth, which toValue checks first.
  std::uint32_t of(NodeID id) {
    id = doc_.resolve(id);
    if (auto found = memo_.find(id); found != memo_.end()) return found->second;
    const Node& n = doc_.node(id);
    std::string signature;
    if (n.kind == NodeKind::scalar) {
      signature = "s";
      signature += doc_.text(id);
    } else {
      signature = n.kind == NodeKind::mapping ? "m" : "q";
      for (NodeID child : doc_.children(id)) {
        std::uint32_t number = of(child);
        signature.append(reinterpret_cast<const char*>(&number), sizeof number);
      }
    }
    std::uint32_t number =
        numbers_.try_emplace(std::move(signature), static_cast<std::uint32_t>(numbers_.size()))
            .first->second;
    memo_.emplace(id, number);
    return number;
  }

 private:
  const Document& doc_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::unordered_map<NodeID, std::uint32_t> memo_;
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The smallest position whose key equals a key at an earlier position, or kNone.
template <typename Key>
std::size_t firstRepeat(std::vector<std::pair<Key, std::size_t>>& keys) {
  std::sort(keys.begin(), keys.end());
  std::size_t first = kNone;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].first == keys[i - 1].first) first = std::min(first, keys[i].second);
  }
  return first;
}

}  // namespace

Result<Value> toValue(const Document& doc, const Mask& mask) {
  const NodeID root = doc.root();
  const Node& r = doc.node(root);
  if (r.kind == NodeKind::sequence)
    return failure("the document is a sequence, not a mapping", r.mark);
  if (r.kind == NodeKind::scalar && scalarType(r, doc.text(root)) != Value::Type::null)
    return failure("the document is a scalar, not a mapping", r.mark);

  // Expanded size and depth of every node, children first (they come first in the tree).
  // Both saturate just past their limits, so they fit in small integers.
  static_assert(kMaxExpandedNodes < std::numeric_limits<std::uint32_t>::max() / 2);
  static_assert(kMaxDepth < std::numeric_limits<std::uint16_t>::max());
  std::vector<std::uint32_t> expanded(doc.nodeCount());
  std::vector<std::uint16_t> depth(doc.nodeCount());
  for (NodeID id = 0; id < doc.nodeCount(); ++id) {
    const Node& n = doc.node(id);
    if (n.kind == NodeKind::alias) {
      expanded[id] = expanded[n.begin];
      depth[id] = depth[n.begin];
      continue;
    }
    std::uint64_t size = 1;
    std::uint16_t deepest = 0;
    for (NodeID child : doc.children(id)) {
      size += expanded[child];
      deepest = std::max(deepest, depth[child]);
    }
    expanded[id] = static_cast<std::uint32_t>(std::min(size, kMaxExpandedNodes + 1));
    depth[id] = static_cast<std::uint16_t>(deepest + 1);
    if (expanded[id] > kMaxExpandedNodes)
      return failure("the document expands through its aliases to too many nodes", n.mark);
    if (depth[id] > kMaxDepth)
      return failure(
          "aliases nest the document deeper than " + std::to_string(kMaxDepth) + " levels", n.mark);
  }

  // Repeated keys: scalar keys compared by text, the rare collection keys by number. The
  // earliest key, in document order, that repeats an earlier one of its mapping is reported.
  KeyNumbers numbers(doc);
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  std::vector<std::pair<std::uint32_t, std::size_t>> collections;
  for (NodeID id = 0; id < doc.nodeCount(); ++id) {
    if (doc.node(id).kind != NodeKind::mapping) continue;
    auto kids = doc.children(id);
    texts.clear();
    collections.clear();
    for (std::size_t i = 0; i < kids.size(); i += 2) {
      NodeID key = doc.resolve(kids[i]);
      if (doc.node(key).kind == NodeKind::scalar)
        texts.emplace_back(doc.text(key), i);
      else
        collections.emplace_back(numbers.of(key), i);
    }
    std::size_t repeat = firstRepeat(texts);
    if (std::size_t other = firstRepeat(collections); other < repeat) repeat = other;
    if (repeat == kNone) continue;
    NodeID key = doc.resolve(kids[repeat]);
    std::string shown =
        doc.node(key).kind == NodeKind::scalar ? " " + quoted(doc.text(key), mask) : "";
    return failure("duplicate mapping key" + shown, doc.node(kids[repeat]).mark);
  }

  if (r.kind == NodeKind::mapping) {
    auto kids = doc.children(root);
    for (std::size_t i = 0; i < kids.size(); i += 2) {
      if (doc.node(doc.resolve(kids[i])).kind != NodeKind::scalar)
        return failure("a key of the document is not a scalar", doc.node(kids[i]).mark);
    }
  }
  return Value(doc, root);
}

}  // namespace kovra::yaml
