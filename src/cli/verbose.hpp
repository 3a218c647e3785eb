#pragma once

// --verbose (and KOVRA_VERBOSE=1): a line for every HTTP exchange when it ends, and before the
// error line a line of cause. Standard output and the error line itself never change.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/command_table.hpp"
#include "cli/flag_parser.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"

namespace kovra {

// Whether the environment asks for diagnostics: KOVRA_VERBOSE is "1".
bool verboseFromEnvironment(const App& app);

// Passes every exchange on to `inner` and, when it ends, writes one line on app.Verbose:
// method, the URL's path and query, the status (or that no answer came), the platform's code
// when the answer names one, the body bytes received and the milliseconds it took. The
// request's headers (the token) are never shown; the line is masked and made terminal-safe.
// Nothing is written once the App's context is cancelled.
class ExchangeReporter final : public net::HttpClient {
 public:
  ExchangeReporter(net::HttpClient& inner, const App& app) : inner_(inner), app_(app) {}
  net::ExchangeResult exchange(const net::HttpRequest& request, const CancelContext& ctx,
                               net::ResponseSink& sink) override;

 private:
  net::HttpClient& inner_;
  const App& app_;
};

// What one exchange came to, as its line shows it.
struct ExchangeFacts {
  std::string_view method;
  std::string_view url;
  bool answered = false;  // headers arrived
  int status = 0;
  std::string code;  // the platform's code in the answer, "" when none
  std::size_t bytes = 0;
  long long milliseconds = 0;
};

// The line of one exchange (without line end), masked and terminal-safe.
std::string exchangeLine(const App& app, const ExchangeFacts& facts);

// The lines of cause for `error` in the App's language, masked and terminal-safe; none when
// nothing is known beyond the error's own text.
std::vector<std::string> causeLines(const App& app, const Error& error);

// Writes causeLines(error) on app.Verbose, when it is set and the context is not cancelled.
void reportCause(const App& app, const Error& error);

// Whether the command line asks for diagnostics before it is parsed (for the failures found
// before): the last --verbose or -verbose, with or without a boolean value, before any "--";
// nullopt when none.
std::optional<bool> verboseWord(const std::vector<std::string>& args);

// The lines of cause of the command line's failures (usage), in the App's language:
// a command that is not one of the table's, given the command words;
std::string unknownCommandNote(const App& app, const std::vector<std::string>& args);
// a flag the reordering or the parser refused;
std::string flagFaultNote(const App& app, const CommandRow& command, const FlagFault& fault);
// a flag value that its row refuses, as written;
std::string flagValueNote(const App& app, const FlagRow& flag, std::string_view written,
                          std::string_view value);
// the positional arguments of `command`, which its rule refuses.
std::string argumentsNote(const App& app, const CommandRow& command,
                          const std::vector<std::string>& positional);

// For `version`: the libraries kovra loads (libcurl with its TLS library, the YAML reader)
// and the configuration file's path, a line each on app.Verbose when it is set. Loads them.
void reportLibraries(const App& app, std::string_view configPath);


// The candidate nearest to `word` by edit distance (insertions, deletions, substitutions and
// swaps of neighbours, each counting one), when that distance is 1 or 2; of candidates equally
// near, the first. "" when none is that near, or `word` is a candidate itself.
std::string nearestWord(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace kovra
