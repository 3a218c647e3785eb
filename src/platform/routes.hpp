#pragma once

// The platform gateway's routes: the one place where paths are built.

#include <string>
#include <string_view>

namespace kovra::routes {

// "/api/v1/workspaces/{workspace}/argoCliSession"
std::string cliSession(std::string_view workspace);
// "/api/v1/workspaces/{workspace}/argoInstances/{instance}/runs"
std::string runs(std::string_view workspace, std::string_view instance);
// runs(...) + "/" + run
std::string run(std::string_view workspace, std::string_view instance, std::string_view run);
// run(...) + "/stop"
std::string stopRun(std::string_view workspace, std::string_view instance, std::string_view run);
// run(...) + "/logs"
std::string runLogs(std::string_view workspace, std::string_view instance, std::string_view run);

}  // namespace kovra::routes
