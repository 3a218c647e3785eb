#pragma once

// A small YAML 1.2 reader on top of libfyaml's event parser, with just what the Workflow checks
// need: documents read one at a time into a compact node tree, the 1-based line and column of
// every node, and a generic-value view of a document.
//
// Reading rules:
//  1. Every node records where it begins: a scalar at its first character (its quote or block
//     indicator, or its anchor or tag), a block mapping at its first key, a flow collection at
//     its bracket, an empty node after the indicator before it (: - ?). Columns count
//     characters, a tab as one.
//  2. Aliases stay in the tree as alias nodes that point at their anchored node; an anchor is
//     usable once its node is complete, so an alias can never point at one of its ancestors.
//  3. Besides libfyaml's own checks, these fail while reading: nesting deeper than kMaxDepth;
//     invalid UTF-8; a key written without "?" longer than 1,024 characters; a line of flow
//     content (a flow collection, or a multi-line quoted scalar, in a block collection) indented
//     less far than that block collection, or not at all.
//
// Value rules (toValue):
//  4. A plain, untagged scalar is typed by the YAML 1.2 core schema: null ("", "~", "null"),
//     boolean ("true", "false", each also capitalised or in upper case), integer (decimal,
//     "0o" octal, "0x" hexadecimal) or floating point (decimal with fraction or exponent,
//     ".inf", ".nan"). A core tag (!!null, !!bool, !!int, !!float) gives its type; every other
//     scalar, quoted or tagged otherwise, is a string.
//  5. Two keys of one mapping are the same when both are scalars with the same text, or both
//     are collections with the same expanded contents; a repeated key fails.
//  6. The document expanded through its aliases may hold at most kMaxExpandedNodes nodes and
//     nest at most kMaxDepth levels ("billion laughs" documents fail instead of expanding).
//  7. The root must be a mapping whose keys are scalars, or null.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_string.hpp"
#include "base/result.hpp"

namespace kovra::yaml {

inline constexpr std::size_t kMaxDepth = 10000;
// Far more than the nodes of any text of a few MiB written without aliases.
inline constexpr std::uint64_t kMaxExpandedNodes = 2'000'000;

enum class NodeKind : std::uint8_t { scalar, sequence, mapping, alias };

// What a scalar's explicit tag says about its type.
enum class Tag : std::uint8_t { none, null, boolean, integer, floating, string, other };

struct Mark {
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // from 1, in characters
};

using NodeID = std::uint32_t;
class Builder;

struct Node {
  NodeKind kind = NodeKind::scalar;
  bool plain = false;  // a scalar written without quotes or block indicator
  Tag tag = Tag::none;
  bool inKey = false;  // a key of a mapping, or a node inside one
  Mark mark;
  // scalar: the text's range in the document's text store; sequence and mapping: the range of
  // child IDs (a mapping's children are key, value, key, value, ...); alias: begin is the
  // anchored node.
  std::uint32_t begin = 0;
  std::uint32_t size = 0;
  // Where the node stands in the text, in bytes: from where it begins (as `mark`) to just after
  // its last character other than a blank or line break (an empty node: from == to).
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// One document's node tree. Children always come before their parents, and an anchored node
// before its aliases; the root is the last node. The texts of its scalars are, where they can
// be, views of the text the document was read from, which must outlive it.
class Document {
 public:
  NodeID root() const { return static_cast<NodeID>(nodes_.size() - 1); }
  const Node& node(NodeID id) const { return nodes_[id]; }
  std::size_t nodeCount() const { return nodes_.size(); }
  // The children of a sequence or mapping; empty for other nodes.
  std::span<const NodeID> children(NodeID id) const {
    const Node& n = nodes_[id];
    if (n.kind != NodeKind::sequence && n.kind != NodeKind::mapping) return {};
    return {children_.data() + n.begin, n.size};
  }
  // The text of a scalar; empty for other nodes.
  std::string_view text(NodeID id) const {
    const Node& n = nodes_[id];
    if (n.kind != NodeKind::scalar) return {};
    if (n.begin < source_.size()) return {source_.data() + n.begin, n.size};
    return {texts_.data() + (n.begin - source_.size()), n.size};
  }
  // The node an alias stands for; any other node itself.
  NodeID resolve(NodeID id) const {
    const Node& n = nodes_[id];
    return n.kind == NodeKind::alias ? n.begin : id;
  }
  // The first node stored of the tree under `id`, aliases not followed: that tree is every node
  // from it to `id`.
  NodeID treeStart(NodeID id) const {
    for (;;) {
      const Node& n = nodes_[id];
      if ((n.kind != NodeKind::sequence && n.kind != NodeKind::mapping) || n.size == 0) return id;
      id = children_[n.begin];
    }
  }
  // Whether any node is an alias; without one the document expands to itself.
  bool hasAliases() const { return hasAliases_; }
  // The most nodes on a way from the root down to a leaf, as written (aliases not followed).
  std::size_t writtenDepth() const { return writtenDepth_; }

 private:
  friend class Builder;  // fills the tree while reading
  // In memory that is mapped in huge pages once it is large (a large document touches megabytes
  // of it, which in 4 KiB pages costs more page faults than the parse takes).
  std::vector<Node, LargeAllocator<Node>> nodes_;
  std::vector<NodeID, LargeAllocator<NodeID>> children_;
  // A scalar's text is at `begin` in the text read when `begin` is before its end, else at
  // `begin` less the text's size in `texts_` (texts with escapes, folded or joined lines).
  std::string_view source_;
  LargeString texts_;
  bool hasAliases_ = false;
  std::size_t writtenDepth_ = 0;
};

// Masks secrets in a text (a key or anchor name) before a message shows it, and so before it
// is cut to length.
using Mask = std::function<std::string(std::string_view)>;

// A name or key for a message: masked, quoted, control characters escaped, long texts cut after
// 64 characters (never inside one, and only after masking, so no cut can leave part of a secret
// unmasked).
std::string quoted(std::string_view raw, const Mask& mask);

// Reads the documents of one text in turn. The text must outlive the reader and the documents
// it reads. The text must be
// UTF-8: a UTF-16 or UTF-32 byte-order mark and invalid UTF-8 are errors, never converted.
// Names in messages pass through `mask` when one is given.
class Reader {
 public:
  explicit Reader(std::string_view text, Mask mask = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document, or std::nullopt at the end of the input. Failures are domain errors of
  // cli.yaml (the Workflow file's YAML failure) whose detail is the reader's short description,
  // input text as far as it quotes names, such as "invalid multiline plain key" at line 1,
  // column 4, or "cannot load libfyaml.so.0" without a position when libfyaml is missing (see
  // libfyaml.hpp). After an error every further call fails.
  Result<std::optional<Document>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A node seen as a generic value: aliases resolved and scalars typed (rules 4 and 5).
class Value {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    integer,
    floating,
    string,
    sequence,
    mapping,       // a mapping whose keys are all strings
    otherMapping,  // a mapping with at least one key that is not a string
  };

  Value(const Document& doc, NodeID written) : doc_(&doc), written_(written) {
    id_ = doc.resolve(written);
  }

  Type type() const;
  bool isString() const { return type() == Type::string; }
  bool isMapping() const { return type() == Type::mapping; }
  // Where the value is written (for an alias, where the alias is).
  Mark mark() const { return doc_->node(written_).mark; }
  // The document and the node the value stands for (an alias resolved).
  const Document& document() const { return *doc_; }
  NodeID id() const { return id_; }
  // A scalar's text; empty for a collection.
  std::string_view text() const { return doc_->text(id_); }

  // Items of a sequence (empty for any other value).
  std::size_t size() const {
    return doc_->node(id_).kind == NodeKind::sequence ? doc_->children(id_).size() : 0;
  }
  Value item(std::size_t i) const { return Value(*doc_, doc_->children(id_)[i]); }

  // The value of the member whose key's text is `name`, in any mapping (also one with
  // non-string keys; keys that are collections never match).
  std::optional<Value> member(std::string_view name) const;

 private:
  const Document* doc_;
  NodeID written_;
  NodeID id_;
};

// The type of a scalar by rule 4.
Value::Type scalarType(const Node& node, std::string_view text);

// What a failure of toValue is about, for callers that name it apart: a repeated key (rule 5),
// a root that is not a mapping with scalar keys (rule 7), or a document that expands beyond the
// bounds of rule 6.
enum class Fault : std::uint8_t { duplicateKey, root, bounds };

// Checks the document by rules 5 to 7 and gives its root as a value. Failures are located domain
// errors as those of Reader::next; `fault`, when given, is set to what a failure is about.
Result<Value> toValue(const Document& doc, const Mask& mask = {}, Fault* fault = nullptr);

}  // namespace kovra::yaml
