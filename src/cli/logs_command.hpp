#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"

namespace kovra {

// The checked flags of `workflow logs <run-id>`.
struct LogsOptions {
  std::string runID, node, attempt = "latest";
  std::int64_t tail = -1;  // -1: all lines
  bool follow = false;
};

// The logs branch of the dispatcher, after flags, scope and token were accepted: refuses
// --follow with a --tail other than -1 (cli.logs.followTail, before any request), builds the
// parameters (attempt, tailLines, nodeName when set) and the run's log route, then runs the
// paged query, or the live stream (without tailLines, with follow=true).
Result<void> logsCommand(App& app, std::string_view token, const Config& config,
                         const LogsOptions& options);

}  // namespace kovra
