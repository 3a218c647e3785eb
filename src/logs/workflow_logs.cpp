#include "logs/workflow_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

json::Record NodeLogs::record() {
  json::Record r;
  r.view("executionId", &ExecutionID)
      .view("nodeKey", &NodeKey)
      .view("nodeName", &NodeName)
      .field("attempt", &Attempt)
      .view("status", &Status)
      .field("logs", &Logs)
      .field("truncated", &Truncated);
  return r;
}

void NodeLogs::clear() {
  ExecutionID = {};
  NodeKey = {};
  NodeName = {};
  Attempt = 0;
  Status = {};
  Logs.clear();
  Truncated = false;
}

namespace {

// The length of the first piece of `text` that holds at least `size` bytes and ends just after
// a line feed; the whole text when there is no such piece.
std::size_t pieceLength(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text.size();
  const std::size_t lf = text.find('\n', size - 1);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// Appends `logs`, masked and escaped by terminalText in text mode, to `out`. Log text nearly
// always holds nothing to mask and is escaped in the scan that finds so. Otherwise large texts
// are masked in pieces that end at a line feed, so that no masked copy of the whole text is
// made: neither the token (while it holds no line feed) nor the token pattern can span a line
// feed, and neither can a CR LF pair or a UTF-8 sequence, so the result is the same.
void appendLogText(const Redactor& redact, LargeString& out, std::string_view logs) {
  constexpr std::size_t kPiece = 64 * 1024;
  if (logs.size() <= kPiece || redact.spansLines()) {
    appendSafeText(out, logs, redact, /*multiline=*/true);
    return;
  }
  if (appendCleanTerminalText(out, logs, redact, /*multiline=*/true)) return;
  while (!logs.empty()) {
    const std::string_view piece = logs.substr(0, pieceLength(logs, kPiece));
    appendSafeText(out, piece, redact, /*multiline=*/true);
    logs.remove_prefix(piece.size());
  }
}

// One page of the query as it is read. Its record decodes the page's `data`; each item is
// rendered into the page's output as soon as it has been read (one item's memory serves them
// all), and the page's notices are placed between that output's bytes. Nothing is printed until
// print() is called, which the query does only for a page that has passed every check, so a page
// that fails anywhere leaves nothing behind. The memory of the output stays for the next page.
//
// A large log text is not rendered as it is read but kept as decoded, and rendered when the
// page is printed, in pieces written one after the other: rendered whole, it would be held twice
// (decoded and rendered) beside the answer it came from.
class Page {
 public:
  explicit Page(const Redactor& redact) : redact_(redact) {
    record_.field("runId", &runID_)
        .field("status", &status_)
        .field("nextToken", &nextToken_)
        .arrayAsRead(
            "items", [this](json::Element& e) { return readItem(e); }, [this] { restart(); },
            &itemsPresent_);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Log texts from this size on are kept and rendered when printed.
  static constexpr std::size_t kLarge = std::size_t{1} << 20;
  // A kept text is rendered and written in pieces of about this size.
  static constexpr std::size_t kPrintPiece = std::size_t{1} << 20;

  // The record of the next page, emptied of the last one.
  const json::Record& next() {
    runID_.clear();
    status_.clear();
    nextToken_.clear();
    itemsPresent_ = false;
    restart();
    return record_;
  }

  const std::string& runID() const { return runID_; }
  const std::string& status() const { return status_; }
  const std::string& nextToken() const { return nextToken_; }
  bool itemsPresent() const { return itemsPresent_; }
  // An item broke the rules (empty node name, attempt below 1, unknown status): the page's output
  // ends before it.
  bool broken() const { return broken_; }
  // Some item's logs were lost.
  bool incomplete() const { return incomplete_; }

  // Prints the page's output: standard output in one write up to each notice (and each kept
  // text), then the notice. The kept texts are rendered in `spare` (memory no longer needed, such
  // as the page's answer). A failed write on standard output ends it.
  Result<void> print(const LogPrinter& printer, LargeString& spare) {
    std::size_t written = 0;
    for (const Placed& p : placed_) {
      if (p.at > written) {
        if (auto ok = printer.out.write(std::string_view(text_).substr(written, p.at - written));
            !ok)
          return ok;
        written = p.at;
      }
      if (p.key.empty()) {
        if (auto ok = printLarge(printer, large_[p.large], spare); !ok) return ok;
        LargeString().swap(large_[p.large]);  // printed
      } else {
        printer.notice(std::string_view(heads_).substr(p.head, p.headLength), p.key);
      }
    }
    if (text_.size() > written) return printer.out.write(std::string_view(text_).substr(written));
    return {};
  }

 private:
  // What goes after the first `at` bytes of the page's text: a notice, or a kept large text.
  struct Placed {
    std::size_t at;
    std::string_view key;  // the notice's catalogue key; empty for a kept text
    std::size_t head = 0;  // the notice's header in heads_
    std::size_t headLength = 0;
    std::size_t large = 0;  // the kept text in large_
  };

  // A member `items` begins: what an earlier one left is dropped.
  void restart() {
    text_.clear();
    heads_.clear();
    placed_.clear();
    large_.clear();
    broken_ = false;
    incomplete_ = false;
  }

  Result<void> readItem(json::Element& e) {
    item_.clear();
    // Every item is decoded, also after a broken one: one that does not decode fails the whole
    // page.
    if (auto ok = e.decode(itemRecord_); !ok) return ok;
    if (!broken_) render();
    return {};
  }

  // The text grows into one block, mapped once it outgrows the heap and large enough for the
  // output of most pages, so that it is neither copied as it grows nor mapped again.
  void reserve(std::size_t more) {
    const std::size_t need = text_.size() + more;
    if (need <= text_.capacity()) return;
    constexpr std::size_t kHeap = 64 * 1024;
    constexpr std::size_t kBlock = std::size_t{6} << 20;
    text_.reserve(need < kHeap ? need + need / 2 : std::max(need + need / 4, kBlock));
  }

  void render() {
    const NodeLogs& item = item_;
    if (item.NodeName.empty() || item.Attempt < 1) {
      broken_ = true;
      return;
    }
    std::size_t head = 0, headLength = 0;
    if (item.Status == "Available") {
      const bool large = item.Logs.size() >= kLarge;
      // Escapes make log text longer: room a quarter larger usually spares a copy.
      const std::size_t more = 64 + item.NodeName.size() + item.NodeKey.size() +
                               (large ? 0 : item.Logs.size() + item.Logs.size() / 4);
      reserve(more);
      const std::size_t start = text_.size();
      appendLogHeader(text_, scratch_, redact_, item.NodeName, item.Attempt, item.NodeKey);
      if (item.Truncated) {
        head = heads_.size();
        headLength = text_.size() - start;
        heads_.append(std::string_view(text_).substr(start));
      }
      text_.push_back('\n');
      if (large) {
        placed_.push_back({.at = text_.size(), .key = {}, .large = large_.size()});
        large_.push_back(std::move(item_.Logs));
      } else {
        const std::size_t textStart = text_.size();
        appendLogText(redact_, text_, item.Logs);
        if (text_.size() > textStart && text_.back() != '\n') text_.push_back('\n');
      }
    } else {
      const ItemNotice* match = itemNotice(item.Status);
      if (!match) {
        broken_ = true;
        return;
      }
      head = heads_.size();
      appendLogHeader(heads_, scratch_, redact_, item.NodeName, item.Attempt, item.NodeKey);
      headLength = heads_.size() - head;
      placed_.push_back(
          {.at = text_.size(), .key = match->key, .head = head, .headLength = headLength});
      if (match->incomplete) incomplete_ = true;
    }
    if (item.Truncated)
      placed_.push_back({.at = text_.size(),
                         .key = "cli.logs.truncated",
                         .head = head,
                         .headLength = headLength});
  }

  // Prints a kept text: masked and escaped in pieces that end at a line feed, each rendered into
  // `out` and written; a line feed is added when the text does not end with one.
  Result<void> printLarge(const LogPrinter& printer, std::string_view logs, LargeString& out) {
    // A token that holds a line feed could span two pieces: the text is then masked whole.
    std::string masked;
    const bool maskedWhole = redact_.spansLines() && !redact_.clean(logs);
    if (maskedWhole) {
      masked = redact_(logs);
      logs = masked;
    }
    while (!logs.empty()) {
      const std::string_view piece = logs.substr(0, pieceLength(logs, kPrintPiece));
      logs.remove_prefix(piece.size());
      out.clear();
      if (const std::size_t room = piece.size() + piece.size() / 4 + 1; out.capacity() < room)
        out.reserve(room);
      if (maskedWhole) {
        appendTerminalText(out, piece, /*multiline=*/true);
      } else {
        appendLogText(redact_, out, piece);
      }
      if (logs.empty() && out.back() != '\n') out.push_back('\n');
      if (auto ok = printer.out.write(out); !ok) return ok;
    }
    return {};
  }

  const Redactor& redact_;
  json::Record record_;
  std::string runID_, status_, nextToken_;
  bool itemsPresent_ = false;
  NodeLogs item_;
  const json::Record itemRecord_ = item_.record();
  LargeString text_;   // what the page prints on standard output, but for the kept texts
  std::string heads_;  // the headers of the notices
  std::vector<Placed> placed_;
  std::vector<LargeString> large_;  // the kept texts
  std::string scratch_;
  bool broken_ = false;
  bool incomplete_ = false;
};

// The pages of the query, each printed once it has passed its checks.
Result<void> queryPages(const FetchPage& fetch, const LogPrinter& printer, const std::string& path,
                        const std::string& runID, LogParams& params) {
  bool incomplete = false;
  Page page(printer.redact);
  for (;;) {
    Result<LargeString> data = fetch(path + "?" + encodeQuery(params), page.next());
    if (!data) {
      if (const Error& e = data.error(); e.isApi() && e.code() == "ResourceNotFound")
        return std::move(Error::domain("cli.logs.runNotFound")
                             .withRefusal(e.refusalStatus(), e.code(),
                                          e.diagnosis() ? e.diagnosis()->retryAfter : ""));
      return std::move(data).error();
    }
    if (page.runID() != runID || !page.itemsPresent()) return Error::domain("cli.response");

    if (page.status() == "NoExecutions") {
      printer.notice("", "cli.logs.noExecutions");
    } else if (page.status() == "ExecutionNotFound") {
      printer.notice("", "cli.logs.executionNotFound");
      incomplete = true;
    } else if (page.status() != "Ready") {
      return Error::domain("cli.response");
    }
    // The items before a broken one are printed too. The answer, all read, lends its memory to
    // the printing; it then goes back for the next page's answer.
    if (auto ok = page.print(printer, *data); !ok) return ok;
    if (page.broken()) return Error::domain("cli.response");
    if (page.incomplete()) incomplete = true;

    if (page.nextToken().empty()) {
      if (incomplete) return Error::domain("cli.logs.incomplete");
      return {};
    }
    auto previous = params.find("nextToken");
    std::string_view current = previous == params.end() ? "" : std::string_view(previous->second);
    if (!validID(page.nextToken()) || page.nextToken() <= current)
      return Error::domain("cli.response");
    params["nextToken"] = page.nextToken();
  }
}

}  // namespace

const ItemNotice* itemNotice(std::string_view status) {
  static constexpr ItemNotice kNotices[] = {
      {"Empty", "cli.logs.empty", false},
      {"NotStarted", "cli.logs.notStarted", false},
      {"Pending", "cli.logs.pending", false},
      {"Unavailable", "cli.logs.unavailable", true},
      {"QueryFailed", "cli.logs.queryFailed", true},
  };
  for (const ItemNotice& n : kNotices)
    if (status == n.status) return &n;
  return nullptr;
}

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
  return queryPages(fetch, printer, path, runID, params);
}

}  // namespace kovra
