// kovra installed into a temporary prefix with `cmake --install`, as a package would install
// it: the program, its man pages and its shell completions, each read by the tool that reads
// it on a user's machine (groff and man, bash, zsh, fish).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/gateway.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;

// What kovra accepts, written out here independently of the tables the files are made from.
const std::vector<std::string> kCommonFlags = {"--config",   "--workspace", "--instance",
                                               "--endpoint", "--lang",      "--verbose"};
struct CommandFlags {
  std::string command;
  std::vector<std::string> flags;  // besides the common ones and -h/--help
};
// Each entry drives four checks: the man pages must name the command and its flags, and bash, zsh
// and fish must each offer allFlags(entry) after "kovra <command> -".
const std::vector<CommandFlags> kCommands = {
    {"version", {}},
    {"login", {}},
    {"workflow submit",
     {"--request-key", "-f", "--file", "--working-dir", "--ray-cluster", "-o", "--output",
      "--no-headers", "--wait", "--interval", "--timeout", "--log", "-p", "--parameter"}},
    {"workflow resubmit",
     {"--request-key", "-o", "--output", "--no-headers", "--wait", "--interval", "--timeout",
      "--log"}},
    {"workflow get", {"-o", "--output", "--no-headers"}},
    {"workflow stop", {"-o", "--output", "--no-headers"}},
    {"workflow delete", {"--yes"}},
    {"workflow list",
     {"--max-results", "--next-token", "-o", "--output", "--no-headers", "--all", "--limit",
      "--status", "--since"}},
    {"workflow logs", {"-f", "--follow", "--node", "--attempt", "--tail"}},
    {"workflow lint", {"--ray-cluster", "--strict", "-p", "--parameter"}},
    {"workflow nodes", {"-o", "--output"}},
    {"workflow wait", {"--interval", "--timeout", "-o", "--output", "--no-headers", "--any"}},
    {"completion", {}},
};

// Splits a command on whitespace into the words a user types, so "workflow submit" becomes
// workflow and submit.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The non-empty lines of `text`, without surrounding blanks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    // Keeps the line from its first to its last character that is not a space, tab or carriage
    // return, so "  -f, --file x \r" becomes "-f, --file x".
    out.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every flag a completion offers after "kovra <command> -": common, own, -h and --help.
std::vector<std::string> allFlags(const CommandFlags& c) {
  // For workflow delete this gives the 6 common flags, --yes, -h and --help: 9 names, sorted so
  // that the shells' own order does not matter.
  std::vector<std::string> all = kCommonFlags;
  all.insert(all.end(), c.flags.begin(), c.flags.end());
  all.push_back("-h");
  all.push_back("--help");
  return sorted(all);
}

// cmake --install runs once for the whole suite in SetUpTestSuite. Each test's SetUp then asserts
// on the stored result, so a failed install fails every test with its output instead of stopping
// the suite.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One temporary root holds the install prefix, the HOME the shells see and the work directory
    // they run in.
    dir_ = std::make_unique<test::TempDir>("kovra-install");
    root_ = dir_->path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    // wf.yaml and notes.txt are the files that file completion must find from their first letters.
    std::ofstream(root_ / "work" / "wf.yaml") << "kind: Workflow\n";
    std::ofstream(root_ / "work" / "notes.txt") << "notes\n";
    // --parameter offers the names that the -f file declares.
    std::ofstream(root_ / "work" / "params.yaml")
        << "spec:\n  arguments:\n    parameters:\n      - name: lr  # rate\n        value: 1\n"
           "      - name: \"epochs\"\n  templates:\n    - name: main\n      inputs:\n"
           "        parameters:\n          - name: inner\n";

    ProcessOptions options;
    // Runs the install step of the build directory with its prefix replaced by root_/prefix.
    options.args = {"--install", KOVRA_BUILD_DIR, "--prefix", (root_ / "prefix").string()};
    options.inheritEnvironment = true;
    // DESTDIR is given empty next to the inherited environment, so the files land under the prefix
    // itself, which is where every test looks for them.
    options.env = {"DESTDIR="};
    installed_ = test::runProcess(KOVRA_CMAKE_COMMAND, options);
  }
  // Removing the directory drops the whole installed tree after the last test.
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    // A failed start or a failed install fails each test here, with cmake's output.
    ASSERT_EQ(installed_.startError, "");
    ASSERT_EQ(installed_.exitCode, 0) << installed_.out << installed_.err;
  }

  static fs::path prefix() { return root_ / "prefix"; }

  // Runs `program` with exactly `env`, in the working directory of the test.
  static ProcessResult run(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> env = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ProcessOptions options;
    options.timeout = timeout;
    options.args = std::move(args);
    options.env = std::move(env);
    // The installed bin comes first on PATH, so a script that runs kovra to look up run
    // identifiers finds the installed program.
    options.env.push_back("PATH=" + (prefix() / "bin").string() + ":/usr/bin:/bin");
    options.env.push_back("HOME=" + (root_ / "home").string());
    // The work directory holds the files that file completion is expected to offer.
    options.workingDirectory = (root_ / "work").string();
    ProcessResult result = test::runProcess(program, options);
    EXPECT_EQ(result.startError, "") << program << ": install it with scripts/install-deps";
    EXPECT_FALSE(result.timedOut) << program;
    return result;
  }

  // What an interactive zsh offers for each of `typed`, one list a line (kZshHarness below).
  // What fish offers for each of `typed` (the candidates without their descriptions), sorted.
  static std::vector<std::vector<std::string>> fishOffers(const std::vector<std::string>& typed,
                                                          std::vector<std::string> env,
                                                          std::chrono::milliseconds timeout);
  static std::vector<std::vector<std::string>> zshOffers(const std::vector<std::string>& typed,
                                                         std::vector<std::string> env);

  // Shared by every test of the suite and its subclasses; root_ and installed_ are defined outside
  // the class.
  static inline std::unique_ptr<test::TempDir> dir_;
  static fs::path root_;
  static ProcessResult installed_;
};

fs::path Installed::root_;
ProcessResult Installed::installed_;

TEST_F(Installed, PutsEachFileInItsStandardPlace) {
  for (const char* file :
       {"bin/kovra", "share/man/man1/kovra.1.gz", "share/man/zh_CN/man1/kovra.1.gz",
        "share/bash-completion/completions/kovra", "share/zsh/vendor-completions/_kovra",
        "share/fish/vendor_completions.d/kovra.fish"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(prefix() / file));
    // An empty file would still pass is_regular_file, so the size is checked too.
    EXPECT_GT(fs::file_size(prefix() / file), 0u);
  }
  auto perms = fs::status(prefix() / "bin/kovra").permissions();
  // The program must be executable by any user, not only by its owner.
  EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);

  // It is the program itself, and man finds both pages by the usual lookup.
  auto help = run((prefix() / "bin/kovra").string(), {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("kovra version\n", 0), 0u) << help.out;
  const std::string manpath = "MANPATH=" + (prefix() / "share/man").string();
  // man -w prints the path of the page it would show. MANPATH limits the search to the installed
  // tree, and -L zh_CN selects the Chinese page.
  auto english = run("/usr/bin/man", {"-w", "kovra"}, {manpath});
  EXPECT_EQ(english.out, (prefix() / "share/man/man1/kovra.1.gz").string() + "\n") << english.err;
  auto chinese = run("/usr/bin/man", {"-L", "zh_CN", "-w", "kovra"}, {manpath});
  EXPECT_EQ(chinese.out, (prefix() / "share/man/zh_CN/man1/kovra.1.gz").string() + "\n")
      << chinese.err;
}

TEST_F(Installed, ManPagesCarryTheProgramsHelpEveryCommandAndEveryFlag) {
  struct Case {
    const char* lang;
    const char* page;
    const char* heading;
  };
  for (const Case& c : {Case{"en", "share/man/man1/kovra.1.gz", "OPTIONS"},
                        Case{"zh", "share/man/zh_CN/man1/kovra.1.gz", "选项"}}) {
    SCOPED_TRACE(c.page);
    // ARGO_LANG picks the help language, which must match the language of the page.
    auto help = run((prefix() / "bin/kovra").string(), {}, {std::string("ARGO_LANG=") + c.lang});
    ASSERT_EQ(help.exitCode, 0);
    // Wide enough that no line is folded; -ww reports every roff mistake on stderr.
    auto page = run("/bin/bash", {"-o", "pipefail", "-c",
                                  "gzip -dc \"$1\" | /usr/bin/groff -Kutf8 -man -Tutf8 -P-cbou "
                                  "-rLL=4000n -ww",
                                  "bash", (prefix() / c.page).string()});
    // bash gets "bash" as $0 and the page as $1. With pipefail a failed gzip fails the pipeline,
    // and -P-cbou has grotty print plain text without bold or underline, so rendered lines can be
    // compared as text.
    ASSERT_EQ(page.exitCode, 0) << page.err;
    EXPECT_EQ(page.err, "");
    // lines() trims the rendered page, so indented text compares by its content alone.
    const std::vector<std::string> rendered = lines(page.out);
    auto has = [&](const std::string& line) {
      return std::find(rendered.begin(), rendered.end(), line) != rendered.end();
    };

    const std::vector<std::string> helpLines = lines(help.out);
    // The help must have exactly 24 non-blank lines, and each one must appear whole as a rendered
    // line of the page.
    ASSERT_EQ(helpLines.size(), 24u) << help.out;
    for (const auto& line : helpLines) EXPECT_TRUE(has(line)) << line;
    EXPECT_TRUE(has(c.heading));
    for (const auto& command : kCommands) {
      EXPECT_TRUE(has("kovra " + command.command)) << command.command;
      // Flags are only searched for somewhere in the raw rendered text, not as whole lines.
      for (const auto& flag : command.flags)
        EXPECT_NE(page.out.find(flag), std::string::npos) << flag;
    }
    for (const auto& flag : kCommonFlags) EXPECT_NE(page.out.find(flag), std::string::npos);
    // These synopsis lines must appear exactly, value placeholders included.
    EXPECT_TRUE(has("--ray-cluster <alias=cluster-id>"));
    EXPECT_TRUE(has("-f, --file <workflow.yaml>"));
    EXPECT_TRUE(has("-f, --follow"));
    EXPECT_TRUE(has("--attempt latest|all|<n>"));
  }
}

class InstalledBash : public Installed {
 protected:
  // The candidates bash offers for `line`, the words of a command line whose last word (possibly
  // empty) is under the cursor, after checking that the script registered itself. bash runs
  // without the bash-completion package.
  std::vector<std::string> complete(std::vector<std::string> line,
                                    std::vector<std::string> env = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The script is $1, and shift leaves the command line as the positional words; a failed source
    // exits 9. COMP_CWORD is the index of the last word, for example 2 for kovra workflow l.
    // _kovra is called directly, and COMPREPLY is printed one candidate a line after the
    // registration line.
    std::vector<std::string> args = {
        "--norc",
        "--noprofile",
        "-c",
        R"(source "$1" || exit 9; shift; complete -p kovra; COMP_WORDS=("$@");
COMP_CWORD=$(($# - 1)); _kovra; printf '%s\n' "${COMPREPLY[@]}")",
        "bash",
        (prefix() / "share/bash-completion/completions/kovra").string()};
    args.insert(args.end(), line.begin(), line.end());
    auto result = run("/bin/bash", args, std::move(env), timeout);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> out = lines(result.out);
    // The first output line must be the registration printed by complete -p. It is removed so that
    // only candidates remain; lines() has already dropped any blank ones.
    if (out.empty() || out[0] != "complete -F _kovra kovra") {
      ADD_FAILURE() << "not registered: " << result.out;
      return {};
    }
    out.erase(out.begin());
    return out;
  }
};

TEST_F(InstalledBash, CompletesCommandsValuesAndFiles) {
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> offered;
  };
  // Expected lists are written in the script's own order, because complete() returns COMPREPLY
  // unsorted.
  const Case cases[] = {
      {{"kovra", "workflow", "l"}, {"list", "logs", "lint"}},
      {{"kovra", ""}, {"version", "login", "workflow", "completion", "--help"}},
      {{"kovra", "workflow", ""},
       {"submit", "resubmit", "get", "stop", "delete", "list", "logs", "lint", "nodes", "wait",
        "--help"}},
      // The arguments of lint are files, those of completion shell names.
      {{"kovra", "workflow", "lint", "w"}, {"wf.yaml"}},
      {{"kovra", "workflow", "lint", "wf.yaml", "--ray-cluster", "a=b", "n"}, {"notes.txt"}},
      {{"kovra", "completion", "z"}, {"zsh"}},
      {{"kovra", "completion", ""},
       {"--config", "--workspace", "--instance", "--endpoint", "--lang", "--verbose", "--help",
        "bash", "zsh", "fish"}},
      {{"kovra", "workflow", "wait", "r1", "--int"}, {"--interval"}},
      {{"kovra", "workflow", "logs", "r1", "--attempt", ""}, {"latest", "all"}},
      {{"kovra", "workflow", "logs", "--attempt", "a"}, {"all"}},
      {{"kovra", "version", "--lang", ""}, {"en", "zh"}},
      // A one-letter name takes the values of its long name.
      {{"kovra", "workflow", "get", "r1", "-o", ""}, {"json", "table", "name", "wide"}},
      {{"kovra", "workflow", "list", "-o", "=", "t"}, {"table"}},
      // --lang=z: bash splits the word at "=" (COMP_WORDBREAKS).
      {{"kovra", "login", "--lang", "=", "z"}, {"zh"}},
      {{"kovra", "login", "--lang", "="}, {"en", "zh"}},
      {{"kovra", "workflow", "submit", "-f", "w"}, {"wf.yaml"}},
      {{"kovra", "workflow", "submit", "--file", "=", "n"}, {"notes.txt"}},
      {{"kovra", "workflow", "get", "--config", "n"}, {"notes.txt"}},
      {{"kovra", "workflow", "submit", "--ray"}, {"--ray-cluster"}},
      {{"kovra", "workflow", "submit", "-f", "params.yaml", "-p", ""}, {"lr=", "epochs="}},
      {{"kovra", "workflow", "submit", "--file", "=", "params.yaml", "--parameter", "e"},
       {"epochs="}},
      {{"kovra", "workflow", "submit", "-f", "wf.yaml", "-p", ""}, {}},
      {{"kovra", "workflow", "submit", "-p", ""}, {}},
      {{"kovra", "workflow", "delete", "r1", "--y"}, {"--yes"}},
      // Nothing that the command does not accept, nothing after "--", no value for a free text.
      {{"kovra", "workflow", "get", "r1", "--y"}, {}},
      {{"kovra", "login", "--ray"}, {}},
      {{"kovra", "workflow", "get", "--", "-"}, {}},
      {{"kovra", "workflow", "logs", "--node", ""}, {}},
      // --attempt is no flag of get, so it takes no value and the empty word may be a flag.
      {{"kovra", "workflow", "get", "--attempt", ""},
       {"--config", "--workspace", "--instance", "--endpoint", "--lang", "--verbose", "-o",
        "--output", "--no-headers", "--help"}},
      {{"kovra", "help", ""}, {}},
      {{"kovra", "workflow", "nothing", "-"}, {}},
      // -f of logs is a switch: the next word is no file, and a flag's value is no flag.
      {{"kovra", "workflow", "logs", "-f", "--n"}, {"--node"}},
      {{"kovra", "workflow", "logs", "--node", "--lang", "--t"}, {"--tail"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each word is shown in brackets so that an empty word is visible in the trace, as in
    // [kovra][].
    for (const auto& w : c.line) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(c.line), c.offered);
  }
}

// Typing "-" asks for the flags of each command. With -h added, the sorted candidates must equal
// allFlags, for example 9 names for workflow delete.
TEST_F(InstalledBash, OffersEachCommandItsOwnFlags) {
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.command);
    std::vector<std::string> line = {"kovra"};
    for (const auto& w : words(command.command)) line.push_back(w);
    line.push_back("-");
    std::vector<std::string> offered = complete(line);
    offered.push_back("-h");  // bash offers --help alone
    EXPECT_EQ(sorted(offered), allFlags(command));
  }
}

// Types each line into an interactive zsh on a pseudo-terminal and presses a key bound to
// completion; compadd is wrapped to print every candidate. Prints, for each line, the
// candidates one a line and then "<end>". $fpath holds kovra's directory and zsh's own
// completion system only, so that compinit starts quickly.
const char kZshHarness[] = R"zsh(
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT=; unsetopt autolist listbeep; fpath=(${(q)1} \${(M)fpath:#*/functions/Completion(|/Base|/Unix|/Zsh)}); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- "<h""it>"${^hits}; builtin compadd "$@" }'
zpty -w z 'complete-and-mark() { zle complete-word; print -r -- "<do""ne>" }; zle -N complete-and-mark; bindkey "^T" complete-and-mark'
shift
local line
for request in "$@"; do
  zpty -w -n z $'\C-u'"$request"$'\C-t'
  while zpty -r z line; do
    [[ $line == *'<hit>'* ]] && print -r -- "${${line#*<hit>}//[$'\r\n']}"
    [[ $line == *'<done>'* ]] && break
  done
  print -r -- "<end>"
done
zpty -d z
)zsh";

// All lines are typed into one zsh session, so compinit loads only once. Each "<end>" closes one
// list: n lines give n + 1 lists, the last one empty and dropped by the resize, and a missing
// marker fails the size check.
std::vector<std::vector<std::string>> Installed::zshOffers(const std::vector<std::string>& typed,
                                                           std::vector<std::string> env) {
  const fs::path dir = prefix() / "share/zsh/vendor-completions";
  std::vector<std::string> args = {"-f", "-c", kZshHarness, "zsh", dir.string()};
  args.insert(args.end(), typed.begin(), typed.end());
  env.push_back("TERM=xterm");
  // Generous: zsh reads its whole completion system first, which is slow on a busy machine.
  auto result = run("/usr/bin/zsh", args, env, std::chrono::seconds(120));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::vector<std::string>> offered(1);
  for (const auto& line : lines(result.out)) {
    if (line == "<end>")
      offered.emplace_back();
    else
      offered.back().push_back(line);
  }
  EXPECT_EQ(offered.size(), typed.size() + 1) << result.out;
  offered.resize(typed.size());
  // zsh may offer a candidate once per group it lists it in.
  for (auto& o : offered) {
    // The set also sorts each list, which is why the zsh cases give their expected candidates
    // sorted.
    std::set<std::string> unique(o.begin(), o.end());
    o.assign(unique.begin(), unique.end());
  }
  return offered;
}

std::vector<std::vector<std::string>> Installed::fishOffers(const std::vector<std::string>& typed,
                                                            std::vector<std::string> env,
                                                            std::chrono::milliseconds timeout) {
  // fish loads completions for a command it finds on PATH from $XDG_DATA_DIRS/fish.
  std::vector<std::string> args = {"-c", "for line in $argv; complete -C $line; echo '<end>'; end"};
  // fish receives each typed line as an element of $argv. complete -C prints the candidates, each
  // possibly followed by a tab and a description, and then <end>; only the text before the tab is
  // kept.
  args.insert(args.end(), typed.begin(), typed.end());
  env.push_back("XDG_DATA_DIRS=" + (prefix() / "share").string());
  auto result = run("/usr/bin/fish", args, env, timeout);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Unlike zsh, fish must also print nothing on standard error.
  EXPECT_EQ(result.err, "");
  std::vector<std::vector<std::string>> offered(1);
  for (const auto& line : lines(result.out)) {
    if (line == "<end>")
      offered.emplace_back();
    else
      offered.back().push_back(line.substr(0, line.find('\t')));
  }
  EXPECT_EQ(offered.size(), typed.size() + 1) << result.out;
  offered.resize(typed.size());
  // Sorting means the expected lists can be written without knowing fish's order.
  for (auto& o : offered) o = sorted(std::move(o));
  return offered;
}

TEST_F(Installed, ZshFindsTheFunctionThroughCompinitAndCompletes) {
  const fs::path dir = prefix() / "share/zsh/vendor-completions";
  // zsh -n only parses the file, so syntax errors show up before any completion runs.
  auto syntax = run("/usr/bin/zsh", {"-n", (dir / "_kovra").string()});
  EXPECT_EQ(syntax.exitCode, 0) << syntax.err;
  // compinit -D writes no dump file and -u uses the directories without the security prompt.
  // $_comps maps a command to its completion function, so printing _kovra shows that compinit
  // registered it for kovra.
  auto registered =
      run("/usr/bin/zsh",
          {"-f", "-c",
           "fpath=($1 $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[kovra]",
           "zsh", dir.string()});
  EXPECT_EQ(registered.out, "_kovra\n") << registered.err;

  struct Case {
    std::string line;
    std::vector<std::string> offered;  // sorted
  };
  // zsh offers parameter names without the trailing = that bash and fish add, and the values of
  // --lang= without the flag in front.
  std::vector<Case> cases = {
      {"kovra workflow l", {"lint", "list", "logs"}},
      {"kovra ", {"completion", "login", "version", "workflow"}},
      {"kovra workflow logs r1 --attempt ", {"all", "latest"}},
      {"kovra version --lang=", {"en", "zh"}},
      {"kovra workflow submit -f w", {"wf.yaml"}},
      {"kovra workflow get r1 --y", {}},
      {"kovra workflow lint w", {"wf.yaml"}},
      {"kovra completion ", {"bash", "fish", "zsh"}},
      {"kovra workflow submit -f params.yaml -p ", {"epochs", "lr"}},
  };
  // Unlike bash, zsh must offer -h itself among each command's flags.
  for (const auto& command : kCommands)
    cases.push_back({"kovra " + command.command + " -", allFlags(command)});

  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.line);
  auto offered = zshOffers(typed, {});
  ASSERT_EQ(offered.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(offered[i], cases[i].offered);
  }
}

TEST_F(Installed, FishLoadsTheVendorCompletionsAndCompletes) {
  const fs::path file = prefix() / "share/fish/vendor_completions.d/kovra.fish";
  auto syntax = run("/usr/bin/fish", {"-n", file.string()});
  EXPECT_EQ(syntax.exitCode, 0) << syntax.err;

  struct Case {
    std::string line;
    std::vector<std::string> offered;  // sorted
  };
  // fish offers the whole word for a flag written with =, such as --lang=en, where zsh offers only
  // the value.
  std::vector<Case> cases = {
      {"kovra workflow l", {"lint", "list", "logs"}},
      {"kovra ", {"completion", "login", "version", "workflow"}},
      {"kovra workflow logs r1 --attempt ", {"all", "latest"}},
      {"kovra version --lang=", {"--lang=en", "--lang=zh"}},
      {"kovra workflow submit -f w", {"wf.yaml"}},
      {"kovra workflow logs -f ", {}},
      // kovra reads -o json and -o=json, never -ojson: fish offers only what it reads.
      {"kovra workflow get r1 -o ", {"json", "name", "table", "wide"}},
      {"kovra workflow list -o=", {"-o=json", "-o=name", "-o=table", "-o=wide"}},
      {"kovra workflow list -o", {"-o"}},
      {"kovra workflow submit -fw", {}},
      {"kovra workflow get r1 --y", {}},
      {"kovra workflow lint w", {"wf.yaml"}},
      {"kovra completion ", {"bash", "fish", "zsh"}},
      {"kovra workflow submit -f params.yaml -p ", {"epochs=", "lr="}},
      {"kovra workflow submit --file=params.yaml --parameter l", {"lr="}},
  };
  // As with zsh, each command's flags after "-" must include -h.
  for (const auto& command : kCommands)
    cases.push_back({"kovra " + command.command + " -", allFlags(command)});

  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.line);
  auto offered = fishOffers(typed, {}, std::chrono::seconds(30));
  ASSERT_EQ(offered.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(offered[i], cases[i].offered);
  }
}

// The scripts complete a run identifier with what the installed kovra lists, for the scope
// flags on the line; a platform that never answers costs the shell about two seconds and
// prints nothing.
class InstalledRunIDs : public Installed {
 protected:
  // The path prefix of every listing; listed() cuts it off to find the instance.
  static constexpr const char* kInstances = "/api/v1/workspaces/ws-1/argoInstances/";

  void SetUp() override {
    Installed::SetUp();
    // The configuration is written under its own name in the shared home and points at this test's
    // gateway, with instance inst-1.
    std::ofstream(config()) << R"({"endpoint":")" << gw_.url()
                            << R"(","workspaceId":"ws-1","instanceId":"inst-1",)"
                               R"("operatorId":"op","expiresAt":4102444800000})";
    // A masked identifier and the JSON of an answer without runs are never offered.
    auto list = [](std::string runs) {
      return test::Reply::json(
          200, R"({"success":true,"data":{"runs":[)" + runs + R"(],"nextToken":"p1"}})");
    };
    // inst-1 lists four runs: two run- identifiers, one starting with the token prefix and one
    // named other. The prefixed one must never be offered.
    gw_.on("GET", std::string(kInstances) + "inst-1/runs",
           list(R"({"runId":"run-0001"},{"runId":"run-0002"},{"runId":")" +
                std::string(KOVRA_TOKEN_PREFIX) + R"(Leak1"},{"runId":"other"})"));
    gw_.on("GET", std::string(kInstances) + "inst-2/runs", list(R"({"runId":"run-9"})"));
    // inst-4 answers successfully but with no runs array, which must offer nothing.
    gw_.on("GET", std::string(kInstances) + "inst-4/runs",
           test::Reply::json(200, R"({"success":true,"data":{"note":"r"}})"));
    // inst-3 never answers while the test runs.
    auto hung = hung_;
    // The handler keeps its own shared_ptr to Hung, so the state it waits on lives as long as the
    // handler, even after the fixture is gone. It answers only when TearDown releases it or after
    // 60 seconds.
    gw_.on("GET", std::string(kInstances) + "inst-3/runs", [hung](const test::RecordedRequest&) {
      std::unique_lock lock(hung->mu);
      hung->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hung->released; });
      return test::Reply::json(200, R"({"success":true,"data":{"runs":[{"runId":"run-late"}]}})");
    });
  }
  // The flag is set under the lock and then notified, so a handler still waiting returns at once
  // and the gateway can finish.
  void TearDown() override {
    {
      std::lock_guard lock(hung_->mu);
      hung_->released = true;
    }
    hung_->cv.notify_all();
  }

  static std::string config() { return (root_ / "home" / "run-ids.json").string(); }
  // A token of the platform's prefixed form, different from the harness default, so listed() can
  // check that the completion passed it on as the bearer token.
  static std::vector<std::string> env() {
    return {"ARGO_TOKEN=" + std::string(KOVRA_TOKEN_PREFIX) + "Completion1",
            "ARGO_CONFIG=" + config()};
  }

  // The instances whose runs were listed, in order, after checking each listing request.
  std::vector<std::string> listed() const {
    // Every recorded request must ask for 100 results with this token. The instance is the path
    // segment after kInstances, for example inst-2 for .../argoInstances/inst-2/runs.
    std::vector<std::string> instances;
    for (const auto& r : gw_.requests()) {
      EXPECT_EQ(r.query, "maxResults=100");
      EXPECT_EQ(r.header("Authorization"),
                "Bearer " + std::string(KOVRA_TOKEN_PREFIX) + "Completion1");
      std::string rest = r.path.substr(std::string(kInstances).size());
      instances.push_back(rest.substr(0, rest.find('/')));
    }
    return instances;
  }

  struct Hung {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<Hung> hung_ = std::make_shared<Hung>();
  test::Gateway gw_;
};

class InstalledBashRunIDs : public InstalledRunIDs {
 protected:
  // Unlike InstalledBash::complete, this does not check registration, and it runs with env() and a
  // 10-second limit.
  std::vector<std::string> complete(std::vector<std::string> line) {
    std::vector<std::string> args = {
        "--norc",
        "--noprofile",
        "-c",
        R"(source "$1" || exit 9; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kovra;
printf '%s\n' "${COMPREPLY[@]}")",
        "bash",
        (prefix() / "share/bash-completion/completions/kovra").string()};
    args.insert(args.end(), line.begin(), line.end());
    // Far below the 30 seconds kovra would wait for an answer by itself.
    auto result = run("/bin/bash", args, env(), std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    return lines(result.out);
  }
};

TEST_F(InstalledBashRunIDs, CompletesRunIdentifiersForTheScopeOnTheLine) {
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> offered;
  };
  // With an empty word, all three offerable runs appear in the order they were listed, while a
  // prefix such as r or run leaves out other. The words --instance, =, inst-2 are bash's split
  // form of --instance=inst-2.
  const Case cases[] = {
      {{"kovra", "workflow", "get", ""}, {"run-0001", "run-0002", "other"}},
      {{"kovra", "workflow", "logs", "-f", "--node", "n", "run"}, {"run-0001", "run-0002"}},
      {{"kovra", "workflow", "wait", "--interval", "5", "r"}, {"run-0001", "run-0002"}},
      {{"kovra", "workflow", "delete", "--yes", "--instance", "=", "inst-2", "r"}, {"run-9"}},
      {{"kovra", "workflow", "stop", "--instance", "inst-2", "-o", "name", ""}, {"run-9"}},
      // Not where a run identifier is due: after one, after "--", for list, for a flag.
      {{"kovra", "workflow", "get", "run-0001", "r"}, {}},
      {{"kovra", "workflow", "get", "--", "r"}, {}},
      {{"kovra", "workflow", "list", "r"}, {}},
      {{"kovra", "workflow", "resubmit", "--o"}, {"--output"}},
      // An answer without runs offers nothing.
      {{"kovra", "workflow", "get", "--instance", "inst-4", "r"}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.line) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(c.line), c.offered);
  }
  // Six listings in all: three for inst-1, two for inst-2 and one for inst-4. The cases where no
  // identifier is due send no request at all.
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"inst-1", "inst-1", "inst-1", "inst-2", "inst-2", "inst-4"}));
}

// inst-3 never answers, yet the completion finishes inside the 10-second limit with no candidates,
// after exactly one request.
TEST_F(InstalledBashRunIDs, AGatewayThatNeverAnswersGivesNothingInTime) {
  EXPECT_EQ(complete({"kovra", "workflow", "get", "--instance", "inst-3", "r"}),
            std::vector<std::string>{});
  EXPECT_EQ(listed(), std::vector<std::string>{"inst-3"});
}

// All four lines share one zsh session; the prefix r keeps other out of the first list.
TEST_F(InstalledRunIDs, ZshCompletesRunIdentifiersAndGivesUpOnASilentGateway) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"kovra workflow get r", {"run-0001", "run-0002"}},
      {"kovra workflow logs --instance=inst-2 ", {"run-9"}},
      {"kovra workflow get --instance inst-3 r", {}},
      {"kovra workflow get run-0001 r", {}},
  };
  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.first);
  auto offered = zshOffers(typed, env());
  ASSERT_EQ(offered.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(offered[i], cases[i].second);
  }
  // One listing per scope asked about; the line that already has a run identifier lists nothing.
  EXPECT_EQ(listed(), (std::vector<std::string>{"inst-1", "inst-2", "inst-3"}));
}

// With no prefix fish also offers other, and the lists come back sorted.
TEST_F(InstalledRunIDs, FishCompletesRunIdentifiersAndGivesUpOnASilentGateway) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"kovra workflow get ", {"other", "run-0001", "run-0002"}},
      {"kovra workflow resubmit --request-key k --instance inst-2 r", {"run-9"}},
      {"kovra workflow get --instance inst-3 r", {}},
      {"kovra workflow stop run-0001 ", {}},
  };
  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.first);
  auto offered = fishOffers(typed, env(), std::chrono::seconds(15));
  ASSERT_EQ(offered.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(offered[i], cases[i].second);
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{"inst-1", "inst-2", "inst-3"}));
}

// The node names of the run on the line, for workflow logs --node, from workflow nodes -o name.
const std::string kNodesAnswer =
    R"({"success":true,"data":{"runId":"run-0001","status":"Ready","items":[)"
    R"({"nodeName":"train","attempt":1,"status":"Available"},)"
    R"({"nodeName":"train","attempt":2,"status":"Available"},)"
    R"({"nodeName":"eval","attempt":1,"status":"Empty"}]}})";

// The logs answer lists train twice, once per attempt, and eval once. Each name is offered once,
// in the order it first appears.
TEST_F(InstalledBashRunIDs, CompletesNodeNamesOfTheRunOnTheLine) {
  gw_.on("GET", std::string(kInstances) + "inst-1/runs/run-0001/logs",
         test::Reply::json(200, kNodesAnswer));
  EXPECT_EQ(complete({"kovra", "workflow", "logs", "run-0001", "--node", ""}),
            (std::vector<std::string>{"train", "eval"}));
  EXPECT_EQ(complete({"kovra", "workflow", "logs", "run-0001", "--node", "t"}),
            std::vector<std::string>{"train"});
  // No run on the line yet, or one that is no identifier: nothing is listed.
  EXPECT_EQ(complete({"kovra", "workflow", "logs", "--node", ""}), std::vector<std::string>{});
  // Only the two completions with run-0001 on the line reach the gateway, and the first one asks
  // for all attempts with no log lines.
  ASSERT_EQ(gw_.requests().size(), 2u);
  EXPECT_EQ(gw_.requests()[0].query, "attempt=all&tailLines=0");
}

TEST_F(InstalledRunIDs, ZshAndFishCompleteNodeNames) {
  gw_.on("GET", std::string(kInstances) + "inst-1/runs/run-0001/logs",
         test::Reply::json(200, kNodesAnswer));
  // zsh is given the --node= form and fish the separate word; both must offer each node name once.
  auto zsh = zshOffers({"kovra workflow logs run-0001 --node="}, env());
  ASSERT_EQ(zsh.size(), 1u);
  EXPECT_EQ(sorted(zsh[0]), (std::vector<std::string>{"eval", "train"}));
  auto fish = fishOffers({"kovra workflow logs run-0001 --node "}, env(), std::chrono::seconds(15));
  ASSERT_EQ(fish.size(), 1u);
  EXPECT_EQ(sorted(fish[0]), (std::vector<std::string>{"eval", "train"}));
}

}  // namespace
}  // namespace kovra
