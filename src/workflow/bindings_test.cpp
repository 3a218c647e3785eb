/*
 * Checks that bindings keeps values verbatim, that resolveTargets binds each alias once, and that
 * every malformed or incomplete set of values gives the single cli.rayBindings error.
 */
#include "workflow/bindings.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Targets = std::map<std::string, std::string>;

// Set neither trims nor removes duplicates, so the leading space and the repeated value stay.
TEST(Bindings, CollectsValuesInOrderExactlyAsGiven) {
  bindings b;
  b.Set("gpu=ray-1");
  b.Set(" cpu=ray-2");
  b.Set("gpu=ray-1");
  EXPECT_EQ(b.values, (std::vector<std::string>{"gpu=ray-1", " cpu=ray-2", "gpu=ray-1"}));
}

TEST(Bindings, ResolvesEveryAliasOnce) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> aliases;
    Targets want;
  };
  // Two aliases may share one cluster, and a 128-character identifier is accepted, while the
  // 129-character one below is refused.
  const Case cases[] = {
      {{"ray-1"}, {"gpu"}, {{"gpu", "ray-1"}}},
      {{"gpu=ray-1"}, {"gpu"}, {{"gpu", "ray-1"}}},
      {{"cpu=ray-2", "gpu=ray-1"}, {"gpu", "cpu"}, {{"gpu", "ray-1"}, {"cpu", "ray-2"}}},
      {{"gpu=ray-1", "cpu=ray-1"}, {"gpu", "cpu"}, {{"gpu", "ray-1"}, {"cpu", "ray-1"}}},
      {{"gpu=" + std::string(128, 'c')}, {"gpu"}, {{"gpu", std::string(128, 'c')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    auto got = resolveTargets(c.values, c.aliases);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Bindings, AnyFaultGivesTheOneInternalError) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> aliases;
  };
  // The faults include no values, no aliases, a plain value with zero or two aliases, a repeated
  // alias, an empty, upper-case or space-led alias, an unknown alias, and a cluster that fails
  // validID.
  const Case cases[] = {
      {{}, {"gpu"}},
      {{}, {}},
      {{"ray-1"}, {}},
      {{"gpu=ray-1"}, {}},
      {{"ray-1", "ray-1"}, {"gpu"}},
      {{"ray-1", "gpu=ray-1"}, {"gpu"}},
      {{"gpu=ray-1", "gpu=ray-2"}, {"gpu"}},
      {{"ray-1"}, {"gpu", "cpu"}},
      {{"gpu=ray-1"}, {"gpu", "cpu"}},
      {{"=ray-1"}, {"gpu"}},
      {{"gpu="}, {"gpu"}},
      {{"gpu=ray=1"}, {"gpu"}},
      {{"GPU=ray-1"}, {"gpu"}},
      {{" gpu=ray-1"}, {"gpu"}},
      {{" ray-1"}, {"gpu"}},
      {{"gpu=-ray"}, {"gpu"}},
      {{"gpu=" + std::string(129, 'c')}, {"gpu"}},
      {{"gpu=ray-1", "tpu=ray-3"}, {"gpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values) + " " + testing::PrintToString(c.aliases));
    auto got = resolveTargets(c.values, c.aliases);
    ASSERT_FALSE(got.ok());
    // Only the key is compared, since every fault yields the same error.
    EXPECT_EQ(got.error().key(), "cli.rayBindings");
  }
}

}  // namespace
}  // namespace kovra
