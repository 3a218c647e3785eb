// workflow lint as a user runs it: no configuration, no token, no network; files, standard input
// and bindings; one located line per failure and a JSON verdict per file.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/fixtures.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using Args = std::vector<std::string>;

using test::workflowFixture;

// A user who never logged in: no configuration file, no ARGO_TOKEN.
struct Stranger : Kovra {
  // Removes ARGO_TOKEN from the environment every run of this fixture inherits, so lint is
  // exercised with no credentials at all.
  Stranger() { unsetEnv("ARGO_TOKEN"); }
};

// The JSON entry of a file: `problems` is the indented array of its problems.
std::string verdict(const std::string& file, bool valid, const std::string& aliases = "[]",
                    const std::string& problems = "[]") {
  // Builds the expected JSON entry with its keys in alphabetical order; rayAliases appears only
  // for a valid file. For example verdict("a.yaml", true) yields file "a.yaml", problems [],
  // rayAliases [] and valid true, indented two spaces deeper than the outer array.
  return "  {\n    \"file\": \"" + file + "\",\n    \"problems\": " + problems + ",\n" +
         (valid ? "    \"rayAliases\": " + aliases + ",\n" : "") +
         "    \"valid\": " + (valid ? "true" : "false") + "\n  }";
}

// The indented array of one problem.
std::string problem(const std::string& check, const std::string& message, int line = 0,
                    int column = 0, const std::string& severity = "error") {
  return "[\n      {\n        \"check\": \"" + check +
         "\",\n        \"column\": " + (line > 0 ? std::to_string(column) : "null") +
         ",\n        \"line\": " + (line > 0 ? std::to_string(line) : "null") +
         ",\n        \"message\": \"" + message + "\",\n        \"severity\": \"" + severity +
         "\"\n      }\n    ]";
}

TEST(Lint, ChecksFilesAndStandardInputWithoutConfigurationOrToken) {
  Stranger kovra;
  // The missing path is named but never written, so reading it must fail.
  const std::string good = workflowFixture("ray_aliases.yaml"),
                    kind = workflowFixture("kind_lowercase.yaml"),
                    missing = kovra.file("missing.yaml");
  // The syntax-error fixture feeds standard input, which the "-" argument below names.
  kovra.setStdin(workflowFixture("syntax_error.yaml"));
  // Four inputs in one run: each gets its own verdict in argument order, and any failing file
  // makes the exit code 1 while the good file still reports valid.
  auto r = kovra.run({"workflow", "lint", good, kind, "-", missing});
  EXPECT_EQ(r.exitCode, 1);
  const std::string syntax = "the YAML reader refused the text: invalid multiline plain key";
  // Standard error lists only failures, one line each as path:line:column: severity: message
  // [check]; the unreadable file has no location.
  EXPECT_EQ(r.err, kind + ":2:7: error: kind: expected \"Workflow\", found \"workflow\" [kind]\n" +
                       "-:4:15: error: " + syntax + " [syntax]\n" + missing +
                       ": error: Cannot read the Workflow file [file]\n");
  EXPECT_EQ(
      r.out,
      "[\n" + verdict(good, true, "[\n      \"cpu-pool\",\n      \"gpu-pool\"\n    ]") + ",\n" +
          verdict(
              kind, false, "",
              problem("kind", "kind: expected \\\"Workflow\\\", found \\\"workflow\\\"", 2, 7)) +
          ",\n" + verdict("-", false, "", problem("syntax", syntax, 4, 15)) + ",\n" +
          verdict(missing, false, "", problem("file", "Cannot read the Workflow file")) + "\n]\n");
  // Linting must not create a configuration file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(kovra.configPath()));

  // Standard input is read once: a second "-" sees the same text.
  kovra.setStdin(workflowFixture("minimal.yaml"));
  // --lang sits between the two file arguments, so flags may appear among them; with no problems
  // there is no translated text to compare.
  auto twice = kovra.run({"workflow", "lint", "-", "--lang", "zh", "-"});
  EXPECT_EQ(twice.exitCode, 0) << twice.err;
  EXPECT_EQ(twice.out, "[\n" + verdict("-", true) + ",\n" + verdict("-", true) + "\n]\n");
}

TEST(Lint, BindingsAreCheckedWhenGiven) {
  Stranger kovra;
  const std::string file = workflowFixture("ray_aliases.yaml");
  struct Case {
    Args bindings;
    int exitCode;
  };
  // Binding both aliases passes. Binding only gpu-pool leaves cpu-pool unbound. A binding without
  // an alias= part also leaves cpu-pool unbound.
  const Case cases[] = {
      {{"--ray-cluster", "gpu-pool=rc-1", "--ray-cluster", "cpu-pool=rc-2"}, 0},
      {{"--ray-cluster", "gpu-pool=rc-1"}, 1},
      {{"--ray-cluster", "rc-1"}, 1},
  };
  // The location points into the ray_aliases fixture, where template 3 names the cpu-pool alias.
  const std::string unbound =
      ":25:20: error: spec.templates[3].plugin.ray.cluster: expected a --ray-cluster binding for "
      "the Ray cluster alias \"cpu-pool\", found none [ray-binding-missing]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bindings));
    Args args = {"workflow", "lint", file};
    args.insert(args.end(), c.bindings.begin(), c.bindings.end());
    auto r = kovra.run(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // A passing run prints nothing at all to standard error.
    if (c.exitCode == 0)
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(file + unbound), std::string::npos) << r.err;
  }
}

TEST(Lint, UnreadableAndOversizedInputsFailTheirFileOnly) {
  Stranger kovra;
  const std::string big = kovra.file("big.yaml"), exact = kovra.file("exact.yaml");
  // A valid Workflow padded with a comment to exactly 1 MiB, and one byte more.
  std::string text = e2e::readFile(workflowFixture("minimal.yaml")) + "#";
  // The "#" turns the x padding into a comment, so the text stays a valid Workflow. exact is
  // 1048576 bytes and big is 1048577, showing that exactly 1 MiB is accepted and one byte more is
  // refused.
  text.resize(1 << 20, 'x');
  e2e::writeFile(exact, text);
  e2e::writeFile(big, text + "x");
  const std::string size = e2e::catalogueText("en", "cli.yamlSize");
  // The oversized file comes first, yet the file after it is still checked and reported valid.
  auto r = kovra.run({"workflow", "lint", big, exact});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, big + ": error: " + size + " [file]\n");
  EXPECT_NE(r.out.find(verdict(exact, true)), std::string::npos) << r.out;

  // The same size limit applies when the text arrives on standard input.
  kovra.setStdin(big);
  auto stdinTooBig = kovra.run({"workflow", "lint", "-"});
  EXPECT_EQ(stdinTooBig.exitCode, 1);
  EXPECT_EQ(stdinTooBig.err, "-: error: " + size + " [file]\n");
}

TEST(Lint, ADirectoryIsCheckedFileByFileWithEveryProblem) {
  Stranger kovra;
  const std::string dir = kovra.file("flows");
  // A nested directory shows that directories are walked recursively.
  std::filesystem::create_directories(dir + "/nested");
  e2e::writeFile(dir + "/b.yml", e2e::readFile(workflowFixture("minimal.yaml")));
  // a.yaml holds three problems on separate lines: the entrypoint typo "mian", a step naming the
  // unknown template "x", and a second template also named "main".
  e2e::writeFile(
      dir + "/nested/a.yaml",
      "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: mian\n"
      "  templates:\n    - name: main\n      steps:\n        - - {name: s, template: x}\n"
      "    - name: main\n      suspend: {}\n");
  // A .md file is not a Workflow candidate and must not appear in the output at all.
  e2e::writeFile(dir + "/notes.md", "not a Workflow\n");
  auto r = kovra.run({"workflow", "lint", dir});
  EXPECT_EQ(r.exitCode, 1);
  const std::string a = dir + "/nested/a.yaml";
  // Every problem of a.yaml is reported in line order, not just the first. The warning about "x"
  // does not hide the errors around it.
  EXPECT_EQ(r.err, a +
                       ":4:15: error: spec.entrypoint: expected the name of a template of this "
                       "file, found \"mian\" [entrypoint-unknown]\n" +
                       a +
                       ":8:33: warning: spec.templates[0].steps[0][0].template: expected the "
                       "name of a template of this file, found \"x\" [template-ref-unknown]\n" +
                       a +
                       ":9:13: error: spec.templates[1].name: expected a template name used "
                       "once, found \"main\", already the name at spec.templates[0].name (6:13) "
                       "[template-name-duplicate]\n");
  EXPECT_NE(r.out.find(verdict(dir + "/b.yml", true)), std::string::npos) << r.out;
  // The shallower b.yml is reported before nested/a.yaml.
  EXPECT_LT(r.out.find(dir + "/b.yml"), r.out.find(a));
  EXPECT_EQ(r.out.find("notes.md"), std::string::npos);
}

TEST(Lint, StrictFailsAFileWithOnlyWarnings) {
  Stranger kovra;
  const std::string file = kovra.file("warned.yaml");
  // The single template has both container and script, which is only a warning.
  e2e::writeFile(
      file,
      "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
      "  templates:\n    - name: main\n      container: {image: a}\n      script: {image: a}\n");
  const std::string line = file +
                           ":6:7: warning: spec.templates[0]: expected exactly one of container, "
                           "containerSet, script, dag, steps, resource, suspend, data, http, "
                           "plugin; found container, script [template-kind]\n";
  // A file with only warnings exits 0 but still prints the warning. --strict keeps the same line
  // but makes the exit code 1 and the verdict invalid.
  auto plain = kovra.run({"workflow", "lint", file});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.err, line);
  auto strict = kovra.run({"workflow", "lint", "--strict", file});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_EQ(strict.err, line);
  EXPECT_NE(strict.out.find("\"valid\": false"), std::string::npos) << strict.out;
}

// The YAML library's own warnings (here of an unknown directive, which YAML 1.2 ignores) and
// errors never reach the terminal apart from kovra's one line.
TEST(Lint, TheYamlLibraryPrintsNothingOfItsOwn) {
  Stranger kovra;
  const std::string directive = kovra.file("directive.yaml"), broken = kovra.file("broken.yaml");
  // The unknown %FOO directive precedes the document marker; the file must still be valid and
  // produce no output from the library.
  e2e::writeFile(directive, "%FOO bar baz\n---\n" + e2e::readFile(workflowFixture("minimal.yaml")));
  // An unterminated flow sequence, reported at 2:1, the end of the input.
  e2e::writeFile(broken, "a: [1,\n");
  auto r = kovra.run({"workflow", "lint", directive, broken});
  EXPECT_EQ(r.exitCode, 1);
  // Standard error holds exactly kovra's one line, so nothing the library emitted for either file
  // got through.
  EXPECT_EQ(r.err, broken +
                       ":2:1: error: the YAML reader refused the text: did not find expected node "
                       "content [syntax]\n");
  EXPECT_NE(r.out.find(verdict(directive, true)), std::string::npos) << r.out;
}

TEST(Lint, ArgumentFailuresAreTheUsualOnes) {
  Stranger kovra;
  struct Case {
    Args args;
    const char* key;
  };
  // A run with no file gives cli.arguments. A --ray-cluster with no value, an unknown --yes or a
  // non-boolean --strict gives cli.invalidFlags. Each exits 1 with empty standard output.
  const Case cases[] = {
      {{"workflow", "lint"}, "cli.arguments"},
      {{"workflow", "lint", "--ray-cluster"}, "cli.invalidFlags"},
      {{"workflow", "lint", workflowFixture("minimal.yaml"), "--yes"}, "cli.invalidFlags"},
      {{"workflow", "lint", workflowFixture("minimal.yaml"), "--strict=maybe"}, "cli.invalidFlags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = kovra.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, e2e::catalogueText("en", c.key) + "\n");
  }
}

// Which shared libraries a run of the client loaded, as the dynamic loader reports them.
std::string loadedLibraries(Kovra& kovra, const Args& args) {
  // LD_DEBUG=files makes glibc's loader log each library it loads. LD_DEBUG_OUTPUT makes it write
  // to the given path plus a ".pid" suffix, hence the scan for "ld." names in the home directory.
  const std::string log = kovra.file("ld");
  kovra.setEnv("LD_DEBUG", "files");
  kovra.setEnv("LD_DEBUG_OUTPUT", log);
  (void)kovra.run(args);
  // Unset so later runs in the same fixture produce no loader logs.
  kovra.unsetEnv("LD_DEBUG");
  kovra.unsetEnv("LD_DEBUG_OUTPUT");
  std::string all;
  if (DIR* dir = opendir(kovra.home().c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("ld.", 0) != 0) continue;
      all += e2e::readFile(kovra.file(name));
      // Deleting each log keeps the next call from reading this run's report.
      std::remove(kovra.file(name).c_str());
    }
    closedir(dir);
  }
  return all;
}

TEST(Lint, NeverLoadsTheNetworkLibrary) {
  Stranger kovra;
  std::string lint = loadedLibraries(kovra, {"workflow", "lint", workflowFixture("minimal.yaml")});
  // Without this guard an empty report would let the libcurl check pass vacuously.
  ASSERT_NE(lint, "") << "the dynamic loader wrote no report";
  EXPECT_EQ(lint.find("libcurl"), std::string::npos);
  // The check itself sees libcurl when a command does load it.
  kovra.setEnv("ARGO_TOKEN", e2e::kShapedToken);
  std::string get = loadedLibraries(kovra, {"workflow", "get", "r1", "--workspace", "w",
                                            "--instance", "i", "--endpoint", "http://127.0.0.1:9"});
  EXPECT_NE(get.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace kovra
