// The paged log query (workflowLogs), which renders each item as it is read, against the
// straightforward way of doing the same: each page decoded whole into a list of items
// (Record::array hands them out only once the page has proved well-formed), then checked and
// printed item by item with the general masking and terminalText.
//
// Input: the `data` of up to four pages, separated by 0x00 bytes. "{M}" anywhere stands for
// 1 MiB of log-like text (lines of 99 bytes, each ended by the JSON escape \n, and the
// token now and then), so that the texts rendered only when their page is printed are reached.
//
// Checked: both print the same bytes on standard output and standard error, in the same order
// (what is on standard output before each notice), and end the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "logs/log_printer.hpp"
#include "logs/workflow_logs.hpp"
#include "text/ids.hpp"
#include "text/redactor.hpp"
#include "text/terminal_text.hpp"

namespace kovra {
namespace {

constexpr std::string_view kRunID = "run-1";

// What was printed, as runs of standard output ('O') and standard error ('E') bytes.
struct Printed {
  std::vector<std::pair<char, std::string>> runs;
  void add(char stream, std::string_view bytes) {
    if (bytes.empty()) return;
    if (runs.empty() || runs.back().first != stream) runs.emplace_back(stream, "");
    runs.back().second.append(bytes);
  }
  void notice(std::string_view head, std::string_view key) {
    std::string line(head);
    if (!line.empty()) line += ' ';
    line.append(key);
    line += '\n';
    add('E', line);
  }
};

class StandardOutput : public Writer {
 public:
  explicit StandardOutput(Printed& printed) : printed_(printed) {}
  Result<void> write(std::string_view bytes) override {
    printed_.add('O', bytes);
    return {};
  }

 private:
  Printed& printed_;
};

std::string outcome(const Result<void>& r) {
  if (r) return "ok";
  return r.error().isDomain() ? std::string(r.error().key()) : r.error().message();
}

// `page` with each "{M}" replaced by 1 MiB of JSON string contents.
std::string expand(std::string_view page) {
  std::string out;
  for (std::size_t i = 0; i < page.size();) {
    if (page.substr(i, 3) != "{M}") {
      out += page[i++];
      continue;
    }
    for (std::size_t n = 0, start = out.size(); out.size() - start < (std::size_t{1} << 20); ++n)
      out += (n % 997 == 5 ? std::string(fuzz::kToken) : "line " + std::to_string(n)) +
             std::string(80, '.') + "\\n";
    i += 3;
  }
  return out;
}

// An item kept until its page has been decoded whole. It owns its texts: the record's short
// texts are views that the next item's decoding may overwrite.
struct KeptItem {
  std::string NodeKey, NodeName;
  std::int64_t Attempt;
  std::string Status, Logs;
  bool Truncated;
};

// Whether every element of every `items` member of `data` decodes as an item, also those of a
// member that a later one replaces: a value of the wrong type fails the whole decoding wherever
// it stands, and array() below decodes only the elements of the last such member.
bool everyItemDecodes(std::string_view data) {
  NodeLogs item;
  const json::Record itemRecord = item.record();
  json::Record page;
  page.arrayAsRead(
      "items",
      [&](json::Element& e) {
        item.clear();
        return e.decode(itemRecord);
      },
      [] {}, nullptr);
  return json::decode(data, page).ok();
}

// The query done the straightforward way.
std::string reference(const std::vector<std::string>& pages, const Redactor& redact,
                      Printed& printed) {
  bool incomplete = false;
  std::string cursor;
  for (const std::string& data : pages) {
    std::string runID, status, next;
    bool present = false;
    std::vector<KeptItem> items;
    NodeLogs item;
    const json::Record itemRecord = item.record();
    json::Record page;
    page.field("runId", &runID)
        .field("status", &status)
        .field("nextToken", &next)
        .array(
            "items",
            [&](json::Element& e) -> Result<void> {
              item = NodeLogs();
              if (auto ok = e.decode(itemRecord); !ok) return ok;
              items.push_back({std::string(item.NodeKey), std::string(item.NodeName), item.Attempt,
                               std::string(item.Status),
                               std::string(item.Logs.data(), item.Logs.size()), item.Truncated});
              return {};
            },
            &present);
    if (!json::decode(data, page) || !everyItemDecodes(data) || runID != kRunID || !present)
      return "cli.response";
    if (status == "NoExecutions") {
      printed.notice("", "cli.logs.noExecutions");
    } else if (status == "ExecutionNotFound") {
      printed.notice("", "cli.logs.executionNotFound");
      incomplete = true;
    } else if (status != "Ready") {
      return "cli.response";
    }
    for (const KeptItem& it : items) {
      if (it.NodeName.empty() || it.Attempt < 1) return "cli.response";
      const std::string head = logHeader(redact, it.NodeName, it.Attempt, it.NodeKey);
      if (it.Status == "Available") {
        printed.add('O', head + "\n");
        std::string text = terminalText(redact(it.Logs), /*multiline=*/true);
        if (!text.empty() && text.back() != '\n') text += '\n';
        printed.add('O', text);
      } else {
        const ItemNotice* match = itemNotice(it.Status);
        if (!match) return "cli.response";
        printed.notice(head, match->key);
        if (match->incomplete) incomplete = true;
      }
      if (it.Truncated) printed.notice(head, "cli.logs.truncated");
    }
    if (next.empty()) return incomplete ? "cli.logs.incomplete" : "ok";
    if (!validID(next) || next <= cursor) return "cli.response";
    cursor = next;
  }
  return "no more pages";
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  std::vector<std::string> pages;
  for (const std::string& page :
       fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0')) {
    if (pages.size() == 4) break;
    pages.push_back(expand(page));
  }
  const Redactor redact{std::string(fuzz::kToken)};

  Printed got;
  StandardOutput out(got);
  LogPrinter printer{
      out, redact, [&got](std::string_view head, std::string_view key) { got.notice(head, key); }};
  std::size_t next = 0;
  auto fetch = [&pages, &next](const std::string&,
                               const json::Record& record) -> Result<LargeString> {
    if (next == pages.size()) return Error("no more pages");
    const std::string& page = pages[next++];
    if (!json::decode(page, record)) return Error::domain("cli.response");
    return LargeString(page.begin(), page.end());
  };
  LogParams params{{"attempt", "latest"}, {"tailLines", "-1"}};
  const std::string result =
      outcome(workflowLogs(fetch, printer, "/logs", std::string(kRunID), params));

  Printed want;
  FUZZ_CHECK(result == reference(pages, redact, want));
  FUZZ_CHECK(got.runs == want.runs);
  for (const auto& [stream, bytes] : got.runs) FUZZ_CHECK(!fuzz::leaksToken(bytes));
  return 0;
}
