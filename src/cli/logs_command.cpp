#include "cli/logs_command.hpp"

#include "logs/follow_logs.hpp"
#include "logs/workflow_logs.hpp"
#include "platform/routes.hpp"

namespace kovra {

Result<void> logsCommand(App& app, std::string_view token, const Config& config,
                         const LogsOptions& options) {
  if (options.follow && options.tail != -1) return app.fail("cli.logs.followTail");
  LogParams params{{"attempt", options.attempt}, {"tailLines", std::to_string(options.tail)}};
  if (!options.node.empty()) params["nodeName"] = options.node;
  std::string path = routes::runLogs(config.WorkspaceID, config.InstanceID, options.runID);
  if (options.follow) {
    params.erase("tailLines");
    params["follow"] = "true";
    return followLogs(app, token, path, options.runID, params, config);
  }
  return workflowLogs(app, token, path, options.runID, params, config);
}

}  // namespace kovra
