// The dispatcher: from the command line to one command's handler.

#include "cli/dispatch.hpp"

#include <algorithm>
#include <iterator>

#include "base/utf8.hpp"
#include "cli/flag_parser.hpp"
#include "cli/render.hpp"
#include "cli/command_table.hpp"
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

// The checks that need nothing but the command line, after parsing.
Result<void> checkLocally(const App& app, const CommandRow& command, const Options& o,
                          const std::vector<std::string>& positional) {
  switch (command.positional) {
    case Positional::none:
      if (!positional.empty()) return app.fail("cli.arguments");
      break;
    case Positional::runID:
      if (positional.size() != 1) return app.fail("cli.arguments");
      if (!validID(positional[0])) return app.fail("cli.invalidID");
      break;
    case Positional::files:
      if (positional.empty()) return app.fail("cli.arguments");
      break;
    case Positional::shell:
      if (positional.size() != 1) return app.fail("cli.arguments");
      if (std::find(std::begin(kShells), std::end(kShells), positional[0]) == std::end(kShells))
        return app.fail("cli.invalidFlags");
      break;
  }
  if (command.check)
    if (auto ok = command.check(app, o); !ok) return ok;
  for (auto names : {commonFlags(), command.flags})
    for (std::string_view name : names)
      if (const FlagRow* flag = findFlag(name); flag && !acceptedValue(*flag, o))
        return app.fail("cli.invalidFlags");
  return {};
}

// The configuration file with the scope flags laid over it, checked by the command's rule.
Result<Config> resolveScope(const App& app, const CommandRow& command, const Options& o) {
  if (command.scope == ScopeRule::local) return Config{};
  auto stored = readConfig(o.config, app.Context);
  if (!stored) return app.fail("cli.configRead");
  if (command.scope == ScopeRule::stored) {
    if (!o.workspace.empty() || !o.instance.empty() || !o.endpoint.empty())
      return app.fail("cli.invalidFlags");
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

}  // namespace

Result<void> Run(App& app, const std::vector<std::string>& args, std::string_view versionText) {
  // ARGO_LANG takes the values of --lang; any other is left aside.
  if (std::string envLang = app.Getenv("ARGO_LANG"); acceptedText(*findFlag("lang"), envLang))
    app.lang = envLang;
  if (args.empty() || args[0] == "--help" || args[0] == "help") return printHelp(app);

  std::string name = args[0];
  std::size_t rest = 1;
  if (args[0] == "workflow") {
    if (args.size() == 1) return app.fail("cli.workflowCommand");
    name = "workflow " + args[1];
    rest = 2;
  }
  if (name == "workflow --help") return printHelp(app);
  const CommandRow* command = findCommand(name);
  if (!command) return app.fail("cli.unknownCommand");

  Options o;
  o.config = app.configPath();
  o.lang = app.lang;
  auto reordered = interspersed(*command, {args.begin() + static_cast<long>(rest), args.end()});
  if (!reordered) return app.fail("cli.invalidFlags");
  auto parsed = parseFlags(*command, o, *reordered);
  // --lang takes effect as it is parsed: a help request or failure after it uses it.
  app.lang = o.lang;
  if (parsed && parsed->help) return printHelp(app);
  if (!parsed) return app.fail("cli.invalidFlags");
  if (!i18n::hasCatalogue(app.lang)) return app.fail("cli.invalidFlags");
  if (auto ok = checkLocally(app, *command, o, parsed->positional); !ok) return ok;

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

}  // namespace kovra
