#pragma once

// Waiting for a run to finish: the request of `workflow get`, repeated.
//
// Rules of waitForRun:
//  1. The first request goes out at once, each later one `interval` after the previous one
//     started.
//  2. The answer's `data` must be a JSON object about this run: a `runId` member that is
//     present and not null must be the string `runID` (else cli.response, as for a `data` that
//     is no object; an absent `runId` is taken for this run). The run is finished when its
//     string `status` is a finished one (finishedStatus, cli/run_output.hpp), or when it has a
//     non-empty string `finishedAt`; members of other types count as absent.
//  3. Every change of status, the first included, is one line on Err (cli.wait.status).
//  4. A finished run's record is printed as `get` prints it (WaitSettings::print); Succeeded
//     ends successfully, any other status with cli.wait.failed.
//  5. A transport failure, or a refusal with HTTP status 429 or 5xx, is noted on Err
//     (cli.wait.retry) and retried at the next interval; the sixth such failure in a row ends
//     the wait with its own error. Any other failure ends it at once with its own error.
//  6. With a timeout, reaching it before the run finished ends the wait with cli.wait.timeout,
//     which names the last status seen. No request starts at or after the deadline, and each
//     one's time limit ends at the deadline at the latest: a request cut there, or failing
//     after it, ends the wait with cli.wait.timeout too.
//  7. Cancellation of the App's context ends the wait at once with an error; the run itself is
//     left alone. The entry point reports nothing for it.
// Every line on Err is masked as a whole (the run identifier may have the token's shape) and
// then made terminal-safe, and so are the statuses in errors; a run without a string status, or
// before any answer, shows cli.wait.unknownStatus.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"
#include "cli/command_table.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"

namespace kovra {

// The clock and the pauses of waiting, behind a seam so that tests need not wait.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual net::Clock::time_point now() = 0;
  // Returns at `until`, or earlier with false when `ctx` is cancelled.
  virtual bool sleepUntil(net::Clock::time_point until, const CancelContext& ctx) = 0;
};

// The steady clock, and pauses that wake at once on cancellation.
class SystemPacer : public Pacer {
 public:
  net::Clock::time_point now() override { return net::Clock::now(); }
  bool sleepUntil(net::Clock::time_point until, const CancelContext& ctx) override;
};

struct WaitSettings {
  std::chrono::seconds interval{5};
  std::chrono::seconds timeout{0};  // 0: no limit
  // Prints the finished run's record (the raw `data`); App::outputRaw when empty.
  std::function<Result<void>(std::string_view record)> print;
};

// The transient failures in a row that are retried (rule 5); the retry line names it.
inline constexpr int kWaitRetries = 5;

// The settings of --interval and --timeout; the record is printed in the view of --output.
WaitSettings waitSettings(App& app, const Options& flags);

// Waits for run `runID` by the rules above, with the token and resolved configuration of
// `workflow get`.
Result<void> waitForRun(App& app, const std::string& token, const Config& config,
                        const std::string& runID, const WaitSettings& settings, Pacer& pacer);

// After a submission or resubmission: the run named by the answer's string `runId`, which
// must be a valid identifier (else cli.response, before anything is printed), is announced on
// Err as "runId=<id>" and waited for.
Result<void> waitForSubmitted(App& app, const std::string& token, const Config& config,
                              std::string_view answer, const WaitSettings& settings, Pacer& pacer);

}  // namespace kovra
