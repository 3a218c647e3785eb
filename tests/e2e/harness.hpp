#pragma once

// What every end-to-end suite shares: the built client run in a fresh home with an exact
// environment, and a check that nothing it printed reveals a token.
//
// Every run through `Kovra` is swept: neither the value of ARGO_TOKEN nor any text of the
// platform's user-token form (the token prefix followed by letters, digits, "_" or "-") may
// appear on standard output or standard error. A leak fails the running test.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra::e2e {

using std::chrono::milliseconds;

// A token of the platform's shape and one without it; both must be masked wherever they appear.
inline const std::string kShapedToken = std::string(KOVRA_TOKEN_PREFIX) + "E2Esecret123";
inline const std::string kOpaqueToken = "opaque-E2E-7f3e9a1c";

// Where `text` shows `token` (when not empty) or a text of the user-token form; empty when it
// shows neither.
std::string tokenLeak(std::string_view text, std::string_view token);

using test::TempDir;

// The client as a user runs it: HOME is a fresh directory, ARGO_CONFIG names config.json in it,
// ARGO_TOKEN holds kShapedToken, and nothing else is inherited.
class Kovra {
 public:
  Kovra();

  const std::string& home() const { return home_.path(); }
  std::string configPath() const { return home_.file("config.json"); }
  std::string file(std::string_view name) const { return home_.file(name); }

  // Sets `name` to `value` in the child's environment, replacing an earlier value.
  void setEnv(std::string_view name, std::string_view value);
  // Leaves `name` out of the child's environment.
  void unsetEnv(std::string_view name);
  std::string env(std::string_view name) const;
  // Later runs read standard input from `path` ("" restores /dev/null).
  void setStdin(std::string path) { stdin_ = std::move(path); }
  // The child's whole environment, as "NAME=value" entries.
  const std::vector<std::string>& environment() const { return env_; }

  // Runs the client to completion and sweeps its output.
  test::ProcessResult run(std::vector<std::string> args,
                          milliseconds timeout = milliseconds(20000)) const;
  // Starts the client; finish() waits for it and sweeps its output.
  std::unique_ptr<test::Process> start(std::vector<std::string> args) const;
  test::ProcessResult finish(test::Process& process,
                             milliseconds timeout = milliseconds(20000)) const;
  // Fails the running test when `result` leaks the token of this environment.
  void expectNoLeak(const test::ProcessResult& result) const;

 private:
  test::ProcessOptions options(std::vector<std::string> args) const;

  TempDir home_{"kovra-e2e"};
  std::vector<std::string> env_;
  std::string stdin_;
};

// The whole content of `path`, or "" when it cannot be read.
std::string readFile(const std::string& path);
// Writes `bytes` to `path`, replacing it, with `mode`.
void writeFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// The names in `dir` that begin with ".kovra-".
std::vector<std::string> temporaryFiles(const std::string& dir);

// Writes the configuration of a client logged in to `endpoint`: workspace ws-1, instance inst-1,
// operator op, an expiry far ahead.
void writeLoggedInConfig(const Kovra& kovra, const std::string& endpoint);

#ifdef KOVRA_MOCKGW_BINARY
// kovra-mockgw on a free port with its runs taking no time (`extra` adds arguments), stopped when
// the object goes. endpoint() is empty when it did not start.
class MockGateway {
 public:
  explicit MockGateway(std::vector<std::string> extra = {});
  ~MockGateway();
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::unique_ptr<test::Process> process_;
  std::string endpoint_;
};
#endif

// The platform's success envelope around the raw JSON `data`.
std::string envelope(std::string_view data);

// The value of a JSON string literal that starts at `text[at]` (the opening quote), for the
// escapes a catalogue uses: \" \\ \/ \n \t \r \b \f and \uXXXX of the Basic Multilingual Plane.
std::string jsonStringAt(std::string_view text, std::size_t at);
// The text of `key` in the client's catalogue file of `lang` ("en" or "zh").
std::string catalogueText(std::string_view lang, std::string_view key);

}  // namespace kovra::e2e
