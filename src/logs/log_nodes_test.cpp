/*
 * Tests logNodes against canned pages that are served by their query string. Nodes records each
 * path asked for, each run notice, and each node handed out as
 * "name|key|executionID|attempt|status".
 */
#include "logs/log_nodes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kovra {
namespace {

struct Nodes {
  std::map<std::string, Result<std::string>> byQuery;
  std::vector<std::string> asked, notices, shown;

  void serve(const std::string& query, Result<std::string> data) {
    byQuery.insert_or_assign(query, std::move(data));
  }

  Result<void> list() {
    FetchPage fetch = [this](const std::string& pathAndQuery,
                             const json::Record& data) -> Result<LargeString> {
      asked.push_back(pathAndQuery);
      // The key is the part after '?'. A query with no served page gives a transport error.
      auto it = byQuery.find(pathAndQuery.substr(pathAndQuery.find('?') + 1));
      if (it == byQuery.end()) return Error::transport("no such page");
      if (!it->second) return it->second.error();
      // The page reaches logNodes only through the record it bound, so the returned LargeString is
      // empty.
      if (!json::decode(*it->second, data)) return Error::domain("cli.response");
      return LargeString();
    };
    return logNodes(
        fetch, "/logs", "r1", [this](std::string_view key) { notices.emplace_back(key); },
        [this](const LoggedNode& n) {
          shown.push_back(n.name + "|" + n.key + "|" + n.executionID + "|" +
                          std::to_string(n.attempt) + "|" + n.status);
        });
  }
};

// The executionId is "e-" followed by the name and the attempt: item("train", 2, ...) gives
// "e-train2". The extra "logs" field must not make decoding fail.
std::string item(std::string_view name, int attempt, std::string_view status,
                 std::string_view key = "") {
  return R"({"executionId":"e-)" + std::string(name) + std::to_string(attempt) +
         R"(","nodeName":")" + std::string(name) + R"(","nodeKey":")" + std::string(key) +
         R"(","attempt":)" + std::to_string(attempt) + R"(,"status":")" + std::string(status) +
         R"(","logs":""})";
}

// Unavailable and Pending items are handed on like Available ones. The cursor is placed between
// attempt and tailLines in the second request.
TEST(LogNodes, ReadsEveryPageOfEveryAttempt) {
  Nodes n;
  n.serve("attempt=all&tailLines=0", R"({"runId":"r1","status":"Ready","items":[)" +
                                         item("train", 1, "Unavailable") + "," +
                                         item("train", 2, "Available") + R"(],"nextToken":"p2"})");
  n.serve("attempt=all&nextToken=p2&tailLines=0",
          R"({"runId":"r1","status":"Ready","items":[)" +
              item("evaluate(0:shard-a)", 1, "Pending", "evaluate-0") + "]}");
  ASSERT_TRUE(n.list());
  EXPECT_EQ(n.shown, (std::vector<std::string>{
                         "train||e-train1|1|Unavailable",
                         "train||e-train2|2|Available",
                         "evaluate(0:shard-a)|evaluate-0|e-evaluate(0:shard-a)1|1|Pending",
                     }));
  EXPECT_EQ(n.asked, (std::vector<std::string>{"/logs?attempt=all&tailLines=0",
                                               "/logs?attempt=all&nextToken=p2&tailLines=0"}));
  EXPECT_TRUE(n.notices.empty());
}

// Every case fails on the second page, after the first page's node "a" has already been handed
// out.
TEST(LogNodes, FailsAsTheLogQueryDoes) {
  const std::string first = R"({"runId":"r1","status":"Ready","items":[)" +
                            item("a", 1, "Available") + R"(],"nextToken":"p2"})";
  struct Case {
    std::string name;
    Result<std::string> second;
    std::string key;  // of the domain error; "" for the fetch's own
  } cases[] = {
      {"other run", std::string(R"({"runId":"r2","status":"Ready","items":[]})"), "cli.response"},
      {"no items", std::string(R"({"runId":"r1","status":"Ready"})"), "cli.response"},
      {"unknown run status", std::string(R"({"runId":"r1","status":"Done","items":[]})"),
       "cli.response"},
      {"lower-case item status",
       R"({"runId":"r1","status":"Ready","items":[)" + item("b", 1, "available") + "]}",
       "cli.response"},
      {"attempt 0", R"({"runId":"r1","status":"Ready","items":[)" + item("b", 0, "Empty") + "]}",
       "cli.response"},
      {"empty node name",
       R"({"runId":"r1","status":"Ready","items":[)" + item("", 1, "Empty") + "]}", "cli.response"},
      {"cursor not increasing",
       std::string(R"({"runId":"r1","status":"Ready","items":[],"nextToken":"p1"})"),
       "cli.response"},
      {"run not found", Error::api("ResourceNotFound", "gone", 404), "cli.logs.runNotFound"},
      {"other platform error", Error::api("Forbidden", "no", 403), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes n;
    // The first page of every case is valid and points to p2 with its nextToken.
    n.serve("attempt=all&tailLines=0", first);
    n.serve("attempt=all&nextToken=p2&tailLines=0", c.second);
    auto listed = n.list();
    ASSERT_FALSE(listed);
    // For an error the fetch returns itself, the key stays empty.
    EXPECT_EQ(listed.error().key(), c.key);
    EXPECT_EQ(n.shown, (std::vector<std::string>{"a||e-a1|1|Available"}));
  }
}

// A run with no executions succeeds, gives one notice and hands out no nodes.
TEST(LogNodes, ReportsARunWithoutExecutions) {
  Nodes n;
  n.serve("attempt=all&tailLines=0",
          std::string(R"({"runId":"r1","status":"NoExecutions","items":[]})"));
  ASSERT_TRUE(n.list());
  EXPECT_EQ(n.notices, std::vector<std::string>{"cli.logs.noExecutions"});
  EXPECT_TRUE(n.shown.empty());
}

}  // namespace
}  // namespace kovra
