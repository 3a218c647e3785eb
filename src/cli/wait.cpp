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

// The string value of a member's raw JSON text, or nullopt for any other JSON type.
std::optional<std::string> stringValue(const std::optional<std::string_view>& raw) {
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  auto v = json::parse(*raw);
  if (!v || v->kind() != json::Value::Kind::string) return std::nullopt;
  return v->text();
}

}  // namespace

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

namespace {

bool transient(const Error& e) {
  return e.isTransport() || e.httpStatus() == 429 ||
         (e.httpStatus() >= 500 && e.httpStatus() <= 599);
}

}  // namespace

std::string jsonArray(const std::vector<std::string_view>& records) {
  std::string out = "[";
  for (std::string_view record : records) {
    if (out.size() > 1) out += ',';
    out += record;
  }
  return out + "]";
}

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
  return waitForRuns(app, token, config, {runID}, settings, pacer);
}

Result<void> waitForRuns(App& app, const std::string& token, const Config& config,
                         const std::vector<std::string>& runIDs, const WaitSettings& settings,
                         Pacer& pacer, WaitUntil until) {
  static const CancelContext background;
  const CancelContext& ctx = app.Context ? *app.Context : background;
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

  struct Watched {
    std::string id, path;
    std::optional<std::string> lastStatus;
    int failuresInARow = 0;
    bool finished = false;
    std::string record;  // the finished run's data
  };
  std::vector<Watched> runs;
  for (const std::string& id : runIDs) {
    bool again = false;
    for (const Watched& w : runs) again = again || w.id == id;
    if (!again) runs.push_back({id, routes::run(config.WorkspaceID, config.InstanceID, id)});
  }
  const bool several = runIDs.size() > 1;

  // Prints the finished runs' records (all of them, or the one that finished first) and ends
  // with the first failure line of the runs that did not succeed: the others go to Err.
  auto finish = [&](const std::vector<const Watched*>& done) -> Result<void> {
    std::vector<std::string_view> records;
    for (const Watched* w : done) records.push_back(w->record);
    Result<void> printed = several && settings.printAll ? settings.printAll(records)
                           : several                    ? app.outputRaw(jsonArray(records))
                           : settings.print             ? settings.print(done[0]->record)
                                                        : app.outputRaw(done[0]->record);
    if (!printed) return printed;
    const Watched* failed = nullptr;
    for (const Watched* w : done) {
      if (w->lastStatus == "Succeeded") continue;
      if (failed)
        note(i18n::fill(app.text("cli.wait.failed"), {failed->id, named(*failed->lastStatus)}));
      failed = w;
    }
    if (failed)
      return Error(i18n::fill(app.text("cli.wait.failed"),
                              {failed->id, shown(failed->lastStatus.value_or(""))}));
    return {};
  };
  // A line for each run still going on; the last one is the error.
  auto timedOut = [&]() -> Error {
    const Watched* last = nullptr;
    for (const Watched& w : runs) {
      if (w.finished) continue;
      if (last)
        note(i18n::fill(app.text("cli.wait.timeout"),
                        {last->id, named(last->lastStatus.value_or(""))}));
      last = &w;
    }
    return Error(i18n::fill(app.text("cli.wait.timeout"),
                            {last ? last->id : std::string(),
                             shown(last ? last->lastStatus.value_or("") : std::string())}));
  };

  for (;;) {
    const auto round = pacer.now();
    for (Watched& w : runs) {
      if (w.finished) continue;
      const auto attempt = pacer.now();
      if (attempt >= deadline) return timedOut();
      // The request may take no longer than the time left.
      const auto limit = deadline == net::Clock::time_point::max()
                             ? net::Clock::duration(kRequestTimeout)
                             : deadline - attempt;
      auto data = request(app, token, "GET", w.path, std::nullopt, config, limit);
      if (ctx.cancelled()) return app.fail("cli.transport");
      if (!data) {
        // A request cut at the deadline, or one that failed after it, is the timeout.
        if (pacer.now() >= deadline) return timedOut();
        if (!transient(data.error()) || w.failuresInARow == kWaitRetries)
          return std::move(data).error();
        ++w.failuresInARow;
        // The transport's own text speaks of a submission's request key, which waiting never
        // shows: the retry line names the failure alone.
        const std::string reason =
            data.error().isTransport() ? app.text("cli.wait.unreachable") : data.error().message();
        note(i18n::fill(app.text("cli.wait.retry"), {w.id, std::to_string(w.failuresInARow),
                                                     std::to_string(kWaitRetries), reason}));
        continue;
      }
      w.failuresInARow = 0;
      auto state = runState(*data, w.id);
      if (!state) return app.fail("cli.response");
      if (!w.lastStatus || *w.lastStatus != state->status)
        note(i18n::fill(app.text("cli.wait.status"), {w.id, named(state->status)}));
      w.lastStatus = state->status;
      if (state->finished) {
        w.finished = true;
        w.record.assign(*data);
        if (until == WaitUntil::any) return finish({&w});
      }
    }
    std::vector<const Watched*> done;
    for (const Watched& w : runs)
      if (w.finished) done.push_back(&w);
    if (done.size() == runs.size()) return finish(done);

    const auto next = round + settings.interval;
    if (next >= deadline) {
      if (!pacer.sleepUntil(deadline, ctx)) return app.fail("cli.transport");
      return timedOut();
    }
    if (!pacer.sleepUntil(next, ctx)) return app.fail("cli.transport");
  }
}

Result<std::string> submittedRun(App& app, std::string_view answer) {
  std::optional<std::string_view> raw;
  if (!json::decode(answer, json::Record().raw("runId", &raw))) return app.fail("cli.response");
  // The identifier becomes part of the run's route: only a valid one is used.
  auto runID = stringValue(raw);
  if (!runID || !validID(*runID)) return app.fail("cli.response");
  (void)app.Err->write(safeText("runId=" + *runID, app.redactor(), /*multiline=*/false) + "\n");
  return *runID;
}

Result<void> waitForSubmitted(App& app, const std::string& token, const Config& config,
                              std::string_view answer, const WaitSettings& settings, Pacer& pacer) {
  auto runID = submittedRun(app, answer);
  if (!runID) return std::move(runID).error();
  return waitForRun(app, token, config, *runID, settings, pacer);
}

WaitSettings waitSettings(App& app, const Options& flags) {
  return {std::chrono::seconds(flags.interval), std::chrono::seconds(flags.timeout),
          [&app, &flags](std::string_view record) { return printRuns(app, flags, record); },
          [&app, &flags](const std::vector<std::string_view>& records) {
            return printRecords(app, flags, records);
          }};
}

Result<void> waitCommand(App& app, const Call& call) {
  SystemPacer pacer;
  return waitForRuns(app, std::string(call.token), call.scope,
                     {call.operands.begin(), call.operands.end()}, waitSettings(app, call.flags),
                     pacer, call.flags.any ? WaitUntil::any : WaitUntil::all);
}

}  // namespace kovra
