// The workflow commands submit, resubmit, get, stop, delete and list: each sends one platform
// request and prints the answer's data through the run output (cli/run_output.hpp), or with
// --wait waits for the new run (cli/wait.hpp).

#include "cli/handlers.hpp"
#include "cli/lint.hpp"
#include "cli/run_list.hpp"
#include "cli/run_output.hpp"
#include "cli/submit_log.hpp"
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

// A submission: its answer printed, or with --wait the run it names waited for, or with --log
// its logs followed.
Result<void> submitAndPrint(App& app, const Call& call, json::Value body) {
  auto data = request(app, call.token, "POST", runsRoute(call), body, call.scope);
  if (!data) return std::move(data).error();
  SystemPacer pacer;
  if (call.flags.log)
    return followSubmitted(app, std::string(call.token), call.scope, *data,
                           waitSettings(app, call.flags), pacer);
  if (!call.flags.wait) return printRuns(app, call.flags, *data);
  return waitForSubmitted(app, std::string(call.token), call.scope, *data,
                          waitSettings(app, call.flags), pacer);
}

// The list beyond the designed single page: every page (--all), up to --limit runs, or the runs
// --status and --since keep.
Result<void> walkList(App& app, const Call& call, ListWalk walk) {
  const Options& o = call.flags;
  const FetchList fetch = [&app, &call](const std::string& pathAndQuery, const json::Record& data) {
    return request(app, call.token, "GET", pathAndQuery, std::nullopt, call.scope, data);
  };
  const std::string path = runsRoute(call);
  const Redactor redact = app.redactor();
  auto rows = runView(app, o, app.Now());
  if (!rows) {
    // Nothing is printed of a walk that fails.
    JsonRunSink sink(redact, app.Getenv("TMPDIR"));
    auto walked = walkRuns(fetch, path, walk, sink);
    if (!walked) return std::move(walked).error();
    return sink.print(*app.Out, *walked);
  }
  RowsRunSink sink(*rows);
  Result<std::string> walked = walkRuns(fetch, path, walk, sink);
  // What was printed stays printed, and the view says what it says at its end, also before an
  // error.
  if (auto finished = rows->finish(); !finished) return finished;
  if (!walked) return std::move(walked).error();
  nextPageNotice(app, o, *walked);
  return {};
}

std::string runRoute(const Call& call) {
  return routes::run(call.scope.WorkspaceID, call.scope.InstanceID, call.runID);
}

}  // namespace

Result<void> printRecords(App& app, const Options& o,
                          const std::vector<std::string_view>& records) {
  const std::string array = jsonArray(records);
  if (o.output == "json") return app.outputRaw(array);
  return printRuns(app, o, "{\"runs\":" + array + "}");
}

Result<void> submitCommand(App& app, const Call& call) {
  const Options& o = call.flags;
  const std::vector<ParameterValue> parameters = parameterValues(o.parameters.values);
  // With --verbose, a file that fails gets the lines `workflow lint` gives it first.
  std::optional<std::string> read;
  auto showProblems = [&] {
    if (app.Verbose && read)
      (void)app.Verbose->write(
          workflowProblemLines(app, o.file, *read, parameters, o.rayCluster.values));
  };
  // "-" is standard input, as for workflow lint.
  auto file = workflow(o.file == "-" ? "/dev/stdin" : o.file, app.redactor(), app.Context,
                       parameters, app.Verbose ? &read : nullptr);
  if (!file) {
    showProblems();
    return std::move(file).error();
  }
  auto targets = resolveTargets(o.rayCluster.values, file->aliases);
  if (!targets) {
    showProblems();
    return std::move(targets).error();
  }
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

Result<void> checkList(const App& app, const Options& flags) {
  if (!statusList(flags.status.values)) return app.fail("cli.invalidFlags");
  return {};
}

Result<void> listCommand(App& app, const Call& call) {
  const Options& o = call.flags;
  ListWalk walk{
      .pageSize = o.maxResults, .cursor = o.nextToken, .allPages = o.all, .limit = o.limit};
  walk.filter.statuses = statusList(o.status.values).value_or(std::vector<std::string>{});
  if (o.since > 0) walk.filter.createdAfter = app.Now() - o.since * 1000;
  if (o.all || o.limit > 0 || walk.filter.active()) return walkList(app, call, std::move(walk));
  std::string query = "?maxResults=" + std::to_string(call.flags.maxResults);
  if (!call.flags.nextToken.empty()) query += "&nextToken=" + call.flags.nextToken;
  return callAndPrint(app, call, "GET", runsRoute(call) + query, std::nullopt);
}

}  // namespace kovra
