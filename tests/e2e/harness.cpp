/*
 * Implements the shared end-to-end harness. Kovra keeps the child's environment as "NAME=value"
 * strings and turns it, with the chosen standard input, into ProcessOptions. Every result of run
 * and finish passes through expectNoLeak, which asks tokenLeak about standard output and standard
 * error. Beside these are file helpers, a small JSON string reader that catalogueText uses to
 * fetch message texts from the locale files, and MockGateway, which starts the gateway binary and
 * reads its URL from what it prints.
 */
#include "tests/e2e/harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kovra::e2e {
namespace {

// Characters that may follow the token prefix in a user token; the prefix counts as a leak only
// when one of them comes right after it.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string excerpt(std::string_view text, std::size_t at) {
  // The excerpt starts 20 bytes before the match, clamped at 0, and spans up to 60 bytes: for at =
  // 50 that is bytes 30 to 89, for at = 5 bytes 0 to 59, and substr stops early at the end of the
  // text.
  std::size_t from = at < 20 ? 0 : at - 20;
  return "at byte " + std::to_string(at) + ": \"" + std::string(text.substr(from, 60)) + "\"";
}

// Encodes one code point as UTF-8 in one to three bytes, which covers every value four hex digits
// can give; 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string tokenLeak(std::string_view text, std::string_view token) {
  // An empty token is skipped because searching for an empty string would match at byte 0 of any
  // text.
  if (!token.empty()) {
    if (auto at = text.find(token); at != std::string_view::npos) {
      return "the ARGO_TOKEN value " + excerpt(text, at);
    }
  }
  constexpr std::string_view prefix = KOVRA_TOKEN_PREFIX;
  // Restarting one byte after each hit checks every occurrence of the prefix, so a bare prefix
  // early in the text cannot hide a real token later.
  for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    if (end < text.size() && tokenChar(text[end])) return "a user token " + excerpt(text, at);
  }
  return "";
}

Kovra::Kovra() {
  env_ = {"HOME=" + home_.path(), "ARGO_CONFIG=" + configPath(), "ARGO_TOKEN=" + kShapedToken};
}

void Kovra::setEnv(std::string_view name, std::string_view value) {
  unsetEnv(name);
  env_.push_back(std::string(name) + "=" + std::string(value));
}

void Kovra::unsetEnv(std::string_view name) {
  std::string prefix = std::string(name) + "=";
  // Matching on "NAME=", equals sign included, keeps unsetEnv("HOME") from also removing a
  // variable such as HOMEDIR.
  std::erase_if(env_, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

std::string Kovra::env(std::string_view name) const {
  std::string prefix = std::string(name) + "=";
  for (const auto& e : env_) {
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  }
  return "";
}

test::ProcessOptions Kovra::options(std::vector<std::string> args) const {
  test::ProcessOptions options;
  options.args = std::move(args);
  options.env = env_;
  options.stdinPath = stdin_;
  return options;
}

void Kovra::expectNoLeak(const test::ProcessResult& result) const {
  // The sweep uses whatever ARGO_TOKEN the environment holds at this moment: after setEnv to
  // kOpaqueToken that value is searched, and after unsetEnv only the prefixed form is.
  std::string token = env("ARGO_TOKEN");
  if (auto leak = tokenLeak(result.out, token); !leak.empty()) {
    ADD_FAILURE() << "standard output shows " << leak;
  }
  if (auto leak = tokenLeak(result.err, token); !leak.empty()) {
    ADD_FAILURE() << "standard error shows " << leak;
  }
}

test::ProcessResult Kovra::run(std::vector<std::string> args, milliseconds timeout) const {
  auto opts = options(std::move(args));
  opts.timeout = timeout;
  auto result = test::runProcess(KOVRA_BINARY, opts);
  EXPECT_EQ(result.startError, "");
  // A start error or a timeout fails the test, but the result is still swept and returned so later
  // checks can report more.
  EXPECT_FALSE(result.timedOut) << "stdout: " << result.out << "\nstderr: " << result.err;
  expectNoLeak(result);
  return result;
}

std::unique_ptr<test::Process> Kovra::start(std::vector<std::string> args) const {
  auto process = std::make_unique<test::Process>(KOVRA_BINARY, options(std::move(args)));
  EXPECT_EQ(process->startError(), "");
  return process;
}

test::ProcessResult Kovra::finish(test::Process& process, milliseconds timeout) const {
  auto result = process.wait(timeout);
  EXPECT_FALSE(result.timedOut) << "stdout: " << result.out << "\nstderr: " << result.err;
  expectNoLeak(result);
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  ::fchmod(fd, mode);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!bytes.empty()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  // Only the top level of `dir` is listed, in unspecified order, so callers that compare several
  // names sort them first.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".kovra-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string envelope(std::string_view data) {
  return R"({"success":true,"data":)" + std::string(data) + "}";
}

std::string jsonStringAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') throw std::runtime_error("no JSON string here");
  std::string out;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) break;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u':
        // Exactly the four characters after u are read as hex and then skipped; std::stoul throws
        // when they do not begin with a hex digit.
        appendUtf8(out, static_cast<unsigned>(
                            std::stoul(std::string(text.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
        break;
      default:
        out += text[i];
        break;  // \" \\ \/
    }
  }
  throw std::runtime_error("unterminated JSON string");
}

std::string catalogueText(std::string_view lang, std::string_view key) {
  std::string path =
      std::string(KOVRA_SOURCE_DIR) + "/src/i18n/locales/" + std::string(lang) + ".json";
  std::string text = readFile(path);
  std::string quotedKey = "\"" + std::string(key) + "\"";
  // Takes the first occurrence of the quoted key anywhere in the file, then the first ':' after it
  // and the next quote. For "cli.arguments": "text" that quote opens the value.
  auto at = text.find(quotedKey);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(key) + " in " + path);
  at = text.find('"', text.find(':', at + quotedKey.size()));
  return jsonStringAt(text, at);
}

void writeLoggedInConfig(const Kovra& kovra, const std::string& endpoint) {
  writeFile(kovra.configPath(),
            R"({"endpoint":")" + endpoint +
                R"(","workspaceId":"ws-1","instanceId":"inst-1","operatorId":"op",)"
                R"("expiresAt":4102444800000})");
}

#ifdef KOVRA_MOCKGW_BINARY
// The gateway runs with no pacing and a five-minute limit. Its URL is taken from standard output
// once a newline arrives within ten seconds, and endpoint_ stays empty if none arrives or the text
// does not match.
MockGateway::MockGateway(std::vector<std::string> extra) {
  test::ProcessOptions options;
  options.args = {"--pace-ms", "0"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.timeout = std::chrono::minutes(5);
  process_ = std::make_unique<test::Process>(KOVRA_MOCKGW_BINARY, options);
  if (process_->waitForStdout("\n", std::chrono::seconds(10))) {
    std::smatch m;
    const std::string& out = process_->stdoutSoFar();
    if (std::regex_search(out, m, std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)")))
      endpoint_ = m[1];
  }
}

MockGateway::~MockGateway() { process_->kill(SIGTERM); }
#endif

}  // namespace kovra::e2e
