#include "workflow/parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

const std::string kHead =
    "apiVersion: argoproj.io/v1alpha1\n"
    "kind: Workflow\n"
    "spec:\n"
    "  entrypoint: main\n"
    "  arguments:\n"
    "    parameters:\n";
const std::string kEntries =
    "      - name: lr          # learning rate\n"
    "        value: \"0.1\"  # kept\n"
    "      - name: epochs\n"
    "        value: 10\n"
    "      - name: note\n"
    "      - {name: flow, value: x}\n"
    "      - {name: bare}\n"
    "      - name: block\n"
    "        value: |\n"
    "          old\n"
    "          text\n"
    "      - name: empty\n"
    "        value:\n"
    "      - name: anchored\n"
    "        value: &v old\n"
    "      - name: ref\n"
    "        value: *v\n"
    "      - name: listed\n"
    "        value:\n"
    "          - a\n"
    "          - b\n";
const std::string kTail =
    "  templates:\n"
    "    - name: main\n";
const std::string kText = kHead + kEntries + kTail;

std::string describe(const Error& e) { return std::string(e.key()) + ": " + e.detail(); }

// `kText` with `from` replaced by `to` (which must occur once).
std::string replaced(const std::string& from, const std::string& to) {
  std::string s = kText;
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Only the value's bytes change, whatever form the old value or the entry has.
TEST(Parameters, OnlyTheValueChanges) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"lr", replaced("value: \"0.1\"  # kept", "value: \"new\"  # kept")},
      {"epochs", replaced("value: 10\n", "value: \"new\"\n")},
      {"note", replaced("- name: note\n", "- name: note\n        value: \"new\"\n")},
      {"flow", replaced("{name: flow, value: x}", "{name: flow, value: \"new\"}")},
      {"bare", replaced("{name: bare}", "{name: bare, value: \"new\"}")},
      {"block", replaced("value: |\n          old\n          text\n", "value: \"new\"\n")},
      {"empty", replaced("- name: empty\n        value:\n", "- name: empty\n        value: \"new\"\n")},
      {"anchored", replaced("value: &v old", "value: &v \"new\"")},
      {"ref", replaced("value: *v", "value: \"new\"")},
      {"listed", replaced("value:\n          - a\n          - b\n", "value: \"new\"\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = setParameters(kText, {{c.name, "new"}}, {});
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(*got, c.want);
  }
  // Several at once, and none at all.
  auto both = setParameters(kText, {{"ref", "2"}, {"lr", "1"}}, {});
  ASSERT_TRUE(both) << describe(both.error());
  EXPECT_EQ(*both, replaced("value: *v", "value: \"2\"")
                       .replace(kText.find("\"0.1\""), 5, "\"1\""));
  EXPECT_EQ(*setParameters(kText, {}, {}), kText);
}

// Whatever the value, the changed text reads back as exactly that string, on one line.
TEST(Parameters, AnyValueReadsBackAsItself) {
  const std::string values[] = {
      "",       "a\"b\\c",       "x # not a comment", "key: value", "two\nlines\r\n",
      "*alias", "&anchor",       "!tag",              "- item",     "caf\xc3\xa9 \xe4\xb8\xad",
      "\t ",    "\x01\x1b[31m\x7f", "\xc2\x85\xc2\x9b",  "\xe2\x80\xa8\xef\xbb\xbf",
      "true",   "~",             "0x1F",              "[a, b]",     "'single'"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    auto got = setParameters(kText, {{"note", v}}, {});
    ASSERT_TRUE(got) << describe(got.error());
    const std::string quoted = doubleQuoted(v);
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(*got, replaced("- name: note\n", "- name: note\n        value: " + quoted + "\n"));
  }
  EXPECT_EQ(doubleQuoted("a\"\\\n\x01\xc2\x9b\xe2\x80\xa8\xc3\xa9"),
            "\"a\\\"\\\\\\n\\x01\\u009b\\u2028\xc3\xa9\"");
}

TEST(Parameters, UnknownAndRepeatedNamesFail) {
  const yaml::Mask mask = [](std::string_view s) {
    std::string out(s);
    for (std::size_t at; (at = out.find("SECRET")) != std::string::npos;)
      out.replace(at, 6, "[REDACTED]");
    return out;
  };
  struct Case {
    std::string text;
    std::vector<ParameterValue> values;
    std::string error;
  };
  const Case cases[] = {
      {kText,
       {{"lr", "1"}, {"gpuSECRET", "2"}},
       "cli.parameterUndeclared: \"gpu[REDACTED]\"; \"lr\", \"epochs\", \"note\", \"flow\", "
       "\"bare\", \"block\", \"empty\", \"anchored\", \"ref\", \"listed\""},
      {kHead + "      - name: \"a\\nSECRET\"\n" + kTail,
       {{"b", "1"}},
       "cli.parameterUndeclared: \"b\"; \"a\\x0a[REDACTED]\""},
      {kHead + "      []\n" + kTail, {{"b", "1"}}, "cli.parameterNoneDeclared: \"b\""},
      {"apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n" + kTail,
       {{"b", "1"}},
       "cli.parameterNoneDeclared: \"b\""},
      {kText, {{"lr", "1"}, {"epochs", "2"}, {"lr", "3"}}, "cli.parameterRepeated: \"lr\""},
      // Invalid UTF-8 has no escape in YAML.
      {kText, {{"lr", "caf\xe9"}}, "cli.parameterNotSet: \"lr\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = setParameters(c.text, c.values, mask);
    ASSERT_FALSE(got);
    EXPECT_EQ(describe(got.error()), c.error);
  }
  // A long list of declared names is cut.
  std::string many = kHead;
  for (int i = 0; i < 30; ++i) many += "      - name: p" + std::to_string(i) + "\n";
  auto got = setParameters(many + kTail, {{"x", "1"}}, mask);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().detail().ends_with("\"p18\", \"p19\", ...")) << got.error().detail();
}

}  // namespace
}  // namespace kovra
