#include "cli/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
