#pragma once

// The output of run records, for the run commands and for wait: the views of `--output` (the
// platform's JSON, the default; a table for people; the bare run identifiers for pipelines),
// the finished statuses, and the notices on standard error (no run record in the answer; the
// command that fetches the next page).
//
// Reading an answer's `data` (readRuns), with the record reader, only the members shown:
//  1. An object with a `runs` array is a list answer; each object element of `runs` is a run
//     record (other elements are skipped) and is handed to the view as it is read. An empty
//     `runs` is a list with no rows. A repeated `runs` takes its last value.
//  2. Otherwise an object with a non-empty string `runId` is one run record.
//  3. Anything else holds no run record; nothing was handed to the view.
// Members are matched by name as the record reader matches them (an exact match, otherwise one
// without regard to letter case; a repeated member takes its last value). A string member shows its
// text, a number its text as written; a member that is absent, null, empty or of another kind is
// missing. `rayClusters`, an object, shows its members as "alias=cluster" joined by "," in
// ascending order of the aliases; only the wide table reads it.
//
// A view (RunRows, the row writer) takes runs one at a time: add() holds a run, flush() writes
// those held (the runs of one page), finish() ends the view after the last flush. A walk over many
// pages adds each page's runs, flushes, and finishes once; nothing it held is kept after a flush.
// Cancellation of the App's context is looked at before each run is taken and before each row
// is written: the view then fails, and what was written stays written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "cli/command_table.hpp"
#include "platform/app.hpp"
#include "text/redactor.hpp"

namespace kovra {

// Prints platform `data` (the raw text of an answer's data) in the view of flags.output: JSON
// as App::outputRaw prints it, or the run records it holds in the view of runView(); an answer
// that holds no run record falls back to the JSON, with a notice on Err. After a list page
// with a `nextToken`, the command that fetches the next page goes to Err when the cursor is
// one --next-token takes, else a notice that more runs exist. The view names are the choices
// of the --output row (cli/command_table.cpp): a new view is a choice there and a branch in
// runView().
Result<void> printRuns(App& app, const Options& flags, std::string_view data);

// After a list page with a non-empty `token`: the command that fetches the next page (with the
// flags of this one that choose the runs and the view) as a line on Err, or, for a cursor kovra
// would refuse, that more runs exist (cli.output.morePages).
void nextPageNotice(App& app, const Options& flags, std::string_view token);

// A status that ends a run: "Succeeded", "Failed", "Error", "Stopped" or "Terminated".
bool finishedStatus(std::string_view status);

// The members of one run record that the views show, each as text or missing.
struct RunRecord {
  std::optional<std::string> runID, name, status, createdAt, finishedAt, submittedBy, rayClusters;
};

// Milliseconds since the epoch of an RFC 3339 time ("2026-12-17T04:19:52.123Z", an offset
// "+08:00" instead of "Z") or of a decimal integer of milliseconds; nothing for anything else.
std::optional<std::int64_t> parseTimestamp(std::string_view text);

// A duration in a short form: "42s", "3m12s", "2h5m", "3d4h"; below one second "0s".
std::string shortDuration(std::int64_t milliseconds);

// The DURATION cell: from createdAt to finishedAt, or to `nowMs` while the run has no
// finishedAt and its status is not a finished one (finishedStatus); nothing when a time is missing
// or unreadable or the end lies before the start.
std::optional<std::string> runDuration(const RunRecord& run, std::int64_t nowMs);

class RunRows {
 public:
  virtual ~RunRows() = default;
  // Takes one run; fails only when the context is cancelled.
  virtual Result<void> add(const RunRecord& run) = 0;
  // Forgets the runs taken since the last flush (a repeated `runs` member starts again).
  virtual void discard() = 0;
  // Writes the runs taken since the last flush.
  virtual Result<void> flush() = 0;
  // After the last flush: whatever the view says at its end.
  virtual Result<void> finish() = 0;
  // Whether it shows `rayClusters` (the wide table), which readRuns() then reads.
  virtual bool showsClusters() const { return false; }
};

// What one answer held besides its runs.
struct RunPage {
  bool found = false;                    // a list answer or a run record (rules 1 and 2)
  std::optional<std::string> nextToken;  // a list answer's `nextToken`, when a non-empty text
};

// Hands the run records of the raw JSON `data` to `rows` as they are read (rules above); reads
// `rayClusters` only when the view shows it. Fails only when `rows` fails; then, and when
// nothing is found, the runs taken are discarded.
Result<RunPage> readRuns(std::string_view data, RunRows& rows);

// A run member's raw JSON text as shown: a string's text or a number as written; nothing for a
// missing member, null, an empty string or another kind.
std::optional<std::string> shownText(const std::optional<std::string_view>& raw);

// The columns of the table; `wide` adds CREATED, FINISHED, SUBMITTED BY and RAY CLUSTERS.
struct TableLayout {
  bool wide = false;
  bool headers = true;  // false: no header line
  bool colour = false;  // STATUS coloured: green Succeeded, red Failed and Error, yellow Running
  std::size_t terminal = 0;  // the terminal's width in columns; 0 when not a terminal
  std::int64_t nowMs = 0;    // the time AGE and a running DURATION are counted to
};

// The widest a column grows: a longer cell is written whole and shifts the rest of its row
// (cut on a terminal).
inline constexpr std::size_t kMaxColumnWidth = 128;

// The table: a header line (RUN ID, NAME, STATUS, AGE, DURATION, and in the wide layout
// CREATED, FINISHED, SUBMITTED BY, RAY CLUSTERS) and one line per run. Every cell is masked and
// made terminal-safe in label mode; a missing member is "-". Columns are as wide as their widest
// cell (header included) up to kMaxColumnWidth, by display width, separated by two spaces; the
// last column is not padded. A flush writes its rows with the widths of everything flushed so
// far, so a later page may widen a column but never narrows one. On a terminal the columns are
// narrowed until a line fits its width, NAME first, then RAY CLUSTERS, SUBMITTED BY, CREATED,
// FINISHED and STATUS, none below its header's width and RUN ID never; a cell wider than its
// column is then cut with "…". In a pipe nothing is ever cut.
std::unique_ptr<RunRows> runTable(Writer& out, const CancelContext& ctx, Redactor redact,
                                  TableLayout layout);

// One line per run whose identifier passes the identifier rule and holds nothing masked; the
// others are left out, and finish() says on standard error how many (cli.output.namesLeftOut).
std::unique_ptr<RunRows> runNames(App& app);

// The view of --output: "table" or "wide" (the table with --no-headers; colour and cutting
// only when standard output is a terminal), "name", or nothing for "json".
std::unique_ptr<RunRows> runView(App& app, const Options& flags, std::int64_t nowMs);

// AGE: the time since `createdAt` (RFC 3339 or epoch milliseconds) in its largest unit, as
// "45s", "12m", "3h", "5d" or "2y" (days below two years); "0s" for a time ahead of `nowMs`.
std::optional<std::string> runAge(const std::optional<std::string>& createdAt, std::int64_t nowMs);

// `cell` cut to at most `width` display columns, the last of them "…" when anything was cut.
std::string cutToWidth(std::string_view cell, std::size_t width);

// Whether STATUS may be coloured: standard output is a terminal, NO_COLOR is empty or unset and
// TERM is not "dumb".
bool statusColour(bool outIsTerminal, std::string_view noColor, std::string_view term);

// `value` as one word of a POSIX shell: unchanged when it holds only characters no shell
// treats specially, otherwise in single quotes.
std::string shellWord(std::string_view value);

}  // namespace kovra
