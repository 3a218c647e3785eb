// kovra completion: the scripts the build installs, printed by the program, each read by its
// shell.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace kovra {
namespace {

using e2e::Kovra;

// One supported shell. check[0] is the program to start and the remaining entries are its
// arguments; the test then appends $0 for bash and zsh, followed by the path of the saved script.
struct Shell {
  const char* name;
  const char* installed;           // the file the build writes for it
  std::vector<std::string> check;  // the shell, reading the script whose path follows
};

TEST(Completion, PrintsTheInstalledScriptWhichItsShellAccepts) {
  const Shell shells[] = {
      {"bash",
       "kovra.bash",
       {"/bin/bash", "--norc", "--noprofile", "-c", R"(source "$1" && complete -p kovra)"}},
      {"zsh", "_kovra", {"/usr/bin/zsh", "-f", "-c", R"(zsh -n "$1" && print ok)"}},
      {"fish", "kovra.fish", {"/usr/bin/fish", "-c", "fish -n $argv[1]; and echo ok"}},
  };
  // Matched to `shells` by index. bash prints its registration line through complete -p, while zsh
  // and fish only check the syntax with -n and print ok when it passes.
  const std::string expected[] = {"complete -F _kovra kovra\n", "ok\n", "ok\n"};
  Kovra kovra;
  for (std::size_t i = 0; i < std::size(shells); ++i) {
    const Shell& shell = shells[i];
    SCOPED_TRACE(shell.name);
    auto r = kovra.run({"completion", shell.name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, e2e::readFile(std::string(KOVRA_BUILD_DIR) + "/docs/" + shell.installed));
    ASSERT_NE(r.out.find("kovra"), std::string::npos);

    const std::string script = kovra.file(std::string("script.") + shell.name);
    e2e::writeFile(script, r.out);
    test::ProcessOptions options;
    // The first entry is skipped here because it is passed to runProcess as the program.
    options.args.assign(shell.check.begin() + 1, shell.check.end());
    // bash and zsh take $0 before $1; fish puts every argument into $argv.
    if (std::string(shell.name) != "fish") options.args.push_back(shell.name);
    options.args.push_back(script);
    // Only HOME and PATH reach the shell; PATH lets the nested zsh and fish calls inside the check
    // be found.
    options.env = {"HOME=" + kovra.home(), "PATH=/usr/bin:/bin"};
    auto parsed = test::runProcess(shell.check[0], options);
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_EQ(parsed.out, expected[i]) << parsed.err;
  }
}

TEST(Completion, OtherShellsAndArgumentCountsFail) {
  Kovra kovra;
  const std::vector<std::vector<std::string>> invalid = {
      {"completion", "tcsh"}, {"completion", "Bash"}, {"completion", "bash", "--yes"}};
  for (const auto& args : invalid) {
    auto r = kovra.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, e2e::catalogueText("en", "cli.invalidFlags") + "\n");
  }
  // A missing shell name or a second one is an argument-count error and is reported as
  // cli.arguments instead.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"completion"}, {"completion", "bash", "zsh"}}) {
    auto r = kovra.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, e2e::catalogueText("en", "cli.arguments") + "\n");
  }
}

}  // namespace
}  // namespace kovra
