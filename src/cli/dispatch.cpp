// The dispatcher: from the command line to one command's handler.

#include "cli/dispatch.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"
#include "cli/command_table.hpp"
#include "cli/flag_parser.hpp"
#include "cli/render.hpp"
#include "cli/verbose.hpp"
#include "i18n/catalogue.hpp"
#include "platform/config.hpp"
#include "platform/endpoint.hpp"
#include "text/ids.hpp"

namespace kovra {

namespace {

// A token goes into a header line: it must not be empty and may hold no space and no control
// character (C0, DEL or C1, the latter as UTF-8 or as a lone byte 0x80-0x9F that is no part of
// a UTF-8 sequence), so it can neither end the header nor steer anything that shows it.
bool validToken(std::string_view token) {
  if (token.empty()) return false;
  for (std::size_t i = 0; i < token.size();) {
    const utf8::Decoded d = utf8::decode(token, i);
    const auto byte = static_cast<unsigned char>(token[i]);
    if (d.valid && (d.codePoint <= 0x20 || (d.codePoint >= 0x7f && d.codePoint <= 0x9f)))
      return false;
    if (!d.valid && byte >= 0x80 && byte <= 0x9f) return false;
    i += d.length;
  }
  return true;
}

Result<void> printHelp(App& app) {
  (void)app.Out->write(app.text("cli.help") + "\n");
  return {};
}

// `key`'s failure with the line of cause that --verbose shows, worked out only when shown.
template <typename Note>
Error failWith(const App& app, std::string_view key, Note note) {
  Error e = app.fail(key);
  if (app.Verbose) e.withNote(note());
  return e;
}

// The value of `flag` as the command line wrote it last, for the line of cause.
WrittenFlag lastWritten(const ParsedFlags& parsed, const FlagRow& flag) {
  for (auto it = parsed.written.rbegin(); it != parsed.written.rend(); ++it)
    if (it->flag == &flag) return *it;
  return {&flag, "", ""};
}

// The checks that need nothing but the command line, after parsing.
Result<void> checkLocally(const App& app, const CommandRow& command, const Options& o,
                          const ParsedFlags& parsed) {
  const std::vector<std::string>& positional = parsed.positional;
  auto arguments = [&](std::string_view key) {
    return failWith(app, key, [&] { return argumentsNote(app, command, positional); });
  };
  switch (command.positional) {
    case Positional::none:
      if (!positional.empty()) return arguments("cli.arguments");
      break;
    case Positional::runID:
      if (positional.size() != 1) return arguments("cli.arguments");
      if (!validID(positional[0])) return arguments("cli.invalidID");
      break;
    case Positional::files:
      if (positional.empty()) return arguments("cli.arguments");
      break;
    case Positional::shell:
      if (positional.size() != 1) return arguments("cli.arguments");
      if (std::find(std::begin(kShells), std::end(kShells), positional[0]) == std::end(kShells))
        return arguments("cli.invalidFlags");
      break;
  }
  if (command.check)
    if (auto ok = command.check(app, o); !ok) return ok;
  for (auto names : {commonFlags(), command.flags})
    for (std::string_view name : names)
      if (const FlagRow* flag = findFlag(name); flag && !acceptedValue(*flag, o))
        return failWith(app, "cli.invalidFlags", [&] {
          WrittenFlag w = lastWritten(parsed, *flag);
          return flagValueNote(app, *flag, w.name, w.value);
        });
  return {};
}

// The configuration file with the scope flags laid over it, checked by the command's rule.
Result<Config> resolveScope(const App& app, const CommandRow& command, const Options& o) {
  if (command.scope == ScopeRule::local) return Config{};
  auto stored = readConfig(o.config, app.Context);
  if (!stored) return app.fail("cli.configRead");
  if (command.scope == ScopeRule::stored) {
    if (!o.workspace.empty() || !o.instance.empty() || !o.endpoint.empty())
      return failWith(app, "cli.invalidFlags", [&] {
        return i18n::fill(app.text("cli.verbose.usage.storedScope"), {command.name});
      });
    return *stored;
  }
  const bool login = command.scope == ScopeRule::login;
  Config resolved = *stored;
  if (!o.workspace.empty()) resolved.WorkspaceID = o.workspace;
  if (!o.instance.empty() || login) resolved.InstanceID = o.instance;
  if (!o.endpoint.empty()) resolved.Endpoint = o.endpoint;
  const bool instanceOptional = login && resolved.InstanceID.empty();
  if (!validID(resolved.WorkspaceID) || (!instanceOptional && !validID(resolved.InstanceID)))
    return app.fail("cli.scopeRequired");
  if (!validateEndpoint(resolved.Endpoint)) return app.fail("cli.endpoint");
  return resolved;
}

Result<void> runCommand(App& app, const std::vector<std::string>& args,
                        std::string_view versionText) {
  // ARGO_LANG takes the values of --lang; any other is left aside.
  if (std::string envLang = app.Getenv("ARGO_LANG"); acceptedText(*findFlag("lang"), envLang))
    app.lang = envLang;
  if (args.empty() || args[0] == "--help" || args[0] == "help") return printHelp(app);

  // Until the flags are parsed, a --verbose anywhere on the line counts (for the failures of
  // the command line itself); then the parsed value does.
  const bool fromEnvironment = verboseFromEnvironment(app);
  app.Verbose = verboseWord(args).value_or(fromEnvironment) ? app.Err : nullptr;

  std::string name = args[0];
  std::size_t rest = 1;
  if (args[0] == "workflow") {
    if (args.size() == 1) return app.fail("cli.workflowCommand");
    name = "workflow " + args[1];
    rest = 2;
  }
  if (name == "workflow --help") return printHelp(app);
  const CommandRow* command = findCommand(name);
  if (!command)
    return failWith(app, "cli.unknownCommand", [&] { return unknownCommandNote(app, args); });

  Options o;
  o.config = app.configPath();
  o.lang = app.lang;
  o.verbose = fromEnvironment;
  FlagFault fault;
  auto flagFault = [&] { return flagFaultNote(app, *command, fault); };
  auto reordered =
      interspersed(*command, {args.begin() + static_cast<long>(rest), args.end()}, &fault);
  if (!reordered) return failWith(app, "cli.invalidFlags", flagFault);
  auto parsed = parseFlags(*command, o, *reordered, &fault);
  // --lang takes effect as it is parsed: a help request or failure after it uses it.
  app.lang = o.lang;
  if (parsed && parsed->help) return printHelp(app);
  if (!parsed) return failWith(app, "cli.invalidFlags", flagFault);
  app.Verbose = o.verbose ? app.Err : nullptr;
  if (!i18n::hasCatalogue(app.lang))
    return failWith(app, "cli.invalidFlags", [&] {
      const FlagRow& lang = *findFlag("lang");
      WrittenFlag w = lastWritten(*parsed, lang);
      return flagValueNote(app, lang, w.name, w.value);
    });
  if (auto ok = checkLocally(app, *command, o, *parsed); !ok) return ok;

  auto scope = resolveScope(app, *command, o);
  if (!scope) return std::move(scope).error();
  std::string token;
  if (command->scope == ScopeRule::login || command->scope == ScopeRule::instance) {
    token = app.Getenv("ARGO_TOKEN");
    if (!validToken(token)) return app.fail("cli.tokenRequired");
  }
  const std::string runID =
      command->positional == Positional::runID ? parsed->positional[0] : std::string();
  auto done = command->handler(app, Call{o, *scope, token, runID, versionText, parsed->positional});
  if (!done) return renderError(app, std::move(done).error());
  return done;
}

}  // namespace

Result<void> Run(App& app, const std::vector<std::string>& args, std::string_view versionText) {
  // Every exchange goes through the reporter, which writes its line once --verbose is on.
  Writer* const verbose = app.Verbose;
  net::HttpClient* const client = app.Client;
  std::optional<ExchangeReporter> reporter;
  if (client) app.Client = &reporter.emplace(*client, app);
  Result<void> done = runCommand(app, args, versionText);
  if (!done) reportCause(app, done.error());
  app.Client = client;
  app.Verbose = verbose;
  return done;
}

}  // namespace kovra
