#include "platform/app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.hpp"
#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using TestApp = test::FakeApp;

TEST(Redact, MasksTheConfiguredTokenAndEveryTokenShapedText) {
  struct Case {
    std::string token, input, want;
  } cases[] = {
      {"", "no secrets here", "no secrets here"},
      {"", "key kvr_pat_abc-DEF_09 end", "key [REDACTED] end"},
      {"", "kvr_pat_ alone is no token", "kvr_pat_ alone is no token"},
      {"", "kvr_pat_a.kvr_pat_b", "[REDACTED].[REDACTED]"},
      {"", "kvr_pat_kvr_pat_x", "[REDACTED]"},
      {"", "KVR_PAT_abc is another case", "KVR_PAT_abc is another case"},
      {"s3cret", "a s3crets3cret b", "a [REDACTED][REDACTED] b"},
      {"aa", "aaa", "[REDACTED]a"},
      {"my token", "Bearer my token, kvr_pat_zz", "Bearer [REDACTED], [REDACTED]"},
      // The configured token goes first, so the pattern no longer sees a prefix.
      {"kvr_pat_abc", "x kvr_pat_abcdef y", "x [REDACTED]def y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestApp t;
    t.env["ARGO_TOKEN"] = c.token;
    EXPECT_EQ(t.app.Redact(c.input), c.want);
  }
}

TEST(Output, SortsMembersAtEveryDepthIndentsAndEndsWithOneNewline) {
  TestApp t;
  ASSERT_TRUE(t.app.outputRaw(
      R"({"b":1.50,"a":{"d":[],"c":{}},"n":-0,"big":123456789012345678901234567890})"));
  EXPECT_EQ(t.out.data,
            "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1.50,\n"
            "  \"big\": 123456789012345678901234567890,\n  \"n\": -0\n}\n");
}

TEST(Output, EscapesHtmlCharactersAndMasksTokens) {
  TestApp t;
  t.env["ARGO_TOKEN"] = "tok";
  ASSERT_TRUE(t.app.outputRaw(R"({"m":"<a&b> tok kvr_pat_X1"})"));
  EXPECT_EQ(t.out.data, "{\n  \"m\": \"\\u003ca\\u0026b\\u003e [REDACTED] [REDACTED]\"\n}\n");
}

TEST(Output, UndecodableDataIsAnInvalidResponse) {
  for (const char* raw : {"", "{", "[1,]", "1 2"}) {
    SCOPED_TRACE(raw);
    TestApp t;
    auto r = t.app.outputRaw(raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Platform response is invalid or exceeds the size limit");
    EXPECT_EQ(t.out.data, "");
  }
}

TEST(Output, AFailedWriteIsReturned) {
  struct Broken : Writer {
    Result<void> write(std::string_view) override {
      return Error("write /dev/stdout: broken pipe");
    }
  } broken;
  TestApp t;
  t.app.Out = &broken;
  auto r = t.app.outputRaw("1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/stdout: broken pipe");
}

TEST(Output, LargeAnswersAreWrittenInPiecesMaskedAsTheWholeWouldBe) {
  // Tokens everywhere, so that a piece cut anywhere but at a line feed would show.
  std::string raw = R"({"runs":[)";
  for (int i = 0; i < 6000; ++i) {
    if (i) raw += ',';
    raw += R"({"id":"r)" + std::to_string(i) + R"(","auth":"Bearer s3cret","key":"kvr_pat_Ab-)" +
           std::to_string(i) + R"("})";
  }
  raw += "]}";
  TestApp t;
  t.env["ARGO_TOKEN"] = "s3cret";
  ASSERT_TRUE(t.app.outputRaw(raw));
  const std::string whole = t.app.Redact(json::write(*json::parse(raw), json::Layout::indented));
  EXPECT_EQ(t.out.data, whole + "\n");
  ASSERT_GT(t.out.writes.size(), 2u);
  for (const std::string& w : t.out.writes) EXPECT_EQ(w.back(), '\n');
  EXPECT_EQ(t.out.data.find("s3cret"), std::string::npos);
}

TEST(Output, ATokenHoldingALineFeedIsMaskedOverTheWholeText) {
  // Matches of "1,\n    1" overlap from line to line: masking piece by piece would differ.
  std::string raw = R"({"a":[1)";
  for (int i = 0; i < 30000; ++i) raw += ",1";
  raw += "]}";
  TestApp t;
  t.env["ARGO_TOKEN"] = "1,\n    1";
  ASSERT_TRUE(t.app.outputRaw(raw));
  EXPECT_EQ(t.out.data,
            t.app.Redact(json::write(*json::parse(raw), json::Layout::indented)) + "\n");
  EXPECT_EQ(t.out.writes.size(), 1u);
}

TEST(ConfigPath, ExplicitThenEnvironmentThenHome) {
  const char* savedHome = std::getenv("HOME");
  std::string home = savedHome ? savedHome : "";
  TestApp t;
  setenv("HOME", "/home//u/./x/..", 1);
  EXPECT_EQ(t.app.configPath(), "/home/u/.config/kovra/config.json");
  t.env["ARGO_CONFIG"] = "/etc/k.json";
  EXPECT_EQ(t.app.configPath(), "/etc/k.json");
  t.app.ConfigPath = "explicit.json";
  EXPECT_EQ(t.app.configPath(), "explicit.json");
  t.app.ConfigPath.clear();
  t.env.erase("ARGO_CONFIG");
  setenv("HOME", "", 1);
  EXPECT_EQ(t.app.configPath(), "");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace kovra
