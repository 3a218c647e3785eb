#include "platform/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Output, TheTokenIsMaskedInEveryFormThePrintedJsonCanTake) {
  // The token as the platform may echo it, raw or escaped; printed escaped by the writer, cut at
  // a quote, or inside a number. Nothing of it may show, and the output stays valid JSON.
  struct Case {
    std::string token, raw, want;
  } cases[] = {
      {"s3cr&t-x", R"({"m":"a s3cr&t-x b"})", R"("m": "a [REDACTED] b")"},
      {"s3cr&t-x", R"({"m":"a s3cr\u0026t-x b"})", R"("m": "a [REDACTED] b")"},
      {"ab\"cd-efgh", R"({"m":"ab\"cd-efgh"})", R"("m": "[REDACTED]")"},
      {"ab\\cd-efgh", R"({"m":"ab\\cd-efgh"})", R"("m": "[REDACTED]")"},
      {"ab\x1b[31mcd", R"({"m":"ab\u001b[31mcd!"})", R"("m": "[REDACTED]!")"},
      {"tok<en>1", R"({"m":"tok<en>1"})", R"("m": "[REDACTED]")"},
      {"ab\x7f\xc2\x9b"
       "cd",
       R"({"m":"ab\u007f\u009bcd"})", R"("m": "[REDACTED]")"},
      {"ab\xe2\x80\xa8"
       "cd",
       R"({"m":"ab\u2028cd"})", R"("m": "[REDACTED]")"},
      // In a member name.
      {"s3cr&t-x", R"({"s3cr&t-x":1})", R"("[REDACTED]": 1)"},
      // Ending in a backslash, which every escape begins with.
      {"long-token\\", R"({"m":"xlong-token\"y"})", R"("m": "x[REDACTED]y")"},
      {"long-token\\u00", R"({"m":"long-token<"})", R"("m": "[REDACTED]")"},
      // Ending at the closing quote and what follows it.
      {"long-token\",", R"({"m":["long-token",1]})", "\"m\": [\n    \"[REDACTED]\",\n    1\n  ]"},
      {"long-key\":", R"({"long-key":1})", R"("[REDACTED]": 1)"},
      // In a number or at its end; the number becomes a string.
      {"1234567890", R"({"n":912345678901})", R"("n": "[REDACTED]")"},
      {"1234567890,", R"({"n":[1234567890,1]})", "\"n\": [\n    \"[REDACTED]\",\n    1\n  ]"},
      // The platform's token shape, escaped.
      {"", R"({"m":"kvr_pat_\u0041bc-1"})", R"("m": "[REDACTED]")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token) + " " + c.raw);
    TestApp t;
    t.env["ARGO_TOKEN"] = c.token;
    ASSERT_TRUE(t.app.outputRaw(c.raw));
    EXPECT_EQ(t.out.data, "{\n  " + c.want + "\n}\n");
    EXPECT_TRUE(json::parse(t.out.data).ok());
    // The program's own values (version, login) go through the same writer.
    StringWriter built;
    t.app.Out = &built;
    ASSERT_TRUE(t.app.output(*json::parse(c.raw)));
    EXPECT_EQ(built.data, t.out.data);
  }
}

TEST(Output, DeepAnswersComeOutAsTheyAreMadeInBoundedPieces) {
  // 3,000 objects deep: the printed text is about 18 MB, almost all indentation.
  constexpr int kDepth = 3000;
  std::string raw;
  for (int i = 0; i < kDepth; ++i) raw += R"({"k":"kvr_pat_x","a":)";
  raw += "1" + std::string(kDepth, '}');
  struct Counting : Writer {
    std::size_t total = 0, largest = 0, lines = 0;
    bool leaked = false;
    Result<void> write(std::string_view bytes) override {
      total += bytes.size();
      largest = std::max(largest, bytes.size());
      lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      leaked |= bytes.find("kvr_pat_x") != std::string_view::npos;
      return {};
    }
  } out;
  TestApp t;
  t.app.Out = &out;
  ASSERT_TRUE(t.app.outputRaw(raw));
  EXPECT_EQ(out.lines, 3u * kDepth + 1);  // "{", "k", and "}" for each level, then "1"
  EXPECT_GT(out.total, std::size_t{kDepth} * kDepth * 2);
  EXPECT_LT(out.largest, std::size_t{128} << 10);
  EXPECT_FALSE(out.leaked);
}

// Ctrl+C while a deep answer is printed into /dev/null, where no write blocks or fails: the
// output ends at the next piece, not after 18 MB.
TEST(Output, AnInterruptEndsTheOutputWhereWritesSucceed) {
  constexpr int kDepth = 3000;
  std::string raw;
  for (int i = 0; i < kDepth; ++i) raw += R"({"k":"v","a":)";
  raw += "1" + std::string(kDepth, '}');
  CancelContext interrupted;
  struct Interrupting : Writer {
    CancelContext* interrupt = nullptr;
    std::size_t total = 0;
    Result<void> write(std::string_view bytes) override {
      total += bytes.size();
      interrupt->cancel();  // the signal arrives during the first write
      return {};
    }
  } out;
  out.interrupt = &interrupted;
  TestApp t;
  t.app.Out = &out;
  t.app.Context = &interrupted;
  auto r = t.app.outputRaw(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "");  // nothing more is printed; the exit status says it
  EXPECT_GT(out.total, 0u);
  EXPECT_LT(out.total, std::size_t{128} << 10);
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
