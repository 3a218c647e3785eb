// The dispatcher: from the command line to one finished command.

#include <chrono>
#include <map>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/endpoint.hpp"
#include "app/flags.hpp"
#include "app/ids.hpp"
#include "app/request.hpp"
#include "app/routes.hpp"
#include "app/submission_key.hpp"
#include "base/utf8.hpp"
#include "i18n/catalogue.hpp"
#include "logs/logs_command.hpp"
#include "workflow/bindings.hpp"
#include "workflow/workflow_file.hpp"
#include "workflow/working_dir.hpp"

namespace kovra {

namespace {

// Every flag value of one command line.
struct Options {
  std::string config, workspace, instance, endpoint;
  std::string requestKey, file, workingDir;
  bindings rayCluster;
  // A default that holds when the flag is absent; Run accepts only 1 to 100 for workflow list.
  std::int64_t maxResults = 20;
  std::string nextToken;
  bool follow = false;
  std::string node, attempt = "latest";
  // The default, and the lowest value Run accepts for workflow logs; the highest is 100000.
  std::int64_t tail = -1;
  bool yes = false;
};

// Builds the parser's table for one command by mapping each flag name to a setter that writes into
// `o` or `lang`, so parsing fills Options in place. The setters keep pointers, so `o` and `lang`
// must outlive the table.
FlagTable bindFlags(const CommandInfo& command, Options& o, std::string& lang) {
  // Each call overwrites the target, and the setter never rejects a value.
  auto text = [](std::string* target) {
    return Flag{FlagKind::text, [target](std::string_view v) {
                  *target = std::string(v);
                  return true;
                }};
  };
  // parseInteger and parseBoolean decide acceptance; a false result rejects the value.
  auto integer = [](std::int64_t* target) {
    return Flag{FlagKind::integer,
                [target](std::string_view v) { return parseInteger(v, target); }};
  };
  auto boolean = [](bool* target) {
    return Flag{FlagKind::boolean,
                [target](std::string_view v) { return parseBoolean(v, target); }};
  };
  // Every flag name that any command declares must be a key here, because at() below throws
  // std::out_of_range for a missing name.
  std::map<std::string_view, Flag> all = {
      {"config", text(&o.config)},
      {"workspace", text(&o.workspace)},
      {"instance", text(&o.instance)},
      {"endpoint", text(&o.endpoint)},
      {"lang", text(&lang)},
      {"request-key", text(&o.requestKey)},
      {"file", text(&o.file)},
      {"working-dir", text(&o.workingDir)},
      {"ray-cluster", Flag{FlagKind::list,
                           [&o](std::string_view v) {
                             // Each occurrence is handed to rayCluster.Set; submit later reads the
                             // collected values.
                             o.rayCluster.Set(std::string(v));
                             return true;
                           }}},
      {"max-results", integer(&o.maxResults)},
      {"next-token", text(&o.nextToken)},
      {"follow", boolean(&o.follow)},
      {"node", text(&o.node)},
      {"attempt", text(&o.attempt)},
      {"tail", integer(&o.tail)},
      {"yes", boolean(&o.yes)},
  };
  FlagTable table;
  // The common flags are entered first, then the command's own flags.
  for (const FlagInfo& f : commonFlags()) table.emplace(f.name, all.at(f.name));
  for (const FlagInfo& f : command.flags) {
    // "-f" is the file of a submission and the follow switch of logs.
    std::string_view target =
        f.name == "f" ? (f.kind == FlagKind::boolean ? "follow" : "file") : f.name;
    table.emplace(f.name, all.at(target));
  }
  return table;
}

// Accepts up to 64 letters, digits, "_" or "-", and the empty string means no cursor. This keeps
// "&", "=" and "#" out of the query that runWorkflowCommand appends it to without escaping.
bool validCursor(std::string_view token) {
  if (token.size() > 64) return false;
  for (char c : token)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Besides the two words, only 1 to 9 decimal digits with no leading zero pass. For example, 3 and
// 123456789 pass, while 0, 01 and 1234567890 fail.
bool validAttempt(std::string_view a) {
  if (a == "latest" || a == "all") return true;
  if (a.empty() || a.size() > 9 || a[0] == '0') return false;
  for (char c : a)
    if (c < '0' || c > '9') return false;
  return true;
}

// C0 is 0x00 to 0x1f, DEL is 0x7f and C1 is 0x80 to 0x9f.
bool controlCharacter(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// Length is counted in UTF-16 units, up to 512. A decoded control character rejects the name, and
// so does a non-empty name made only of white space: "" passes, "  " fails. An invalid byte
// sequence counts as neither a control character nor space.
bool validNode(std::string_view node) {
  if (utf8::utf16Length(node) > 512) return false;
  bool onlySpace = true;
  for (std::size_t i = 0; i < node.size();) {
    utf8::Decoded d = utf8::decode(node, i);
    if (d.valid && controlCharacter(d.codePoint)) return false;
    if (!d.valid || !utf8::isWhiteSpace(d.codePoint)) onlySpace = false;
    i += d.length;
  }
  return node.empty() || !onlySpace;
}

// A token goes into a header line: it must not be empty and may hold no space and no control
// character (C0, DEL or C1, the latter as UTF-8), so it can neither end the header nor steer
// anything that shows it.
bool validToken(std::string_view token) {
  if (token.empty()) return false;
  for (std::size_t i = 0; i < token.size();) {
    const utf8::Decoded d = utf8::decode(token, i);
    // An invalid sequence is skipped by its length rather than rejected.
    if (d.valid && (d.codePoint == ' ' || controlCharacter(d.codePoint))) return false;
    i += d.length;
  }
  return true;
}

// Compared in login with the session's expiresAt, which must lie in the future.
std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The write result is dropped, so help always reports success.
Result<void> printHelp(App& app) {
  (void)app.Out->write(app.text("cli.help") + "\n");
  return {};
}

// Reports the stored config without contacting the server. The status is not-configured when no
// endpoint is stored, token-missing when ARGO_TOKEN is empty, and otherwise configured-unverified,
// since the token is not checked.
Result<void> version(App& app, const Config& stored, std::string_view versionText) {
  std::string status = "not-configured";
  if (!stored.Endpoint.empty())
    status = app.Getenv("ARGO_TOKEN").empty() ? "token-missing" : "configured-unverified";
  json::Value::Object report = {{"apiVersion", "v1"},
                                {"instanceId", stored.InstanceID},
                                {"loginStatus", status},
                                {"version", std::string(versionText)},
                                {"workspaceId", stored.WorkspaceID}};
  return app.output(report);
}

// Fetches the CLI session for the resolved workspace and saves it only if the answer fits. It must
// name the same workspace and a valid instance ID that matches --instance when given, and carry an
// operator and a future expiry.
Result<void> login(App& app, const std::string& token, const Config& resolved, const Options& o) {
  auto data =
      request(app, token, "GET", routes::cliSession(resolved.WorkspaceID), std::nullopt, resolved);
  if (!data) return std::move(data).error();
  Config session;
  auto record = json::Record()
                    .field("workspaceId", &session.WorkspaceID)
                    .field("instanceId", &session.InstanceID)
                    .field("operatorId", &session.OperatorID)
                    .field("expiresAt", &session.ExpiresAt);
  if (!json::decode(*data, record) || session.WorkspaceID != resolved.WorkspaceID ||
      !validID(session.InstanceID) || (!o.instance.empty() && o.instance != session.InstanceID) ||
      session.OperatorID.empty() || session.ExpiresAt <= nowMillis())
    return app.fail("cli.session");
  // Endpoint and workspace come from the resolved values, while instance, operator and expiry come
  // from the server's answer.
  Config saved = session;
  saved.Endpoint = resolved.Endpoint;
  saved.WorkspaceID = resolved.WorkspaceID;
  // Written to the --config path, or to the default that App::configPath chose.
  if (!writeConfig(o.config, saved)) return app.fail("cli.configWrite");
  json::Value::Object report = {{"expiresAt", json::Value::integer(session.ExpiresAt)},
                                {"instanceId", session.InstanceID},
                                {"loginStatus", "authenticated"},
                                {"operatorId", session.OperatorID},
                                {"workspaceId", session.WorkspaceID}};
  return app.output(report);
}

// Sends one request and passes the raw answer to outputRaw, which reindents it and masks secrets
// as it writes.
Result<void> callAndPrint(App& app, const std::string& token, std::string_view method,
                          const std::string& path, const std::optional<json::Value>& body,
                          const Config& config) {
  auto data = request(app, token, method, path, body, config);
  if (!data) return std::move(data).error();
  return app.outputRaw(*data);
}

// Every local check runs before any request, so a bad input sends nothing. These are the workflow
// file, the cluster bindings, the working directory and the submission key.
Result<void> submit(App& app, const std::string& token, const Config& config, Options& o) {
  auto file = workflow(app, o.file);
  if (!file) return std::move(file).error();
  auto targets = resolveTargets(o.rayCluster.values, file->aliases);
  if (!targets) return app.fail("cli.rayBindings");
  auto workingDir = normalizeWorkingDir(o.workingDir);
  if (!workingDir) return app.fail("cli.workingDir");
  auto key = submissionKey(app, o.requestKey);
  if (!key) return std::move(key).error();
  o.requestKey = *key;

  json::Value::Object clusters;
  for (const auto& [alias, cluster] : *targets) clusters.emplace(alias, cluster);
  json::Value::Object body = {{"rayClusters", std::move(clusters)},
                              {"requestKey", *key},
                              {"workflowYaml", std::move(file->text)}};
  // The working directory is sent only when it is non-empty after normalization.
  if (!workingDir->empty()) body.emplace("workingDir", *workingDir);
  return callAndPrint(app, token, "POST", routes::runs(config.WorkspaceID, config.InstanceID),
                      json::Value(std::move(body)), config);
}

// Maps each workflow subcommand to one call. Any command not matched by the tests above falls
// through to logs, so Run passes only commands that findCommand knows.
Result<void> runWorkflowCommand(App& app, std::string_view command, const std::string& token,
                                const Config& config, Options& o, const std::string& runID) {
  const std::string& ws = config.WorkspaceID;
  const std::string& inst = config.InstanceID;
  if (command == "workflow submit") return submit(app, token, config, o);
  if (command == "workflow resubmit") {
    auto key = submissionKey(app, o.requestKey);
    if (!key) return std::move(key).error();
    o.requestKey = *key;
    json::Value::Object body = {{"requestKey", *key}, {"sourceRunId", runID}};
    return callAndPrint(app, token, "POST", routes::runs(ws, inst), json::Value(std::move(body)),
                        config);
  }
  if (command == "workflow get")
    return callAndPrint(app, token, "GET", routes::run(ws, inst, runID), std::nullopt, config);
  if (command == "workflow stop")
    return callAndPrint(app, token, "POST", routes::stopRun(ws, inst, runID),
                        json::Value(json::Value::Object{}), config);
  if (command == "workflow delete")
    return callAndPrint(app, token, "DELETE", routes::run(ws, inst, runID), std::nullopt, config);
  if (command == "workflow list") {
    // Run has already checked both values, so the query needs no escaping. For example,
    // --max-results 50 --next-token abc gives ?maxResults=50&nextToken=abc.
    std::string query = "?maxResults=" + std::to_string(o.maxResults);
    if (!o.nextToken.empty()) query += "&nextToken=" + o.nextToken;
    return callAndPrint(app, token, "GET", routes::runs(ws, inst) + query, std::nullopt, config);
  }
  // workflow logs
  LogsOptions logs;
  logs.runID = runID;
  logs.node = o.node;
  logs.attempt = o.attempt;
  logs.tail = o.tail;
  logs.follow = o.follow;
  return logsCommand(app, token, config, logs);
}

}  // namespace

// Checks run in a fixed order: language, help, command lookup, flags, positional arguments,
// per-command limits, config, scope, endpoint and finally the token. The first failure returns an
// error text from the catalogue, and no request is made before all checks pass.
Result<void> Run(App& app, const std::vector<std::string>& args, std::string_view versionText) {
  // ARGO_LANG applies only when it is en or zh, and any other value is ignored. A bad --lang, by
  // contrast, fails below.
  if (std::string envLang = app.Getenv("ARGO_LANG"); envLang == "en" || envLang == "zh")
    app.lang = envLang;
  if (args.empty() || args[0] == "--help" || args[0] == "help") return printHelp(app);

  std::string command = args[0];
  std::size_t rest = 1;
  // Workflow subcommands are two words: "workflow get ID" becomes the command "workflow get", with
  // arguments read from index 2.
  if (args[0] == "workflow") {
    if (args.size() == 1) return app.fail("cli.workflowCommand");
    command = "workflow " + args[1];
    rest = 2;
  }
  if (command == "workflow --help") return printHelp(app);
  const CommandInfo* info = findCommand(command);
  if (!info) return app.fail("cli.unknownCommand");

  Options o;
  o.config = app.configPath();
  FlagTable flags = bindFlags(*info, o, app.lang);
  // The arguments after the command words go through interspersed, then parseFlags; a failure in
  // either is an invalid-flags error.
  auto reordered = interspersed(flags, {args.begin() + static_cast<long>(rest), args.end()});
  if (!reordered) return app.fail("cli.invalidFlags");
  auto parsed = parseFlags(flags, *reordered);
  // A parse that saw help prints it before any of the value checks below.
  if (parsed && parsed->help) return printHelp(app);
  if (!parsed) return app.fail("cli.invalidFlags");
  // --lang may have set any text, and only en and zh are accepted.
  if (app.lang != "en" && app.lang != "zh") return app.fail("cli.invalidFlags");

  const std::vector<std::string>& positional = parsed->positional;
  // Exactly one positional argument for commands that take a run ID, and none otherwise.
  if (positional.size() != (info->takesRunID ? 1u : 0u)) return app.fail("cli.arguments");
  std::string runID = info->takesRunID ? positional[0] : "";
  if (info->takesRunID && !validID(runID)) return app.fail("cli.invalidID");
  if (command == "workflow delete" && !o.yes) return app.fail("cli.confirmDelete");
  if (command == "workflow list" &&
      (o.maxResults < 1 || o.maxResults > 100 || !validCursor(o.nextToken)))
    return app.fail("cli.invalidFlags");
  if (command == "workflow logs" &&
      (!validNode(o.node) || !validAttempt(o.attempt) || o.tail < -1 || o.tail > 100000))
    return app.fail("cli.invalidFlags");

  // Scope, endpoint and token.
  auto stored = readConfig(o.config, app.Context);
  if (!stored) return app.fail("cli.configRead");
  // Version needs no scope or token, so it returns before they are resolved and rejects the scope
  // and endpoint flags.
  if (command == "version") {
    if (!o.workspace.empty() || !o.instance.empty() || !o.endpoint.empty())
      return app.fail("cli.invalidFlags");
    return version(app, *stored, versionText);
  }
  Config resolved = *stored;
  if (!o.workspace.empty()) resolved.WorkspaceID = o.workspace;
  // Login takes its instance only from --instance, empty when not given, and ignores the stored
  // one. The server's session then supplies the instance.
  if (!o.instance.empty() || command == "login") resolved.InstanceID = o.instance;
  if (!o.endpoint.empty()) resolved.Endpoint = o.endpoint;
  // Only login may run without an instance ID.
  bool instanceOptional = command == "login" && resolved.InstanceID.empty();
  if (!validID(resolved.WorkspaceID) || (!instanceOptional && !validID(resolved.InstanceID)))
    return app.fail("cli.scopeRequired");
  if (!validateEndpoint(resolved.Endpoint)) return app.fail("cli.endpoint");
  // The token comes only from the environment and is checked last, after scope and endpoint.
  std::string token = app.Getenv("ARGO_TOKEN");
  if (!validToken(token)) return app.fail("cli.tokenRequired");

  if (command == "login") return login(app, token, resolved, o);
  return runWorkflowCommand(app, command, token, resolved, o, runID);
}

}  // namespace kovra
