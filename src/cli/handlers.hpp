#pragma once

// One handler per command, each given the checked flags and the resolved scope (see Call in
// cli/command_table.hpp). A handler's error is the command's error, its text final.

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/command_table.hpp"
#include "platform/app.hpp"

namespace kovra {

// version: the local state as JSON, without the network.
Result<void> versionCommand(App& app, const Call& call);
// login: verifies the session with the platform and saves the scope to --config.
Result<void> loginCommand(App& app, const Call& call);

// The workflow commands (cli/workflow_commands.cpp), one platform request each; the answer's data
// is printed as JSON, or for all but delete in the view --output chose (cli/run_output.hpp).
Result<void> submitCommand(App& app, const Call& call);
Result<void> resubmitCommand(App& app, const Call& call);
Result<void> getCommand(App& app, const Call& call);
Result<void> stopCommand(App& app, const Call& call);
Result<void> deleteCommand(App& app, const Call& call);
Result<void> listCommand(App& app, const Call& call);
// The finished records of several runs (the raw `data` of each) in the view of flags.output: a
// JSON array, or one table, or their identifiers.
Result<void> printRecords(App& app, const Options& flags,
                          const std::vector<std::string_view>& records);
// workflow list refuses a --status value with an empty part (cli.invalidFlags).
Result<void> checkList(const App& app, const Options& flags);
// workflow nodes: the run's executions from the log query (attempt=all, tailLines=0, every
// page) as a table (NODE, NODE KEY, ATTEMPT, LOGS), JSON, or the node names, each once.
Result<void> nodesCommand(App& app, const Call& call);
// workflow delete refuses to run without --yes (cli.confirmDelete).
Result<void> confirmDelete(const App& app, const Options& flags);

// workflow logs: refuses --follow with a --tail other than -1 (cli.logs.followTail, before any
// request), builds the parameters (attempt, tailLines, nodeName when set) and the run's log
// route, then runs the paged query, or the live stream (without tailLines, with follow=true).
Result<void> logsCommand(App& app, const Call& call);

// workflow lint: the Workflow checks of a submission for each file named, locally
// (cli/lint.hpp).
Result<void> lintCommand(App& app, const Call& call);
// workflow wait: the get request repeated until the runs finish, or with --any the first one
// (cli/wait.hpp).
Result<void> waitCommand(App& app, const Call& call);
// completion: prints the completion script of the shell named.
Result<void> completionCommand(App& app, const Call& call);

}  // namespace kovra
