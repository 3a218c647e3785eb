#include "cli/lint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_http.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

using test::workflowFixture;

TEST(Lint, ChecksEveryFileInOrderAndReportsEachFailureOnItsOwnLine) {
  test::FakeApp t;
  const std::string good = workflowFixture("ray_aliases.yaml"),
                    kind = workflowFixture("kind_lowercase.yaml"),
                    syntax = workflowFixture("syntax_error.yaml"),
                    missing = workflowFixture("no_such.yaml"),
                    plain = workflowFixture("minimal.yaml");
  auto r = lintFiles(t.app, {good, kind, syntax, missing, plain}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "");  // every failure is already on its line
  EXPECT_EQ(t.err.data, kind + ":2:7: Workflow YAML validation failed: kind\n" + syntax +
                            ":4:15: Workflow YAML validation failed: invalid multiline plain "
                            "key\n" +
                            missing + ": Cannot read the Workflow file\n");
  EXPECT_EQ(t.out.data, "[\n  {\n    \"file\": \"" + good +
                            "\",\n    \"rayAliases\": [\n      \"cpu-pool\",\n      \"gpu-pool\"\n"
                            "    ],\n    \"valid\": true\n  },\n  {\n    \"file\": \"" +
                            kind + "\",\n    \"valid\": false\n  },\n  {\n    \"file\": \"" +
                            syntax + "\",\n    \"valid\": false\n  },\n  {\n    \"file\": \"" +
                            missing + "\",\n    \"valid\": false\n  },\n  {\n    \"file\": \"" +
                            plain + "\",\n    \"rayAliases\": [],\n    \"valid\": true\n  }\n]\n");
}

TEST(Lint, ValidFilesSucceed) {
  test::FakeApp t;
  ASSERT_TRUE(
      lintFiles(t.app, {workflowFixture("minimal.yaml"), workflowFixture("ray_aliases.yaml")}, {}));
  EXPECT_EQ(t.err.data, "");
}

TEST(Lint, BindingsAreCheckedAgainstEachFilesOwnAliases) {
  struct Case {
    std::vector<std::string> bindings;
    bool rayValid;      // ray_aliases.yaml: gpu-pool, cpu-pool
    bool minimalValid;  // minimal.yaml: no alias
  };
  const Case cases[] = {
      {{"gpu-pool=rc-1", "cpu-pool=rc-2"}, true, false},
      {{"gpu-pool=rc-1"}, false, false},
      {{"rc-1"}, false, false},
      {{}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bindings));
    test::FakeApp t;
    auto r = lintFiles(
        t.app, {workflowFixture("ray_aliases.yaml"), workflowFixture("minimal.yaml")}, c.bindings);
    EXPECT_EQ(r.ok(), c.rayValid && c.minimalValid);
    std::string want;
    const std::string message =
        ": Provide one --ray-cluster alias=cluster-id per YAML Ray alias; a plain cluster-id is "
        "allowed for a single alias\n";
    if (!c.rayValid) want += workflowFixture("ray_aliases.yaml") + message;
    if (!c.minimalValid) want += workflowFixture("minimal.yaml") + message;
    EXPECT_EQ(t.err.data, want);
  }
}

TEST(Lint, LinesAreMaskedTerminalSafeAndInTheCurrentLanguage) {
  const test::TempDir dir("kovra-lint");
  const std::string token = std::string(KOVRA_TOKEN_PREFIX) + "abc";
  const std::string name = dir.file("bad\x1b[2J" + token + ".yaml");
  std::ofstream(name) << "apiVersion: v1\n";
  test::FakeApp t;
  t.app.lang = "zh";
  ASSERT_FALSE(lintFiles(t.app, {name}, {}));
  EXPECT_EQ(t.err.data, dir.file("bad\\u001b[2J[REDACTED].yaml") +
                            ":1:13: Workflow YAML 校验失败: apiVersion\n");
  EXPECT_EQ(t.out.data.find(token), std::string::npos);
  EXPECT_NE(t.out.data.find("bad\\u001b[2J[REDACTED].yaml"), std::string::npos);
}

}  // namespace
}  // namespace kovra
