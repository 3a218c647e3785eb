#include "i18n/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace kovra::i18n {
namespace {

json::Value::Object readCatalogueFile(const std::string& name) {
  std::ifstream in(std::string(KOVRA_SOURCE_DIR) + "/src/i18n/locales/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  EXPECT_TRUE(v.ok());
  return v.ok() ? v->object() : json::Value::Object{};
}

TEST(Catalogue, BothLanguagesHoldTheSameFortyKeys) {
  auto en = readCatalogueFile("en.json");
  auto zh = readCatalogueFile("zh.json");
  ASSERT_EQ(en.size(), 40u);
  ASSERT_EQ(zh.size(), 40u);
  for (const auto& [key, value] : en) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.rfind("cli.", 0), 0u);
    EXPECT_TRUE(zh.count(key));
    EXPECT_EQ(lookup("en", key), value.text());
    EXPECT_EQ(lookup("zh", key), zh.at(key).text());
  }
}

TEST(Catalogue, UnknownLanguageFallsBackToEnglish) {
  EXPECT_EQ(lookup("fr", "cli.invalidFlags"), "Invalid flags; see --help");
  EXPECT_EQ(lookup("zh", "cli.invalidFlags"), "命令参数无效，请查看 --help");
  EXPECT_TRUE(hasCatalogue("zh"));
  EXPECT_FALSE(hasCatalogue("ZH"));
}

TEST(CatalogueDeathTest, MissingKeyAbortsWithItsName) {
  EXPECT_DEATH(lookup("en", "cli.noSuchKey"), "Unregistered CLI message: cli.noSuchKey");
}

}  // namespace
}  // namespace kovra::i18n
