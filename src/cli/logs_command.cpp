#include "cli/handlers.hpp"
#include "logs/follow_logs.hpp"
#include "logs/workflow_logs.hpp"
#include "platform/routes.hpp"

namespace kovra {

Result<void> logsCommand(App& app, const Call& call) {
  const Options& o = call.flags;
  if (o.follow && o.tail != -1) return app.fail("cli.logs.followTail");
  LogParams params{{"attempt", o.attempt}, {"tailLines", std::to_string(o.tail)}};
  if (!o.node.empty()) params["nodeName"] = o.node;
  const std::string runID(call.runID);
  std::string path = routes::runLogs(call.scope.WorkspaceID, call.scope.InstanceID, runID);
  if (o.follow) {
    params.erase("tailLines");
    params["follow"] = "true";
    return followLogs(app, call.token, path, runID, params, call.scope);
  }
  return workflowLogs(app, call.token, path, runID, params, call.scope);
}

}  // namespace kovra
