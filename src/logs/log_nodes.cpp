/*
 * Reads every page of a run's log query and hands on its executions, but only after the whole page
 * has been checked. Two json::Record objects are bound once to local variables: `item` to one
 * item's fields, and `record` to the page's runId, status, nextToken and items. Each pass of the
 * loop clears the page-level fields, fetches, then validates. The second callback given to
 * arrayAsRead clears `page` and `broken`, so one page's items and flag do not carry into the next
 * fetch. A non-empty nextToken moves the cursor and starts another pass.
 */
#include "logs/log_nodes.hpp"

#include "base/json.hpp"
#include "text/ids.hpp"

namespace kovra {

Result<void> logNodes(const FetchPage& fetch, const std::string& path, const std::string& runID,
                      const std::function<void(std::string_view key)>& runNotice,
                      const std::function<void(const LoggedNode&)>& node) {
  // These two parameters stay in every request, and advanceCursor adds the cursor to them. For
  // example, the second request is attempt=all&nextToken=p2&tailLines=0.
  LogParams params{{"attempt", "all"}, {"tailLines", "0"}};
  // The items' short texts are views, valid while each is handed out: a page keeps copies.
  std::string_view executionID, nodeKey, nodeName, status;
  std::int64_t attempt = 0;
  json::Record item;
  item.view("executionId", &executionID)
      .view("nodeKey", &nodeKey)
      .view("nodeName", &nodeName)
      .field("attempt", &attempt)
      .view("status", &status);
  std::vector<LoggedNode> page;
  bool broken = false;
  std::string pageRunID, runStatus, nextToken;
  bool itemsPresent = false;
  json::Record record;
  record.field("runId", &pageRunID)
      .field("status", &runStatus)
      .field("nextToken", &nextToken)
      .arrayAsRead(
          "items",
          [&](json::Element& e) -> Result<void> {
            // Reset before each decode, so a field missing from this item cannot keep the previous
            // item's value. An item without nodeName reads as empty and marks the page broken.
            executionID = nodeKey = nodeName = status = {};
            attempt = 0;
            if (auto ok = e.decode(item); !ok) return ok;
            // A bad item only sets a flag, so the array is still read to its end; the page is
            // refused at the check after the fetch. A status must be exactly "Available" or one
            // accepted by itemNotice, so "available" fails.
            if (nodeName.empty() || attempt < 1 || (status != "Available" && !itemNotice(status)))
              broken = true;
            // The copies are owned strings because the views last only while this item is being
            // decoded.
            page.push_back({std::string(nodeName), std::string(nodeKey), std::string(executionID),
                            attempt, std::string(status)});
            return {};
          },
          [&] {
            page.clear();
            broken = false;
          },
          &itemsPresent);
  // Fields are cleared before each fetch so a page that lacks them cannot keep the last page's
  // values. A last page without nextToken must read as empty to end the loop, and a page without
  // items must leave itemsPresent false.
  for (;;) {
    pageRunID.clear();
    runStatus.clear();
    nextToken.clear();
    itemsPresent = false;
    auto data = fetch(path + "?" + encodeQuery(params), record);
    // A ResourceNotFound API error becomes cli.logs.runNotFound; any other fetch error is returned
    // unchanged.
    if (!data) {
      if (data.error().isApi() && data.error().code() == "ResourceNotFound")
        return Error::domain("cli.logs.runNotFound");
      return std::move(data).error();
    }
    if (pageRunID != runID || !itemsPresent || broken) return Error::domain("cli.response");
    // These two run statuses are notices, not failures, and the page's items are still handed on.
    if (runStatus == "NoExecutions" || runStatus == "ExecutionNotFound")
      runNotice(runStatus == "NoExecutions" ? "cli.logs.noExecutions"
                                            : "cli.logs.executionNotFound");
    else if (runStatus != "Ready")
      return Error::domain("cli.response");
    // Earlier pages have already been handed out by this point, so a failure on a later page keeps
    // them shown.
    for (const LoggedNode& n : page) node(n);
    if (nextToken.empty()) return {};
    // A cursor that advanceCursor rejects fails the whole query. In the tests, a second page
    // pointing back to p1 gives cli.response.
    if (auto ok = advanceCursor(params, nextToken); !ok) return ok;
  }
}

}  // namespace kovra
