/*
 * Tests `checkWorkflowText` by reducing each problem to "line:column severity check". A table of
 * small broken Workflows checks that each one yields exactly its own problem at the node at fault.
 * Other tests cover: texts the reader refuses, a file with many problems found in one run, the
 * first error carrying the submission's failure, Ray aliases collected from an error-free file,
 * and Argo usage that must raise nothing. The last test checks `bindingProblems` and
 * `resolveTargets` against two known aliases.
 */
#include "workflow/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/bindings.hpp"

namespace kovra {
namespace {

// A problem as "LINE:COLUMN severity check".
std::string summary(const Problem& p) {
  // For example, "9:7 error duplicate-key".
  return std::to_string(p.at.line) + ":" + std::to_string(p.at.column) +
         (p.severity == Severity::error ? " error " : " warning ") + std::string(p.check);
}

std::vector<std::string> summaries(std::string_view text) {
  std::vector<std::string> out;
  for (const Problem& p : checkWorkflowText(text).problems) out.push_back(summary(p));
  return out;
}

// A valid Workflow whose templates (from line 6 on) are `templates`, indented as list items of
// spec.templates.
std::string workflow(const std::string& templates) {
  return "apiVersion: argoproj.io/v1alpha1\n"  // 1
         "kind: Workflow\n"                    // 2
         "spec:\n"                             // 3
         "  entrypoint: main\n"                // 4
         "  templates:\n" +                    // 5
         templates;
}

const std::string kMain =
    "    - name: main\n"                   // 6
    "      container: {image: alpine}\n";  // 7

// One small broken Workflow per check; each gives exactly that problem, at its line and column.
TEST(Checks, EachCheckFindsItsProblemAtTheNodeAtFault) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"no document", "# nothing here\n", "1:1 error empty"},
      {"a second document", workflow(kMain) + "---\nkind: Other\n", "9:1 error single-document"},
      {"a repeated key",
       workflow(kMain) + "    - name: other\n      name: again\n      suspend: {}\n",
       "9:7 error duplicate-key"},
      {"a sequence as root", "- a\n- b\n", "1:1 error root"},
      {"null as root", "~\n", "1:1 error root"},
      {"another apiVersion", "apiVersion: v1\n" + workflow(kMain).substr(33),
       "1:13 error api-version"},
      {"kind in lower case",
       "apiVersion: argoproj.io/v1alpha1\nkind: workflow\n" + workflow(kMain).substr(48),
       "2:7 error kind"},
      {"spec not a mapping", "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec: [main]\n",
       "3:7 error spec"},
      {"no entrypoint",
       "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  templates:\n" + kMain,
       "4:3 error entrypoint"},
      {"templates empty",
       "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
       "  templates: []\n",
       "5:14 error templates"},
      {"a template that is a string", workflow(kMain + "    - other\n"), "8:7 error template"},
      {"a numeric template name", workflow(kMain + "    - name: 42\n      suspend: {}\n"),
       "8:13 error template-name"},
      {"a repeated template name", workflow(kMain + "    - name: main\n      suspend: {}\n"),
       "8:13 error template-name-duplicate"},
      {"an entrypoint naming no template",
       "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: mian\n"
       "  templates:\n" +
           kMain,
       "4:15 error entrypoint-unknown"},
      {"a Ray template without cluster",
       workflow(kMain + "    - name: ray\n      plugin:\n        ray:\n          entrypoint: x\n"),
       "11:11 error ray-cluster-missing"},
      {"a templated cluster",
       workflow(kMain + "    - name: ray\n      plugin:\n        ray:\n          cluster: "
                        "\"{{workflow.parameters.c}}\"\n"),
       "11:20 error ray-cluster-invalid"},
      {"a step naming no template",
       workflow(
           "    - name: main\n      steps:\n        - - name: a\n            template: mian\n"),
       "9:23 warning template-ref-unknown"},
      {"an exit handler naming no template",
       "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
       "  onExit: bye\n  templates:\n" +
           kMain,
       "5:11 warning template-ref-unknown"},
      {"a dependency naming no task",
       workflow(kMain +
                "    - name: d\n      dag:\n        tasks:\n          - {name: a, template: main}\n"
                "          - {name: b, template: main, dependencies: [a, c]}\n"),
       "12:57 warning dag-dependency-unknown"},
      {"depends naming no task",
       workflow(kMain +
                "    - name: d\n      dag:\n        tasks:\n          - {name: a, template: main}\n"
                "          - {name: b, template: main, depends: a.Succeeded || c}\n"),
       "12:48 warning dag-dependency-unknown"},
      {"a dependency cycle",
       workflow(kMain + "    - name: d\n      dag:\n        tasks:\n"
                        "          - {name: a, template: main}\n"
                        "          - {name: b, template: main, depends: c}\n"
                        "          - {name: c, template: main, dependencies: [b]}\n"),
       "12:13 warning dag-cycle"},
      {"two steps of one name",
       workflow("    - name: main\n      steps:\n        - - {name: a, template: leaf}\n"
                "        - - {name: a, template: leaf}\n"
                "    - name: leaf\n      suspend: {}\n"),
       "9:20 warning step-name-duplicate"},
      {"two tasks of one name",
       workflow(kMain + "    - name: d\n      dag:\n        tasks:\n"
                        "          - {name: a, template: main}\n"
                        "          - {name: a, template: main}\n"),
       "12:20 warning task-name-duplicate"},
      {"a template of two kinds",
       workflow("    - name: main\n      container: {image: a}\n      script: {image: a}\n"),
       "6:7 warning template-kind"},
      {"a template of no kind", workflow("    - name: main\n      inputs: {}\n"),
       "6:7 warning template-kind"},
      {"an input parameter not declared",
       workflow("    - name: main\n      inputs:\n        parameters: [{name: a}]\n"
                "      container:\n        image: alpine\n"
                "        args: [\"{{inputs.parameters.a}}\", \"{{inputs.parameters.b}}\"]\n"),
       "11:43 warning input-parameter-undeclared"},
      {"workflowTemplateRef with templates",
       "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
       "  workflowTemplateRef:\n    name: shared\n  templates:\n" +
           kMain,
       "6:5 warning workflow-template-ref"},
  };
  // On a mismatch the whole text is printed with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summaries(c.text), std::vector<std::string>{c.want}) << c.text;
  }
}

TEST(Checks, TextsTheReaderRefusesEndTheChecks) {
  // Each text yields one "syntax" problem with a cli.yaml failure whose detail is copied to the
  // problem.
  for (std::string_view text : {"kind: [Workflow\n", "a: b: c\n", "\xFF\xFEk\0i\0"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto report = checkWorkflowText(text);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].check, "syntax");
    EXPECT_EQ(report.problems[0].failure.key(), "cli.yaml");
    EXPECT_EQ(report.problems[0].detail, report.problems[0].failure.detail());
  }
}

TEST(Checks, EveryProblemOfAFileInOneRun) {
  // Wrong kind, a misspelt entrypoint, a template without name, a duplicate and a Ray template
  // without cluster: all of them, not only the first.
  const std::string text =
      "apiVersion: argoproj.io/v1alpha1\n"  // 1
      "kind: WorkflowTemplate\n"            // 2
      "spec:\n"                             // 3
      "  entryPoint: main\n"                // 4
      "  templates:\n"                      // 5
      "    - container: {image: a}\n"       // 6
      "    - name: a\n"                     // 7
      "      suspend: {}\n"                 // 8
      "    - name: a\n"                     // 9
      "      plugin:\n"                     // 10
      "        ray: {entrypoint: x}\n";     // 11
  auto report = checkWorkflowText(text);
  std::vector<std::string> got;
  for (const Problem& p : report.problems) got.push_back(summary(p));
  // All five problems come in one run. The nameless template is reported at its own mapping (6:7),
  // and the Ray mapping at its flow start (11:14).
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2:7 error kind", "4:3 error entrypoint", "6:7 error template-name",
                     "9:13 error template-name-duplicate", "11:14 error ray-cluster-missing"}));
  // No cluster is named, and errors would clear the aliases anyway.
  EXPECT_TRUE(report.aliases.empty());
  // The misspelt member is named, and the duplicate points at the first use.
  EXPECT_EQ(report.problems[1].name, "entryPoint");
  EXPECT_EQ(report.problems[1].found.kind, Found::Kind::missing);
  EXPECT_EQ(report.problems[3].other, "spec.templates[1].name (7:13)");
  EXPECT_EQ(report.problems[4].path, "spec.templates[2].plugin.ray.cluster");
}

// The first error is the submission's failure, in the submission's order of checks rather than
// in document order, with the submission's position (the root member's value).
TEST(Checks, TheFirstErrorIsTheSubmissionsFailure) {
  struct Case {
    std::string text;
    std::string key, detail;
    int line, column;
  };
  // In the first case apiVersion precedes kind in the submission's order, whatever the document
  // order, so its value at 2:13 wins. In the second, the unknown entrypoint is located at the
  // `spec` value, 4:3. Empty text gives "EOF" at 0:0. The single-document problem is pushed before
  // any root error. A null root carries a plain cli.yaml failure.
  const Case cases[] = {
      {"kind: x\napiVersion: v1\nspec: {}\n", "cli.yaml", "apiVersion", 2, 13},
      {"apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: a\n"
       "  templates:\n    - name: b\n      suspend: {}\n",
       "cli.yaml", "spec", 4, 3},
      {"", "cli.yaml", "EOF", 0, 0},
      {"a: 1\n---\n", "cli.singleDocument", "", 0, 0},
      {"~\n", "cli.yaml", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto report = checkWorkflowText(c.text);
    const Problem* first = firstError(report.problems);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->failure.key(), c.key);
    EXPECT_EQ(first->failure.detail(), c.detail);
    EXPECT_EQ(first->failure.line(), c.line);
    EXPECT_EQ(first->failure.column(), c.column);
  }
}

TEST(Checks, AliasesOfACleanFileWithWhereTheyAreNamed) {
  const std::string text = workflow(
      "    - name: main\n      plugin: {ray: {cluster: gpu}}\n"  // 6, 7
      "    - name: b\n      plugin: {ray: {cluster: cpu}}\n"     // 8, 9
      "    - name: c\n      plugin: {ray: {cluster: gpu}}\n");   // 10, 11
  auto report = checkWorkflowText(text);
  EXPECT_TRUE(report.problems.empty());
  ASSERT_EQ(report.aliases.size(), 2u);
  EXPECT_EQ(report.aliases[0].name, "gpu");
  EXPECT_EQ(report.aliases[0].at.line, 7u);
  EXPECT_EQ(report.aliases[0].path, "spec.templates[0].plugin.ray.cluster");
  EXPECT_EQ(report.aliases[1].name, "cpu");
  EXPECT_EQ(report.aliases[1].at.line, 9u);
}

// Real Argo usage that must raise nothing: templateRef, depends with results and operators,
// expression tags, spaced tags, inputs.parameters as a whole, an aliased input list.
TEST(Checks, NoWarningOnWhatArgoAccepts) {
  // No warning is expected because: `templateRef` is not followed and a task without `template` is
  // not checked. The `depends` operators and results leave only "a". Spaced or "=" tags and the
  // bare `inputs.parameters` do not match. `tasks.a.outputs` is not an input. `*params` makes the
  // document use aliases, so the aliased parameter walk is used. `suspend: null` does not count as
  // a second kind.
  const std::string text = workflow(
      "    - name: main\n"
      "      dag:\n"
      "        tasks:\n"
      "          - {name: a, templateRef: {name: other, template: x}}\n"
      "          - name: b-1\n"
      "            template: leaf\n"
      "            depends: \"(a.Succeeded || a.Skipped) && !a.Failed\"\n"
      "            arguments: {parameters: [{name: p, value: \"{{tasks.a.outputs.result}}\"}]}\n"
      "    - name: leaf\n"
      "      inputs:\n"
      "        parameters: &params [{name: p}]\n"
      "      script:\n"
      "        image: python\n"
      "        source: |\n"
      "          print(\"{{inputs.parameters.p}} {{=inputs.parameters.q}} {{ inputs.parameters.r "
      "}}\")\n"
      "          print(\"{{inputs.parameters}} {{workflow.name}} {{item}}\")\n"
      "    - name: other-leaf\n"
      "      inputs: {parameters: *params}\n"
      "      container: {image: a, args: [\"{{inputs.parameters.p}}\"]}\n"
      "      suspend: null\n");
  EXPECT_EQ(summaries(text), std::vector<std::string>{});
}

TEST(Checks, BindingProblemsNameEachValueAndEachUnboundAlias) {
  const std::vector<RayAlias> aliases = {{"gpu", {7, 20}, "spec.templates[0].plugin.ray.cluster"},
                                         {"cpu", {9, 20}, "spec.templates[1].plugin.ray.cluster"}};
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;  // check names, in order
  };
  // A bare value ("r1") is ambiguous and leaves both aliases missing. An unlisted alias is
  // unknown, "-r1" is invalid, and a repeated alias is a duplicate.
  const Case cases[] = {
      {{"gpu=r1", "cpu=r2"}, {}},
      {{}, {}},
      {{"gpu=r1"}, {"ray-binding-missing"}},
      {{"r1"}, {"ray-binding-ambiguous", "ray-binding-missing", "ray-binding-missing"}},
      {{"gpu=r1", "cpu=r2", "tpu=r3"}, {"ray-binding-unknown"}},
      {{"gpu=-r1", "cpu=r2"}, {"ray-binding-invalid"}},
      {{"gpu=r1", "gpu=r2", "cpu=r2"}, {"ray-binding-duplicate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    std::vector<std::string> got;
    for (const Problem& p : bindingProblems(c.values, aliases)) {
      got.emplace_back(p.check);
      // Every binding problem carries the cli.rayBindings failure.
      EXPECT_EQ(p.failure.key(), "cli.rayBindings");
    }
    EXPECT_EQ(got, c.want);
    // resolveTargets refuses exactly the values that have a problem.
    const bool refused = !resolveTargets(c.values, {"gpu", "cpu"});
    // No values at all is refused although it yields no problem.
    EXPECT_EQ(refused, !c.want.empty() || c.values.empty());
  }
  auto unbound = bindingProblems({"gpu=r1"}, aliases);
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_EQ(unbound[0].at.line, 9u);
  EXPECT_EQ(unbound[0].path, "spec.templates[1].plugin.ray.cluster");
}

}  // namespace
}  // namespace kovra
