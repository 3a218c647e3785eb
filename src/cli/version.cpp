#include "base/json.hpp"
#include "cli/handlers.hpp"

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
  return app.output(report);
}

}  // namespace kovra
