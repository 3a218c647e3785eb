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
  Stranger() { unsetEnv("ARGO_TOKEN"); }
};

std::string verdict(const std::string& file, bool valid, const std::string& aliases = "[]") {
  return "  {\n    \"file\": \"" + file + "\",\n" +
         (valid ? "    \"rayAliases\": " + aliases + ",\n" : "") +
         "    \"valid\": " + (valid ? "true" : "false") + "\n  }";
}

TEST(Lint, ChecksFilesAndStandardInputWithoutConfigurationOrToken) {
  Stranger kovra;
  const std::string good = workflowFixture("ray_aliases.yaml"),
                    kind = workflowFixture("kind_lowercase.yaml"),
                    missing = kovra.file("missing.yaml");
  kovra.setStdin(workflowFixture("syntax_error.yaml"));
  auto r = kovra.run({"workflow", "lint", good, kind, "-", missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kind + ":2:7: Workflow YAML validation failed: kind\n" +
                       "-:4:15: Workflow YAML validation failed: invalid multiline plain key\n" +
                       missing + ": Cannot read the Workflow file\n");
  EXPECT_EQ(r.out, "[\n" +
                       verdict(good, true, "[\n      \"cpu-pool\",\n      \"gpu-pool\"\n    ]") +
                       ",\n" + verdict(kind, false) + ",\n" + verdict("-", false) + ",\n" +
                       verdict(missing, false) + "\n]\n");
  EXPECT_FALSE(std::filesystem::exists(kovra.configPath()));

  // Standard input is read once: a second "-" sees the same text.
  kovra.setStdin(workflowFixture("minimal.yaml"));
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
  const Case cases[] = {
      {{"--ray-cluster", "gpu-pool=rc-1", "--ray-cluster", "cpu-pool=rc-2"}, 0},
      {{"--ray-cluster", "gpu-pool=rc-1"}, 1},
      {{"--ray-cluster", "rc-1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bindings));
    Args args = {"workflow", "lint", file};
    args.insert(args.end(), c.bindings.begin(), c.bindings.end());
    auto r = kovra.run(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.exitCode == 0
                         ? ""
                         : file + ": " + e2e::catalogueText("en", "cli.rayBindings") + "\n");
  }
}

TEST(Lint, UnreadableAndOversizedInputsFailTheirFileOnly) {
  Stranger kovra;
  const std::string big = kovra.file("big.yaml"), exact = kovra.file("exact.yaml");
  // A valid Workflow padded with a comment to exactly 1 MiB, and one byte more.
  std::string text = e2e::readFile(workflowFixture("minimal.yaml")) + "#";
  text.resize(1 << 20, 'x');
  e2e::writeFile(exact, text);
  e2e::writeFile(big, text + "x");
  const std::string size = e2e::catalogueText("en", "cli.yamlSize");
  auto r = kovra.run({"workflow", "lint", kovra.home(), big, exact});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kovra.home() + ": " + size + "\n" + big + ": " + size + "\n");
  EXPECT_NE(r.out.find(verdict(exact, true)), std::string::npos) << r.out;

  kovra.setStdin(big);
  auto stdinTooBig = kovra.run({"workflow", "lint", "-"});
  EXPECT_EQ(stdinTooBig.exitCode, 1);
  EXPECT_EQ(stdinTooBig.err, "-: " + size + "\n");
}

// The YAML library's own warnings (here of an unknown directive, which YAML 1.2 ignores) and
// errors never reach the terminal apart from kovra's one line.
TEST(Lint, TheYamlLibraryPrintsNothingOfItsOwn) {
  Stranger kovra;
  const std::string directive = kovra.file("directive.yaml"), broken = kovra.file("broken.yaml");
  e2e::writeFile(directive, "%FOO bar baz\n---\n" + e2e::readFile(workflowFixture("minimal.yaml")));
  e2e::writeFile(broken, "a: [1,\n");
  auto r = kovra.run({"workflow", "lint", directive, broken});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, broken + ":2:1: " + e2e::catalogueText("en", "cli.yaml") +
                       ": did not find expected node content\n");
  EXPECT_NE(r.out.find(verdict(directive, true)), std::string::npos) << r.out;
}

TEST(Lint, ArgumentFailuresAreTheUsualOnes) {
  Stranger kovra;
  struct Case {
    Args args;
    const char* key;
  };
  const Case cases[] = {
      {{"workflow", "lint"}, "cli.arguments"},
      {{"workflow", "lint", "--ray-cluster"}, "cli.invalidFlags"},
      {{"workflow", "lint", workflowFixture("minimal.yaml"), "--yes"}, "cli.invalidFlags"},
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
  const std::string log = kovra.file("ld");
  kovra.setEnv("LD_DEBUG", "files");
  kovra.setEnv("LD_DEBUG_OUTPUT", log);
  (void)kovra.run(args);
  kovra.unsetEnv("LD_DEBUG");
  kovra.unsetEnv("LD_DEBUG_OUTPUT");
  std::string all;
  if (DIR* dir = opendir(kovra.home().c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("ld.", 0) != 0) continue;
      all += e2e::readFile(kovra.file(name));
      std::remove(kovra.file(name).c_str());
    }
    closedir(dir);
  }
  return all;
}

TEST(Lint, NeverLoadsTheNetworkLibrary) {
  Stranger kovra;
  std::string lint = loadedLibraries(kovra, {"workflow", "lint", workflowFixture("minimal.yaml")});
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
