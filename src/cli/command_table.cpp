/*
 * Holds the two tables of the command line, every flag and every command, with the lookups and
 * value rules over them. A flag row binds a long name, an optional short name and choices to a
 * member of Options through a typed FlagValue; a command row lists by long name the flags it
 * accepts beyond the common ones. commandFlag resolves a typed name against one command, storeFlag
 * parses the text into the bound member, and acceptedValue checks a stored value against choices,
 * range or check function, the valid* functions below being those checks.
 */
#include "cli/command_table.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cli/duration.hpp"
#include "cli/flag_parser.hpp"
#include "cli/handlers.hpp"
#include "cli/run_list.hpp"

namespace kovra {

namespace {

// Choice lists: acceptedText admits a value equal to one of these, and valuePlaceholder shows them
// joined by "|".
constexpr std::string_view kLangValues[] = {"en", "zh"};
// The attempt flag also takes a number through validAttemptNumber, so its help reads
// "latest|all|<n>".
constexpr std::string_view kAttemptValues[] = {"latest", "all"};
constexpr std::string_view kOutputValues[] = {"json", "table", "name", "wide"};
// Thirty days: longer than anyone sits and waits for a run.
constexpr std::int64_t kMaxWaitSeconds = 30 * 24 * 3600;
// A hundred years: older than any run.
constexpr std::int64_t kMaxAgeSeconds = 36500LL * 24 * 3600;

// A new flag is one row here, its name in the commands that take it, and its description under
// docKey in tools/docgen/locales/*.json.
constexpr FlagRow kFlags[] = {
    {.name = "config",
     .value = textValue(&Options::config),
     .placeholder = "<path>",
     .docKey = "flag.config",
     .takesFile = true},
    {.name = "workspace",
     .value = textValue(&Options::workspace),
     .placeholder = "<id>",
     .docKey = "flag.workspace"},
    {.name = "instance",
     .value = textValue(&Options::instance),
     .placeholder = "<id>",
     .docKey = "flag.instance"},
    {.name = "endpoint",
     .value = textValue(&Options::endpoint),
     .placeholder = "<url>",
     .docKey = "flag.endpoint"},
    {.name = "lang",
     .value = textValue(&Options::lang),
     .docKey = "flag.lang",
     .choices = kLangValues},
    {.name = "request-key",
     .value = textValue(&Options::requestKey),
     .placeholder = "<key>",
     .docKey = "flag.request-key"},
    {.name = "file",
     .shortName = "f",
     .value = textValue(&Options::file),
     .placeholder = "<workflow.yaml>",
     .docKey = "flag.file",
     .takesFile = true},
    {.name = "working-dir",
     .value = textValue(&Options::workingDir),
     .placeholder = "<resource>",
     .docKey = "flag.working-dir"},
    {.name = "ray-cluster",
     .value = listValue(&Options::rayCluster),
     .placeholder = "<alias=cluster-id>",
     .docKey = "flag.ray-cluster"},
    {.name = "parameter",
     .shortName = "p",
     .value = listValue(&Options::parameters, validParameter),
     .placeholder = "<name=value>",
     .docKey = "flag.parameter"},
    {.name = "max-results",
     .value = integerValue(&Options::maxResults, 1, 100),
     .placeholder = "<1-100>",
     .docKey = "flag.max-results"},
    {.name = "next-token",
     .value = textValue(&Options::nextToken, validCursor),
     .placeholder = "<cursor>",
     .docKey = "flag.next-token"},
    {.name = "follow",
     .shortName = "f",
     .value = booleanValue(&Options::follow),
     .docKey = "flag.follow"},
    {.name = "node",
     .value = textValue(&Options::node, validNode),
     .placeholder = "<name>",
     .docKey = "flag.node"},
    {.name = "attempt",
     .value = textValue(&Options::attempt, validAttemptNumber),
     .placeholder = "<n>",
     .docKey = "flag.attempt",
     .choices = kAttemptValues},
    {.name = "tail",
     .value = integerValue(&Options::tail, -1, 100000),
     .placeholder = "<n>",
     .docKey = "flag.tail"},
    {.name = "yes", .value = booleanValue(&Options::yes), .docKey = "flag.yes"},
    {.name = "output",
     .shortName = "o",
     .value = textValue(&Options::output),
     .docKey = "flag.output",
     .choices = kOutputValues},
    {.name = "no-headers", .value = booleanValue(&Options::noHeaders), .docKey = "flag.no-headers"},
    {.name = "wait", .value = booleanValue(&Options::wait), .docKey = "flag.wait"},
    {.name = "interval",
     .value = durationValue(&Options::interval, 1, 3600),
     .placeholder = "<duration>",
     .docKey = "flag.interval"},
    {.name = "timeout",
     .value = durationValue(&Options::timeout, 0, kMaxWaitSeconds),
     .placeholder = "<duration>",
     .docKey = "flag.timeout"},
    {.name = "strict", .value = booleanValue(&Options::strict), .docKey = "flag.strict"},
    {.name = "verbose", .value = booleanValue(&Options::verbose), .docKey = "flag.verbose"},
    {.name = "all", .value = booleanValue(&Options::all), .docKey = "flag.all"},
    {.name = "limit",
     .value = optionalValue(integerValue(&Options::limit, 1, kMaxListLimit)),
     .placeholder = "<1-100000>",
     .docKey = "flag.limit"},
    {.name = "status",
     .value = listValue(&Options::status),
     .placeholder = "<status[,status...]>",
     .docKey = "flag.status"},
    {.name = "since",
     .value = optionalValue(durationValue(&Options::since, 1, kMaxAgeSeconds)),
     .placeholder = "<duration>",
     .docKey = "flag.since"},
    {.name = "any", .value = booleanValue(&Options::any), .docKey = "flag.any"},
    {.name = "log", .value = booleanValue(&Options::log), .docKey = "flag.log"},
};

// Flags every command accepts; commandFlag searches this list before the command's own.
constexpr std::string_view kCommon[] = {"config",   "workspace", "instance",
                                        "endpoint", "lang",      "verbose"};

// Command lists name flags by long name; a name missing from kFlags is passed over by commandFlag,
// because findFlag returns null for it.
constexpr std::string_view kSubmitFlags[] = {
    "request-key", "file", "working-dir", "ray-cluster", "output",
    "no-headers",  "wait", "interval",    "timeout",     "log", "parameter"};
constexpr std::string_view kResubmitFlags[] = {"request-key", "output",  "no-headers", "wait",
                                               "interval",    "timeout", "log"};
constexpr std::string_view kRunFlags[] = {"output", "no-headers"};
constexpr std::string_view kWaitFlags[] = {"interval", "timeout", "output", "no-headers", "any"};
constexpr std::string_view kNodesFlags[] = {"output"};
constexpr std::string_view kLintFlags[] = {"ray-cluster", "strict", "parameter"};
constexpr std::string_view kDeleteFlags[] = {"yes"};
constexpr std::string_view kListFlags[] = {"max-results", "next-token", "output", "no-headers",
                                           "all",         "limit",      "status", "since"};
// follow shares the short name f with file; the two never appear in the same command list, so
// commandFlag resolves -f by the command being run.
constexpr std::string_view kLogsFlags[] = {"follow", "node", "attempt", "tail"};
// The flag list of commands that take only the common flags.
constexpr std::span<const std::string_view> none{};

// A new command is one row here and its handler (cli/handlers.hpp); its description goes under
// docKey in tools/docgen/locales/*.json, its usage line into cli.help.
constexpr CommandRow kCommands[] = {
    {"version", Positional::none, none, ScopeRule::stored, versionCommand, "command.version"},
    {"login", Positional::none, none, ScopeRule::login, loginCommand, "command.login"},
    {"workflow submit", Positional::none, kSubmitFlags, ScopeRule::instance, submitCommand,
     "command.workflow.submit"},
    {"workflow resubmit", Positional::runID, kResubmitFlags, ScopeRule::instance, resubmitCommand,
     "command.workflow.resubmit"},
    {"workflow get", Positional::runID, kRunFlags, ScopeRule::instance, getCommand,
     "command.workflow.get"},
    {"workflow stop", Positional::runID, kRunFlags, ScopeRule::instance, stopCommand,
     "command.workflow.stop"},
    {"workflow delete", Positional::runID, kDeleteFlags, ScopeRule::instance, deleteCommand,
     "command.workflow.delete", confirmDelete},
    {"workflow list", Positional::none, kListFlags, ScopeRule::instance, listCommand,
     "command.workflow.list", checkList},
    {"workflow logs", Positional::runID, kLogsFlags, ScopeRule::instance, logsCommand,
     "command.workflow.logs"},
    {"workflow lint", Positional::files, kLintFlags, ScopeRule::local, lintCommand,
     "command.workflow.lint"},
    {"workflow nodes", Positional::runID, kNodesFlags, ScopeRule::instance, nodesCommand,
     "command.workflow.nodes"},
    {"workflow wait", Positional::runIDs, kWaitFlags, ScopeRule::instance, waitCommand,
     "command.workflow.wait"},
    {"completion", Positional::shell, none, ScopeRule::local, completionCommand,
     "command.completion"},
};

// C0 controls U+0000..U+001F, DEL, and the C1 range U+0080..U+009F.
bool controlCharacter(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::span<const FlagRow> flagRows() { return kFlags; }
std::span<const std::string_view> commonFlags() { return kCommon; }
std::span<const CommandRow> commandRows() { return kCommands; }

// Matches the full command path, words separated by one space as in "workflow submit"; anything
// else, including "workflow" alone, gives null.
const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Looks up by long name only; short names are resolved per command by commandFlag.
const FlagRow* findFlag(std::string_view name) {
  for (const FlagRow& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

const FlagRow* commandFlag(const CommandRow& command, std::string_view name) {
  // Most rows leave shortName empty, so without this guard an empty name would match the first
  // accepted flag without a short name.
  if (name.empty()) return nullptr;
  // Common flags are tried first; a name is accepted only when its flag appears in one of the two
  // lists, so a flag that only another command takes still yields null.
  for (auto names : {commonFlags(), command.flags})
    for (std::string_view accepted : names)
      if (const FlagRow* f = findFlag(accepted); f && (f->name == name || f->shortName == name))
        return f;
  return nullptr;
}

bool storeFlag(const FlagRow& flag, Options& options, std::string_view value) {
  const FlagValue& v = flag.value;
  switch (v.kind) {
    case FlagKind::text:
      if (!v.text) return false;
      options.*v.text = std::string(value);
      return true;
    case FlagKind::integer: {
      std::optional<std::int64_t> number;
      // A duration row skips parseInteger and uses parseDuration alone. Unparsable text and a 0 on
      // a zeroUnset row are refused; min and max are not checked here but in acceptedValue.
      if (std::int64_t n = 0; !v.duration && parseInteger(value, &n)) number = n;
      if (v.duration) number = parseDuration(value);
      if (!v.integer || !number || (v.zeroUnset && *number == 0)) return false;
      options.*v.integer = *number;
      return true;
    }
    case FlagKind::boolean:
      // Fails when the row has no member or parseBoolean refuses the text.
      return v.boolean && parseBoolean(value, &(options.*v.boolean));
    case FlagKind::list:
      if (!v.list) return false;
      (options.*v.list).Set(std::string(value));
      return true;
  }
  // Reached only for a kind outside the four handled above, which is refused.
  return false;
}

std::string valuePlaceholder(const FlagRow& flag) {
  std::string out;
  // Choices come first, then the placeholder, joined by "|": output gives "json|table|name|wide",
  // and a flag with neither gives an empty string.
  for (std::string_view choice : flag.choices) out.append(out.empty() ? "" : "|").append(choice);
  if (!flag.placeholder.empty()) out.append(out.empty() ? "" : "|").append(flag.placeholder);
  return out;
}

// A value equal to a choice passes first; otherwise a check function decides when there is one;
// otherwise only rows without choices accept any text. So "fr" for lang fails, while "3" for
// attempt passes through validAttemptNumber.
bool acceptedText(const FlagRow& flag, std::string_view value) {
  for (std::string_view choice : flag.choices)
    if (value == choice) return true;
  if (flag.value.check) return flag.value.check(value);
  return flag.choices.empty();
}

bool acceptedValue(const FlagRow& flag, const Options& options) {
  const FlagValue& v = flag.value;
  // Text is checked as in acceptedText; an integer outside [min, max] fails unless the row is
  // zeroUnset and holds 0; a list fails on the first value its check refuses; booleans and rows
  // without a bound member always pass.
  if (v.kind == FlagKind::text && v.text) return acceptedText(flag, options.*v.text);
  if (v.kind == FlagKind::integer && v.integer)
    return (v.zeroUnset && options.*v.integer == 0) ||
           (options.*v.integer >= v.min && options.*v.integer <= v.max);
  if (v.kind == FlagKind::list && v.list && v.check) {
    for (const std::string& value : (options.*v.list).values)
      if (!v.check(value)) return false;
  }
  return true;
}

// Needs an '=' after a non-empty name: "a=" passes with an empty value, "=x" and "a" fail, and any
// later '=' belongs to the value.
bool validParameter(std::string_view parameter) {
  const std::size_t eq = parameter.find('=');
  return eq != std::string_view::npos && eq > 0;
}

bool validCursor(std::string_view token) {
  // At most 64 characters that ascii::isWordChar accepts; an empty token passes.
  if (token.size() > 64) return false;
  for (char c : token)
    if (!ascii::isWordChar(c)) return false;
  return true;
}

bool validAttemptNumber(std::string_view a) {
  // One to nine digits without a leading zero, so "0" and "01" fail and the largest accepted is
  // 999999999.
  if (a.empty() || a.size() > 9 || a[0] == '0') return false;
  for (char c : a)
    if (!ascii::isDigit(c)) return false;
  return true;
}

bool validNode(std::string_view node) {
  // The limit is in UTF-16 code units, so a character above U+FFFF counts two.
  if (utf8::utf16Length(node) > 512) return false;
  bool onlySpace = true;
  for (std::size_t i = 0; i < node.size();) {
    utf8::Decoded d = utf8::decode(node, i);
    // Only a validly decoded control character is refused; an invalid byte is allowed and counts
    // as content, not space.
    if (d.valid && controlCharacter(d.codePoint)) return false;
    if (!d.valid || !utf8::isWhiteSpace(d.codePoint)) onlySpace = false;
    i += d.length;
  }
  // An empty name passes, but one made only of white space does not: a lone U+3000 is refused,
  // while a tab was already refused as a control character.
  return node.empty() || !onlySpace;
}

}  // namespace kovra
