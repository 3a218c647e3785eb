#include "cli/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kovra {
namespace {

// A row whose storage does not match its kind would fail every value silently; a command that
// names a missing flag, or accepts two flags under one name, would parse the wrong one.
TEST(CommandTable, RowsAreConsistent) {
  for (const FlagRow& f : flagRows()) {
    SCOPED_TRACE(std::string(f.name));
    const FlagValue& v = f.value;
    const int set =
        (v.text != nullptr) + (v.integer != nullptr) + (v.boolean != nullptr) + (v.list != nullptr);
    EXPECT_EQ(set, 1);
    switch (v.kind) {
      case FlagKind::text:
        EXPECT_NE(v.text, nullptr);
        break;
      case FlagKind::integer:
        EXPECT_NE(v.integer, nullptr);
        EXPECT_LE(v.min, v.max);
        break;
      case FlagKind::boolean:
        EXPECT_NE(v.boolean, nullptr);
        break;
      case FlagKind::list:
        EXPECT_NE(v.list, nullptr);
        break;
    }
    EXPECT_FALSE(f.docKey.empty());
    EXPECT_LE(f.shortName.size(), 1u);
    // Every default passes its own check.
    EXPECT_TRUE(acceptedValue(f, Options{}));
  }
  for (const CommandRow& c : commandRows()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_NE(c.handler, nullptr);
    EXPECT_EQ(findCommand(c.name), &c);
    std::set<std::string_view> names;
    for (auto list : {commonFlags(), c.flags})
      for (std::string_view name : list) {
        const FlagRow* f = findFlag(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_TRUE(names.insert(f->name).second) << name;
        if (!f->shortName.empty()) {
          EXPECT_TRUE(names.insert(f->shortName).second) << name;
        }
        EXPECT_EQ(commandFlag(c, f->name), f);
      }
  }
}

// A flag's choices are its values, its placeholder and its check at once; a value besides them
// passes only the row's own check.
TEST(CommandTable, ChoicesAreTheValuesThePlaceholderAndTheCheck) {
  struct Case {
    std::string_view flag, placeholder;
    std::vector<std::string_view> accepted, refused;
  };
  const Case cases[] = {
      {"output", "json|table|name|wide", {"json", "table", "name", "wide"},
       {"", "Table", "yaml", "name ", "Wide"}},
      {"attempt", "latest|all|<n>", {"latest", "all", "1", "999999999"},
       {"", "0", "01", "-1", "+1", "1000000000", "Latest", "al"}},
      {"lang", "en|zh", {"en", "zh"}, {"", "EN", "fr", "zh "}},
      {"node", "<name>", {"", "a b", "main"}, {" ", "a\tb"}},
      {"config", "<path>", {"", "anything at all"}, {}},
      {"yes", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag));
    const FlagRow* f = findFlag(c.flag);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(valuePlaceholder(*f), c.placeholder);
    for (std::string_view v : c.accepted) EXPECT_TRUE(acceptedText(*f, v)) << v;
    for (std::string_view v : c.refused) EXPECT_FALSE(acceptedText(*f, v)) << v;
  }
}

TEST(CommandTable, OneLetterNamesBelongToTheCommand) {
  const CommandRow* submit = findCommand("workflow submit");
  const CommandRow* logs = findCommand("workflow logs");
  const CommandRow* get = findCommand("workflow get");
  ASSERT_TRUE(submit && logs && get);
  EXPECT_EQ(commandFlag(*submit, "f"), findFlag("file"));
  EXPECT_EQ(commandFlag(*logs, "f"), findFlag("follow"));
  EXPECT_EQ(commandFlag(*get, "f"), nullptr);
  EXPECT_EQ(commandFlag(*get, "yes"), nullptr);
  EXPECT_EQ(commandFlag(*get, ""), nullptr);
  EXPECT_EQ(commandFlag(*get, "lang"), findFlag("lang"));
  EXPECT_EQ(findCommand("workflow"), nullptr);
}

}  // namespace
}  // namespace kovra
