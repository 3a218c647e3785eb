#include "cli/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_http.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {
namespace {

std::string fixture(const std::string& name) {
  return std::string(KOVRA_SOURCE_DIR) + "/tests/data/workflow/" + name;
}

// The designed texts of the Workflow errors, in both languages; a reader's message is masked,
// a located member is not (it names the schema, not input).
TEST(RenderError, DomainErrorsBecomeTheirTexts) {
  struct Case {
    const char* lang;
    Error error;
    std::string want;
  };
  const Case cases[] = {
      {"en", Error::domain("cli.yaml", "kind", 2, 7),
       "Workflow YAML validation failed: kind (2:7)"},
      {"zh", Error::domain("cli.yaml", "kind", 2, 7), "Workflow YAML 校验失败: kind (2:7)"},
      {"zh", Error::domain("cli.yaml", "EOF"), "Workflow YAML 校验失败: EOF"},
      {"en", Error::domain("cli.yaml"), "Workflow YAML validation failed"},
      {"zh", Error::domain("cli.singleDocument"), "Workflow 文件必须只包含一个 YAML 文档"},
      {"en", Error::domain("cli.yaml", "duplicate mapping key \"s3cr3t\" (6:5)"),
       "Workflow YAML validation failed: duplicate mapping key \"[REDACTED]\" (6:5)"},
      {"en", Error::domain("cli.yaml", "key " KOVRA_TOKEN_PREFIX "abc"),
       "Workflow YAML validation failed: key [REDACTED]"},
      {"en", Error("write /dev/stdout: broken pipe"), "write /dev/stdout: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    test::FakeApp t("s3cr3t");
    t.app.lang = c.lang;
    Error rendered = renderError(t.app, c.error);
    EXPECT_FALSE(rendered.isDomain());
    EXPECT_EQ(rendered.message(), c.want);
  }
}

TEST(RenderError, ThePositionCanStandApart) {
  auto got = workflow(fixture("kind_lowercase.yaml"));
  ASSERT_FALSE(got);
  const Error& e = got.error();
  EXPECT_EQ(e.line(), 2);
  EXPECT_EQ(e.column(), 7);
  test::FakeApp t;
  EXPECT_EQ(errorText(t.app, e, PositionIn::none), "Workflow YAML validation failed: kind");
  EXPECT_EQ(errorText(t.app, e), "Workflow YAML validation failed: kind (2:7)");
}

TEST(RenderError, ReaderMessagesOfAFileAreMasked) {
  test::FakeApp t("s3cr3t-t0ken-value");
  auto got = workflow(fixture("duplicate_key_token.yaml"));
  ASSERT_FALSE(got);
  EXPECT_EQ(renderError(t.app, got.error()).message(),
            "Workflow YAML validation failed: duplicate mapping key \"[REDACTED]\" (6:5)");
}

}  // namespace
}  // namespace kovra
