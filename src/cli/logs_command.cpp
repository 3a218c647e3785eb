/*
 * Runs `workflow logs`: builds the log parameters from the flags and the run's log route in the
 * call's scope. It then either follows the live stream or reads the paged log query. Both print to
 * standard output through the App's redactor.
 */
#include "cli/handlers.hpp"
#include "logs/follow_logs.hpp"
#include "logs/workflow_logs.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"

namespace kovra {

Result<void> logsCommand(App& app, const Call& call) {
  const Options& o = call.flags;
  // -1 is the default tail, so any explicit tail with --follow is refused before a request, even
  // 0.
  if (o.follow && o.tail != -1) return app.fail("cli.logs.followTail");
  LogParams params{{"attempt", o.attempt}, {"tailLines", std::to_string(o.tail)}};
  if (!o.node.empty()) params["nodeName"] = o.node;
  const std::string runID(call.runID);
  std::string path = routes::runLogs(call.scope.WorkspaceID, call.scope.InstanceID, runID);
  const Redactor redact = app.redactor();
  if (o.follow) {
    // The stream takes no tail: tailLines is replaced by follow=true, and attempt and nodeName
    // stay as they were.
    params.erase("tailLines");
    params["follow"] = "true";
    StreamTimers timers;
    // With --verbose a refusal's body is read for its code, for two seconds at most.
    if (app.Verbose) timers.refusalBody = std::chrono::seconds(2);
    return followLogs(
        *app.Client, app.Context,
        streamRequest(call.token, app.lang, call.scope, path + "?" + encodeQuery(params)), *app.Out,
        redact, runID, timers);
  }
  // Notices go to standard error, best effort: a failed write there changes nothing.
  LogPrinter printer{*app.Out, redact, [&app](std::string_view head, std::string_view key) {
                       // A notice line is the head, then a space only when the head is not empty,
                       // then the key's catalogue text.
                       std::string line(head);
                       if (!line.empty()) line += ' ';
                       line += app.text(key);
                       line += '\n';
                       (void)app.Err->write(line);
                     }};
  auto fetch = [&app, &call](const std::string& pathAndQuery, const json::Record& data) {
    return request(app, call.token, "GET", pathAndQuery, std::nullopt, call.scope, data);
  };
  return workflowLogs(fetch, printer, path, runID, params);
}

}  // namespace kovra
