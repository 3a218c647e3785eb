/*
 * Checks the message catalogues against the locale JSON files read from the source tree. Both
 * languages must hold the same keys with the same number of "%s" holes, and lookup must return
 * each file's text. It also checks that fill replaces holes in order, that an unknown language
 * falls back to English, that the help text keeps its fixed layout, and that a missing key aborts
 * with its name.
 */
#include "i18n/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace kovra::i18n {
namespace {

// On a file that is absent or fails to parse, records a failure and returns an empty object, so
// the callers' size checks fail rather than the test crashing.
json::Value::Object readCatalogueFile(const std::string& name) {
  std::ifstream in(std::string(KOVRA_SOURCE_DIR) + "/src/i18n/locales/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  EXPECT_TRUE(v.ok());
  return v.ok() ? v->object() : json::Value::Object{};
}

TEST(Catalogue, BothLanguagesHoldTheSameKeys) {
  auto en = readCatalogueFile("en.json");
  auto zh = readCatalogueFile("zh.json");
  // The lower bound keeps two empty reads from passing: with zero keys the equal-size check and
  // the loop would both succeed.
  ASSERT_GE(en.size(), 39u);
  ASSERT_EQ(zh.size(), en.size());
  for (const auto& [key, value] : en) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.rfind("cli.", 0), 0u);
    EXPECT_TRUE(zh.count(key));
    // lookup reads the catalogue held in the program, so these checks tie it to the file's text
    // key by key, in each language.
    EXPECT_EQ(lookup("en", key), value.text());
    EXPECT_EQ(lookup("zh", key), zh.at(key).text());
  }
}

// "%s" is the one placeholder: a key has as many in each language, and no text holds a
// placeholder of another style.
TEST(Catalogue, HolesAreOneStyleAndAgreeBetweenLanguages) {
  auto holes = [](std::string_view text) {
    std::size_t n = 0;
    // Counts holes that do not overlap: in "a%s%sb" it finds one at 1 and one at 3, giving 2.
    for (auto at = text.find("%s"); at != std::string_view::npos; at = text.find("%s", at + 2)) ++n;
    return n;
  };
  auto en = readCatalogueFile("en.json");
  auto zh = readCatalogueFile("zh.json");
  std::size_t filled = 0;
  for (const auto& [key, value] : en) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(zh.count(key));
    EXPECT_EQ(holes(value.text()), holes(zh.at(key).text()));
    filled += holes(value.text()) > 0;
    for (const std::string& text : {value.text(), zh.at(key).text()}) {
      const std::string_view t = text;
      // A '{' followed later by a '}' would be a brace-style placeholder; a lone brace of either
      // kind passes.
      const auto open = t.find('{');
      EXPECT_TRUE(open == std::string_view::npos || t.find('}', open) == std::string_view::npos)
          << t;
      EXPECT_EQ(t.find("%d"), std::string_view::npos);
    }
  }
  EXPECT_GE(filled, 5u);  // the wait lines and the next-page notice
}

TEST(Catalogue, FillReplacesEachHoleInOrder) {
  EXPECT_EQ(fill("Run %s: %s", {"r1", "Running"}), "Run r1: Running");
  EXPECT_EQ(fill("next: %s", {"kovra workflow list --next-token a%sb"}),
            "next: kovra workflow list --next-token a%sb");  // a value is not filled again
  EXPECT_EQ(fill("no holes", {"x"}), "no holes");
  // With fewer values than holes, the rest stay literal.
  EXPECT_EQ(fill("%s and %s", {"one"}), "one and %s");
  // An empty value fills its hole with nothing, so the second hole takes "b".
  EXPECT_EQ(fill("%s%s", {"", "b"}), "b");
}

TEST(Catalogue, UnknownLanguageFallsBackToEnglish) {
  EXPECT_EQ(lookup("fr", "cli.invalidFlags"), "Invalid flags; see --help");
  EXPECT_EQ(lookup("zh", "cli.invalidFlags"), "命令参数无效，请查看 --help");
  EXPECT_TRUE(hasCatalogue("zh"));
  // Codes match exactly, so "ZH" has no catalogue and lookup would give English.
  EXPECT_FALSE(hasCatalogue("ZH"));
}

// The nine original usage lines come first, then those of lint, wait and completion; the nine
// original notes come first, then notes on kovra's own additions.
TEST(Catalogue, HelpHasTheUsageLinesABlankLineAndTheNotes) {
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    std::string help = lookup(lang, "cli.help");
    std::vector<std::string> lines;
    std::stringstream ss(help);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    // Twelve usage lines (0 to 11), the blank line at 12, then eleven notes (13 to 23).
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "kovra version");
    EXPECT_EQ(lines[8].rfind("kovra workflow logs <run-id> ", 0), 0u);
    EXPECT_EQ(lines[9].rfind("kovra workflow lint ", 0), 0u);
    EXPECT_EQ(lines[11], "kovra completion bash|zsh|fish");
    EXPECT_EQ(lines[12], "");
    for (int i = 0; i < 12; ++i) EXPECT_EQ(lines[i].rfind("kovra ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[22].rfind("--output json|table|name", 0), 0u) << lines[22];
    EXPECT_EQ(lines[23].rfind(std::string(lang) == "zh" ? "lint 按" : "lint checks", 0), 0u)
        << lines[23];
    // getline yields no empty last line either way, so only this check pins a help text without a
    // final newline.
    EXPECT_NE(help.back(), '\n');
  }
  EXPECT_NE(lookup("zh", "cli.help").find("<https://平台入口>"), std::string::npos);
  EXPECT_NE(lookup("en", "cli.help").find("<https://platform-endpoint>"), std::string::npos);
}

TEST(CatalogueDeathTest, MissingKeyAbortsWithItsName) {
  // die writes the message to standard error before abort, which is the output EXPECT_DEATH
  // matches.
  EXPECT_DEATH(lookup("en", "cli.noSuchKey"), "Unregistered CLI message: cli.noSuchKey");
}

}  // namespace
}  // namespace kovra::i18n
