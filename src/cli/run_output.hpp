#pragma once

// The output of run records, for the run commands and for wait: the views of `--output` (the
// platform's JSON, the default; a table for people; the bare run identifiers for pipelines),
// the finished statuses, and the notices on standard error (no run record in the answer; the
// command that fetches the next page).
//
// Finding run records in an answer's `data`:
//  1. An object with a `runs` array is a list answer; each object element of `runs` is a run
//     record (other elements are skipped). An empty `runs` is a list with no rows.
//  2. Otherwise an object with a non-empty string `runId` is one run record.
//  3. Anything else holds no run record.
// Members are found by name, an exact match first, otherwise one without regard to letter
// case. A string member shows its text, a number its text as written; a member that is
// absent, null, empty or of another kind is missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/command_table.hpp"
#include "platform/app.hpp"
#include "text/redactor.hpp"

namespace kovra {

// Prints platform `data` (the raw text of an answer's data) in the view of flags.output: JSON
// as App::outputRaw prints it, or the run records it holds as a table or as identifiers; an
// answer that holds no run record falls back to the JSON, with a notice on Err. After a list
// page whose string `nextToken` is a valid cursor, the command that fetches the next page goes
// to Err. The view names are the choices of the --output row (cli/command_table.cpp): a new
// view is a choice there and a branch here.
Result<void> printRuns(App& app, const Options& flags, std::string_view data);

// A status that ends a run: "Succeeded", "Failed", "Error", "Stopped" or "Terminated".
bool finishedStatus(std::string_view status);

struct RunRecord {
  std::optional<std::string> runID, name, status, createdAt, finishedAt;
};

struct RunAnswer {
  bool found = false;                    // a list answer or a run record (rules 1 and 2)
  std::vector<RunRecord> runs;           // in the answer's order
  std::optional<std::string> nextToken;  // a list answer's non-empty string `nextToken`
};

// The run records of the raw JSON `data`; found is false when `data` is no JSON.
RunAnswer findRuns(std::string_view data);

// Milliseconds since the epoch of an RFC 3339 time ("2026-12-17T04:19:52.123Z", an offset
// "+08:00" instead of "Z") or of a decimal integer of milliseconds; nothing for anything else.
std::optional<std::int64_t> parseTimestamp(std::string_view text);

// A duration in a short form: "42s", "3m12s", "2h5m", "3d4h"; below one second "0s".
std::string shortDuration(std::int64_t milliseconds);

// The DURATION cell: from createdAt to finishedAt, or to `nowMs` while the run has no
// finishedAt and its status is not a finished one (finishedStatus); nothing when a time is missing or unreadable or the end lies before the start.
std::optional<std::string> runDuration(const RunRecord& run, std::int64_t nowMs);

// The table: a header line (RUN ID, NAME, STATUS, CREATED, DURATION) and one line per run.
// Every cell is masked by `redact` and made terminal-safe in label mode; a missing member is
// "-". Columns are padded by display width and separated by two spaces; the last column is not
// padded. With `colour`, STATUS is green for "Succeeded", red for "Failed" and "Error", yellow
// for "Running" (the padding stays outside the colour).
std::string renderTable(const std::vector<RunRecord>& runs, const Redactor& redact, bool colour,
                        std::int64_t nowMs);

// One line per run that has a run identifier: the identifier, masked and terminal-safe.
std::string renderNames(const std::vector<RunRecord>& runs, const Redactor& redact);

// Whether STATUS may be coloured: standard output is a terminal, NO_COLOR is empty or unset and
// TERM is not "dumb".
bool statusColour(bool outIsTerminal, std::string_view noColor, std::string_view term);

// `value` as one word of a POSIX shell: unchanged when it holds only characters no shell
// treats specially, otherwise in single quotes.
std::string shellWord(std::string_view value);

}  // namespace kovra
