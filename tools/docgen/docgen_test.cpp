/*
 * Tests the documentation generator against the program's own command, flag and text tables.
 * describe() must join the tables and texts into Docs, and must refuse any drift between them with
 * a message that names it. roffText() must escape what roff would interpret. manPage() must turn
 * Docs and a help text into a page, and must refuse a help whose layout does not follow the
 * command table. The man page tests share a fixture that loads the message catalogues first, since
 * the help texts are looked up from them.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/command_table.hpp"
#include "command_docs.hpp"
#include "i18n/catalogue.hpp"
#include "man_page.hpp"

namespace kovra::docgen {
namespace {

TEST(DocgenDescribe, JoinsTheProgramsTablesWithTheirTexts) {
  auto texts = builtInDocTexts();
  ASSERT_TRUE(texts) << texts.error().message();
  auto docs = describe(commandRows(), commonFlags(), flagRows(), *texts);
  ASSERT_TRUE(docs) << docs.error().message();
  // Each command row yields one CommandDoc, in table order, so index 2 below is workflow submit
  // and index 8 is workflow logs.
  ASSERT_EQ(docs->commands.size(), commandRows().size());
  ASSERT_EQ(docs->common.size(), 6u);

  // -f is --file in submit and --follow in logs; it is never documented on its own.
  const CommandDoc& submit = docs->commands[2];
  ASSERT_EQ(submit.name, "workflow submit");
  ASSERT_EQ(submit.flags.size(), 11u);
  EXPECT_EQ(submit.flags[4].name, "output");
  EXPECT_EQ(submit.flags[4].shortName, "o");
  EXPECT_EQ(submit.flags[5].name, "no-headers");
  EXPECT_EQ(submit.flags[6].name, "wait");
  EXPECT_EQ(submit.flags[6].kind, FlagKind::boolean);
  EXPECT_EQ(submit.flags[1].name, "file");
  EXPECT_EQ(submit.flags[1].shortName, "f");
  EXPECT_TRUE(submit.flags[1].takesFile);
  EXPECT_EQ(submit.flags[3].kind, FlagKind::list);
  EXPECT_EQ(submit.flags[10].name, "parameter");
  EXPECT_EQ(submit.flags[10].shortName, "p");
  EXPECT_EQ(submit.flags[10].kind, FlagKind::list);
  const CommandDoc& logs = docs->commands[8];
  ASSERT_EQ(logs.name, "workflow logs");
  EXPECT_EQ(logs.flags[0].name, "follow");
  EXPECT_EQ(logs.flags[0].shortName, "f");
  // The page prints a placeholder only when it is non-empty, so --follow appears with its names
  // alone.
  EXPECT_EQ(logs.flags[0].placeholder, "");
  EXPECT_EQ(logs.flags[2].values, (std::vector<std::string>{"latest", "all"}));

  // Only workflow has subcommands, so there is one group, listing them in table order.
  ASSERT_EQ(docs->groups.size(), 1u);
  EXPECT_EQ(docs->groups[0].subcommands,
            (std::vector<std::string>{"submit", "resubmit", "get", "stop", "delete", "list", "logs",
                                      "lint", "nodes", "wait"}));
  std::vector<std::string> first;
  // firstWords yields each first word once, in order of first appearance: the ten workflow
  // commands collapse into one "workflow".
  for (const auto& w : firstWords(*docs)) first.push_back(w.name);
  EXPECT_EQ(first, (std::vector<std::string>{"version", "login", "workflow", "completion"}));
}

// A table that drifted from the descriptions fails the generator, naming what drifted.
TEST(DocgenDescribe, RefusesTablesAndTextsThatDisagree) {
  auto texts = builtInDocTexts();
  ASSERT_TRUE(texts) << texts.error().message();
  using Names = std::vector<std::string_view>;
  const Names common(commonFlags().begin(), commonFlags().end());
  const std::vector<CommandRow> all(commandRows().begin(), commandRows().end());
  const std::vector<FlagRow> rows(flagRows().begin(), flagRows().end());
  // The altered rows refer into these lists, so they are held in a std::list, whose elements stay
  // in place as more are added.
  std::list<Names> names;  // the flag lists the altered commands point into
  // Copies the whole command table with only the flag list of the row at index replaced.
  auto with = [&](std::size_t index, Names flags) {
    std::vector<CommandRow> table = all;
    table[index].flags = names.emplace_back(std::move(flags));
    return table;
  };
  // Gives every row named name the new value kind; its placeholder stays as it was.
  auto rowsWith = [&](std::string_view name, FlagValue value) {
    std::vector<FlagRow> changed = rows;
    for (FlagRow& f : changed)
      if (f.name == name) f.value = value;
    return changed;
  };
  // Dropping the last row, completion, leaves its description command.completion unclaimed.
  std::vector<CommandRow> withoutLast(all.begin(), all.end() - 1);
  std::vector<CommandRow> withUnknown = all;
  withUnknown.push_back({"workflow retry",
                         Positional::runID,
                         {},
                         ScopeRule::instance,
                         getCommand,
                         "command.workflow.retry"});
  std::vector<CommandRow> withOddName = all;
  withOddName[0].name = "Version";
  // The row for --colour exists, but its doc key has no text, so the failure comes at the
  // description rather than at the row.
  std::vector<FlagRow> withUndescribed = rows;
  withUndescribed.push_back({.name = "colour",
                             .value = textValue(&Options::node),
                             .placeholder = "<c>",
                             .docKey = "flag.colour"});

  struct Case {
    const char* name;
    std::vector<CommandRow> commands;
    Names common;
    std::vector<FlagRow> flags;
    std::string error;
  };
  // Each case breaks one rule and expects that exact message. Index 4 is workflow get, 2 is
  // workflow submit and 6 is workflow delete; since emptying delete's flags leaves flag.yes
  // unclaimed, delete is the only command with --yes. The two kind cases change only the value
  // kind: --node keeps a placeholder a boolean may not have, and --yes has none though an integer
  // needs one.
  const Case cases[] = {
      {"unknown command", withUnknown, common, rows, "no description for command workflow retry"},
      {"description left over", withoutLast, common, rows,
       "the description command.completion belongs to nothing in the tables"},
      {"flag without a row", with(4, {"colour"}), common, rows,
       "no flag row for --colour of workflow get"},
      {"flag without a description", with(4, {"colour"}), common, withUndescribed,
       "no description for flag --colour of workflow get"},
      {"boolean with a placeholder", all, common, rowsWith("node", booleanValue(&Options::yes)),
       "the placeholder of --node does not fit its kind boolean"},
      {"value flag without one", all, common, rowsWith("yes", integerValue(&Options::tail, 0, 1)),
       "the placeholder of --yes does not fit its kind integer"},
      {"one short name for two flags", with(2, {"request-key", "file", "follow"}), common, rows,
       "-f names two flags of workflow submit"},
      {"flag description left over", with(6, {}), common, rows,
       "the description flag.yes belongs to nothing in the tables"},
      {"common flag without a row",
       all,
       {"colour"},
       rows,
       "no flag row for --colour of common flags"},
      {"name the scripts cannot hold", withOddName, common, rows,
       "the command name \"Version\" is not plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = describe(c.commands, c.common, c.flags, *texts);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message(), c.error);
  }

  // The en catalogue comes first and the zh one second; a key present in only one of them is
  // refused.
  auto uneven = parseDocTexts(R"({"flag.yes":"Yes."})", "{}");
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().message(), "the zh documentation catalogue lacks flag.yes");
}

TEST(DocgenRoff, EscapesWhatRoffWouldInterpret) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Every hyphen is escaped, a leading dot or apostrophe gets the zero-width guard, a backslash
  // becomes \e, the same characters mid-line stay as they are, and empty input stays empty.
  const Case cases[] = {
      {"--lang zh|en", "\\-\\-lang zh|en"},
      {".config starts a request", "\\&.config starts a request"},
      {"'quoted", "\\&'quoted"},
      {"a\\b", "a\\eb"},
      {"mid.dle's", "mid.dle's"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(roffText(c.in), c.out) << c.in;
}

class DocgenManPage : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::load();
    auto loaded = builtInDocTexts();
    ASSERT_TRUE(loaded) << loaded.error().message();
    texts = std::move(*loaded);
    auto described = describe(commandRows(), commonFlags(), flagRows(), texts);
    ASSERT_TRUE(described) << described.error().message();
    docs = *described;
  }
  DocTexts texts;
  Docs docs;
};

TEST_F(DocgenManPage, CarriesTheHelpAndEveryFlag) {
  const std::string help = i18n::lookup("en", "cli.help");
  auto page = manPage(docs, "en", help, "9.8.7");
  ASSERT_TRUE(page) << page.error().message();
  // rfind from position 0 matches only at the start, so this checks that the page begins with the
  // generated-file comment.
  EXPECT_EQ(page->rfind(".\\\" Generated by kovra-docgen", 0), 0u);
  EXPECT_NE(page->find("\n.TH KOVRA 1 \"\" \"kovra 9.8.7\" \"User Commands\"\n"),
            std::string::npos);
  // The synopsis sets the command words in bold and the rest of the usage line after them in
  // plain, escaped text.
  EXPECT_NE(page->find("\n.PP\n\\fBkovra workflow submit\\fR \\-f <workflow.yaml> \\-\\-instance"),
            std::string::npos);
  EXPECT_NE(page->find("\n.TP\n\\fB\\-f\\fR, \\fB\\-\\-file\\fR \\fI<workflow.yaml>\\fR\n"),
            std::string::npos);
  EXPECT_NE(page->find("\n.TP\n\\fB\\-f\\fR, \\fB\\-\\-follow\\fR\n"), std::string::npos);
  // A list flag is followed by the sentence saying it may be repeated.
  EXPECT_NE(page->find("\n.TP\n\\fB\\-\\-ray\\-cluster\\fR \\fI<alias=cluster\\-id>\\fR\n"
                       "Binds a Ray alias of the file to a cluster; repeat it for each alias.\n"
                       "May be given more than once; each value is added in order.\n"),
            std::string::npos);
  // The notes, one paragraph each.
  const std::string lastNote = help.substr(help.rfind('\n') + 1);
  EXPECT_NE(page->find("\n.SH \"NOTES\"\n.PP\n"), std::string::npos);
  EXPECT_NE(page->find("\n.PP\n" + roffText(lastNote) + "\n"), std::string::npos);

  auto chinese = manPage(docs, "zh", i18n::lookup("zh", "cli.help"), "9.8.7");
  ASSERT_TRUE(chinese) << chinese.error().message();
  EXPECT_NE(chinese->find("\n.SH \"概要\"\n"), std::string::npos);
  EXPECT_NE(chinese->find("<https://平台入口>"), std::string::npos);
}

TEST_F(DocgenManPage, RefusesAHelpThatDoesNotFollowTheCommandTable) {
  const std::string help = i18n::lookup("en", "cli.help");
  const std::size_t blank = help.find("\n\n");
  std::string swapped = help;
  // "kovra versions" begins with "kovra version", but the next character is not a space.
  swapped.replace(0, swapped.find('\n'), "kovra login");
  std::string prefixOnly = help;
  prefixOnly.replace(0, prefixOnly.find('\n'), "kovra versions");

  struct Case {
    const char* name;
    std::string help;
    std::string error;
  };
  // Cutting just after the first newline leaves 13 usage lines and one empty line, 14 lines where
  // at least 15 are needed. Joining a note straight on puts "note" where the empty line must be.
  // Appending "\n\nmore" adds an empty line among the notes.
  const Case cases[] = {
      {"no notes", help.substr(0, blank + 1),
       "the en help is not 13 usage lines, an empty line and the notes"},
      {"no empty line", help.substr(0, blank) + "\nnote",
       "the en help is not 13 usage lines, an empty line and the notes"},
      {"usage out of order", swapped,
       "usage line 1 of the en help does not begin with \"kovra version\""},
      {"longer command word", prefixOnly,
       "usage line 1 of the en help does not begin with \"kovra version\""},
      {"empty note", help + "\n\nmore", "the en help has an empty note line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = manPage(docs, "en", c.help, "1");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kovra::docgen
