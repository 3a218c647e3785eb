/*
 * Completes a CLI login by fetching the workspace's CLI session with the call's token and decoding
 * its workspace, instance, operator and expiry into a Config. Only a session that passes every
 * check is written to the config file, with the resolved endpoint and workspace. Its values are
 * then printed as the result.
 */
#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "platform/config.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "text/ids.hpp"

namespace kovra {

Result<void> loginCommand(App& app, const Call& call) {
  const Config& resolved = call.scope;
  auto data = request(app, call.token, "GET", routes::cliSession(resolved.WorkspaceID),
                      std::nullopt, resolved);
  if (!data) return std::move(data).error();
  Config session;
  auto record = json::Record()
                    .field("workspaceId", &session.WorkspaceID)
                    .field("instanceId", &session.InstanceID)
                    .field("operatorId", &session.OperatorID)
                    .field("expiresAt", &session.ExpiresAt);
  const std::string& expectedInstance = call.flags.instance;
  // Every failed check gives the same cli.session error before anything is written. An --instance
  // that was given must equal the session's instance, and an expiry equal to App::Now() already
  // counts as expired.
  if (!json::decode(*data, record) || session.WorkspaceID != resolved.WorkspaceID ||
      !validID(session.InstanceID) ||
      (!expectedInstance.empty() && expectedInstance != session.InstanceID) ||
      session.OperatorID.empty() || session.ExpiresAt <= app.Now())
    return app.fail("cli.session");
  Config saved = session;
  saved.Endpoint = resolved.Endpoint;
  saved.WorkspaceID = resolved.WorkspaceID;
  if (!writeConfig(call.flags.config, saved)) return app.fail("cli.configWrite");
  json::Value::Object report = {{"expiresAt", json::Value::integer(session.ExpiresAt)},
                                {"instanceId", session.InstanceID},
                                {"loginStatus", "authenticated"},
                                {"operatorId", session.OperatorID},
                                {"workspaceId", session.WorkspaceID}};
  return app.output(report);
}

}  // namespace kovra
