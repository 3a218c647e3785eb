/*
 * Tests lintFiles and workflowProblemLines through a FakeApp whose `err` and `out` buffers capture
 * the problem lines and the JSON report. The inputs are fixture files from workflowFixture and
 * files generated in a temporary directory. verdicts reduces a report to "FILE valid|invalid"
 * strings for order checks. The cases cover checking continuing after failures, binding checks per
 * file, masking and cutting, the language, `strict`, the directory walk and the shape of each
 * message.
 */
#include "cli/lint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::workflowFixture;

// Generated files in a fresh directory, removed afterwards.
class LintTest : public ::testing::Test {
 protected:
  // Parent directories are created so nested names such as "tree/sub/c.json" work. Binary mode
  // writes the bytes exactly as given.
  std::string write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // The files of the JSON report, in order, each with its verdict: "FILE valid|invalid".
  static std::vector<std::string> verdicts(const std::string& out) {
    auto report = json::parse(out);
    EXPECT_TRUE(report.ok()) << out;
    std::vector<std::string> got;
    if (!report) return got;
    for (const json::Value& entry : report->array())
      got.push_back(entry.object().at("file").text() +
                    (entry.object().at("valid").boolean() ? " valid" : " invalid"));
    return got;
  }

  // temp_ is declared before dir_, and members are initialized in declaration order, so dir_ reads
  // a directory that already exists.
  const test::TempDir temp_{"kovra-lint"};
  const fs::path dir_ = temp_.path();
};

// A minimal Workflow with no problems and no Ray aliases.
const std::string kClean =
    "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
    "  templates:\n    - name: main\n      container: {image: alpine}\n";

TEST_F(LintTest, ChecksEveryFileInOrderAndReportsEachProblemOnItsOwnLine) {
  test::FakeApp t;
  const std::string good = workflowFixture("ray_aliases.yaml"),
                    kind = workflowFixture("kind_lowercase.yaml"),
                    syntax = workflowFixture("syntax_error.yaml"),
                    missing = workflowFixture("no_such.yaml"),
                    plain = workflowFixture("minimal.yaml");
  // The five files are a valid one with aliases, a lowercase kind, a syntax error, a missing file
  // and a minimal valid one, so checking must go on after each failure.
  auto r = lintFiles(t.app, {good, kind, syntax, missing, plain}, {});
  ASSERT_FALSE(r);
  // Only the three failing files produce lines; the valid files add nothing to Err.
  EXPECT_EQ(r.error().message(), "");  // every problem is already on its line
  EXPECT_EQ(t.err.data,
            kind + ":2:7: error: kind: expected \"Workflow\", found \"workflow\" [kind]\n" +
                syntax +
                ":4:15: error: the YAML reader refused the text: invalid multiline plain key "
                "[syntax]\n" +
                missing + ": error: Cannot read the Workflow file [file]\n");
  // The verdicts follow the operand order, with valid files interleaved among the invalid ones.
  EXPECT_EQ(verdicts(t.out.data),
            (std::vector<std::string>{good + " valid", kind + " invalid", syntax + " invalid",
                                      missing + " invalid", plain + " valid"}));

  auto report = json::parse(t.out.data);
  ASSERT_TRUE(report.ok());
  const auto& files = report->array();
  EXPECT_EQ(files[0].object().at("problems").array().size(), 0u);
  // The aliases are sorted by name in the report.
  EXPECT_EQ(files[0].object().at("rayAliases"),
            json::Value(json::Value::Array{"cpu-pool", "gpu-pool"}));
  EXPECT_EQ(files[1].object().at("problems"),
            json::Value(json::Value::Array{json::Value::Object{
                {"line", json::Value::integer(2)},
                {"column", json::Value::integer(7)},
                {"severity", "error"},
                {"check", "kind"},
                {"message", "kind: expected \"Workflow\", found \"workflow\""}}}));
  EXPECT_FALSE(files[1].object().contains("rayAliases"));
  // A file that cannot be read has a problem without a place.
  const json::Value& unread = files[3].object().at("problems").array().at(0);
  // An unread file's problem has no place, so its line is null and its check is "file".
  EXPECT_TRUE(unread.object().at("line").isNull());
  EXPECT_EQ(unread.object().at("check").text(), "file");
}

TEST_F(LintTest, ValidFilesSucceed) {
  test::FakeApp t;
  ASSERT_TRUE(
      lintFiles(t.app, {workflowFixture("minimal.yaml"), workflowFixture("ray_aliases.yaml")}, {}));
  EXPECT_EQ(t.err.data, "");
}

TEST_F(LintTest, BindingsAreCheckedAgainstEachFilesOwnAliases) {
  const std::string ray =
                        workflowFixture("ray_aliases.yaml"),  // gpu-pool (17:20), cpu-pool (25:20)
      minimal = workflowFixture("minimal.yaml");              // no alias
  struct Case {
    std::vector<std::string> bindings;
    std::string want;
  };
  // Each case runs against both files. minimal has no alias, so every named binding is unknown
  // there. The bare "rc-1" is ambiguous both with two aliases and with none. Binding-unknown and
  // binding-ambiguous lines carry no place, so they come last within their file.
  const Case cases[] = {
      {{"gpu-pool=rc-1", "cpu-pool=rc-2"},
       minimal +
           ": error: --ray-cluster \"gpu-pool=rc-1\": expected a Ray cluster alias of this file, "
           "found \"gpu-pool\" [ray-binding-unknown]\n" +
           minimal +
           ": error: --ray-cluster \"cpu-pool=rc-2\": expected a Ray cluster alias of this file, "
           "found \"cpu-pool\" [ray-binding-unknown]\n"},
      {{"gpu-pool=rc-1"},
       ray +
           ":25:20: error: spec.templates[3].plugin.ray.cluster: expected a --ray-cluster binding "
           "for the Ray cluster alias \"cpu-pool\", found none [ray-binding-missing]\n" +
           minimal +
           ": error: --ray-cluster \"gpu-pool=rc-1\": expected a Ray cluster alias of this file, "
           "found \"gpu-pool\" [ray-binding-unknown]\n"},
      {{"rc-1"},
       ray +
           ":17:20: error: spec.templates[1].plugin.ray.cluster: expected a --ray-cluster binding "
           "for the Ray cluster alias \"gpu-pool\", found none [ray-binding-missing]\n" +
           ray +
           ":25:20: error: spec.templates[3].plugin.ray.cluster: expected a --ray-cluster binding "
           "for the Ray cluster alias \"cpu-pool\", found none [ray-binding-missing]\n" +
           ray +
           ": error: --ray-cluster \"rc-1\": a cluster identifier without an alias needs exactly "
           "one Ray cluster alias in the file, found 2 [ray-binding-ambiguous]\n" +
           minimal +
           ": error: --ray-cluster \"rc-1\": a cluster identifier without an alias needs exactly "
           "one Ray cluster alias in the file, found 0 [ray-binding-ambiguous]\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bindings));
    test::FakeApp t;
    auto r = lintFiles(t.app, {ray, minimal}, c.bindings);
    // The lint succeeds exactly when no Err output is expected; the empty binding list runs no
    // binding checks.
    EXPECT_EQ(r.ok(), c.want.empty());
    EXPECT_EQ(t.err.data, c.want);
  }
}

TEST_F(LintTest, LinesAreMaskedCutTerminalSafeAndInTheCurrentLanguage) {
  // The token appears in both the file name and the text, so masking must cover paths and quoted
  // values alike.
  const std::string token = std::string(KOVRA_TOKEN_PREFIX) + "abc";
  const std::string name =
      write("bad\x1b[2J" + token + ".yaml",
            "apiVersion: v1\nkind: \"\\e[2J" + token + std::string(70, 'x') + "\"\n");
  const std::string shownName = (dir_ / "bad\\u001b[2J[REDACTED].yaml").string();
  // The FakeApp is constructed with the token, which the expected lines show replaced by
  // [REDACTED].
  test::FakeApp t(token);
  t.app.lang = "zh";
  ASSERT_FALSE(lintFiles(t.app, {name}, {}));
  // 64 characters of the masked text: the escape, "[2J", the mask and 50 of the x.
  const std::string found = "\"\\u001b[2J[REDACTED]" + std::string(50, 'x') + "...\"";
  EXPECT_EQ(
      t.err.data,
      shownName + ":1:1: error: spec：应为映射，实际为空缺：该成员不存在 [spec]\n" + shownName +
          ":1:13: error: apiVersion：应为\"argoproj.io/v1alpha1\"，实际为\"v1\" [api-version]\n" +
          shownName + ":2:7: error: kind：应为\"Workflow\"，实际为" + found + " [kind]\n");
  // The JSON report never holds the raw token, and its file name carries the same escaping and
  // mask as Err.
  EXPECT_EQ(t.out.data.find(token), std::string::npos);
  EXPECT_NE(t.out.data.find("bad\\u001b[2J[REDACTED].yaml"), std::string::npos);
}

TEST_F(LintTest, StrictMakesWarningsFail) {
  // The step's reference to the unknown template "nope" produces only a warning, at 10:33.
  const std::string warned =
      write("w.yaml",
            kClean + "    - name: other\n      steps:\n        - - {name: a, template: nope}\n");
  const std::string line =
      warned +
      ":10:33: warning: spec.templates[1].steps[0][0].template: expected the name of a template "
      "of this file, found \"nope\" [template-ref-unknown]\n";
  {
    test::FakeApp t;
    // Without `strict`, the warning is printed but the file stays valid and the command succeeds.
    EXPECT_TRUE(lintFiles(t.app, {warned}, {}));
    EXPECT_EQ(t.err.data, line);
    EXPECT_EQ(verdicts(t.out.data), std::vector<std::string>{warned + " valid"});
  }
  {
    test::FakeApp t;
    // With `strict`, the same line is printed and the warning alone makes the file invalid.
    EXPECT_FALSE(lintFiles(t.app, {warned}, {}, {}, /*strict=*/true));
    EXPECT_EQ(t.err.data, line);
    EXPECT_EQ(verdicts(t.out.data), std::vector<std::string>{warned + " invalid"});
  }
}

TEST_F(LintTest, DirectoriesAreWalkedForWorkflowFilesWithoutLeavingThem) {
  // outside/x.yaml is reachable only through links, so the walk must not list it. Given as an
  // operand, it is checked once, last.
  const std::string outside = write("outside/x.yaml", kClean);
  const std::string root = (dir_ / "tree").string();
  const std::string a = write("tree/a.yaml", kClean), b = write("tree/b.yml", kClean),
                    c = write("tree/sub/c.json", "{}");
  write("tree/notes.txt", "not: checked\n");
  // link-in stays inside the tree and is listed under its own path. link-out points outside and is
  // skipped, linked-dir is not followed, and notes.txt fails the extension test.
  fs::create_symlink(a, root + "/link-in.yaml");
  fs::create_symlink(outside, root + "/link-out.yaml");
  fs::create_directory_symlink(dir_ / "outside", root + "/linked-dir");
  test::FakeApp t;
  EXPECT_FALSE(lintFiles(t.app, {root, outside}, {}));
  // Sorted by path, tree/link-in.yaml comes before tree/sub/c.json. c.json holds "{}", so it is
  // invalid.
  EXPECT_EQ(verdicts(t.out.data),
            (std::vector<std::string>{a + " valid", b + " valid", root + "/link-in.yaml valid",
                                      c + " invalid", outside + " valid"}));
  EXPECT_EQ(t.err.data.find("outside/x.yaml:"), std::string::npos);
  EXPECT_NE(t.err.data.find(c + ":1:1: error: apiVersion"), std::string::npos);
}

// Each kind of value found, and the messages that name more than one part.
TEST_F(LintTest, MessagesSayWhatWasExpectedAndWhatWasFound) {
  const std::string head = "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\n";
  struct Case {
    std::string text, want;
  };
  // One case per kind of found value, then the misspelt-key hint, then a message whose expected
  // text carries another position.
  const Case cases[] = {
      {head + "spec: true\n",
       "3:7: error: spec: expected a mapping, found the boolean true [spec]"},
      {head + "spec: 1.5e3\n",
       "3:7: error: spec: expected a mapping, found the number 1.5e3 [spec]"},
      {head + "spec: []\n", "3:7: error: spec: expected a mapping, found an empty list [spec]"},
      {head + "spec: ~\n", "3:7: error: spec: expected a mapping, found null [spec]"},
      {head + "Spec: {}\n",
       "1:1: error: spec: expected a mapping, found nothing: the member is missing; is the key "
       "\"Spec\" a misspelling of it? [spec]"},
      {head + "spec:\n  entrypoint: main\n  workflowTemplateRef: {name: shared}\n",
       "4:3: error: spec.templates: expected a non-empty list of templates (kovra sends the file "
       "as it is and needs its templates; the template that spec.workflowTemplateRef (5:24) "
       "names is known only to the server), found nothing: the member is missing [templates]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::FakeApp t;
    EXPECT_EQ(workflowProblemLines(t.app, "w.yaml", c.text), "w.yaml:" + c.want + "\n");
  }
}

TEST_F(LintTest, SubmitCanShowTheLinesOfAText) {
  test::FakeApp t;
  // The "kind" line comes first in the text, yet the unplaced "spec" problem sits at 1:1, so it
  // sorts before the apiVersion error at 2:13.
  EXPECT_EQ(workflowProblemLines(t.app, "w.yaml", "kind: Workflow\napiVersion: v1\n"),
            "w.yaml:1:1: error: spec: expected a mapping, found nothing: the member is missing "
            "[spec]\n"
            "w.yaml:2:13: error: apiVersion: expected \"argoproj.io/v1alpha1\", found \"v1\" "
            "[api-version]\n");
}

}  // namespace
}  // namespace kovra
