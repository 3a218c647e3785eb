#pragma once

// The views of `--output` for the run commands: the platform's JSON (the default), a table for
// people, and the bare run identifiers for pipelines.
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

#include "text/redactor.hpp"

namespace kovra {

enum class OutputView { json, table, name };

// "json", "table" or "name"; nothing for any other text.
std::optional<OutputView> outputView(std::string_view value);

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
// finishedAt and its status is not a finished one ("Succeeded", "Failed", "Error", "Stopped",
// "Terminated"); nothing when a time is missing or unreadable or the end lies before the start.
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
