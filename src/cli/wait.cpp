#include "cli/wait.hpp"

#include <poll.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "cli/run_output.hpp"
#include "i18n/catalogue.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

struct RunState {
  std::string status;
  bool finished = false;
};

// The string value of a member's raw JSON text, or nullopt for any other JSON type.
std::optional<std::string> stringValue(const std::optional<std::string_view>& raw) {
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  auto v = json::parse(*raw);
  if (!v || v->kind() != json::Value::Kind::string) return std::nullopt;
  return v->text();
}

// The state of run `runID`'s record; nullopt when `data` is not a JSON object (request() never
// returns null data) or is another run's record: a `runId` that is present and not null must
// name `runID` itself.
std::optional<RunState> runState(std::string_view data, std::string_view runID) {
  std::optional<std::string_view> id, status, finishedAt;
  if (!json::decode(
          data,
          json::Record().raw("runId", &id).raw("status", &status).raw("finishedAt", &finishedAt)))
    return std::nullopt;
  if (id && *id != "null" && stringValue(id) != runID) return std::nullopt;
  RunState state;
  state.status = stringValue(status).value_or("");
  auto finished = stringValue(finishedAt);
  state.finished = (finished && !finished->empty()) || finishedStatus(state.status);
  return state;
}

bool transient(const Error& e) {
  return e.isTransport() || e.httpStatus() == 429 ||
         (e.httpStatus() >= 500 && e.httpStatus() <= 599);
}

}  // namespace

bool SystemPacer::sleepUntil(net::Clock::time_point until, const CancelContext& ctx) {
  std::vector<pollfd> fds;
  for (int fd : ctx.waitFds()) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (ctx.cancelled()) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - net::Clock::now());
    if (left.count() <= 0) return true;
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
  }
}

Result<void> waitForRun(App& app, const std::string& token, const Config& config,
                        const std::string& runID, const WaitSettings& settings, Pacer& pacer) {
  static const CancelContext background;
  const CancelContext& ctx = app.Context ? *app.Context : background;
  const std::string path = routes::run(config.WorkspaceID, config.InstanceID, runID);
  const auto start = pacer.now();
  const auto deadline =
      settings.timeout.count() > 0 ? start + settings.timeout : net::Clock::time_point::max();
  // A status as named in a line; a run without one reads "unknown".
  auto named = [&app](std::string_view status) {
    return status.empty() ? app.text("cli.wait.unknownStatus") : std::string(status);
  };
  // The same in an error's text: masked and made safe here (the entry point only masks).
  auto shown = [&app, &named](std::string_view status) {
    return safeText(named(status), app.redactor(), /*multiline=*/false);
  };
  // A line of standard error, masked as a whole and then made safe: the run identifier may
  // itself have the token's shape.
  auto note = [&app](const std::string& line) {
    (void)app.Err->write(safeText(line, app.redactor(), /*multiline=*/false) + "\n");
  };

  std::optional<std::string> lastStatus;
  auto timedOut = [&] {
    return Error(i18n::fill(app.text("cli.wait.timeout"), {runID, shown(lastStatus.value_or(""))}));
  };
  int failuresInARow = 0;
  for (;;) {
    const auto attempt = pacer.now();
    if (attempt >= deadline) return timedOut();
    // The request may take no longer than the time left.
    const auto limit = deadline == net::Clock::time_point::max()
                           ? net::Clock::duration(kRequestTimeout)
                           : deadline - attempt;
    auto data = request(app, token, "GET", path, std::nullopt, config, limit);
    if (ctx.cancelled()) return app.fail("cli.transport");
    if (!data) {
      // A request cut at the deadline, or one that failed after it, is the timeout.
      if (pacer.now() >= deadline) return timedOut();
      if (!transient(data.error()) || failuresInARow == kWaitRetries)
        return std::move(data).error();
      ++failuresInARow;
      // The transport's own text speaks of a submission's request key, which waiting never
      // shows: the retry line names the failure alone.
      const std::string reason = data.error().isTransport() ? app.text("cli.wait.unreachable")
                                                            : data.error().message();
      note(i18n::fill(app.text("cli.wait.retry"),
                      {runID, std::to_string(failuresInARow), std::to_string(kWaitRetries),
                       reason}));
    } else {
      failuresInARow = 0;
      auto state = runState(*data, runID);
      if (!state) return app.fail("cli.response");
      if (!lastStatus || *lastStatus != state->status)
        note(i18n::fill(app.text("cli.wait.status"), {runID, named(state->status)}));
      lastStatus = state->status;
      if (state->finished) {
        auto printed = settings.print ? settings.print(*data) : app.outputRaw(*data);
        if (!printed) return printed;
        if (state->status == "Succeeded") return {};
        return Error(i18n::fill(app.text("cli.wait.failed"), {runID, shown(state->status)}));
      }
    }

    const auto next = attempt + settings.interval;
    if (next >= deadline) {
      if (!pacer.sleepUntil(deadline, ctx)) return app.fail("cli.transport");
      return timedOut();
    }
    if (!pacer.sleepUntil(next, ctx)) return app.fail("cli.transport");
  }
}

Result<void> waitForSubmitted(App& app, const std::string& token, const Config& config,
                              std::string_view answer, const WaitSettings& settings, Pacer& pacer) {
  std::optional<std::string_view> raw;
  if (!json::decode(answer, json::Record().raw("runId", &raw))) return app.fail("cli.response");
  // The identifier becomes part of the run's route: only a valid one is used.
  auto runID = stringValue(raw);
  if (!runID || !validID(*runID)) return app.fail("cli.response");
  (void)app.Err->write(safeText("runId=" + *runID, app.redactor(), /*multiline=*/false) + "\n");
  return waitForRun(app, token, config, *runID, settings, pacer);
}

WaitSettings waitSettings(App& app, const Options& flags) {
  return {std::chrono::seconds(flags.interval), std::chrono::seconds(flags.timeout),
          [&app, &flags](std::string_view record) { return printRuns(app, flags, record); }};
}

Result<void> waitCommand(App& app, const Call& call) {
  SystemPacer pacer;
  return waitForRun(app, std::string(call.token), call.scope, std::string(call.runID),
                    waitSettings(app, call.flags), pacer);
}

}  // namespace kovra
