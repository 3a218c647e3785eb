#include "logs/workflow_logs.hpp"

#include <cstdint>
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

Result<RunLogs> decodeRunLogs(std::string_view data) {
  RunLogs page;
  json::Record r;
  r.field("runId", &page.RunID)
      .field("status", &page.Status)
      .field("nextToken", &page.NextToken)
      .array(
          "items",
          [&page](json::Element& e) -> Result<void> {
            NodeLogs item;
            if (auto ok = e.decode(item.record()); !ok) return ok;
            page.Items.push_back(std::move(item));
            return {};
          },
          &page.ItemsPresent);
  if (auto ok = json::decode(data, r); !ok) return std::move(ok).error();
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

// Appends `logs`, masked by Redact and escaped by terminalText in text mode, to `out`. Large
// texts are masked in pieces that end at a line feed, so that no masked copy of the whole text
// is made: neither the token (while it holds no line feed) nor the token pattern can span a line
// feed, and neither can a CR LF pair or a UTF-8 sequence, so the result is the same.
void appendLogText(const Redactor& redact, LargeString& out, std::string_view logs) {
  constexpr std::size_t kPiece = 64 * 1024;
  if (logs.size() <= kPiece || redact.spansLines()) {
    appendTerminalText(out, redact(logs), /*multiline=*/true);
    return;
  }
  while (!logs.empty()) {
    std::size_t lf = logs.size() > kPiece ? logs.find('\n', kPiece - 1) : std::string_view::npos;
    std::size_t cut = lf == std::string_view::npos ? logs.size() : lf + 1;
    appendTerminalText(out, redact(logs.substr(0, cut)), /*multiline=*/true);
    logs.remove_prefix(cut);
  }
}

// Prints one item, building its standard output text in `out`; sets `incomplete` for lost logs.
Result<void> printItem(const LogPrinter& printer, const NodeLogs& item, bool& incomplete,
                       LargeString& out) {
  if (item.NodeName.empty() || item.Attempt < 1) return Error::domain("cli.response");
  std::string head = logHeader(printer.redact, item.NodeName, item.Attempt, item.NodeKey);
  if (item.Status == "Available") {
    // `out` is usually the page's own memory, large enough already. Otherwise escapes make the
    // text longer, and room a quarter larger usually spares a copy; what is never written is
    // never mapped.
    out.clear();
    const std::size_t least = head.size() + 2 + item.Logs.size();
    if (out.capacity() < least) out.reserve(least + least / 4);
    out += head;
    out.push_back('\n');
    appendLogText(printer.redact, out, item.Logs);
    if (out.size() > head.size() + 1 && out.back() != '\n') out.push_back('\n');
    if (auto ok = printer.out.write(out); !ok) return ok;
  } else {
    const Notice* match = nullptr;
    for (const Notice& n : kNotices)
      if (item.Status == n.status) match = &n;
    if (!match) return Error::domain("cli.response");
    printer.notice(head, match->key);
    if (match->incomplete) incomplete = true;
  }
  if (item.Truncated) printer.notice(head, "cli.logs.truncated");
  return {};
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
  bool incomplete = false;
  for (;;) {
    Result<LargeString> data = fetch(path + "?" + encodeQuery(params));
    if (!data) {
      if (data.error().isApi() && data.error().code() == "ResourceNotFound")
        return Error::domain("cli.logs.runNotFound");
      return std::move(data).error();
    }
    Result<RunLogs> decoded = decodeRunLogs(*data);
    if (!decoded || decoded->RunID != runID || !decoded->ItemsPresent)
      return Error::domain("cli.response");
    // Everything needed is decoded: the page's memory, already mapped, now holds what is printed.
    LargeString out = std::move(*data);
    RunLogs& page = *decoded;

    if (page.Status == "NoExecutions") {
      printer.notice("", "cli.logs.noExecutions");
    } else if (page.Status == "ExecutionNotFound") {
      printer.notice("", "cli.logs.executionNotFound");
      incomplete = true;
    } else if (page.Status != "Ready") {
      return Error::domain("cli.response");
    }

    for (NodeLogs& item : page.Items) {
      if (auto ok = printItem(printer, item, incomplete, out); !ok) return ok;
      LargeString().swap(item.Logs);  // printed
    }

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

}  // namespace kovra
