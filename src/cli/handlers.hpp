#pragma once

// One handler per command, each given the checked flags and the resolved scope (see Call in
// cli/command_table.hpp). A handler's error is the command's error, its text final.

#include "base/result.hpp"
#include "cli/command_table.hpp"
#include "platform/app.hpp"

namespace kovra {

// version: the local state as JSON, without the network.
Result<void> versionCommand(App& app, const Call& call);
// login: verifies the session with the platform and saves the scope to --config.
Result<void> loginCommand(App& app, const Call& call);

// The workflow commands (cli/workflow_commands.cpp), one platform request each; the answer's data is printed as JSON, or for
// all but delete in the view --output chose (cli/run_output.hpp).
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

// workflow lint: the Workflow checks of a submission for each file named, locally
// (cli/lint.hpp).
Result<void> lintCommand(App& app, const Call& call);
// workflow wait: the get request repeated until the run finishes (cli/wait.hpp).
Result<void> waitCommand(App& app, const Call& call);
// completion: prints the completion script of the shell named.
Result<void> completionCommand(App& app, const Call& call);

}  // namespace kovra
