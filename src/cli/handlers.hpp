#pragma once

// One handler per command, each given the checked flags and the resolved scope (see Call in
// cli/table.hpp). A handler's error is the command's error, its text final.

#include "base/result.hpp"
#include "cli/table.hpp"
#include "platform/app.hpp"

namespace kovra {

// version: the local state as JSON, without the network.
Result<void> versionCommand(App& app, const Call& call);
// login: verifies the session with the platform and saves the scope to --config.
Result<void> loginCommand(App& app, const Call& call);

// The run commands, one platform request each; the answer's data is printed as JSON.
Result<void> submitCommand(App& app, const Call& call);
Result<void> resubmitCommand(App& app, const Call& call);
Result<void> getCommand(App& app, const Call& call);
Result<void> stopCommand(App& app, const Call& call);
Result<void> deleteCommand(App& app, const Call& call);
Result<void> listCommand(App& app, const Call& call);
// workflow delete refuses to run without --yes (cli.confirmDelete).
Result<void> confirmDelete(const App& app, const Options& flags);

// workflow logs: refuses --follow with a --tail other than -1 (cli.logs.followTail, before any
// request), builds the parameters (attempt, tailLines, nodeName when set) and the run's log
// route, then runs the paged query, or the live stream (without tailLines, with follow=true).
Result<void> logsCommand(App& app, const Call& call);

}  // namespace kovra
