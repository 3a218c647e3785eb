#pragma once

// The executions of a run, read from the log query: which node names, keys and attempts exist
// and whether their logs can be read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "logs/workflow_logs.hpp"

namespace kovra {

// One execution of the run.
struct LoggedNode {
  std::string name;          // nodeName, never empty
  std::string key;           // nodeKey, may be empty
  std::string executionID;   // may be empty
  std::int64_t attempt = 0;  // at least 1
  std::string status;        // the item status: "Available" or one of itemNotice()
};

// Every execution of run `runID`: the log query of `path` with attempt=all and tailLines=0,
// page after page. The pages are checked as workflowLogs checks them (same errors: the domain
// errors cli.logs.runNotFound and cli.response, any other fetch error unchanged); a page's
// executions are handed to `node` once the whole page has passed. A run-level notice
// (cli.logs.noExecutions, cli.logs.executionNotFound) goes to `runNotice`. Lost logs are no
// failure here: their status says so.
Result<void> logNodes(const FetchPage& fetch, const std::string& path, const std::string& runID,
                      const std::function<void(std::string_view key)>& runNotice,
                      const std::function<void(const LoggedNode&)>& node);

}  // namespace kovra
