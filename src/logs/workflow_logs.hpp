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
  // The short texts are views, of the answer or of the record's decoded copies: valid until the
  // record decodes the next item.
  std::string_view ExecutionID;
  std::string_view NodeKey;
  std::string_view NodeName;
  std::int64_t Attempt = 0;
  std::string_view Status;
  LargeString Logs;
  bool Truncated = false;

  json::Record record();
  // Empties every member, keeping the memory of the logs for the next item.
  void clear();
};

// The notice of an item status other than "Available": its catalogue key and whether it means
// that the execution's logs were lost; nullptr for a status that is not one of them (the match
// is exact and case-sensitive).
struct ItemNotice {
  std::string_view status;
  std::string_view key;
  bool incomplete;
};
const ItemNotice* itemNotice(std::string_view status);

// Stores `nextToken` as params["nextToken"] when it is a valid identifier greater, byte for
// byte, than the cursor there (none on the first page); else Error::domain("cli.response").
Result<void> advanceCursor(LogParams& params, const std::string& nextToken);

// One page of the log query: a GET of `pathAndQuery` whose answer's `data` is decoded into
// `data`. Returns the answer's memory (the caller may reuse it). A `data` that does not decode
// into the record is Error::domain("cli.response"); every other error is the request's,
// unchanged.
using FetchPage =
    std::function<Result<LargeString>(const std::string& pathAndQuery, const json::Record& data)>;

// The paged log query. Fetches `path` + "?" + the encoded `params`, page after page, storing
// each page's cursor as params["nextToken"]. Each page is printed as it arrives: an available
// execution's header and log text on printer.out, status, run and truncation notices through
// printer.notice. A page's items are rendered as they are read, but nothing of a page is printed
// until all of it has been read and has passed the checks of the whole page (its data, run and
// run status); then its output goes out in order, standard output in large writes, each ending
// before the next notice.
// Errors: the domain errors cli.logs.runNotFound (platform code ResourceNotFound),
// cli.response for a page that breaks the rules (bad data, other runId, missing items, unknown
// run or item status, empty nodeName, attempt < 1, a cursor that is no identifier or does not
// increase) and cli.logs.incomplete at the end when some execution's logs were lost; any other
// fetch error and a write error of printer.out unchanged. Output already written stays written.
Result<void> workflowLogs(const FetchPage& fetch, const LogPrinter& printer,
                          const std::string& path, const std::string& runID, LogParams& params);

}  // namespace kovra
