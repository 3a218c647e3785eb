/*
 * Turns the raw JSON of a platform answer into the chosen view of run records, and holds the
 * helpers those views use for times, widths and shell words. printRuns asks runView for a view, or
 * prints the raw JSON when there is none. Otherwise readRuns decodes the answer once, fills a
 * reused RawRun for each element of `runs`, converts it through shownText into a RunRecord, and
 * hands that record to the view. A view holds one page's rows until flush() writes them and
 * finish() ends the output. Table measures cell widths across flushes and fits them to the
 * terminal. Names prints only those identifiers that pass both the identifier rule and the mask
 * check, and counts the ones it leaves out.
 */
#include "cli/run_output.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "i18n/catalogue.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February and any leap day fall at the end of the year. Tracing
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Subtracting 399 before dividing makes the era round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year counted from March 1: March gives month index 0 and January index 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule. The caller checks that m lies in 1..12 before it calls, so days[m - 1]
  // stays in range.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly `count` decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned* out) {
  // Fails, leaving *out unset, when the text ends early; a non-digit also fails.
  if (pos + count > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *out = v;
  return true;
}

// ANSI colour codes (green, red, yellow). nullptr leaves an unknown status uncoloured.
const char* statusColourCode(std::string_view status) {
  if (status == "Succeeded") return "\x1b[32m";
  if (status == "Failed" || status == "Error") return "\x1b[31m";
  if (status == "Running") return "\x1b[33m";
  return nullptr;
}

// A line of standard error: the catalogue text of `key` with its hole filled by `command`,
// masked and made terminal-safe.
void notice(App& app, std::string_view key, std::string_view command = {}) {
  // The result of the write is discarded, so a notice never changes the command's result.
  const std::string text = i18n::fill(app.text(key), {command});
  (void)app.Err->write(safeText(text, app.redactor(), /*multiline=*/false) + "\n");
}

// The command line that fetches the page after this one, with the flags of this one that
// choose what is listed and how it is shown.
std::string nextPageCommand(const App& app, const Options& o, std::string_view token) {
  // Flags are added only where they differ from the defaults; the output flag and the cursor are
  // always added, and the cursor comes last. With default flags, -o table and the token "abc",
  // this gives "kovra workflow list -o table --next-token abc".
  std::string command = "kovra workflow list";
  auto add = [&](std::string_view flag, std::string_view value) {
    command.append(" ").append(flag).append(" ").append(shellWord(value));
  };
  if (o.config != app.configPath()) add("--config", o.config);
  if (!o.workspace.empty()) add("--workspace", o.workspace);
  if (!o.instance.empty()) add("--instance", o.instance);
  if (!o.endpoint.empty()) add("--endpoint", o.endpoint);
  if (o.maxResults != 20) add("--max-results", std::to_string(o.maxResults));
  for (const std::string& status : o.status.values) add("--status", status);
  // `since` is held in seconds and is written back with an "s" suffix.
  if (o.since > 0) add("--since", std::to_string(o.since) + "s");
  add("-o", o.output);
  add("--next-token", token);
  return command;
}

}  // namespace

void nextPageNotice(App& app, const Options& o, std::string_view token) {
  // An empty cursor means the list has ended, so nothing is said.
  if (token.empty()) return;
  // A cursor kovra would refuse is not offered as a command, but the list is still said to go on.
  if (validCursor(token))
    notice(app, "cli.output.nextPage", nextPageCommand(app, o, token));
  else
    notice(app, "cli.output.morePages");
}

Result<void> printRuns(App& app, const Options& o, std::string_view data) {
  auto rows = runView(app, o, app.Now());
  // No view (the JSON output) prints the answer exactly as received.
  if (!rows) return app.outputRaw(data);
  auto page = readRuns(data, *rows);
  if (!page) return std::move(page).error();
  if (!page->found) {
    auto printed = app.outputRaw(data);
    // The no-runs notice follows the raw JSON only when that JSON was printed.
    if (printed) notice(app, "cli.output.noRuns");
    return printed;
  }
  // The rows are written and the view is finished before the next-page line goes to Err, so that
  // line comes after the last row.
  if (auto written = rows->flush(); !written) return written;
  if (auto finished = rows->finish(); !finished) return finished;
  if (page->nextToken) nextPageNotice(app, o, *page->nextToken);
  return {};
}

bool finishedStatus(std::string_view status) {
  // The match is exact and case-sensitive: "failed" is not a finished status.
  for (std::string_view s : {"Succeeded", "Failed", "Error", "Stopped", "Terminated"})
    if (status == s) return true;
  return false;
}

std::optional<std::int64_t> parseTimestamp(std::string_view text) {
  // A run of at most 18 digits is read as epoch milliseconds. Eighteen digits stay below the int64
  // limit, so the sum cannot overflow.
  if (!text.empty() && text.size() <= 18 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t ms = 0;
    for (char c : text) ms = ms * 10 + (c - '0');
    return ms;
  }
  unsigned year, month, day, hour, minute, second;
  // The fixed positions of YYYY-MM-DDTHH:MM:SS. The size check comes before any indexing past
  // position 3, so text[4] through text[16] are always in bounds.
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, &hour) ||
      text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' ||
      !digits(text, 17, 2, &second))
    return std::nullopt;
  // second may be 60 to allow a leap second. daysInMonth runs only after month has been checked.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    // Only the first three fraction digits count, because scale drops to 0 after them: ".5" gives
    // 500 and ".123456" gives 123.
    std::int64_t scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A '.' with no digits after it is refused.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    // The bounds check on pos + 3 comes before text[pos + 3] is read. digits() checks the other
    // positions.
    if (!digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    // A "+08:00" offset means local time is ahead of UTC, so 480 minutes are subtracted later:
    // "1970-01-01T08:00:00+08:00" gives 0.
    offsetMinutes = (text[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 60 + om);
    pos += 6;
  } else {
    // A time without a zone is refused.
    return std::nullopt;
  }
  // Any text left after the zone is refused.
  if (pos != text.size()) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

std::string shortDuration(std::int64_t milliseconds) {
  // Truncates: 192000 ms gives s=192 and "3m12s", and 7500000 ms gives s=7500 and "2h5m". Each
  // form shows only its two largest units.
  std::int64_t s = milliseconds / 1000;
  auto n = [](std::int64_t v) { return std::to_string(v); };
  if (s < 60) return n(s) + "s";
  if (s < 3600) return n(s / 60) + "m" + n(s % 60) + "s";
  if (s < 86400) return n(s / 3600) + "h" + n(s / 60 % 60) + "m";
  return n(s / 86400) + "d" + n(s / 3600 % 24) + "h";
}

std::optional<std::string> runDuration(const RunRecord& run, std::int64_t nowMs) {
  if (!run.createdAt) return std::nullopt;
  auto start = parseTimestamp(*run.createdAt);
  if (!start) return std::nullopt;
  std::optional<std::int64_t> end;
  // An unreadable finishedAt leaves `end` empty, so no duration is shown.
  if (run.finishedAt)
    end = parseTimestamp(*run.finishedAt);
  else if (!run.status || !finishedStatus(*run.status))
    end = nowMs;
  if (!end || *end < *start) return std::nullopt;
  return shortDuration(*end - *start);
}

bool statusColour(bool outIsTerminal, std::string_view noColor, std::string_view term) {
  return outIsTerminal && noColor.empty() && term != "dumb";
}

std::string shellWord(std::string_view value) {
  // An empty value is never plain, so it becomes '' .
  bool plain = !value.empty();
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-_./:=@%+,").find(c) == std::string_view::npos)
      plain = false;
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A member's raw JSON text as shown: a string's text or a number as written; nothing for a
// missing member, null, an empty string or another kind.
std::optional<std::string> shownText(const std::optional<std::string_view>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  const char first = raw->front();
  if (first == '"') {
    // The two-byte raw text "" is an empty string, which counts as missing.
    if (raw->size() == 2) return std::nullopt;
    // Nearly every member is a plain string: its text stands between the quotes as it is.
    if (const std::string_view inner = raw->substr(1, raw->size() - 2);
        raw->back() == '"' && inner.find('\\') == std::string_view::npos && utf8::isValid(inner))
      return std::string(inner);
    auto value = json::parse(*raw);
    if (!value || value->kind() != json::Value::Kind::string) return std::nullopt;
    return value->text();
  }
  // A number keeps its written form, e.g. 1.5e3 stays "1.5e3". true, false, null, arrays and
  // objects are missing.
  if (first == '-' || (first >= '0' && first <= '9')) return std::string(*raw);
  return std::nullopt;
}

namespace {

// `rayClusters` as "alias=cluster,..." in ascending order of the aliases; nothing unless it is
// an object with at least one member. Only this member, small, is read as a generic value (its
// names are not known beforehand), and only for the wide table.
std::optional<std::string> clusterText(const std::optional<std::string_view>& raw) {
  // A value that is not an object is shown as a plain member would be, so a string rayClusters
  // shows its text.
  if (!raw || raw->empty() || raw->front() != '{') return shownText(raw);
  auto value = json::parse(*raw);
  if (!value || value->kind() != json::Value::Kind::object || value->object().empty())
    return std::nullopt;
  std::string out;
  for (const auto& [alias, cluster] : value->object()) {
    if (!out.empty()) out += ',';
    out += alias;
    out += '=';
    // A cluster that is neither a string nor a number shows as '-': {"a":"c1","b":{}} gives
    // "a=c1,b=-".
    if (cluster.kind() == json::Value::Kind::string || cluster.kind() == json::Value::Kind::number)
      out += cluster.text();
    else
      out += '-';
  }
  return out;
}

// The raw members of one run record, read by one reusable record.
struct RawRun {
  // The raw JSON text of each member. fields() turns these into owned strings.
  std::optional<std::string_view> runID, name, status, createdAt, finishedAt, submittedBy,
      rayClusters;

  json::Record record(bool clusters) {
    json::Record r;
    r.raw("runId", &runID)
        .raw("workflowName", &name)
        .raw("status", &status)
        .raw("createdAt", &createdAt)
        .raw("finishedAt", &finishedAt)
        .raw("submittedBy", &submittedBy);
    // When the wide table is not in use, rayClusters is never bound and so stays missing.
    if (clusters) r.raw("rayClusters", &rayClusters);
    return r;
  }
  // Reset before each element, so a member absent from this element does not keep the previous
  // element's value.
  void clear() { *this = RawRun(); }
  RunRecord fields() const {
    return {shownText(runID),        shownText(name),       shownText(status),
            shownText(createdAt),    shownText(finishedAt), shownText(submittedBy),
            clusterText(rayClusters)};
  }
};

bool objectText(std::string_view raw) {
  // Only elements whose first non-blank character is '{' are taken; 7 or null inside `runs` are
  // skipped.
  std::size_t at = raw.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && raw[at] == '{';
}

}  // namespace

Result<RunPage> readRuns(std::string_view data, RunRows& rows) {
  const bool clusters = rows.showsClusters();
  RunPage page;
  RawRun element;
  // Built once and bound to `element`'s members, so every array element is decoded into the same
  // RawRun.
  const json::Record elementRecord = element.record(clusters);
  Result<void> failed;  // the view's own failure, kept apart from the reader's
  // A view failure is stored in `failed` as well as returned, because the decode then fails too
  // and the two must be told apart.
  auto take = [&](json::Element& e) -> Result<void> {
    if (!objectText(e.raw())) return {};
    element.clear();
    if (auto r = e.decode(elementRecord); !r) return r;
    if (auto r = rows.add(element.fields()); !r) {
      failed = r;
      return r;
    }
    return {};
  };
  bool list = false;
  RawRun top;
  std::optional<std::string_view> next;
  json::Record answer = top.record(clusters);
  // Called when a repeated `runs` member starts, so only the last array's rows remain.
  auto restart = [&rows] { rows.discard(); };
  answer.arrayAsRead("runs", take, restart, &list).raw("nextToken", &next);
  auto decoded = json::decode(data, answer);
  // A Result<void> that is false holds the view's error. It wins over any decode result.
  if (!failed) {
    rows.discard();
    return std::move(failed).error();
  }
  // `list` is set only when `runs` was read as an array.
  if (decoded && list) {
    page.found = true;
    page.nextToken = shownText(next);
    return page;
  }
  // Rows taken from a `runs` that turned out not to be a list answer are dropped before falling
  // back to a single record.
  rows.discard();
  // Not a list (or `runs` of another kind): one run record, or nothing.
  if (!decoded) {
    // A failed decode may have left `top` half filled, so it is cleared and the answer is read
    // again without the array handler.
    top.clear();
    if (!json::decode(data, top.record(clusters))) return page;
  }
  RunRecord run = top.fields();
  // runId must be a JSON string with text: a numeric runId, though shown as text elsewhere, does
  // not make an answer one run record.
  if (!top.runID || top.runID->front() != '"' || !run.runID) return page;
  page.found = true;
  if (auto r = rows.add(run); !r) {
    rows.discard();
    return std::move(r).error();
  }
  return page;
}

std::optional<std::string> runAge(const std::optional<std::string>& createdAt, std::int64_t nowMs) {
  if (!createdAt) return std::nullopt;
  auto start = parseTimestamp(*createdAt);
  if (!start) return std::nullopt;
  // A time ahead of now is clamped to 0 and shows as "0s".
  const std::int64_t s = std::max<std::int64_t>(0, nowMs - *start) / 1000;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  // Years are counted as 365 days: 400 days shows "400d", 800 days shows "2y".
  if (s < 2 * 365 * 86400) return std::to_string(s / 86400) + "d";
  return std::to_string(s / (365 * 86400)) + "y";
}

std::string cutToWidth(std::string_view cell, std::size_t width) {
  if (utf8::displayWidth(cell) <= width) return std::string(cell);
  // width is at least 1 after this, and the cell is wider than width, so width - 1 below cannot
  // underflow.
  if (width == 0) return {};
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < cell.size();) {
    utf8::Decoded d = utf8::decode(cell, i);
    std::string_view piece = cell.substr(i, d.length);
    std::size_t w = utf8::displayWidth(piece);
    // One column is kept for the "…". A wide character that does not fit stops the cut even if one
    // column is left free: "abcdef" at width 4 gives "abc…".
    if (used + w > width - 1) break;
    out.append(piece);
    used += w;
    i += d.length;
  }
  return out + "…";
}

namespace {

// Indexed by Column, so the headers, the cells and the widths share one order.
constexpr std::string_view kHeaders[] = {"RUN ID",   "NAME",         "STATUS",
                                         "AGE",      "DURATION",     "CREATED",
                                         "FINISHED", "SUBMITTED BY", "RAY CLUSTERS"};
enum Column : std::size_t {
  kRunID,
  kName,
  kStatus,
  kAge,
  kDuration,
  kCreated,
  kFinished,
  kSubmittedBy,
  kClusters
};
// The narrow table shows the first five columns, RUN ID to DURATION; the wide one shows all nine.
constexpr std::size_t kNarrowColumns = 5;
constexpr std::size_t kWideColumns = 9;
// The order in which columns give up width on a narrow terminal. RUN ID is never cut (a cut
// identifier names nothing); AGE and DURATION are never wider than their headers.
constexpr Column kNarrowingOrder[] = {kName, kClusters, kSubmittedBy, kCreated, kFinished, kStatus};

// Output is handed to the writer in pieces of about this size, each ending with a row.
constexpr std::size_t kPiece = 64 * 1024;

Error interrupted() { return Error("interrupted"); }

// Holds one page's rows and writes them at flush(). measured_ only ever grows across flushes, so a
// later page can widen a column but never narrow one.
class Table final : public RunRows {
 public:
  Table(Writer& out, const CancelContext& ctx, Redactor redact, TableLayout layout)
      : out_(out),
        ctx_(ctx),
        redact_(std::move(redact)),
        layout_(layout),
        columns_(layout.wide ? kWideColumns : kNarrowColumns) {
    // A column starts at its header's width, so the header always fits.
    for (std::size_t c = 0; c < columns_; ++c) measured_[c] = utf8::displayWidth(kHeaders[c]);
  }

  Result<void> add(const RunRecord& run) override {
    if (ctx_.cancelled()) return interrupted();
    Row row;
    // AGE and DURATION have no member; their nullptr entries pick the value computed below.
    const std::optional<std::string>* members[] = {
        &run.runID,     &run.name,       &run.status,      nullptr,         nullptr,
        &run.createdAt, &run.finishedAt, &run.submittedBy, &run.rayClusters};
    for (std::size_t c = 0; c < columns_; ++c) {
      std::optional<std::string> computed;
      if (c == kAge)
        computed = runAge(run.createdAt, layout_.nowMs);
      else if (c == kDuration)
        computed = runDuration(run, layout_.nowMs);
      const std::optional<std::string>& value = members[c] ? *members[c] : computed;
      // Every cell is masked and made terminal-safe, and a missing value shows as "-".
      row.cells[c] = value ? safeText(*value, redact_, /*multiline=*/false) : "-";
      row.widths[c] = utf8::displayWidth(row.cells[c]);
    }
    // Only the statuses statusColourCode knows get a colour.
    if (layout_.colour && run.status) row.colour = statusColourCode(*run.status);
    held_.push_back(std::move(row));
    return {};
  }

  void discard() override { held_.clear(); }

  Result<void> flush() override {
    for (const Row& row : held_)
      for (std::size_t c = 0; c < columns_; ++c)
        measured_[c] = std::max(measured_[c], std::min(row.widths[c], kMaxColumnWidth));
    // fit() narrows a copy, so the terminal cut never shrinks measured_ for later pages.
    std::array<std::size_t, kWideColumns> widths = measured_;
    if (layout_.terminal > 0) fit(widths);
    std::string text;
    if (layout_.headers && !headerWritten_) {
      Row header;
      for (std::size_t c = 0; c < columns_; ++c) {
        header.cells[c] = std::string(kHeaders[c]);
        header.widths[c] = utf8::displayWidth(kHeaders[c]);
      }
      append(text, header, widths);
    }
    // Set even when headers are off, so finish() does not flush a second time.
    headerWritten_ = true;
    std::vector<Row> rows = std::move(held_);
    // Leaves held_ empty after the move, ready for the next page.
    held_.clear();
    for (const Row& row : rows) {
      if (ctx_.cancelled()) return interrupted();
      append(text, row, widths);
      // Output goes to the writer in pieces of at least kPiece bytes, each ending on a whole row.
      if (text.size() >= kPiece) {
        if (auto w = out_.write(text); !w) return w;
        text.clear();
      }
    }
    if (!text.empty()) return out_.write(text);
    return {};
  }

  Result<void> finish() override {
    if (!headerWritten_) return flush();  // an empty table still has its header
    return {};
  }

  bool showsClusters() const override { return layout_.wide; }

 private:
  struct Row {
    std::array<std::string, kWideColumns> cells;
    std::array<std::size_t, kWideColumns> widths{};
    const char* colour = nullptr;
  };

  // Narrows the columns, in kNarrowingOrder, until a line fits the terminal.
  void fit(std::array<std::size_t, kWideColumns>& widths) const {
    // Starts from the two-space gaps between columns. In a narrow layout with widths 10,20,7,3,8
    // the total is 48+8 = 56; on a 50-column terminal NAME gives up 6 and becomes 14.
    std::size_t total = 2 * (columns_ - 1);
    for (std::size_t c = 0; c < columns_; ++c) total += widths[c];
    for (Column c : kNarrowingOrder) {
      if (total <= layout_.terminal) return;
      // Columns of the wide layout are skipped in the narrow one.
      if (c >= columns_) continue;
      const std::size_t least = utf8::displayWidth(kHeaders[c]);
      // No column shrinks below its header's width. If every column is at that floor, lines stay
      // wider than the terminal.
      if (widths[c] <= least) continue;
      const std::size_t give = std::min(widths[c] - least, total - layout_.terminal);
      widths[c] -= give;
      total -= give;
    }
  }

  void append(std::string& text, const Row& row,
              const std::array<std::size_t, kWideColumns>& widths) const {
    for (std::size_t c = 0; c < columns_; ++c) {
      const bool last = c + 1 == columns_;
      std::size_t shown = row.widths[c];
      // The colour wraps only the STATUS text. Padding is counted from the display width, so the
      // escape bytes do not shift the columns.
      const char* code = c == kStatus ? row.colour : nullptr;
      if (code) text += code;
      // Cells are cut only on a terminal; in a pipe a long cell is written whole and shifts the
      // rest of its row.
      if (layout_.terminal > 0 && shown > widths[c]) {
        std::string cut = cutToWidth(row.cells[c], widths[c]);
        shown = utf8::displayWidth(cut);
        text += cut;
      } else {
        text += row.cells[c];
      }
      if (code) text += "\x1b[0m";
      // The last column gets no padding, so lines have no trailing spaces.
      if (!last) text.append((shown < widths[c] ? widths[c] - shown : 0) + 2, ' ');
    }
    text += '\n';
  }

  Writer& out_;
  const CancelContext& ctx_;
  Redactor redact_;
  TableLayout layout_;
  std::size_t columns_;
  std::array<std::size_t, kWideColumns> measured_{};
  std::vector<Row> held_;
  bool headerWritten_ = false;
};

// Keeps a page's identifiers in held_ and counts that page's rejected runs in heldLeftOut_. That
// count joins leftOut_ only at flush, so the runs of a discarded page never count as left out.
class Names final : public RunRows {
 public:
  explicit Names(App& app) : app_(app), redact_(app.redactor()) {}

  Result<void> add(const RunRecord& run) override {
    if (app_.Context && app_.Context->cancelled()) return interrupted();
    // Each line may become a command's argument: only what is an identifier, and shows no
    // secret, is printed.
    if (run.runID && validID(*run.runID) && redact_.clean(*run.runID))
      held_.push_back(*run.runID);
    else
      ++heldLeftOut_;
    return {};
  }

  void discard() override {
    held_.clear();
    heldLeftOut_ = 0;
  }

  Result<void> flush() override {
    leftOut_ += heldLeftOut_;
    heldLeftOut_ = 0;
    std::string text;
    for (const std::string& id : held_) {
      if (app_.Context && app_.Context->cancelled()) return interrupted();
      text += id;
      text += '\n';
      if (text.size() >= kPiece) {
        if (auto w = app_.Out->write(text); !w) return w;
        text.clear();
      }
    }
    held_.clear();
    if (!text.empty()) return app_.Out->write(text);
    return {};
  }

  Result<void> finish() override {
    if (leftOut_ > 0) {
      std::string line = app_.text("cli.output.namesLeftOut");
      // The first "%s" in the catalogue text is replaced by the count.
      if (auto at = line.find("%s"); at != std::string::npos)
        line.replace(at, 2, std::to_string(leftOut_));
      (void)app_.Err->write(line + "\n");
    }
    return {};
  }

 private:
  App& app_;
  Redactor redact_;
  std::vector<std::string> held_;
  std::size_t heldLeftOut_ = 0;
  std::size_t leftOut_ = 0;
};

}  // namespace

std::unique_ptr<RunRows> runTable(Writer& out, const CancelContext& ctx, Redactor redact,
                                  TableLayout layout) {
  return std::make_unique<Table>(out, ctx, std::move(redact), layout);
}

std::unique_ptr<RunRows> runNames(App& app) { return std::make_unique<Names>(app); }

std::unique_ptr<RunRows> runView(App& app, const Options& flags, std::int64_t nowMs) {
  if (flags.output == "name") return runNames(app);
  // Any other output value yields no view, and printRuns then prints the raw JSON.
  if (flags.output != "table" && flags.output != "wide") return nullptr;
  // Used when the App has no context. Being static, it outlives the Table that keeps a reference
  // to it.
  static const CancelContext background;
  const bool terminal = app.Out->isTerminal();
  TableLayout layout;
  layout.wide = flags.output == "wide";
  layout.headers = !flags.noHeaders;
  layout.colour = statusColour(terminal, app.Getenv("NO_COLOR"), app.Getenv("TERM"));
  // A width of 0 turns off both fitting and cutting.
  layout.terminal = terminal ? app.Out->terminalWidth() : 0;
  layout.nowMs = nowMs;
  return runTable(*app.Out, app.Context ? *app.Context : background, app.redactor(), layout);
}

}  // namespace kovra
