#include "workflow/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace kovra::yaml {
namespace {

using Type = Value::Type;

// A reader failure as "detail (line:column)", or "detail" when it has no position.
std::string describe(const Error& e) {
  std::string s = e.detail();
  if (e.line() != 0) s += " (" + std::to_string(e.line()) + ":" + std::to_string(e.column()) + ")";
  return s;
}

// The only document of `text`, which must parse. A document refers to the text it was read
// from, so the texts are kept until the tests end.
Document parseOne(std::string text) {
  static std::deque<std::string> kept;
  Reader reader(kept.emplace_back(std::move(text)));
  auto doc = reader.next();
  EXPECT_TRUE(doc.ok()) << describe(doc.error());
  EXPECT_TRUE(doc.ok() && doc->has_value());
  return std::move(**doc);
}

// The failure of reading and converting the first document of `text`, or "" when both pass.
std::string firstError(const std::string& text) {
  Reader reader(text);
  auto doc = reader.next();
  if (!doc) return describe(doc.error());
  if (!*doc) return "no document";
  auto value = toValue(**doc);
  return value ? "" : describe(value.error());
}

std::string position(Mark m) { return std::to_string(m.line) + ":" + std::to_string(m.column); }

TEST(YamlReader, ReadsDocumentsOneByOneThenReportsTheEnd) {
  const std::string text = "a: 1\n---\n- x\n--- # empty\n";
  Reader reader(text);
  auto first = reader.next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->node((*first)->root()).kind, NodeKind::mapping);
  auto second = reader.next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->node((*second)->root()).kind, NodeKind::sequence);
  auto third = reader.next();
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ((*third)->text((*third)->root()), "");
  for (int i = 0; i < 2; ++i) {
    auto end = reader.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(YamlReader, TextWithoutDocumentEndsAtOnce) {
  for (const std::string text : {"", "   \n", "# only a comment\n\n# and another\n"}) {
    SCOPED_TRACE(text);
    Reader reader(text);
    auto doc = reader.next();
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(doc->has_value());
  }
}

TEST(YamlReader, ErrorsAreShortAndLocatedAndStick) {
  const std::string text = "a: 1\n b: 2\nc: [\n";
  Reader reader(text);
  auto doc = reader.next();
  ASSERT_FALSE(doc.ok());
  const Error& e = doc.error();
  EXPECT_EQ(e.key(), "cli.yaml");
  EXPECT_EQ(e.detail(), "invalid multiline plain key");
  EXPECT_EQ(e.detailKind(), Error::Detail::input);
  EXPECT_EQ(e.line(), 1);
  EXPECT_EQ(e.column(), 4);
  auto again = reader.next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(describe(again.error()), describe(e));

  // Columns count characters, a tab as one.
  EXPECT_EQ(firstError("a:\t'open\n"), "single-quoted scalar without closing quote (1:5)");
  EXPECT_EQ(firstError("- a\nb: c\n"), "invalid scalar at the end of block sequence (2:1)");
  EXPECT_EQ(firstError("k:\t\"\xc3\xa9\"# x\n"),
            "invalid comment without whitespace after double-quoted scalar (1:7)");
  // Invalid UTF-8 fails at its first byte, wherever it stands.
  EXPECT_EQ(firstError("a: 1\nb: \xff\n"), "invalid UTF-8 (2:4)");
  EXPECT_EQ(firstError("a: 1\n# caf\xe9\n"), "invalid UTF-8 (2:6)");
  // libfyaml leaves its parser broken after this failure (destroying it crashed).
  EXPECT_EQ(firstError("? a:\t:\n"), "cannot use tab for indentation of block entry (1:5)");
  EXPECT_EQ(firstError("k:\n  ? a:\t- x\n"),
            "cannot use tab for indentation of block entry (2:7)");
}

// The text of each kind of scalar, also where it is put together from the lines written.
TEST(YamlReader, ScalarsReadAsWritten) {
  struct Case {
    std::string yaml;  // the scalar, as the value of `k`
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"plain\n  on two lines", "plain on two lines"},
      {"\"double \\x41\\n\"", "double A\n"},
      {"'it''s'", "it's"},
      {"'a''''''''b'", "a''''b"},  // libfyaml 0.7.12 makes "a'''''"
      {"''''': : x''y'''", "'': : x'y'"},
      {"'x'''''''''''", "x'''''"},
      {"'one\n  two\n\n  three  \n   four '", "one two\nthree four "},
      {"'''a\n  ''b'", "'a 'b"},
      {"'\n  lead'", " lead"},
      {"'trail\n  '", "trail "},
      {"'tail\n\n  '", "tail\n"},
      {"'tab\tinside ''x'''", "tab\tinside 'x'"},
      {"|\n  line\n    more\n\n  last\n\n\nnext: 1", "line\n  more\n\nlast\n"},
      {"|\n  {{inputs.parameters.x}}\n", "{{inputs.parameters.x}}\n"},
      {"|-\n  strip\n", "strip"},
      {"|+\n  keep\n", "keep\n\n"},
      {"|2\n    indented\n", "  indented\n"},
      {"| # comment\n  text\n", "text\n"},
      {"|\n  caf\xc3\xa9\n  tab\there\n", "caf\xc3\xa9\ntab\there\n"},
      {"|\n  text\n  ", "text\n"},
      {">\n  folded\n  lines\n", "folded lines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Document doc = parseOne("k: " + c.yaml + "\n");
    EXPECT_EQ(toValue(doc)->member("k")->text(), c.text);
  }
}

// The failure of reading every document of `text`, or "" when all of them read.
std::string readAll(const std::string& text) {
  Reader reader(text);
  for (;;) {
    auto doc = reader.next();
    if (!doc) return describe(doc.error());
    if (!*doc) return "";
  }
}

// YAML 1.2 as written, where a YAML 1.1 reader refused valid texts or took invalid ones.
TEST(YamlReader, ReadsYaml12) {
  struct Case {
    const char* family;
    std::string text;
    std::string error;  // "" when the text is valid
  };
  const Case cases[] = {
      {"tabs as separation", "- foo:\t bar\n- -\tbaz\n", ""},
      {"tab before a value", "a:\t1\nb: \t[x]\n", ""},
      {"empty keys", ": a\n: b\n", ""},
      {"empty key in flow", "- [ : empty key ]\n", ""},
      {"flow key with its colon on the next line", "{\"foo\"\n: \"bar\"}\n", ""},
      {"flow key with its colon on the next line", "{ \"foo\" # comment\n  :bar }\n", ""},
      {"unknown directive", "%FOO  bar baz # ignored\n---\n\"foo\"\n", ""},
      {"colon in an anchor name", "key: &an:chor value\n", ""},
      {"comment right after a quoted scalar", "key: \"value\"# comment\n",
       "invalid comment without whitespace after double-quoted scalar (1:13)"},
      {"comment right after a flow sequence", "[a, b, c, ]#x\n",
       "invalid comment after end of flow sequence (1:12)"},
      {"dash as a flow item", "[-]\n",
       "plain scalar cannot start with '-' followed by ,[]{} (in flow context) (1:2)"},
      {"dash as a flow item", "- [-, -]\n",
       "plain scalar cannot start with '-' followed by ,[]{} (in flow context) (1:4)"},
      {"comment right after a block indicator", "block: ># comment\n  scalar\n",
       "invalid comment without whitespace after block scalar indicator (1:9)"},
      {"flow lines at the start of a line", "flow: [a,\nb]\n",
       "flow content indented less than the block it is in (2:1)"},
      {"quoted lines at the start of a line", "quoted: \"a\nb\"\n",
       "flow content indented less than the block it is in (2:1)"},
      // A closing bracket or quote as far in as its key, as real files have it, passes; less
      // than the key's block does not.
      {"flow lines as far in as the key", "a:\n  args: [\"x\n    y\n  \"]\n  b: [c,\n  ]\n", ""},
      {"flow lines less far in than the key", "a:\n  args: [x,\n y]\n",
       "flow content indented less than the block it is in (3:2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + ": " + c.text);
    EXPECT_EQ(readAll(c.text), c.error);
  }
}

TEST(YamlReader, NodesKnowWhereTheyBegin) {
  const std::string text =
      "kind: workflow\n"      // 1
      "q: \"quoted\"\n"       // 2
      "t: !!str 12\n"         // 3
      "e:\n"                  // 4
      "spec:\n"               // 5
      "  entrypoint: main\n"  // 6
      "f: [a, {b: c}]\n"      // 7
      "l: |\n"                // 8
      "  text\n"              // 9
      "s:\n"                  // 10
      "- x\n"                 // 11
      "k: &anchor v\n"        // 12
      "r: *anchor\n";         // 13
  Document doc = parseOne(text);
  auto root = toValue(doc);
  ASSERT_TRUE(root.ok()) << describe(root.error());
  EXPECT_EQ(position(root->mark()), "1:1");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"kind", "1:7"}, {"q", "2:4"}, {"t", "3:4"},  {"e", "4:3"},  {"spec", "6:3"},
      {"f", "7:4"},    {"l", "8:4"}, {"s", "11:1"}, {"k", "12:4"}, {"r", "13:4"}};
  for (const auto& [key, where] : want) {
    SCOPED_TRACE(key);
    auto member = root->member(key);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(position(member->mark()), where);
  }
  EXPECT_EQ(position(root->member("f")->item(1).mark()), "7:8");

  // The bytes each value stands on.
  auto written = [&](NodeID id) {
    const Node& n = doc.node(id);
    return text.substr(n.from, n.to - n.from);
  };
  const std::vector<std::pair<std::string, std::string>> spans = {
      {"kind", "workflow"}, {"q", "\"quoted\""},       {"t", "!!str 12"},
      {"e", ""},            {"spec", "entrypoint: main"}, {"f", "[a, {b: c}]"},
      {"l", "|\n  text"},   {"s", "- x"},              {"k", "&anchor v"},
      {"r", "*anchor"}};
  auto kids = doc.children(doc.root());
  for (std::size_t i = 0; i < kids.size(); i += 2) {
    const std::string key(doc.text(kids[i]));
    SCOPED_TRACE(key);
    auto span = std::find_if(spans.begin(), spans.end(), [&](auto& p) { return p.first == key; });
    ASSERT_NE(span, spans.end());
    EXPECT_EQ(written(kids[i + 1]), span->second);
  }
  EXPECT_EQ(doc.node(kids[7]).from, text.find("\ne:") + 3);  // an empty value: after its colon
}

TEST(YamlValue, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    std::string scalar;
    Type type;
  };
  const Case cases[] = {
      {"''", Type::string},        {"~", Type::null},
      {"null", Type::null},        {"Null", Type::null},
      {"NULL", Type::null},        {"nULL", Type::string},
      {"true", Type::boolean},     {"True", Type::boolean},
      {"FALSE", Type::boolean},    {"yes", Type::string},
      {"on", Type::string},        {"tRUE", Type::string},
      {"0", Type::integer},        {"-12", Type::integer},
      {"+7", Type::integer},       {"0o17", Type::integer},
      {"0o18", Type::string},      {"0x1F", Type::integer},
      {"0x", Type::string},        {"0b101", Type::string},
      {"1_000", Type::string},     {"1.5", Type::floating},
      {".5", Type::floating},      {"5.", Type::floating},
      {"-1e3", Type::floating},    {"2.5E-3", Type::floating},
      {"1e", Type::string},        {".", Type::string},
      {".inf", Type::floating},    {"-.Inf", Type::floating},
      {".NaN", Type::floating},    {"-.nan", Type::string},
      {"12:30", Type::string},     {"\"12\"", Type::string},
      {"'true'", Type::string},    {"!!str 12", Type::string},
      {"!!str", Type::string},     {"! 12", Type::string},
      {"!local 12", Type::string}, {"!!int \"12\"", Type::integer},
      {"!!null x", Type::null},    {"|\n  12\n", Type::string},
      {"v1", Type::string},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    Document doc = parseOne("- " + c.scalar + "\n");
    EXPECT_EQ(Value(doc, doc.children(doc.root())[0]).type(), c.type);
  }
  Document empty = parseOne("a:\n");
  EXPECT_EQ(toValue(empty)->member("a")->type(), Type::null);
}

TEST(YamlValue, MappingsWithKeysThatAreNotStringsAreSetApart) {
  Document ok = parseOne(
      "k: &k 7\n"
      "s: &s key\n"
      "strings: {a: 1, 'b': 2, \"3\": 3, *s : 4}\n"
      "number: {a: 1, 3: 3}\n"
      "boolean: {true: 1}\n"
      "null: {~: 1}\n"
      "aliased: {*k : 1}\n"
      "nested: {[a]: 1}\n");
  auto root = toValue(ok);
  ASSERT_TRUE(root.ok()) << describe(root.error());
  EXPECT_EQ(root->member("strings")->type(), Type::mapping);
  EXPECT_EQ(root->member("strings")->member("key")->text(), "4");
  for (const char* name : {"number", "boolean", "null", "aliased", "nested"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root->member(name)->type(), Type::otherMapping);
  }
}

TEST(YamlValue, AliasesStandForTheirAnchoredNode) {
  Document doc = parseOne(
      "base: &ray {cluster: gpu}\n"
      "use: *ray\n"
      "base2: &ray {cluster: cpu}\n"  // a later anchor of the same name wins from here on
      "use2: *ray\n");
  auto root = toValue(doc);
  ASSERT_TRUE(root.ok()) << describe(root.error());
  EXPECT_EQ(root->member("use")->type(), Type::mapping);
  EXPECT_EQ(root->member("use")->member("cluster")->text(), "gpu");
  EXPECT_EQ(root->member("use2")->member("cluster")->text(), "cpu");

  EXPECT_EQ(firstError("a: *nowhere\n"), "unknown anchor \"nowhere\" (1:4)");
  // An anchor is usable only once its node is complete, so no node can contain itself.
  EXPECT_EQ(firstError("a: &loop [1, *loop]\n"), "unknown anchor \"loop\" (1:14)");
}

TEST(YamlValue, RepeatedKeysFailAnywhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate mapping key \"a\" (2:1)"},
      {"a:\n  - {x: 1, y: 2, x: 3}\n", "duplicate mapping key \"x\" (2:18)"},
      // Keys compare by their text, whatever their quoting or type.
      {"o: {1: a, '1': b}\n", "duplicate mapping key \"1\" (1:11)"},
      // An alias's name runs up to a blank (a colon belongs to it), so a blank comes before ':'.
      {"k: &k name\no: {name: a, *k : b}\n", "duplicate mapping key \"name\" (2:14)"},
      {"o: {[a, b]: 1, [a, b]: 2}\n", "duplicate mapping key (1:16)"},
      {"l: &l [a]\no: {*l : 1, [a]: 2}\n", "duplicate mapping key (2:13)"},
      {"\"a\\u0007\": 1\n\"a\\a\": 2\n", "duplicate mapping key \"a\\x07\" (2:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstError(c.text), c.error);
  }
  for (const std::string distinct : {"o: {[a]: 1, [b]: 2, {a: 1}: 3, a: 4}\n",
                                     "o: {[a, b]: 1, [[a, b]]: 2, [a]: 3}\n", "a: 1\nA: 2\n"}) {
    SCOPED_TRACE(distinct);
    EXPECT_EQ(firstError(distinct), "");
  }
}

TEST(YamlValue, RootMustBeAMappingWithScalarKeysOrNull) {
  EXPECT_EQ(firstError("- a\n"), "the document is a sequence, not a mapping (1:1)");
  EXPECT_EQ(firstError("\n  word\n"), "the document is a scalar, not a mapping (2:3)");
  EXPECT_EQ(firstError("'~'\n"), "the document is a scalar, not a mapping (1:1)");
  EXPECT_EQ(firstError("? [a]\n: b\n"), "a key of the document is not a scalar (1:3)");
  for (const std::string null : {"---\n", "~\n", "null\n"}) {
    SCOPED_TRACE(null);
    EXPECT_EQ(firstError(null), "");
  }
}

// Hostile inputs end with an error instead of taking time or memory in proportion to their
// expansion.
TEST(YamlValue, AliasBombFails) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  EXPECT_EQ(firstError(text), "the document expands through its aliases to too many nodes (7:5)");

  // One level less expands to about 1.1 million nodes, within the budget.
  std::string fine = text.substr(0, text.find("a6:"));
  EXPECT_EQ(firstError(fine), "");
}

TEST(YamlValue, DeepNestingFails) {
  EXPECT_EQ(firstError(std::string(100000, '[')), "nesting deeper than 10000 levels (1:10001)");
  std::string block;
  for (int i = 0; i < 20000; ++i) block += "- ";
  EXPECT_EQ(firstError(block + "x\n"), "nesting deeper than 10000 levels (1:20001)");
  // Exactly the limit is allowed.
  EXPECT_EQ(firstError("a: " + std::string(9999, '[') + std::string(9999, ']')), "");

  // Aliases can stack nestings of allowed depth into a deeper one.
  std::string stacked = "a0: &a0 " + std::string(6000, '[') + std::string(6000, ']') + "\n";
  stacked += "a1: &a1 " + std::string(5000, '[') + "*a0" + std::string(5000, ']') + "\n";
  // The 1,000th bracket of the second line is the first to reach 10,001 levels.
  EXPECT_EQ(firstError(stacked), "aliases nest the document deeper than 10000 levels (2:1008)");
}

TEST(YamlValue, LongSingleLineFails) {
  std::string flow = "[";
  while (flow.size() < (1u << 20)) flow += "aaaa, ";
  // The reader ends the last line before the end of the stream.
  EXPECT_EQ(firstError(flow), "did not find expected node content (2:1)");
  EXPECT_EQ(firstError("k: " + std::string(1 << 20, 'v')), "");
  // A key longer than 1,024 characters must be written after "?".
  const std::string tooLong = "a key written without \"?\" is longer than 1024 characters";
  EXPECT_EQ(firstError(std::string(1 << 20, 'v') + ": 1"), tooLong + " (1:1)");
  EXPECT_EQ(firstError("a: 1\n'" + std::string(1024, 'v') + "': 1"), tooLong + " (2:1)");
  EXPECT_EQ(firstError(std::string(1024, 'v') + ": 1"), "");
  EXPECT_EQ(firstError("? " + std::string(2000, 'v') + "\n: 1"), "");
}

}  // namespace
}  // namespace kovra::yaml
