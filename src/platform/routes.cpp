/*
 * Builds the gateway's request paths by joining fixed segments with the given workspace, instance
 * and run names; each deeper route extends the one above it.
 */
#include "platform/routes.hpp"

namespace kovra::routes {

std::string cliSession(std::string_view workspace) {
  // Names are inserted as given, with no escaping.
  return "/api/v1/workspaces/" + std::string(workspace) + "/argoCliSession";
}

std::string runs(std::string_view workspace, std::string_view instance) {
  return "/api/v1/workspaces/" + std::string(workspace) + "/argoInstances/" +
         std::string(instance) + "/runs";
}

std::string run(std::string_view workspace, std::string_view instance, std::string_view run) {
  return runs(workspace, instance) + "/" + std::string(run);
}

std::string stopRun(std::string_view workspace, std::string_view instance, std::string_view r) {
  return run(workspace, instance, r) + "/stop";
}

std::string runLogs(std::string_view workspace, std::string_view instance, std::string_view r) {
  return run(workspace, instance, r) + "/logs";
}

}  // namespace kovra::routes
