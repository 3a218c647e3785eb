#include "logs/workflow_logs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "logs/terminal_text.hpp"
#include "platform/ids.hpp"

namespace kovra {

json::Record NodeLogs::record() {
  json::Record r;
  r.field("executionId", &ExecutionID)
      .field("nodeKey", &NodeKey)
      .field("nodeName", &NodeName)
      .field("attempt", &Attempt)
      .field("status", &Status)
      .field("logs", &Logs)
      .field("truncated", &Truncated);
  return r;
}

json::Record runLogsRecord(RunLogs& page, NodeLogs& item) {
  // One record for every item, filling `item`: a page may hold thousands of small items.
  auto itemRecord = std::make_shared<const json::Record>(item.record());
  json::Record r;
  r.field("runId", &page.RunID)
      .field("status", &page.Status)
      .field("nextToken", &page.NextToken)
      .arrayAsRead(
          "items",
          [&page, &item, itemRecord](json::Element& e) -> Result<void> {
            item = NodeLogs();
            if (auto ok = e.decode(*itemRecord); !ok) return ok;
            page.Items.push_back(std::move(item));
            return {};
          },
          [&page] { page.Items.clear(); }, &page.ItemsPresent);
  return r;
}

Result<RunLogs> decodeRunLogs(std::string_view data) {
  RunLogs page;
  NodeLogs item;
  // The items are read in the same pass that checks the page; a page that fails anywhere is
  // dropped whole, so nothing of it is printed.
  if (auto ok = json::decode(data, runLogsRecord(page, item)); !ok) return std::move(ok).error();
  return page;
}

namespace {

// The notice key of an item status other than "Available", and whether it means lost logs.
struct Notice {
  std::string_view status;
  std::string_view key;
  bool incomplete;
};
constexpr Notice kNotices[] = {
    {"Empty", "cli.logs.empty", false},
    {"NotStarted", "cli.logs.notStarted", false},
    {"Pending", "cli.logs.pending", false},
    {"Unavailable", "cli.logs.unavailable", true},
    {"QueryFailed", "cli.logs.queryFailed", true},
};

// Appends `logs`, masked and escaped by terminalText in text mode, to `out`. Log text nearly
// always holds nothing to mask and is escaped as it is. Otherwise large texts are masked in
// pieces that end at a line feed, so that no masked copy of the whole text is made: neither the
// token (while it holds no line feed) nor the token pattern can span a line feed, and neither
// can a CR LF pair or a UTF-8 sequence, so the result is the same.
void appendLogText(const Redactor& redact, LargeString& out, std::string_view logs) {
  constexpr std::size_t kPiece = 64 * 1024;
  if (redact.clean(logs)) {
    appendTerminalText(out, logs, /*multiline=*/true);
    return;
  }
  if (logs.size() <= kPiece || redact.spansLines()) {
    appendTerminalText(out, redact(logs), /*multiline=*/true);
    return;
  }
  while (!logs.empty()) {
    std::size_t lf = logs.size() > kPiece ? logs.find('\n', kPiece - 1) : std::string_view::npos;
    std::size_t cut = lf == std::string_view::npos ? logs.size() : lf + 1;
    const std::string_view piece = logs.substr(0, cut);
    if (redact.clean(piece)) {
      appendTerminalText(out, piece, /*multiline=*/true);
    } else {
      appendTerminalText(out, redact(piece), /*multiline=*/true);
    }
    logs.remove_prefix(cut);
  }
}

// Standard output of the query, gathered into few large writes: the text of many small
// executions goes out together. Whatever is pending is written before each notice, at the end of
// each page and before the query returns, so that a terminal showing both streams shows them in
// the order they were produced. A failed write on standard output ends the query.
class QueryOutput {
 public:
  // Gathered text is written once it reaches this size.
  static constexpr std::size_t kGather = 1 << 20;

  explicit QueryOutput(const LogPrinter& printer) : printer_(printer) {}

  // Takes over `memory` (a page answer no longer needed) as the buffer, when nothing is pending:
  // it is mapped already and usually large enough for the page's text.
  void adopt(LargeString&& memory) {
    if (!buffer_.empty()) return;
    buffer_ = std::move(memory);
    buffer_.clear();
  }

  // The buffer with room for `more` bytes, written out first when they would not fit in it.
  Result<LargeString*> room(std::size_t more) {
    if (!buffer_.empty() && buffer_.size() + more > buffer_.capacity()) {
      if (auto ok = flush(); !ok) return std::move(ok).error();
    }
    // Escapes make log text longer: room a quarter larger usually spares a copy, and what is
    // never written is never mapped.
    if (buffer_.capacity() < buffer_.size() + more) buffer_.reserve(buffer_.size() + more + more / 4);
    return &buffer_;
  }

  // Writes the buffer when it has gathered enough.
  Result<void> gathered() { return buffer_.size() >= kGather ? flush() : Result<void>(); }

  Result<void> flush() {
    if (buffer_.empty()) return {};
    Result<void> ok = printer_.out.write(buffer_);
    buffer_.clear();
    return ok;
  }

  // A notice, after everything pending on standard output.
  Result<void> notice(std::string_view head, std::string_view key) {
    if (auto ok = flush(); !ok) return ok;
    printer_.notice(head, key);
    return {};
  }

 private:
  const LogPrinter& printer_;
  LargeString buffer_;
};

// Prints one item into `out`; sets `incomplete` for lost logs.
Result<void> printItem(const LogPrinter& printer, const NodeLogs& item, bool& incomplete,
                       QueryOutput& out) {
  if (item.NodeName.empty() || item.Attempt < 1) return Error::domain("cli.response");
  std::string head = logHeader(printer.redact, item.NodeName, item.Attempt, item.NodeKey);
  if (item.Status == "Available") {
    Result<LargeString*> room = out.room(head.size() + 2 + item.Logs.size());
    if (!room) return std::move(room).error();
    LargeString& buffer = **room;
    buffer += head;
    buffer.push_back('\n');
    const std::size_t textStart = buffer.size();
    appendLogText(printer.redact, buffer, item.Logs);
    if (buffer.size() > textStart && buffer.back() != '\n') buffer.push_back('\n');
    if (auto ok = out.gathered(); !ok) return ok;
  } else {
    const Notice* match = nullptr;
    for (const Notice& n : kNotices)
      if (item.Status == n.status) match = &n;
    if (!match) return Error::domain("cli.response");
    if (auto ok = out.notice(head, match->key); !ok) return ok;
    if (match->incomplete) incomplete = true;
  }
  if (item.Truncated) return out.notice(head, "cli.logs.truncated");
  return {};
}

// The pages of the query, printed into `out`.
Result<void> queryPages(const FetchPage& fetch, QueryOutput& out, const LogPrinter& printer,
                        const std::string& path, const std::string& runID, LogParams& params) {
  bool incomplete = false;
  for (;;) {
    RunLogs page;
    NodeLogs item;
    // The items are read in the same pass that checks the page; a page that fails anywhere is
    // dropped whole, so nothing of it is printed.
    Result<LargeString> data = fetch(path + "?" + encodeQuery(params), runLogsRecord(page, item));
    if (!data) {
      if (data.error().isApi() && data.error().code() == "ResourceNotFound")
        return Error::domain("cli.logs.runNotFound");
      return std::move(data).error();
    }
    if (page.RunID != runID || !page.ItemsPresent) return Error::domain("cli.response");
    // Everything needed is decoded: the page's memory, already mapped, now holds what is printed.
    out.adopt(std::move(*data));

    if (page.Status == "NoExecutions") {
      if (auto ok = out.notice("", "cli.logs.noExecutions"); !ok) return ok;
    } else if (page.Status == "ExecutionNotFound") {
      if (auto ok = out.notice("", "cli.logs.executionNotFound"); !ok) return ok;
      incomplete = true;
    } else if (page.Status != "Ready") {
      return Error::domain("cli.response");
    }

    for (NodeLogs& item : page.Items) {
      if (auto ok = printItem(printer, item, incomplete, out); !ok) return ok;
      LargeString().swap(item.Logs);  // printed
    }
    // The page is on the terminal before the next one is asked for.
    if (auto ok = out.flush(); !ok) return ok;

    if (page.NextToken.empty()) {
      if (incomplete) return Error::domain("cli.logs.incomplete");
      return {};
    }
    auto previous = params.find("nextToken");
    std::string_view current = previous == params.end() ? "" : std::string_view(previous->second);
    if (!validID(page.NextToken) || page.NextToken <= current) return Error::domain("cli.response");
    params["nextToken"] = page.NextToken;
  }
}

}  // namespace

std::string encodeQuery(const LogParams& params) {
  auto append = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (ascii::isWordChar(ch) || c == '.' || c == '~') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(ascii::kHexUpper[c >> 4]);
        out.push_back(ascii::kHexUpper[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    append(out, key);
    out.push_back('=');
    append(out, value);
  }
  return out;
}

Result<void> workflowLogs(const FetchPage& fetch, const LogPrinter& printer,
                          const std::string& path, const std::string& runID, LogParams& params) {
  QueryOutput out(printer);
  Result<void> result = queryPages(fetch, out, printer, path, runID, params);
  // Output gathered before a failure was produced before it: it is written first, and a failure
  // to write it is the failure that ends the query.
  if (auto flushed = out.flush(); !flushed) return flushed;
  return result;
}

}  // namespace kovra
