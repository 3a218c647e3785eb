#pragma once

// `workflow submit --log` and `resubmit --log`: after the submission, the new run's live logs
// and then its end.
//
// Rules of followSubmitted:
//  1. The run the answer names is announced on Err as "runId=<id>" (submittedRun).
//  2. Its live stream is followed as `logs --follow` prints it (attempt=latest).
//  3. A stream that breaks (cli.logs.streamInterrupted) is followed by one `get` of the run: if
//     the run has not finished (or the get fails), the stream is reopened after a pause of as
//     many seconds as reopenings so far, with a line on Err (cli.logs.reopen) saying that lines
//     may repeat; at most kStreamReopenings times, then the break is the error. Any other
//     error of the stream ends the command with it.
//  4. Once the stream has ended, or the run has finished, the run is waited for as `wait` does
//     (waitForRun): a status line on Err per change, the last one being the final status; the
//     record is not printed on Out, which carries the logs alone. Succeeded ends successfully,
//     any other final status with cli.wait.failed.
//  5. Cancellation of the App's context ends it at once (the entry point exits with 130); the
//     run is left alone.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/wait.hpp"
#include "logs/follow_logs.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"

namespace kovra {

inline constexpr int kStreamReopenings = 5;

// Follows the run that submission answer `answer` names, by the rules above; `settings` are
// those of the wait of rule 4 (its print is not used).
Result<void> followSubmitted(App& app, const std::string& token, const Config& config,
                             std::string_view answer, const WaitSettings& settings, Pacer& pacer,
                             StreamTimers timers = {});

}  // namespace kovra
