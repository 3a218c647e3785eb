/*
 * Builds the version report as one JSON object: API version, stored instance and workspace
 * identifiers, login status and program version. If printing it succeeds, it then calls
 * reportLibraries with the config flag.
 */
#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "cli/verbose.hpp"

namespace kovra {

Result<void> versionCommand(App& app, const Call& call) {
  const Config& stored = call.scope;
  std::string status = "not-configured";
  if (!stored.Endpoint.empty())
    status = app.Getenv("ARGO_TOKEN").empty() ? "token-missing" : "configured-unverified";
  json::Value::Object report = {{"apiVersion", "v1"},
                                {"instanceId", stored.InstanceID},
                                {"loginStatus", status},
                                {"version", std::string(call.version)},
                                {"workspaceId", stored.WorkspaceID}};
  if (auto printed = app.output(report); !printed) return printed;
  reportLibraries(app, call.flags.config);
  return {};
}

}  // namespace kovra
