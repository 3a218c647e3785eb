/*
 * Tests interspersed, parseFlags and parseInteger against a small command whose flags cover text,
 * integer, boolean and list values. Each table test runs every case in one loop, with SCOPED_TRACE
 * naming the input. Each FailuresAndHelpRequests case gets a fresh Fixture, so stored options
 * never leak between cases.
 */
#include "cli/flag_parser.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// A command shaped like logs and submit together: text, integer, boolean and list flags, the
// boolean with its short name -f.
constexpr std::string_view kFixtureFlags[] = {"follow", "node", "tail", "ray-cluster"};
// Positional::none means a lone "-" is not positional here, which the {"-"} case relies on.
constexpr CommandRow kFixture{"fixture",        Positional::none, kFixtureFlags,
                              ScopeRule::local, nullptr,          ""};

struct Fixture {
  Options o;
};

using Args = std::vector<std::string>;

TEST(Interspersed, MovesFlagsBeforePositionalWords) {
  struct Case {
    Args in;
    bool ok;
    Args want;
  } cases[] = {
      {{"--tail", "5", "r1", "--node", "n"}, true, {"--tail", "5", "--node", "n", "r1"}},
      {{"r1", "-f", "r2"}, true, {"-f", "r1", "r2"}},
      {{"--node", "-x", "r1"}, true, {"--node", "-x", "r1"}},
      {{"--node", "--"}, true, {"--node", "--"}},
      {{"r1", "--", "--help", "-x"}, true, {"r1", "--help", "-x"}},
      {{"", "--help", "--bogus=1"}, true, {"--help", "--bogus=1", ""}},
      {{"-"}, false, {}},
      {{"--yes"}, false, {}},
      {{"r1", "--node"}, false, {}},
      {{"---tail", "5"}, true, {"---tail", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // No fault pointer is passed, so on failure only ok() is checked.
    auto r = interspersed(kFixture, c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseFlags, SyntaxValuesAndStops) {
  Fixture f;
  // One call covers a single-dash long name, a value holding "=", a signed hex value taken from
  // the next word, a repeated list flag and the stop at "pos".
  auto r = parseFlags(kFixture, f.o,
                      {"-node=a=b", "--tail", "-0x1_0", "--follow", "--ray-cluster", "x",
                       "--ray-cluster=y", "pos", "--node", "ignored"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->help);
  EXPECT_EQ(f.o.node, "a=b");
  // "-0x1_0" is -16: the sign, then hex 10 with an underscore after one digit.
  EXPECT_EQ(f.o.tail, -16);
  EXPECT_TRUE(f.o.follow);
  EXPECT_EQ(f.o.rayCluster.values, (Args{"x", "y"}));
  // After the stop, "--node ignored" stays positional, and node keeps "a=b".
  EXPECT_EQ(r->positional, (Args{"pos", "--node", "ignored"}));
}

TEST(ParseFlags, FailuresAndHelpRequests) {
  struct Case {
    Args in;
    enum { fail, help, ok } want;
  } cases[] = {
      {{"---tail", "5"}, Case::fail},  {{"--=x"}, Case::fail},
      {{"--bogus"}, Case::fail},       {{"--node"}, Case::fail},
      {{"-f=x"}, Case::fail},          {{"--follow=maybe"}, Case::fail},
      {{"--tail", "1.5"}, Case::fail}, {{"-h"}, Case::help},
      {{"--help=x"}, Case::help},      {{"--node", "--help"}, Case::ok},
      {{"--follow=False"}, Case::ok},  {{"--", "--help"}, Case::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Fixture f;
    auto r = parseFlags(kFixture, f.o, c.in);
    if (c.want == Case::fail) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      // "--help=x" is a help request even with a value, while "--node --help" gives node a value
      // and asks for no help.
      EXPECT_EQ(r->help, c.want == Case::help);
    }
  }
}

TEST(ParseFlags, BooleanNeverTakesTheNextWord) {
  Fixture f;
  // "-f" is follow's short name in the fixture; r1 must not be swallowed as its value.
  auto r = parseFlags(kFixture, f.o, {"-f", "r1"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(f.o.follow);
  EXPECT_EQ(r->positional, Args{"r1"});
}

TEST(ParseInteger, BasesUnderscoresSignsAndRange) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"100", true, 100},
      {"+7", true, 7},
      {"-1", true, -1},
      {"0x64", true, 100},
      {"0X_ff", true, 255},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0_17", true, 15},
      {"0b101", true, 5},
      {"1_000", true, 1000},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"1__0", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"0b2", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
      {"++1", false, 0},
      {"0x_", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // got starts at 42, a value no case expects, so a success that never writes out would show.
    std::int64_t got = 42;
    EXPECT_EQ(parseInteger(c.in, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace kovra
