#include "cli/run_output.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "i18n/catalogue.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

const json::Value* member(const json::Value::Object& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &it->second;
  for (const auto& [key, value] : object)
    if (ascii::equalFold(key, name)) return &value;
  return nullptr;
}

std::optional<std::string> textMember(const json::Value::Object& object, std::string_view name) {
  const json::Value* v = member(object, name);
  if (!v || (v->kind() != json::Value::Kind::string && v->kind() != json::Value::Kind::number) ||
      v->text().empty())
    return std::nullopt;
  return v->text();
}

RunRecord record(const json::Value::Object& object) {
  return {textMember(object, "runId"), textMember(object, "workflowName"),
          textMember(object, "status"), textMember(object, "createdAt"),
          textMember(object, "finishedAt")};
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly `count` decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned* out) {
  if (pos + count > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *out = v;
  return true;
}

const char* statusColourCode(std::string_view status) {
  if (status == "Succeeded") return "\x1b[32m";
  if (status == "Failed" || status == "Error") return "\x1b[31m";
  if (status == "Running") return "\x1b[33m";
  return nullptr;
}

std::string cell(const std::optional<std::string>& value, const Redactor& redact) {
  if (!value) return "-";
  return safeText(*value, redact, /*multiline=*/false);
}

// A line of standard error: the catalogue text of `key` with its hole filled by `command`,
// masked and made terminal-safe.
void notice(App& app, std::string_view key, std::string_view command = {}) {
  const std::string text = i18n::fill(app.text(key), {command});
  (void)app.Err->write(safeText(text, app.redactor(), /*multiline=*/false) + "\n");
}

// The command line that fetches the page after this one, with the flags of this one that
// choose what is listed and how it is shown.
std::string nextPageCommand(const App& app, const Options& o, std::string_view token) {
  std::string command = "kovra workflow list";
  auto add = [&](std::string_view flag, std::string_view value) {
    command.append(" ").append(flag).append(" ").append(shellWord(value));
  };
  if (o.config != app.configPath()) add("--config", o.config);
  if (!o.workspace.empty()) add("--workspace", o.workspace);
  if (!o.instance.empty()) add("--instance", o.instance);
  if (!o.endpoint.empty()) add("--endpoint", o.endpoint);
  if (o.maxResults != 20) add("--max-results", std::to_string(o.maxResults));
  add("-o", o.output);
  add("--next-token", token);
  return command;
}

}  // namespace

Result<void> printRuns(App& app, const Options& o, std::string_view data) {
  if (o.output != "table" && o.output != "name") return app.outputRaw(data);
  RunAnswer answer = findRuns(data);
  if (!answer.found) {
    auto printed = app.outputRaw(data);
    if (printed) notice(app, "cli.output.noRuns");
    return printed;
  }
  const Redactor redact = app.redactor();
  std::string text;
  if (o.output == "table") {
    bool colour = statusColour(app.Out->isTerminal(), app.Getenv("NO_COLOR"), app.Getenv("TERM"));
    text = renderTable(answer.runs, redact, colour, app.Now());
  } else {
    text = renderNames(answer.runs, redact);
  }
  if (auto written = app.Out->write(text); !written) return written;
  // A cursor kovra would refuse is not offered as a command.
  if (answer.nextToken && !answer.nextToken->empty() && validCursor(*answer.nextToken))
    notice(app, "cli.output.nextPage", nextPageCommand(app, o, *answer.nextToken));
  return {};
}

bool finishedStatus(std::string_view status) {
  for (std::string_view s : {"Succeeded", "Failed", "Error", "Stopped", "Terminated"})
    if (status == s) return true;
  return false;
}

RunAnswer findRuns(std::string_view data) {
  RunAnswer answer;
  auto parsed = json::parse(data);
  if (!parsed || parsed->kind() != json::Value::Kind::object) return answer;
  const json::Value::Object& object = parsed->object();
  if (const json::Value* runs = member(object, "runs");
      runs && runs->kind() == json::Value::Kind::array) {
    answer.found = true;
    for (const json::Value& element : runs->array())
      if (element.kind() == json::Value::Kind::object)
        answer.runs.push_back(record(element.object()));
    if (const json::Value* next = member(object, "nextToken");
        next && next->kind() == json::Value::Kind::string && !next->text().empty())
      answer.nextToken = next->text();
    return answer;
  }
  if (const json::Value* id = member(object, "runId");
      id && id->kind() == json::Value::Kind::string && !id->text().empty()) {
    answer.found = true;
    answer.runs.push_back(record(object));
  }
  return answer;
}

std::optional<std::int64_t> parseTimestamp(std::string_view text) {
  if (!text.empty() && text.size() <= 18 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t ms = 0;
    for (char c : text) ms = ms * 10 + (c - '0');
    return ms;
  }
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, &hour) ||
      text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' ||
      !digits(text, 17, 2, &second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    std::int64_t scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    if (!digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = (text[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

std::string shortDuration(std::int64_t milliseconds) {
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
  if (run.finishedAt)
    end = parseTimestamp(*run.finishedAt);
  else if (!run.status || !finishedStatus(*run.status))
    end = nowMs;
  if (!end || *end < *start) return std::nullopt;
  return shortDuration(*end - *start);
}

std::string renderTable(const std::vector<RunRecord>& runs, const Redactor& redact, bool colour,
                        std::int64_t nowMs) {
  constexpr std::size_t kColumns = 5;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows;
  rows.push_back({"RUN ID", "NAME", "STATUS", "CREATED", "DURATION"});
  for (const RunRecord& run : runs)
    rows.push_back({cell(run.runID, redact), cell(run.name, redact), cell(run.status, redact),
                    cell(run.createdAt, redact), cell(runDuration(run, nowMs), redact)});
  std::array<std::size_t, kColumns> width{};
  std::vector<std::array<std::size_t, kColumns>> widths;
  for (const Row& row : rows) {
    auto& w = widths.emplace_back();
    for (std::size_t c = 0; c < kColumns; ++c) {
      w[c] = utf8::displayWidth(row[c]);
      width[c] = std::max(width[c], w[c]);
    }
  }
  constexpr std::size_t kStatus = 2;
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const char* code = nullptr;
    if (colour && r > 0 && runs[r - 1].status) code = statusColourCode(*runs[r - 1].status);
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (c == kStatus && code) out += code;
      out += rows[r][c];
      if (c == kStatus && code) out += "\x1b[0m";
      if (c + 1 < kColumns) out.append(width[c] - widths[r][c] + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string renderNames(const std::vector<RunRecord>& runs, const Redactor& redact) {
  std::string out;
  for (const RunRecord& run : runs)
    if (run.runID) out += safeText(*run.runID, redact, /*multiline=*/false) + "\n";
  return out;
}

bool statusColour(bool outIsTerminal, std::string_view noColor, std::string_view term) {
  return outIsTerminal && noColor.empty() && term != "dumb";
}

std::string shellWord(std::string_view value) {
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

}  // namespace kovra
