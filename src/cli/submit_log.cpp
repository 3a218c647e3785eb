/*
 * Follows the live logs of a run just submitted, then waits for its final status. A stream break
 * triggers one get of the run: a finished run stops the following, otherwise the stream is
 * reopened after a growing pause. Cancellation is checked after every network step and wins over
 * any result.
 */
#include "cli/submit_log.hpp"

#include "i18n/catalogue.hpp"
#include "logs/workflow_logs.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// Only this error is a break worth reopening.
bool broken(const Error& e) { return e.isDomain() && e.key() == "cli.logs.streamInterrupted"; }

}  // namespace

Result<void> followSubmitted(App& app, const std::string& token, const Config& config,
                             std::string_view answer, const WaitSettings& settings, Pacer& pacer,
                             StreamTimers timers) {
  // Used when the App has no context; it is never cancelled.
  static const CancelContext background;
  const CancelContext& ctx = app.Context ? *app.Context : background;
  auto runID = submittedRun(app, answer);
  if (!runID) return std::move(runID).error();
  const std::string logs = routes::runLogs(config.WorkspaceID, config.InstanceID, *runID);
  const std::string query = "?" + encodeQuery({{"attempt", "latest"}, {"follow", "true"}});
  const Redactor redact = app.redactor();
  for (int reopenings = 0;;) {
    auto followed =
        followLogs(*app.Client, app.Context, streamRequest(token, app.lang, config, logs + query),
                   *app.Out, redact, *runID, timers);
    if (ctx.cancelled()) return app.fail("cli.transport");
    if (followed) break;
    if (!broken(followed.error())) return followed;
    auto data =
        request(app, token, "GET", routes::run(config.WorkspaceID, config.InstanceID, *runID),
                std::nullopt, config);
    if (ctx.cancelled()) return app.fail("cli.transport");
    if (data) {
      // A failed get falls through to a reopening.
      if (auto state = runState(*data, *runID); state && state->finished) break;
    }
    if (reopenings == kStreamReopenings) return followed;
    ++reopenings;
    const std::string line = i18n::fill(app.text("cli.logs.reopen"), {std::to_string(reopenings)});
    (void)app.Err->write(safeText(line, redact, /*multiline=*/false) + "\n");
    // The pause grows with the count: 1 s before the first reopening, 5 s before the fifth.
    if (!pacer.sleepUntil(pacer.now() + std::chrono::seconds(reopenings), ctx))
      return app.fail("cli.transport");
  }
  WaitSettings quiet = settings;
  // Status lines still reach Err through the wait; only print is silenced, leaving Out to the
  // logs.
  quiet.print = [](std::string_view) -> Result<void> { return {}; };
  return waitForRun(app, token, config, *runID, quiet, pacer);
}

}  // namespace kovra
