#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/large_string.hpp"
#include "base/result.hpp"
#include "logs/log_printer.hpp"

namespace kovra {

// The log route's query parameters: attempt, tailLines, nodeName, follow, nextToken.
using LogParams = std::map<std::string, std::string>;

// Form encoding: keys in ascending byte order, "key=value" pairs joined by "&". ASCII letters,
// digits and "-_.~" stand as they are, a space becomes "+", every other byte "%XX" (upper-case
// hex). An empty map gives "".
std::string encodeQuery(const LogParams& params);

// One execution (one attempt of one node) of a log page.
struct NodeLogs {
  std::string ExecutionID;
  std::string NodeKey;
  std::string NodeName;
  std::int64_t Attempt = 0;
  std::string Status;
  LargeString Logs;
  bool Truncated = false;

  json::Record record();
};

// One page of the log query, decoded whole before anything of it is printed.
struct RunLogs {
  std::string RunID;
  std::string Status;
  // A page may hold thousands of items: their array, once large, is mapped in huge pages.
  std::vector<NodeLogs, LargeAllocator<NodeLogs>> Items;
  bool ItemsPresent = false;  // `items` was an array (not absent, not null)
  std::string NextToken;
};

// The record that decodes the `data` of one page into `page`, its items one by one through
// `item` (which it needs for as long as the record is used).
json::Record runLogsRecord(RunLogs& page, NodeLogs& item);

// Decodes the `data` of one page; the error text is internal. The page's rules (run, statuses,
// cursor) are checked by workflowLogs, not here.
Result<RunLogs> decodeRunLogs(std::string_view data);

// One page of the log query: a GET of `pathAndQuery` whose answer's `data` is decoded into
// `data`. Returns the answer's memory (the caller may reuse it). A `data` that does not decode
// into the record is Error::domain("cli.response"); every other error is the request's,
// unchanged.
using FetchPage =
    std::function<Result<LargeString>(const std::string& pathAndQuery, const json::Record& data)>;

// The paged log query. Fetches `path` + "?" + the encoded `params`, page after page, storing
// each page's cursor as params["nextToken"]. Each page is printed as it arrives: an available
// execution's header and log text on printer.out, status, run and truncation notices through
// printer.notice. Standard output is gathered into large writes, and whatever is pending there
// is written before each notice, at the end of each page and before the query returns.
// Errors: the domain errors cli.logs.runNotFound (platform code ResourceNotFound),
// cli.response for a page that breaks the rules (bad data, other runId, missing items, unknown
// run or item status, empty nodeName, attempt < 1, a cursor that is no identifier or does not
// increase) and cli.logs.incomplete at the end when some execution's logs were lost; any other
// fetch error and a write error of printer.out unchanged. Output already written stays written.
Result<void> workflowLogs(const FetchPage& fetch, const LogPrinter& printer,
                          const std::string& path, const std::string& runID, LogParams& params);

}  // namespace kovra
