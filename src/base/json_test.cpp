#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/json_cursor.hpp"

namespace kovra::json {
namespace {

// Runs `body` with strings decoded in 32-byte blocks (where this processor has them) and in
// 16-byte blocks: both must give the same.
template <class Body>
void withEachBlockSize(Body body) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "32-byte blocks" : "16-byte blocks");
    const bool was = detail::useWideBlocks(wide);
    body();
    detail::useWideBlocks(was);
  }
}

std::string nestedArrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Parses `in` and writes it back compactly: sorting, kept number texts and string decoding all
// show in the result.
std::string roundTrip(std::string_view in) {
  auto v = parse(in);
  if (!v) return "error: " + v.error().message();
  return write(*v);
}

TEST(JsonParse, ValuesComeBackNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {R"("")", R"("")"},
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {"[ 1 , [ ] , { } ,\"x\" ]", R"([1,[],{},"x"])"},
      // Numbers keep their text.
      {"[0,-0,1.50,1e3,1E+3,-1.5e-10,0.0e0,123456789012345678901234567890]",
       "[0,-0,1.50,1e3,1E+3,-1.5e-10,0.0e0,123456789012345678901234567890]"},
      // Repeated names: the last wins, also when the names match only after decoding.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"\u0061":1,"a":{"x":1},"a":[]})", R"({"a":[]})"},
      // Names sort by bytes.
      {"{\"b\":0,\"B\":0,\"\xC3\xA9\":0,\"a\":0,\"\":0}",
       "{\"\":0,\"B\":0,\"a\":0,\"b\":0,\"\xC3\xA9\":0}"},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u4E2D\ud83d\ude00")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // Lone surrogates become U+FFFD; what follows is read on its own.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\udbff\udfff\ude00")", "\"\xF4\x8F\xBF\xBF\xEF\xBF\xBD\""},
      // Invalid UTF-8: one U+FFFD per bad byte; valid sequences and DEL pass through.
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xF0\x9F\x98\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\x7F\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\u007f\""},
      {"{\"k\xC0\":\"\xE2\x82\xAC\"}", "{\"k\xEF\xBF\xBD\":\"\xE2\x82\xAC\"}"},
      // A long string crosses several word-sized scanning steps.
      {R"("0123456789abcdef\n0123456789\"abcdef\u0041bcdefgh\\")",
       R"("0123456789abcdef\n0123456789\"abcdefAbcdefgh\\")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(roundTrip(in), want);
  }
}

// The string scanners test 16 and 8 bytes at a time; a special byte must be found wherever it
// falls in a word, by the decoding scanner and by the validating one.
// A special part of a JSON string.
struct Special {
  std::string raw;      // as it stands in the JSON text
  std::string decoded;  // empty: the string is malformed
};

TEST(JsonParse, SpecialBytesAtEveryOffset) {
  const Special specials[] = {
      {R"(\n)", "\n"},
      {R"(\u00e9)", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {"\x1F", ""},
      {"\"", ""},
  };
  withEachBlockSize([&] {
    for (const Special& sp : specials) {
      for (std::size_t at = 0; at < 80; ++at) {
        const std::string before(at, 'a'), after(80 - at, 'b');
        const std::string in = "\"" + before + sp.raw + after + "\"";
        SCOPED_TRACE(testing::PrintToString(in));
        auto v = parse(in);
        std::string field;
        auto filled = decode(R"({"s":)" + in + "}", Record().field("s", &field));
        auto skipped = decode(R"({"t":)" + in + "}", Record());
        if (sp.decoded.empty()) {
          EXPECT_FALSE(v.ok());
          EXPECT_FALSE(filled.ok());
          EXPECT_FALSE(skipped.ok());
          continue;
        }
        const std::string want = before + sp.decoded + after;
        ASSERT_TRUE(v);
        EXPECT_EQ(v->text(), want);
        ASSERT_TRUE(filled);
        EXPECT_EQ(field, want);
        EXPECT_TRUE(skipped.ok());
      }
    }
  });
}

TEST(JsonParse, LongStringsDecodeWhole) {
  // Texts long enough to be decoded in several pieces, with every kind of special byte at
  // varying distances: what each piece decodes must join up exactly.
  const Special pieces[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\u003c)", "<"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800x)", "\xEF\xBF\xBDx"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Plain runs short and long: escapes every few blocks, and runs that cross the pieces.
  withEachBlockSize([&] {
    for (const std::size_t longest : {70, 400}) {
      SCOPED_TRACE(longest);
      std::string raw, want;
      std::uint32_t seed = 7;
      while (raw.size() < 20000) {
        seed = seed * 1103515245 + 12345;
        const std::size_t plain = (seed >> 8) % longest;
        const std::string run(plain, static_cast<char>('a' + plain % 26));
        const Special& sp = pieces[(seed >> 20) % std::size(pieces)];
        raw += run + sp.raw;
        want += run + sp.decoded;
      }
      const std::string in = "\"" + raw + "\"";
      auto v = parse(in);
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->text() == want);
      std::string field;
      LargeString large;
      ASSERT_TRUE(decode(R"({"s":)" + in + R"(,"l":)" + in + "}",
                         Record().field("s", &field).field("l", &large)));
      EXPECT_TRUE(field == want);
      EXPECT_TRUE(std::string_view(large) == want);
      // A fault far into the text is still found.
      for (const std::string& bad :
           {in.substr(0, in.size() - 1), in.substr(0, 15000) + "\x01\"",
            in.substr(0, 15000) + "\\x\"", in.substr(0, 15000) + "\xE4\xB8\xAD"}) {
        EXPECT_FALSE(parse(bad).ok());
        EXPECT_FALSE(decode(R"({"l":)" + bad + "}", Record().field("l", &large)).ok());
      }
    }
  });
}

TEST(JsonParse, BuildsTheExpectedValue) {
  auto v = parse(R"({"n":-0,"s":"a\u0000b","l":[1,{"t":true}],"z":null})");
  ASSERT_TRUE(v) << v.error().message();
  const Value want(Value::Object{
      {"n", Value::number("-0")},
      {"s", Value(std::string("a\0b", 3))},
      {"l", Value(Value::Array{Value::number("1"), Value(Value::Object{{"t", Value(true)}})})},
      {"z", Value()},
  });
  EXPECT_EQ(*v, want);
}

// Inputs no reader may accept, checked both by the generic parser and by the validation that
// skips members a record does not use.
TEST(JsonParse, RejectsMalformedInput) {
  const std::string cases[] = {
      "",
      " ",
      "1 2",
      "{}x",
      "{} {}",
      "[1]]",
      "\xEF\xBB\xBF{}",
      // Containers.
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{",
      R"({"a":1,})",
      "{,}",
      R"({"a"})",
      R"({"a" 1})",
      "{1:1}",
      "{a:1}",
      R"({"a":1 "b":2})",
      R"({"a":1])",
      "[1}",
      // Numbers.
      "01",
      "-01",
      "+1",
      ".5",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      "-",
      "--1",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "1_000",
      // Literals.
      "tru",
      "nul",
      "truex",
      "True",
      "NULL",
      // Strings.
      "\"abc",
      "'a'",
      "\"a\x01\"",
      "\"a\tb\"",
      "\"a\nb\"",
      R"("\x")",
      R"("\u12g4")",
      R"("\u12")",
      R"("\U0041")",
      R"("\ud800\u12")",
      "\"\\",
      "\"\\u",
  };
  Record record;  // no fields: every member is skipped
  for (const std::string& in : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_FALSE(parse(in).ok());
    EXPECT_FALSE(decode(R"({"unused":)" + in + "}", record).ok());
    EXPECT_FALSE(decode(R"({"unused":[)" + in + ",1]}", record).ok());
  }
}

TEST(JsonDepth, CapIsExactAndDeepInputDoesNotOverflowTheStack) {
  const std::string deepest = nestedArrays(kMaxDepth);
  auto v = parse(deepest);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(write(*v), deepest);
  EXPECT_FALSE(parse(nestedArrays(kMaxDepth + 1)).ok());
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(parse(nestedArrays(1'000'000)).ok());

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(parse(objects).ok());
  EXPECT_FALSE(parse(R"({"a":)" + objects + "}").ok());

  // In record filling the record's own object counts as one level.
  Record record;
  EXPECT_TRUE(decode(R"({"x":)" + nestedArrays(kMaxDepth - 1) + "}", record).ok());
  EXPECT_FALSE(decode(R"({"x":)" + nestedArrays(kMaxDepth) + "}", record).ok());
  EXPECT_FALSE(decode(R"({"x":)" + std::string(1'000'000, '[') + "}", record).ok());
  EXPECT_FALSE(decode(std::string(1'000'000, '['), record).ok());
  std::optional<std::string_view> raw;
  EXPECT_FALSE(decode(R"({"x":)" + nestedArrays(kMaxDepth) + "}", Record().raw("x", &raw)).ok());
}

TEST(JsonWrite, IndentedLayout) {
  auto v = parse(R"({"b":1,"a":{"d":[],"c":{}}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::indented),
            "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}");
  v = parse(R"([1,[2,{}],{"k":[null]}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::indented),
            "[\n  1,\n  [\n    2,\n    {}\n  ],\n  {\n    \"k\": [\n      null\n    ]\n  }\n]");
  EXPECT_EQ(write(*v), R"([1,[2,{}],{"k":[null]}])");
  EXPECT_EQ(write(Value("x"), Layout::indented), R"("x")");
  EXPECT_EQ(write(Value(Value::Object{}), Layout::indented), "{}");
  EXPECT_EQ(write(Value::integer(INT64_MIN)), "-9223372036854775808");
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x0e\x1b\x1f", 6), R"("\u0000\u0001\u000b\u000e\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      // DEL and the C1 controls (CSI U+009B, OSC U+009D, ST U+009C) never reach a terminal raw;
      // U+00A0 is no control.
      {"\x7f|\xC2\x80|\xC2\x9B|\xC2\x9D|\xC2\x9C|\xC2\x9F|\xC2\xA0",
       "\"\\u007f|\\u0080|\\u009b|\\u009d|\\u009c|\\u009f|\xC2\xA0\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFF"
       "b\xE2\x80",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    std::string out = "prefix:";
    appendQuoted(out, in);
    EXPECT_EQ(out, "prefix:" + want);
    EXPECT_EQ(write(Value(Value::Object{{in, Value(in)}})), "{" + want + ":" + want + "}");
  }
}

// A record with one field of each scalar kind, filled over values that show whether a member
// was applied.
struct Sample {
  std::string name = "keep";
  std::int64_t count = 7;
  bool on = true;
  std::optional<std::string_view> data;

  Record record() {
    return Record().field("name", &name).field("count", &count).field("on", &on).raw("data", &data);
  }
};

TEST(JsonRecord, FillsFieldsByTheReaderRules) {
  struct Case {
    std::string in;
    std::string name;
    std::int64_t count;
    bool on;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {R"({"name":"x","count":5,"on":false})", "x", 5, false, std::nullopt},
      {"null", "keep", 7, true, std::nullopt},
      {" {} ", "keep", 7, true, std::nullopt},
      // Names without regard to ASCII case; repeated members, however spelt, last wins.
      {R"({"NAME":"x","Count":-0,"oN":false})", "x", 0, false, std::nullopt},
      {R"({"name":"b","Name":"a"})", "a", 7, true, std::nullopt},
      {R"({"n\u0061me":"z"})", "z", 7, true, std::nullopt},
      {R"({"name_":"z","nam":"z","naMe ":"z"})", "keep", 7, true, std::nullopt},
      // null leaves a field as it is, also after an earlier value.
      {R"({"name":null,"count":null,"on":null})", "keep", 7, true, std::nullopt},
      {R"({"name":"x","name":null,"count":3,"count":null})", "x", 3, true, std::nullopt},
      // Integers over the whole range.
      {R"({"count":9223372036854775807})", "keep", INT64_MAX, true, std::nullopt},
      {R"({"count":-9223372036854775808})", "keep", INT64_MIN, true, std::nullopt},
      // Members that match nothing are skipped.
      {R"({"other":{"deep":[1,{"z":null}],"s":"\u0041"},"name":"y","more":-1.5e3})", "y", 7, true,
       std::nullopt},
      // String contents are decoded and repaired.
      {"{\"name\":\"a\\ud800\xFF\\n\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD\n", 7, true, std::nullopt},
      // The raw text of a member, byte for byte, the last occurrence winning.
      {R"({ "data" :  {"b" : [1, 2]}  , "x":1})", "keep", 7, true, R"({"b" : [1, 2]})"},
      {R"({"data":"s\"x\u0041"})", "keep", 7, true, R"("s\"x\u0041")"},
      {"{\"data\":\"\xFF\"}", "keep", 7, true, "\"\xFF\""},
      {R"({"data":1,"DATA":null})", "keep", 7, true, "null"},
      {R"({"data":false})", "keep", 7, true, "false"},
      {R"({"data":[]})", "keep", 7, true, "[]"},
      {R"({"data":-0.0})", "keep", 7, true, "-0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Sample s;
    auto st = decode(c.in, s.record());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.data, c.data);
    // A text that may be large decodes by the same rules, and so does a view.
    LargeString large = "keep";
    ASSERT_TRUE(decode(c.in, Record().field("name", &large)));
    EXPECT_EQ(std::string_view(large), c.name);
    std::string_view view = "keep";
    const Record viewRecord = Record().view("name", &view);
    ASSERT_TRUE(decode(c.in, viewRecord));
    EXPECT_EQ(view, c.name);
  }
  LargeString large;
  std::string_view view = "keep";
  for (const char* wrong : {R"({"name":5})", R"({"name":["x"]})", R"({"name":"x\u12"})"}) {
    EXPECT_FALSE(decode(wrong, Record().field("name", &large)).ok()) << wrong;
    EXPECT_FALSE(decode(wrong, Record().view("name", &view)).ok()) << wrong;
    EXPECT_EQ(view, "keep");
  }
}

// A view is of the input when the string needs no decoding, and of the record's decoded copy
// otherwise; that copy lasts until the record's next decoding.
TEST(JsonRecord, ViewsAreOfTheInputOrOfTheDecodedCopy) {
  std::string_view a, b;
  const Record record = Record().view("a", &a).view("b", &b);
  const std::string plain = R"({"a":"first","b":"x"})";
  ASSERT_TRUE(decode(plain, record));
  EXPECT_EQ(a, "first");
  EXPECT_EQ(a.data(), plain.data() + plain.find("first"));
  const std::string escaped = R"({"b":"line\nnext","a":"\u00e9t\u00e9"})";
  ASSERT_TRUE(decode(escaped, record));
  EXPECT_EQ(b, "line\nnext");
  EXPECT_EQ(a, "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(a.data() >= escaped.data() && a.data() < escaped.data() + escaped.size());
  // Decoded copies of several fields do not share their memory.
  EXPECT_TRUE(a.data() + a.size() <= b.data() || b.data() + b.size() <= a.data());
  // A failed decoding does not move the views (what they show is then no longer promised).
  const std::string_view oldA = a, oldB = b;
  EXPECT_FALSE(decode(R"({"a":"again","b":1})", record).ok());
  EXPECT_EQ(a.data(), oldA.data());
  EXPECT_EQ(a.size(), oldA.size());
  EXPECT_EQ(b.data(), oldB.data());
  EXPECT_EQ(b.size(), oldB.size());
}

TEST(JsonRecord, WrongTypesAndBadInputFailTheWholeDecoding) {
  const std::string cases[] = {
      // Integers: only integer literals in range.
      R"({"count":"5"})",
      R"({"count":1.0})",
      R"({"count":1e3})",
      R"({"count":1E0})",
      R"({"count":9223372036854775808})",
      R"({"count":-9223372036854775809})",
      R"({"count":true})",
      R"({"count":[1]})",
      R"({"count":{}})",
      // Strings.
      R"({"name":5})",
      R"({"name":true})",
      R"({"name":["x"]})",
      R"({"name":{}})",
      // Booleans.
      R"({"on":"true"})",
      R"({"on":1})",
      R"({"on":0})",
      R"({"on":[]})",
      // A wrong type is not excused by a later good value.
      R"({"count":"5","count":5})",
      // Not an object, or not exactly one value.
      "",
      " ",
      "[]",
      R"("x")",
      "5",
      "true",
      R"({"name":"x"} x)",
      R"({"name":"x"}{})",
      // Bad JSON in a member that matches nothing, or in a raw member.
      R"({"other":[1,],"name":"y"})",
      R"({"data":{"a"}})",
      R"({"data":)",
      // Good members before the fault, which must not be stored either.
      R"({"name":"x","count":7.5})",
      R"({"name":"x","on":false,"data":1,"count":2,"on":"no"})",
      R"({"name":"x","count":1,"other":[1,]})",
      R"({"name":"x","data":[]} x)",
      R"({"name":"x","count":1)",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    Sample s;
    EXPECT_FALSE(decode(in, s.record()).ok());
    // A failed decoding leaves every field as it was.
    EXPECT_EQ(s.name, "keep");
    EXPECT_EQ(s.count, 7);
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.data, std::nullopt);
  }
}

// One record decoding one input after another, as the log query's items are read: members in
// any order, repeated, spelt in other case, null; and failures after some members were read,
// which must leave nothing for the decodings that follow.
TEST(JsonRecord, ARecordDecodesManyInputsInTurn) {
  struct Step {
    const char* in;
    bool ok;
    // The fields after the step.
    const char* name;
    std::int64_t count;
    bool on;
  };
  const Step steps[] = {
      {R"({"on":false,"count":12,"name":"a"})", true, "a", 12, false},
      {R"({"name":"b","count":123456789012345678,"name":"c"})", true, "c", 123456789012345678,
       false},
      {R"({"count":5,"name":"x","on":true,"count":1.5})", false, "c", 123456789012345678, false},
      {R"({"NAME":"d","on":true})", true, "d", 123456789012345678, true},
      {R"({"name":"y","count":9,"on":false,"name":})", false, "d", 123456789012345678, true},
      {R"({"count":1234567890123456789})", true, "d", 1234567890123456789, true},
      {R"({"count":01})", false, "d", 1234567890123456789, true},
      {R"({"count":-12,"on":null,"Name":"e","name":"f"})", true, "f", -12, true},
      {R"({"count":10e1})", false, "f", -12, true},
      {R"({"count":0})", true, "f", 0, true},
      {R"({"count":7,"on":tru})", false, "f", 0, true},
      {R"({"on":false })", true, "f", 0, false},
      {R"({ "count" : 3 , "name" :"g\n", "on"  :true})", true, "g\n", 3, true},
      {R"({"count":4,"count":null,"on":false,"on":true,"name":null})", true, "g\n", 4, true},
      {R"({"on":1})", false, "g\n", 4, true},
      {R"({"count":8)", false, "g\n", 4, true},
      {R"({"count":81,"name":"h"})", true, "h", 81, true},
  };
  Sample s;
  const Record record = s.record();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.in);
    EXPECT_EQ(decode(step.in, record).ok(), step.ok);
    EXPECT_EQ(s.name, step.name);
    EXPECT_EQ(s.count, step.count);
    EXPECT_EQ(s.on, step.on);
    EXPECT_EQ(s.data, std::nullopt);
  }
  // Short names near the end of the input.
  std::int64_t a = 0;
  std::string b;
  const Record shortNames = Record().field("a", &a).field("b", &b);
  ASSERT_TRUE(decode(R"({"b":"","a":1})", shortNames));
  EXPECT_EQ(a, 1);
  ASSERT_TRUE(decode(R"({"a":23})", shortNames));
  EXPECT_EQ(a, 23);
  EXPECT_FALSE(decode(R"({"a":)", shortNames).ok());
  EXPECT_FALSE(decode(R"({"a")", shortNames).ok());
  EXPECT_EQ(a, 23);
}

// A member whose name differs from a field's in any one byte is another member, whatever the
// name's length (the compact key is tested in words of eight bytes).
TEST(JsonRecord, NameDifferingInOneByteIsAnotherMember) {
  const std::string letters = "abcdefghijklmnopqrstu";
  for (std::size_t length = 1; length <= letters.size(); ++length) {
    const std::string name = letters.substr(0, length);
    std::string value;
    const Record record = Record().field(name, &value);
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = name;
      other[at] = '_';
      SCOPED_TRACE(other);
      ASSERT_TRUE(decode(R"({")" + other + R"(":"x","z":1})", record));
      EXPECT_EQ(value, "");
    }
    ASSERT_TRUE(decode(R"({")" + name + R"(":"y","z":1})", record));
    EXPECT_EQ(value, "y") << name;
  }
}

TEST(JsonRecord, ExactNameWinsOverCaseInsensitiveMatch) {
  std::string lower, upper;
  const auto record = [&] { return Record().field("ab", &lower).field("AB", &upper); };
  ASSERT_TRUE(decode(R"({"AB":"1","ab":"2"})", record()));
  EXPECT_EQ(lower, "2");
  EXPECT_EQ(upper, "1");
  lower.clear();
  upper.clear();
  // Without an exact match the first field that matches regardless of case is taken.
  ASSERT_TRUE(decode(R"({"Ab":"3"})", record()));
  EXPECT_EQ(lower, "3");
  EXPECT_EQ(upper, "");
}

// A page of executions, as the log query reads it: an array of records, each with a nested
// array of its own.
struct Item {
  std::string node;
  std::int64_t attempt = 0;
  std::string raw;
  std::vector<std::string> tags;
};

struct Page {
  std::string runId;
  std::vector<Item> items;
  bool hasItems = false;

  Record record() {
    return Record()
        .field("runId", &runId)
        .array(
            "items",
            [this](Element& e) -> Result<void> {
              Item it;
              auto tag = [&it](Element& t) -> Result<void> {
                it.tags.emplace_back(t.raw());
                return {};
              };
              Record r = Record()
                             .field("nodeName", &it.node)
                             .field("attempt", &it.attempt)
                             .array("tags", tag, nullptr);
              if (auto st = e.decode(r); !st) return st;
              it.raw = e.raw();
              items.push_back(std::move(it));
              return {};
            },
            &hasItems);
  }
};

TEST(JsonRecord, ArrayMembersHandOutTheirElements) {
  struct Case {
    std::string in;
    bool hasItems;
    std::vector<std::string> nodes;  // "node/attempt/raw/tags"
  };
  const Case cases[] = {
      {R"({"runId":"r","items":[ {"nodeName":"a","attempt":1} , {"NodeName":"b","attempt":2,"x":[{}]} ]})",
       true,
       {R"(a/1/{"nodeName":"a","attempt":1}/)", R"(b/2/{"NodeName":"b","attempt":2,"x":[{}]}/)"}},
      {R"({"items":[]})", true, {}},
      {R"({"items":[ ]})", true, {}},
      {R"({"items":null})", false, {}},
      {R"({})", false, {}},
      {"null", false, {}},
      // A null element leaves its record untouched.
      {R"({"items":[null]})", true, {"/0/null/"}},
      // Repeated array members: only the last is handed out; a last null empties it.
      {R"({"items":[{"nodeName":"a"}],"ITEMS":[{"nodeName":"b"}]})",
       true,
       {R"(b/0/{"nodeName":"b"}/)"}},
      {R"({"items":[{"nodeName":"a"}],"items":null})", false, {}},
      {R"({"items":null,"items":[{"nodeName":"a"}]})", true, {R"(a/0/{"nodeName":"a"}/)"}},
      // Arrays inside elements; their elements' raw text is found without a decode.
      {R"({"items":[{"tags":[ "x" ,{"y":[1]}, 2],"tags":[3, "\u0041"],"nodeName":"n"}]})",
       true,
       {R"(n/0/{"tags":[ "x" ,{"y":[1]}, 2],"tags":[3, "\u0041"],"nodeName":"n"}/3,"\u0041")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Page p;
    auto st = decode(c.in, p.record());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(p.hasItems, c.hasItems);
    std::vector<std::string> got;
    for (const Item& it : p.items) {
      std::string tags;
      for (const std::string& t : it.tags) tags += (tags.empty() ? "" : ",") + t;
      got.push_back(it.node + "/" + std::to_string(it.attempt) + "/" + it.raw + "/" + tags);
    }
    EXPECT_EQ(got, c.nodes);
  }
}

TEST(JsonRecord, ArrayFailuresStopTheDecoding) {
  const std::string wrongTypes[] = {
      R"({"items":{}})",
      R"({"items":"x"})",
      R"({"items":1})",
      R"({"items":true})",
      R"({"items":[1]})",                                 // an element that is not an object
      R"({"items":[{"nodeName":"a"},{"attempt":"1"}]})",  // a wrong type inside an element
      R"({"items":[{"tags":{}}]})",
      R"({"runId":"r","items":[{"nodeName":"a"},{"attempt":1.5}]})",
  };
  for (const std::string& in : wrongTypes) {
    SCOPED_TRACE(in);
    Page p;
    EXPECT_FALSE(decode(in, p.record()).ok());
    EXPECT_EQ(p.runId, "");
    EXPECT_FALSE(p.hasItems);
  }
  // Elements are handed out only after the whole input has proved well-formed.
  const std::string malformed[] = {
      R"({"items":[{"nodeName":"a"}],"bad":})",
      R"({"items":[{"nodeName":"a"}]} x)",
      R"({"items":[{"nodeName":"a"},]})",
      R"({"items":[{"nodeName":"a"}],"items":[})",
  };
  for (const std::string& in : malformed) {
    SCOPED_TRACE(in);
    Page p;
    EXPECT_FALSE(decode(in, p.record()).ok());
    EXPECT_TRUE(p.items.empty());
  }

  // An element callback's own failure ends the decoding with that error.
  int seen = 0;
  bool present = false;
  const Record record = Record().array(
      "items",
      [&seen](Element& e) -> Result<void> {
        if (++seen == 2) return Error("stop at " + std::string(e.raw()));
        return {};
      },
      &present);
  auto st = decode(R"({"items":[1,"two",3]})", record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(stop at "two")");
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(present);  // stored only when the decoding succeeds
}

TEST(JsonRecord, ArraysReadAsTheyComeHandOutElementsInOnePass) {
  struct Case {
    std::string in;
    bool ok;
    std::string handed;  // the elements kept at the end, each as "raw;"
    int restarts;
  };
  const Case cases[] = {
      {R"({"items":[ {"a":1} , 2 ,"x"]})", true, R"({"a":1};2;"x";)", 1},
      {R"({"items":[]})", true, "", 1},
      {R"({})", true, "", 0},
      // A repeated member starts again; a last null leaves nothing.
      {R"({"items":[1,2],"ITEMS":[3]})", true, "3;", 2},
      {R"({"items":[1],"items":null})", true, "", 2},
      // Elements read before a fault stay with the caller, who drops them.
      {R"({"items":[1,2],"n":"x"})", false, "1;2;", 1},
      {R"({"items":[1,2] x)", false, "1;2;", 1},
      {R"({"items":[1,]})", false, "1;", 1},
      {R"({"items":[1 2]})", false, "1;", 1},
      {R"({"items":[1,{"a":}]})", false, "1;;", 1},  // a malformed element shows empty
      {R"({"items":[1)", false, "1;", 1},
      {R"({"items":{}})", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string handed;
    int restarts = 0;
    std::int64_t n = 0;
    bool present = false;
    const Record record = Record().field("n", &n).arrayAsRead(
        "items",
        [&handed](Element& e) -> Result<void> {
          handed += std::string(e.raw()) + ";";
          return {};
        },
        [&] {
          handed.clear();
          ++restarts;
        },
        &present);
    EXPECT_EQ(decode(c.in, record).ok(), c.ok);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(present, c.ok && c.restarts > 0 && c.in.find("null") == std::string::npos);
  }
  // Elements decoded as they are read fill their records, nested arrays included.
  Page p;
  std::vector<Item> items;
  Item it;
  auto tag = [&it](Element& t) -> Result<void> {
    it.tags.emplace_back(t.raw());
    return {};
  };
  const Record element = Record()
                             .field("nodeName", &it.node)
                             .field("attempt", &it.attempt)
                             .array("tags", tag, nullptr);
  const Record record = Record().arrayAsRead(
      "items",
      [&](Element& e) -> Result<void> {
        it = Item();
        if (auto st = e.decode(element); !st) return st;
        items.push_back(it);
        return {};
      },
      [&items] { items.clear(); }, nullptr);
  ASSERT_TRUE(decode(R"({"items":[{"nodeName":"a","attempt":2,"tags":[1,"t"]},null]})", record));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].node, "a");
  EXPECT_EQ(items[0].attempt, 2);
  EXPECT_EQ(items[0].tags, (std::vector<std::string>{"1", "\"t\""}));
  EXPECT_EQ(items[1].node, "");
  EXPECT_FALSE(decode(R"({"items":[{"attempt":"2"}]})", record).ok());
}

TEST(JsonRecord, DecodeMemberFillsTheInnerRecordInTheSamePass) {
  // What decodeMember must give wherever it succeeds: the outer record as decode() fills it, and
  // the inner one as decode() of the member's raw text fills it. Where it fails the caller
  // decodes apart, so every case below that fails is one that a single pass may not decide.
  struct Case {
    std::string in;
    bool onePass;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"name":"x","count":2,"items":[1,{"a":[]}]},"code":"c"})", true},
      {R"( { "data" : { } , "ok" : true , "OK" : false } )", true},
      {R"({"data":{"name":"x","Name":"y","name":null,"other":[{}]},"Ok":true})", true},
      {R"({"data":{"items":[1],"ITEMS":[2,3]}})", true},
      {R"({"data":{"items":[1],"items":null}})", true},
      // Not for one pass: the member absent, repeated, in other letter case, null, no object.
      {R"({"ok":true})", false},
      {R"({})", false},
      {"null", false},
      {"[]", false},
      {R"({"data":{"name":"x"},"data":{"name":"y"}})", false},
      {R"({"data":{},"Data":{}})", false},
      {R"({"DATA":{"name":"x"}})", false},
      {R"({"data":null})", false},
      {R"({"data":[1]})", false},
      {R"({"data":"x"})", false},
      // A fault anywhere: in the inner value, in the outer record, after the value.
      {R"({"data":{"name":"x","count":"2"}})", false},
      {R"({"data":{"name":"x","items":[1,]}})", false},
      {R"({"data":{"items":[1,2]},"ok":"yes"})", false},
      {R"({"data":{"items":[1,2]},"x":[})", false},
      {R"({"data":{"items":[1,2]}} x)", false},
      {R"({"data":{"items":[1,2]})", false},
  };
  struct Inner {
    std::string name = "keep";
    std::int64_t count = 7;
    std::string items = "kept;";
    int restarts = 0;
    bool present = false;
    Record record() {
      return Record()
          .field("name", &name)
          .field("count", &count)
          .arrayAsRead(
              "items",
              [this](Element& e) -> Result<void> {
                items += std::string(e.raw()) + ";";
                return {};
              },
              [this] {
                items.clear();
                ++restarts;
              },
              &present);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    bool ok = false, okApart = false;
    std::string code, codeApart;
    Inner inner, apart;
    auto outer = [](bool& okTarget, std::string& codeTarget) {
      return Record().field("ok", &okTarget).field("code", &codeTarget);
    };
    auto st = decodeMember(c.in, outer(ok, code), "data", inner.record(), [] { return true; });
    EXPECT_EQ(st.ok(), c.onePass);
    if (!st) {
      // Nothing of the inner record is stored, and its arrays are dropped.
      EXPECT_EQ(inner.name, "keep");
      EXPECT_EQ(inner.count, 7);
      EXPECT_FALSE(inner.present);
      EXPECT_TRUE(inner.items.empty() || inner.items == "kept;") << inner.items;
      continue;
    }
    std::optional<std::string_view> raw;
    ASSERT_TRUE(decode(c.in, outer(okApart, codeApart).raw("data", &raw)));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(decode(*raw, apart.record()));
    EXPECT_EQ(ok, okApart);
    EXPECT_EQ(code, codeApart);
    EXPECT_EQ(inner.name, apart.name);
    EXPECT_EQ(inner.count, apart.count);
    EXPECT_EQ(inner.items, apart.items);
    EXPECT_EQ(inner.restarts, apart.restarts);
    EXPECT_EQ(inner.present, apart.present);
  }

  // When `keep` says no, the outer record is stored and nothing of the inner one is kept.
  bool ok = true;
  std::string code;
  Inner inner;
  ASSERT_TRUE(decodeMember(R"({"ok":false,"code":"c","data":{"name":"x","items":[1]}})",
                           Record().field("ok", &ok).field("code", &code), "data", inner.record(),
                           [&ok] { return ok; }));
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, "c");
  EXPECT_EQ(inner.name, "keep");
  EXPECT_EQ(inner.items, "");
  EXPECT_FALSE(inner.present);
}

// What reindent hands to its sink, joined; "error" when it fails.
std::string reindented(std::string_view text) {
  std::string out;
  auto r = reindent(text, [&](std::string_view piece, bool) -> Result<void> {
    out.append(piece);
    return {};
  });
  return r ? out : "error";
}

TEST(JsonReindent, WritesWhatParseAndWriteWrite) {
  std::string deepObjects;  // deeper than members are looked for by rescanning
  for (int i = 0; i < 40; ++i) deepObjects += R"({"z":[1,{}],"a":)";
  deepObjects += R"("end")" + std::string(40, '}');
  std::string deepMixed;  // brackets in strings, empty and nested member values at every level
  for (int i = 0; i < 40; ++i)
    deepMixed += R"({"s":"}{"[]","e":{},"l":[{"q":"]\"},[]], "o" : {"x":[{}]},"a":)";
  deepMixed += "[]" + std::string(40, '}');
  const std::string cases[] = {
      "1",
      " \t\r\n\"top\" ",
      "-0",
      "1.50e+3",
      "true",
      "null",
      "{}",
      "[]",
      R"({"b":1,"a":{"d":[],"c":{}}})",
      R"([ 1 , [ 2 , { } ] , { "k" : [ null ] } ])",
      // Repeated names keep the last value, in the place of the name.
      R"({"b":1,"a":2,"b":3})",
      R"({"a":1,"\u0061":2,"B":3,"b":4})",
      R"({"\u00e9":1,"é":2,"e":3,"z":{"y":1,"x":2,"y":3}})",
      R"({"k\"ey":"v\\","":"","\u0000":"\u001f","<":">&"})",
      // Strings: escapes, surrogates, HTML characters, line separators, invalid UTF-8.
      R"(["a\nb\t\/","\ud83d\ude00","\ud800","\udc00x","\ud800\u0041","\u2028\u2029"])",
      "[\"\xff\xfe\",\"\xe2\x82\",\"\xe2\x82\\n\",\"a\xc3\\u00a9\",\"\xe2\x80\xa8\"]",
      R"({"runs":[{"id":"r1","nodes":[{"name":"b"},{"name":"a","out":{"p":[{"n":1}]}}]},{}]})",
      deepObjects,
      deepMixed,
      nestedArrays(300),
      // Malformed: nothing is written.
      "",
      " ",
      "[1,]",
      "1 2",
      R"({"a":})",
      R"({"a" 1})",
      R"(["\x"])",
      "[\"tab\there\"]",
      "[\"unterminated]",
      nestedArrays(kMaxDepth + 1),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = parse(text);
    EXPECT_EQ(reindented(text), parsed ? write(*parsed, Layout::indented) : "error");
    if (!parsed) continue;
    // Text already read whole, written further in: each line after the first two levels more.
    std::string expected;
    for (char c : write(*parsed, Layout::indented)) expected += c == '\n' ? "\n    " : std::string(1, c);
    std::string nested = "[";
    appendReindented(nested, text, 2);
    EXPECT_EQ(nested, "[" + expected);
  }
}

TEST(JsonReindent, LargeTextComesInPiecesThatEndAtLineFeeds) {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += R"({"name":"step-)" + std::to_string(i) + R"(","ok":true,"tags":["a<b","c"]})";
  }
  text += R"(],"next":"x"})";
  std::vector<std::string> pieces;
  std::vector<bool> lasts;
  auto r = reindent(text, [&](std::string_view piece, bool last) -> Result<void> {
    pieces.emplace_back(piece);
    lasts.push_back(last);
    return {};
  });
  ASSERT_TRUE(r);
  ASSERT_GT(pieces.size(), 10u);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(lasts[i], i + 1 == pieces.size());
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].back(), '\n') << i;
      EXPECT_GE(pieces[i].size(), 60'000u) << i;
      EXPECT_LE(pieces[i].size(), 70'000u) << i;
    }
    joined += pieces[i];
  }
  EXPECT_EQ(joined, write(*parse(text), Layout::indented));
}

TEST(JsonReindent, AnErrorOfTheSinkEndsTheWriting) {
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) text += i ? ",1" : "1";
  text += "]";
  int calls = 0;
  auto r = reindent(text, [&](std::string_view, bool) -> Result<void> {
    ++calls;
    return Error("write /dev/stdout: broken pipe");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(calls, 1);
}

// A deep text makes hundreds of megabytes of indentation: after the first failed write nothing
// more of it is made. The masker sees every name and scalar as it is written, so its calls show
// how far the walk went.
TEST(JsonReindent, NothingMoreIsMadeOnceTheSinkFails) {
  constexpr int kDepth = 3000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += R"({"k":1,"a":)";
  text += "1" + std::string(kDepth, '}');
  struct Counting : Masker {
    mutable std::size_t calls = 0;
    std::vector<Span> find(std::string_view) const override {
      ++calls;
      return {};
    }
    std::string_view replacement() const override { return "x"; }
  } masker;
  int sinks = 0;
  auto r = reindent(
      text,
      [&](std::string_view, bool) -> Result<void> {
        ++sinks;
        return Error("write /dev/full: No space left on device");
      },
      &masker);
  ASSERT_FALSE(r);
  EXPECT_EQ(sinks, 1);
  // The first 64 KiB piece holds about the first 180 levels; the whole text has 4 a level.
  EXPECT_GT(masker.calls, 0u);
  EXPECT_LT(masker.calls, std::size_t{kDepth});
}

}  // namespace
}  // namespace kovra::json
