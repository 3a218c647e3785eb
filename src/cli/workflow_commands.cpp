// The workflow commands submit, resubmit, get, stop, delete and list: each sends one platform
// request and prints the answer's data through the run output (cli/run_output.hpp), or with
// --wait waits for the new run (cli/wait.hpp).

#include "cli/handlers.hpp"
#include "cli/run_output.hpp"
#include "cli/wait.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "platform/submission_key.hpp"
#include "workflow/bindings.hpp"
#include "workflow/workflow_file.hpp"
#include "workflow/working_dir.hpp"

namespace kovra {

namespace {

Result<void> callAndPrint(App& app, const Call& call, std::string_view method,
                          const std::string& path, const std::optional<json::Value>& body) {
  auto data = request(app, call.token, method, path, body, call.scope);
  if (!data) return std::move(data).error();
  return printRuns(app, call.flags, *data);
}

std::string runsRoute(const Call& call) {
  return routes::runs(call.scope.WorkspaceID, call.scope.InstanceID);
}

// A submission: its answer printed, or with --wait the run it names waited for.
Result<void> submitAndPrint(App& app, const Call& call, json::Value body) {
  auto data = request(app, call.token, "POST", runsRoute(call), body, call.scope);
  if (!data) return std::move(data).error();
  if (!call.flags.wait) return printRuns(app, call.flags, *data);
  SystemPacer pacer;
  return waitForSubmitted(app, std::string(call.token), call.scope, *data,
                          waitSettings(app, call.flags), pacer);
}

std::string runRoute(const Call& call) {
  return routes::run(call.scope.WorkspaceID, call.scope.InstanceID, call.runID);
}

}  // namespace

Result<void> submitCommand(App& app, const Call& call) {
  const Options& o = call.flags;
  auto file = workflow(o.file, app.redactor(), app.Context, parameterValues(o.parameters.values));
  if (!file) return std::move(file).error();
  auto targets = resolveTargets(o.rayCluster.values, file->aliases);
  if (!targets) return std::move(targets).error();
  auto workingDir = normalizeWorkingDir(o.workingDir);
  if (!workingDir) return std::move(workingDir).error();
  auto key = submissionKey(*app.Err, app.redactor(), o.requestKey);
  if (!key) return std::move(key).error();

  json::Value::Object clusters;
  for (const auto& [alias, cluster] : *targets) clusters.emplace(alias, cluster);
  json::Value::Object body = {{"rayClusters", std::move(clusters)},
                              {"requestKey", *key},
                              {"workflowYaml", std::move(file->text)}};
  if (!workingDir->empty()) body.emplace("workingDir", *workingDir);
  return submitAndPrint(app, call, json::Value(std::move(body)));
}

Result<void> resubmitCommand(App& app, const Call& call) {
  auto key = submissionKey(*app.Err, app.redactor(), call.flags.requestKey);
  if (!key) return std::move(key).error();
  json::Value::Object body = {{"requestKey", *key}, {"sourceRunId", std::string(call.runID)}};
  return submitAndPrint(app, call, json::Value(std::move(body)));
}

Result<void> getCommand(App& app, const Call& call) {
  return callAndPrint(app, call, "GET", runRoute(call), std::nullopt);
}

Result<void> stopCommand(App& app, const Call& call) {
  return callAndPrint(app, call, "POST",
                      routes::stopRun(call.scope.WorkspaceID, call.scope.InstanceID, call.runID),
                      json::Value(json::Value::Object{}));
}

Result<void> confirmDelete(const App& app, const Options& flags) {
  if (!flags.yes) return app.fail("cli.confirmDelete");
  return {};
}

Result<void> deleteCommand(App& app, const Call& call) {
  return callAndPrint(app, call, "DELETE", runRoute(call), std::nullopt);
}

Result<void> listCommand(App& app, const Call& call) {
  std::string query = "?maxResults=" + std::to_string(call.flags.maxResults);
  if (!call.flags.nextToken.empty()) query += "&nextToken=" + call.flags.nextToken;
  return callAndPrint(app, call, "GET", runsRoute(call) + query, std::nullopt);
}

}  // namespace kovra
