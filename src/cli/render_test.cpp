#include "cli/render.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/fake_http.hpp"
#include "tests/support/fixtures.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {
namespace {

using test::workflowFixture;

// The texts of the Workflow errors, in both languages; a reader's message is masked, a member
// name is not (it names the schema, not input).
TEST(RenderError, DomainErrorsBecomeTheirTexts) {
  struct Case {
    const char* lang;
    Error error;
    std::string want;
  };
  const auto member = Error::Detail::member;
  const Case cases[] = {
      {"en", Error::domain("cli.yaml", "kind", 2, 7, member),
       "Workflow YAML validation failed: kind (2:7)"},
      {"zh", Error::domain("cli.yaml", "kind", 2, 7, member), "Workflow YAML 校验失败: kind (2:7)"},
      {"zh", Error::domain("cli.yaml", "EOF"), "Workflow YAML 校验失败: EOF"},
      {"en", Error::domain("cli.yaml"), "Workflow YAML validation failed"},
      {"zh", Error::domain("cli.singleDocument"), "Workflow 文件必须只包含一个 YAML 文档"},
      {"en", Error::domain("cli.yaml", "duplicate mapping key \"s3cr3t\"", 6, 5),
       "Workflow YAML validation failed: duplicate mapping key \"[REDACTED]\" (6:5)"},
      {"en", Error::domain("cli.yaml", "key " KOVRA_TOKEN_PREFIX "abc"),
       "Workflow YAML validation failed: key [REDACTED]"},
      {"en", Error("write /dev/stdout: broken pipe"), "write /dev/stdout: broken pipe"},
      // The program's own reason is in the user's language.
      {"en", Error::domain("cli.yaml", "cli.yamlUTF16", 0, 0, Error::Detail::message),
       "Workflow YAML validation failed: the file is UTF-16, not UTF-8 (byte-order mark)"},
      {"zh", Error::domain("cli.yaml", "cli.yamlUTF32", 0, 0, Error::Detail::message),
       "Workflow YAML 校验失败: 文件为 UTF-32 编码，不是 UTF-8（字节顺序标记）"},
      // Input text cannot steer the terminal: controls escaped, invalid UTF-8 replaced.
      {"en",
       Error::domain("cli.yaml",
                     "key \"a\xc2\x9b"
                     "31m\xc2\x9d"
                     "52;c;x\xc2\x9c\x1b\n\xff\"",
                     1, 1),
       "Workflow YAML validation failed: key \"a\\u009b31m\\u009d52;c;x\\u009c\\u001b\\u000a"
       "\xef\xbf\xbd\" (1:1)"},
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

// Of a member check and of the reader alike: a reader's message stays masked without its
// position.
TEST(RenderError, ThePositionCanStandApart) {
  struct Case {
    const char* file;
    int line, column;
    std::string apart;
  };
  const Case cases[] = {
      {"kind_lowercase.yaml", 2, 7, "kind"},
      {"duplicate_key_token.yaml", 6, 5, "duplicate mapping key \"[REDACTED]\""},
  };
  test::FakeApp t("s3cr3t-t0ken-value");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = workflow(workflowFixture(c.file));
    ASSERT_FALSE(got);
    const Error& e = got.error();
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(e.column(), c.column);
    const std::string text = "Workflow YAML validation failed: " + c.apart;
    EXPECT_EQ(errorText(t.app, e, PositionIn::none), text);
    EXPECT_EQ(errorText(t.app, e),
              text + " (" + std::to_string(c.line) + ":" + std::to_string(c.column) + ")");
  }
}

// Names the reader quotes are masked before they are cut to 64 characters, so no cut leaves part
// of a long token, and the cut falls between characters.
TEST(RenderError, ReaderMessagesOfAFileAreMaskedBeforeTheyAreCut) {
  const std::string longToken = std::string(80, 'Q') + "x";
  test::FakeApp t(longToken);
  std::string han;  // 70 three-byte characters
  for (int i = 0; i < 70; ++i) han += "\xe4\xb8\xad";
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\n" + longToken + ": 1\n" + longToken + ": 2\n",
       "duplicate mapping key \"[REDACTED]\" (3:1)"},
      {"a: *" + longToken + "\n", "unknown anchor \"[REDACTED]\" (1:4)"},
      {han + ": 1\n" + han + ": 2\n",
       "duplicate mapping key \"" + han.substr(0, 64 * 3) + "...\" (2:1)"},
  };
  const std::string path = testing::TempDir() + "kovra-render-cut.yaml";
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(detail);
    { std::ofstream(path, std::ios::binary) << text; }
    auto got = workflow(path, t.app.redactor());
    ASSERT_FALSE(got);
    EXPECT_EQ(renderError(t.app, got.error()).message(),
              "Workflow YAML validation failed: " + detail);
  }
  std::remove(path.c_str());
}

TEST(RenderError, ReaderMessagesOfAFileAreMasked) {
  test::FakeApp t("s3cr3t-t0ken-value");
  auto got = workflow(workflowFixture("duplicate_key_token.yaml"));
  ASSERT_FALSE(got);
  EXPECT_EQ(renderError(t.app, got.error()).message(),
            "Workflow YAML validation failed: duplicate mapping key \"[REDACTED]\" (6:5)");
}

}  // namespace
}  // namespace kovra
