#include "workflow/workflow_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Aliases = std::vector<std::string>;

using test::workflowFixture;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory for generated Workflow files, removed afterwards.
class WorkflowFileTest : public ::testing::Test {
 protected:

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The error of workflow() as "key", "key: detail" or "key: detail (line:column)"; "" on
  // success.
  std::string errorOf(const std::string& path) {
    auto got = workflow(path);
    if (got) return "";
    const Error& e = got.error();
    std::string s(e.key());
    if (!e.detail().empty()) s += ": " + e.detail();
    if (e.line() != 0)
      s += " (" + std::to_string(e.line()) + ":" + std::to_string(e.column()) + ")";
    return s;
  }

  test::TempDir dir_{"kovra-workflow"};
};

constexpr const char* kFailed = "cli.yaml";

TEST_F(WorkflowFileTest, FailuresGiveTheirMessageAndPosition) {
  struct Case {
    const char* file;
    std::string want;
  };
  const std::string f = kFailed;
  const Case cases[] = {
      {"kind_lowercase.yaml", f + ": kind (2:7)"},
      {"kind_missing.yaml", f + ": kind (1:1)"},
      {"templates_empty.yaml", f + ": spec (4:3)"},
      {"kind_upper_case.yaml", f + ": kind (2:7)"},
      {"kind_alias.yaml", f + ": kind (5:9)"},
      {"flow_root_missing_kind.yaml", f + ": kind (2:3)"},
      {"api_version_other.yaml", f + ": apiVersion (1:13)"},
      {"api_version_missing.yaml", f + ": apiVersion (2:1)"},
      {"name_number.yaml", f + ": spec (4:3)"},
      {"entrypoint_unknown.yaml", f + ": spec (4:3)"},
      {"entrypoint_empty.yaml", f + ": spec (4:3)"},
      {"template_names_repeated.yaml", f + ": spec (4:3)"},
      {"template_not_mapping.yaml", f + ": spec (4:3)"},
      {"spec_number_key.yaml", f + ": spec (3:7)"},
      {"ray_empty.yaml", f + ": spec (4:3)"},
      {"empty.yaml", f + ": EOF"},
      {"comments_only.yaml", f + ": EOF"},
      {"syntax_error.yaml", f + ": invalid multiline plain key (4:15)"},
      {"root_sequence.yaml", f + ": the document is a sequence, not a mapping (1:1)"},
      {"root_null.yaml", f},
      {"duplicate_key_ignored_member.yaml", f + ": duplicate mapping key \"team\" (7:5)"},
      {"second_document_empty.yaml", "cli.singleDocument"},
      {"second_document_malformed.yaml", "cli.singleDocument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(errorOf(workflowFixture(c.file)), c.want);
  }
}

TEST_F(WorkflowFileTest, PassingFilesGiveTheirTextAndAliases) {
  struct Case {
    const char* file;
    Aliases aliases;
  };
  const Case cases[] = {
      {"minimal.yaml", {}},
      {"trailing_comments.yaml", {}},
      {"name_quoted_number.yaml", {}},
      {"plugin_not_ray.yaml", {}},
      {"ray_aliases.yaml", {"gpu-pool", "cpu-pool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = workflow(workflowFixture(c.file));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, slurp(workflowFixture(c.file)));
    EXPECT_EQ(got->aliases, c.aliases);
  }
}

TEST_F(WorkflowFileTest, ExamplesPass) {
  std::map<std::string, Aliases> seen;
  for (const auto& entry : fs::directory_iterator(std::string(KOVRA_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().string());
    auto got = workflow(entry.path().string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    seen[entry.path().filename().string()] = got->aliases;
  }
  const std::map<std::string, Aliases> want = {
      {"anchors.yaml", {"etl", "trainer"}}, {"dag.yaml", {"ray-gpu"}},
      {"ray_plugin.yaml", {"ray-main"}},    {"retries.yaml", {"ray-batch"}},
      {"steps.yaml", {"cpu", "gpu"}},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(WorkflowFileTest, ClusterAliasesMustBeIdentifiers) {
  auto workflowWith = [](const std::string& cluster) {
    return "apiVersion: argoproj.io/v1alpha1\n"
           "kind: Workflow\n"
           "spec:\n"
           "  entrypoint: main\n"
           "  templates:\n"
           "    - name: main\n"
           "      plugin:\n"
           "        ray:\n"
           "          cluster: " +
           cluster + "\n";
  };
  const std::string good[] = {"a", "gpu_pool-2", "'quoted'", std::string(128, 'c'), "'7'"};
  for (const std::string& cluster : good) {
    SCOPED_TRACE(cluster);
    EXPECT_EQ(errorOf(write("w.yaml", workflowWith(cluster))), "");
  }
  const std::string bad[] = {std::string(129, 'c'),
                             "-gpu",
                             "_gpu",
                             "gpu.pool",
                             "'{{workflow.parameters.cluster}}'",
                             "\"\"",
                             "~",
                             "[gpu]",
                             "{name: gpu}",
                             "7"};
  const std::string want = std::string(kFailed) + ": spec (4:3)";
  for (const std::string& cluster : bad) {
    SCOPED_TRACE(cluster);
    EXPECT_EQ(errorOf(write("w.yaml", workflowWith(cluster))), want);
  }
}

TEST_F(WorkflowFileTest, ReadFailures) {
  EXPECT_EQ(errorOf(""), "cli.fileRequired");
  EXPECT_EQ(errorOf(dir_.file("missing.yaml")), "cli.fileRead");
  EXPECT_EQ(errorOf(dir_.path()), "cli.yamlSize");
  if (geteuid() != 0) {  // root reads whatever the mode says
    std::string locked = write("locked.yaml", slurp(workflowFixture("minimal.yaml")));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(errorOf(locked), "cli.fileRead");
  }
}

TEST_F(WorkflowFileTest, SizeLimitIsExactlyOneMiB) {
  std::string text = slurp(workflowFixture("minimal.yaml")) + "# padding ";
  text += std::string((1u << 20) - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 1u << 20);
  auto got = workflow(write("limit.yaml", text));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text, text);

  EXPECT_EQ(errorOf(write("over.yaml", text + "\n")), "cli.yamlSize");
  // A larger file is refused after reading just past the limit.
  EXPECT_EQ(errorOf(write("large.yaml", text + std::string(8u << 20, '#'))), "cli.yamlSize");
}

// The text is sent as read, so it must be the UTF-8 document that was checked.
TEST_F(WorkflowFileTest, OnlyUtf8TextIsAccepted) {
  const std::string doc =
      "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
      "  templates:\n    - name: main\n";
  // `doc` in UTF-16 or UTF-32, with its byte-order mark.
  auto wide = [&](int width, bool bigEndian) {
    std::string out;
    for (char c : "\xff" + doc) {  // U+FEFF stands for the mark
      std::string unit(static_cast<std::size_t>(width), '\0');
      const std::uint32_t cp = c == '\xff' ? 0xFEFF : static_cast<unsigned char>(c);
      for (int i = 0; i < width; ++i)
        unit[static_cast<std::size_t>(bigEndian ? width - 1 - i : i)] =
            static_cast<char>((cp >> (8 * i)) & 0xFF);
      out += unit;
    }
    return out;
  };
  const std::pair<std::string, std::string> refused[] = {
      {wide(2, false), "cli.yamlUTF16"},  // the reason in the user's language
      {wide(2, true), "cli.yamlUTF16"},
      {wide(4, false), "cli.yamlUTF32"},
      {wide(4, true), "cli.yamlUTF32"},
      {doc + "    - name: caf\xe9\n", "invalid UTF-8 (7:16)"},
  };
  for (const auto& [text, detail] : refused) {
    SCOPED_TRACE(detail);
    EXPECT_EQ(errorOf(write("wide.yaml", text)), "cli.yaml: " + detail);
  }
  // A UTF-8 byte-order mark is UTF-8.
  auto got = workflow(write("bom.yaml", "\xef\xbb\xbf" + doc));
  ASSERT_TRUE(got) << got.error().detail();
  EXPECT_EQ(got->text, "\xef\xbb\xbf" + doc);
}

// Hostile texts end with the YAML message; the reader's own tests show how.
TEST_F(WorkflowFileTest, HostileTextsFailAsYaml) {
  std::string bomb = "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\n";
  bomb += "x0: &x0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "x" + std::to_string(i) + ": &x" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *x" : "*x") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "spec: {entrypoint: main, templates: [{name: main, data: *x9}]}\n";
  std::string line = "kind: [";
  while (line.size() < (1u << 20) - 2) line += "a, ";
  const std::string texts[] = {bomb, std::string(100000, '['), line};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(errorOf(write("hostile.yaml", text)).starts_with(std::string(kFailed) + ": "));
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The file as read with its parameters set, checked again; a name given twice fails before the
// file is read.
TEST_F(WorkflowFileTest, ParametersAreSetInTheText) {
  const std::string path = KOVRA_SOURCE_DIR "/examples/dag.yaml";
  std::string want = slurp(path);
  want.replace(want.find("value: wikitext-103"), 19, "value: \"c4 #en\"");
  auto got = workflow(path, Redactor(), nullptr, {{"dataset", "c4 #en"}});
  ASSERT_TRUE(got) << got.error().detail();
  EXPECT_EQ(got->text, want);
  EXPECT_EQ(got->aliases, workflow(path)->aliases);

  auto repeated = workflow(write("absent/x.yaml", ""), Redactor(), nullptr,
                           {{"epochs", "1"}, {"epochs", "2"}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().key(), "cli.parameterRepeated");
  auto undeclared = workflow(path, Redactor(), nullptr, {{"lr", "1"}});
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().detail(), "\"lr\"; \"dataset\", \"epochs\"");
  // The file's own failures come first.
  auto broken = workflow(workflowFixture("kind_lowercase.yaml"), Redactor(), nullptr, {{"a", "1"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "kind");
}

}  // namespace
}  // namespace kovra
