#pragma once

// The one command-and-flag table. Each flag is one row: its name and short name, its kind and
// where its value is stored, the check of its final value, and its documentation. Each command
// is one row: its words, its positional argument, its own flags, how its scope is resolved, an
// optional local check, and its handler. The parser, the value checks, the dispatcher, the man
// pages, the completions and the flag fuzz target all read these rows.
//
// The rows are constant data (string views, spans, member and function pointers): building
// or reading them allocates nothing and cannot throw, and a name that is not in them is a null
// result, never an exception.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"
#include "workflow/bindings.hpp"

namespace kovra {

// Every flag value of one command line. Run sets `config` to App::configPath() and `lang` to
// the current language before parsing; the rest start at these defaults.
struct Options {
  std::string config, workspace, instance, endpoint;
  std::string lang = "en";
  std::string requestKey, file, workingDir;
  bindings rayCluster;
  bindings parameters;  // NAME=VALUE, as given
  std::int64_t maxResults = 20;
  std::string nextToken;
  bool follow = false;
  std::string node, attempt = "latest";
  std::int64_t tail = -1;
  bool yes = false;
  std::string output = "json";
  bool noHeaders = false;  // the table without its header line
  bool wait = false;
  std::int64_t interval = 5, timeout = 0;  // seconds; a timeout of 0 means none
  bool strict = false;                     // lint: warnings fail a file too
  bool verbose = false;                    // diagnostics on standard error (also KOVRA_VERBOSE=1)
  bool all = false;
  std::int64_t limit = 0;  // 0: no limit
  bindings status;         // the values of every --status, as given
  std::int64_t since = 0;  // seconds; 0: not given
  bool any = false;
  bool log = false;
};

enum class FlagKind { text, integer, boolean, list };

// A flag's kind and the member of Options that holds its value: exactly the pointer of its kind
// is set. Text flags may name a check of their final value (of a value besides the row's
// choices, when it has any), list flags a check of each value, integer flags a range.
struct FlagValue {
  FlagKind kind = FlagKind::text;
  std::string Options::*text = nullptr;
  std::int64_t Options::*integer = nullptr;
  bool Options::*boolean = nullptr;
  bindings Options::*list = nullptr;
  bool (*check)(std::string_view) = nullptr;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool duration = false;  // an integer of seconds written as a DURATION (parseDuration)
  // 0 stands for "not given": it is the default, passes the range, and may not be written.
  bool zeroUnset = false;
};

constexpr FlagValue textValue(std::string Options::*to, bool (*check)(std::string_view) = nullptr) {
  return {.kind = FlagKind::text, .text = to, .check = check};
}
constexpr FlagValue integerValue(std::int64_t Options::*to, std::int64_t min, std::int64_t max) {
  return {.kind = FlagKind::integer, .integer = to, .min = min, .max = max};
}
constexpr FlagValue durationValue(std::int64_t Options::*to, std::int64_t min, std::int64_t max) {
  return {.kind = FlagKind::integer, .integer = to, .min = min, .max = max, .duration = true};
}
// An integer, or a duration, that is 0 until given; a given value lies in [min, max].
constexpr FlagValue optionalValue(FlagValue value) {
  value.zeroUnset = true;
  return value;
}
constexpr FlagValue booleanValue(bool Options::*to) {
  return {.kind = FlagKind::boolean, .boolean = to};
}
constexpr FlagValue listValue(bindings Options::*to, bool (*check)(std::string_view) = nullptr) {
  return {.kind = FlagKind::list, .list = to, .check = check};
}

struct FlagRow {
  std::string_view name;       // without dashes: "file"
  std::string_view shortName;  // a one-letter second name ("f"), or ""
  FlagValue value;
  // The form of a free value: "<workflow.yaml>"; with choices, of a value besides them
  // ("<n>") or ""; "" for a boolean. The help and the man pages show valuePlaceholder().
  std::string_view placeholder;
  std::string_view docKey;  // its description in the documentation catalogues
  // The fixed values it takes ("json", "table", "name"): the value check accepts them, the
  // placeholder lists them and the completions offer them. A text flag with choices and no
  // check takes nothing else.
  std::span<const std::string_view> choices = {};
  bool takesFile = false;  // its value is a file name
};

// The placeholder shown for the flag's value: its choices and its placeholder, joined by "|"
// ("json|table|name", "latest|all|<n>", "<path>"); "" for a boolean.
std::string valuePlaceholder(const FlagRow& flag);

// What stands after a command's words and flags.
enum class Positional {
  none,    // nothing
  runID,   // exactly one run identifier, checked with validID (cli.invalidID)
  runIDs,  // one or more run identifiers, each checked with validID (cli.invalidID)
  files,   // one or more file names; a lone "-" (standard input) is one of them
  shell,   // exactly one of kShells; another name is cli.invalidFlags
};

// The shells whose completion scripts kovra prints.
inline constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// How a command's scope is worked out from the configuration file and the flags.
enum class ScopeRule {
  local,     // nothing is read: no configuration, no token
  stored,    // the configuration as stored; --workspace, --instance, --endpoint are refused
  login,     // flags over the file, --instance replacing it even when empty and optional then
  instance,  // flags over the file; workspace, instance, endpoint and token all required
};

// What a handler is given: the checked flags and the resolved scope.
struct Call {
  const Options& flags;
  const Config& scope;     // resolved, or as stored for ScopeRule::stored; empty for local
  std::string_view token;  // ARGO_TOKEN, checked; empty for local and stored
  std::string_view runID;  // the (first) positional run identifier, or ""
  std::string_view version;
  std::span<const std::string> operands = {};  // every positional argument, in order
};

using Handler = Result<void> (*)(App& app, const Call& call);
// A check of the flag values together, after each value's own check and before the scope.
using LocalCheck = Result<void> (*)(const App& app, const Options& flags);

struct CommandRow {
  std::string_view name;  // "version", "workflow submit"
  Positional positional;
  std::span<const std::string_view> flags;  // its own, besides the common ones, in help order
  ScopeRule scope;
  Handler handler;
  std::string_view docKey;
  LocalCheck check = nullptr;
};

// Every flag, the names of the common flags (accepted by every command), and the commands in
// help order.
std::span<const FlagRow> flagRows();
std::span<const std::string_view> commonFlags();
std::span<const CommandRow> commandRows();

// The command whose command string is `name`, or nullptr.
const CommandRow* findCommand(std::string_view name);
// The flag row named `name` (its long name), or nullptr.
const FlagRow* findFlag(std::string_view name);
// The flag that `command` accepts under `name`, its long or short name, common flags included;
// nullptr when it accepts none.
const FlagRow* commandFlag(const CommandRow& command, std::string_view name);

// Stores `value` in the member of `flag`: a text as it is, an integer by parseInteger (a
// duration by parseDuration), a boolean by parseBoolean, a list entry appended. False when the
// value does not parse.
bool storeFlag(const FlagRow& flag, Options& options, std::string_view value);
// True when the stored value of `flag` passes its check or range, each value of a list its
// check (always for the others).
bool acceptedValue(const FlagRow& flag, const Options& options);
// True when `value` is one of the text flag's choices or passes its check; any text for a flag
// with neither.
bool acceptedText(const FlagRow& flag, std::string_view value);

// The list's cursor: empty, or at most 64 ASCII letters, digits, "_" and "-".
bool validCursor(std::string_view token);
// An attempt number: 1 to 999999999 without sign or leading zero.
bool validAttemptNumber(std::string_view attempt);
// At most 512 UTF-16 code units, no control character, and not white space only (empty is
// accepted: no node filter).
bool validNode(std::string_view node);
// NAME=VALUE with a NAME that is not empty (VALUE may be, and may hold "=").
bool validParameter(std::string_view parameter);

}  // namespace kovra
