/*
 * Checks the JSON reader against a table of accepted and rejected documents, including the depth
 * limit at kMaxDepth, then checks that strings decode escapes and surrogates and that write()
 * emits valid UTF-8 with control characters escaped.
 */
#include "json_text.hpp"

#include <gtest/gtest.h>

namespace mockgw::json {
namespace {

TEST(MockJson, ParsesOnlyWholeValidDocuments) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The 100000-bracket case is unbalanced, but parsing stops at the depth limit long before the
  // end of the text.
  const Case cases[] = {
      {R"( {"a":[1,-0.5e+3,true,null,"x"]} )", true},
      {R"({"a":1,"a":2})", true},
      {"", false},
      {"{} {}", false},
      {R"({"a":1,})", false},
      {"[01]", false},
      {"[1.]", false},
      {"\"tab\there\"", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {"nul", false},
      {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), true},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), false},
      {std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse(c.text).ok(), c.valid);
  }
  // With a repeated name both members are kept, and find() returns the later one.
  EXPECT_EQ(parse(R"({"a":1,"a":2})")->find("a")->text(), "2");
}

TEST(MockJson, StringsRoundTripAsValidUtf8) {
  struct Case {
    std::string json;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("a\"\\\/\n")", "a\"\\/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->text(), c.decoded);
  }
  // Bytes that are not UTF-8 never reach the output; control characters are escaped.
  EXPECT_EQ(write(Value(std::string("a\xFF\xC3\x28\x01\xE2\x82\xAC"))),
            "\"a\xEF\xBF\xBD\xEF\xBF\xBD(\\u0001\xE2\x82\xAC\"");
  // Numbers given as int are written from their decimal text, and members in the order given.
  EXPECT_EQ(write(Value::Object{{"k", Value::Array{1, "x", true, Value()}}}),
            R"({"k":[1,"x",true,null]})");
}

}  // namespace
}  // namespace mockgw::json
