/*
 * Drives walkRuns over canned pages through two sinks, and checks statusList and Spool. Pages
 * serves each query string from a map and records every path asked, so a test can check both what
 * was printed and which pages were fetched. Listing pairs those pages with a ListWalk and prints
 * either through JsonRunSink or through a sink that keeps each page's identifiers only once
 * endPage confirms that page. The cases cover cursors, page size, limits, filters, repeated
 * members, failures part way through a walk, and a Spool that moves from memory to a file.
 */
#include "cli/run_list.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kovra {
namespace {

// The token the Redactor masks; the first test shows it masked both as written and when spelt with
// a JSON escape.
constexpr std::string_view kToken = "kvr_pat_ListToken0123456789";

// Pages served by their query; every query asked is recorded.
struct Pages {
  // Keyed by the part of the path from '?' on, so "/runs?maxResults=2" is served by the entry
  // "?maxResults=2".
  std::map<std::string, std::string> byQuery;
  // Every pathAndQuery in the order it was fetched, including ones that had no page.
  std::vector<std::string> asked;

  FetchList fetch() {
    return
        [this](const std::string& pathAndQuery, const json::Record& data) -> Result<LargeString> {
          asked.push_back(pathAndQuery);
          auto it = byQuery.find(pathAndQuery.substr(pathAndQuery.find('?')));
          // A missing page fails as a transport error, whose key the error cases expect to be
          // empty.
          if (it == byQuery.end()) return Error::transport("no such page");
          // The page is decoded into the walker's record, so the text returned stays empty.
          if (!json::decode(it->second, data)) return Error::domain("cli.response");
          return LargeString();
        };
  }
};

// A run object with runId `id`; `more` must start with a comma to add members, e.g. run("a",
// ",\"x\":1") gives {"runId":"a","x":1}.
std::string run(std::string_view id, std::string_view more = "") {
  return R"({"runId":")" + std::string(id) + "\"" + std::string(more) + "}";
}

struct Listing {
  Pages pages;
  ListWalk walk;
  Redactor redact{std::string(kToken)};

  // Prints only after the whole walk succeeds, so on failure `out` is left untouched, which the
  // error cases check. Returns what walkRuns returned: the cursor left over, "" when the last page
  // ended the list.
  Result<std::string> json(std::string& out) {
    JsonRunSink sink(redact, "", 64);
    auto walked = walkRuns(pages.fetch(), "/runs", walk, sink);
    if (!walked) return walked;
    StringWriter w;
    if (auto ok = sink.print(w, *walked); !ok) return std::move(ok).error();
    out = w.data;
    return walked;
  }
  // The identifiers of the kept runs, a line each, a page's lines given out when it passed.
  Result<std::string> names(std::string& out) {
    struct Names : RunSink {
      std::string printed, page;
      // A run without a runId prints "-".
      void add(const ListedRun& run) override { page += run.record.runID.value_or("-") + "\n"; }
      // A dropped page's lines never reach `printed`.
      void dropPage() override { page.clear(); }
      Result<void> endPage() override {
        printed += page;
        page.clear();
        return {};
      }
    } sink;
    auto walked = walkRuns(pages.fetch(), "/runs", walk, sink);
    out = sink.printed;
    return walked;
  }
};

TEST(WalkRuns, FollowsEveryCursorAndPrintsOneIndentedMaskedResult) {
  Listing l;
  l.walk.allPages = true;
  // The page size shows as maxResults=2 in every query.
  l.walk.pageSize = 2;
  l.pages.byQuery["?maxResults=2"] =
      R"({"runs":[)" + run("r1", R"(,"tags":{"b":[1,{}],"a":"x<y"})") + "," +
      run("r2",
          R"(,"note":"kvr_pat_ListToken0123456789","hidden":"kvr_pat\u005fListToken0123456789")") +
      R"(],"nextToken":"c1"})";
  // Elements that are not objects are kept in the JSON output as they are.
  l.pages.byQuery["?maxResults=2&nextToken=c1"] = R"({"runs":[7,null],"nextToken":"c2"})";
  // An empty nextToken ends the walk, so the cursor returned is "".
  l.pages.byQuery["?maxResults=2&nextToken=c2"] = R"({"runs":[],"nextToken":""})";
  std::string out;
  auto walked = l.json(out);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(*walked, "");
  EXPECT_EQ(out, R"({
  "runs": [
    {
      "runId": "r1",
      "tags": {
        "a": "x\u003cy",
        "b": [
          1,
          {}
        ]
      }
    },
    {
      "hidden": "[REDACTED]",
      "note": "[REDACTED]",
      "runId": "r2"
    },
    7,
    null
  ]
}
)");
  EXPECT_EQ(l.pages.asked,
            (std::vector<std::string>{"/runs?maxResults=2", "/runs?maxResults=2&nextToken=c1",
                                      "/runs?maxResults=2&nextToken=c2"}));
}

TEST(WalkRuns, OnePageKeepsItsCursorAndAnEmptyListIsAnEmptyArray) {
  Listing l;
  // Without allPages only the page at `cursor` is fetched, and its nextToken is both returned and
  // printed.
  l.walk.cursor = "c0";
  // maxResults=20 is the page size used when none is set.
  l.pages.byQuery["?maxResults=20&nextToken=c0"] = R"({"runs":[],"nextToken":"c1"})";
  std::string out;
  auto walked = l.json(out);
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, "c1");
  EXPECT_EQ(out, "{\n  \"nextToken\": \"c1\",\n  \"runs\": []\n}\n");
  EXPECT_EQ(l.pages.asked.size(), 1u);
}

TEST(WalkRuns, FiltersByStatusAndAge) {
  const std::int64_t now = 1'800'000'000'000;
  Listing l;
  l.walk.allPages = true;
  // Statuses match without regard to letter case: "running" keeps "Running".
  l.walk.filter.statuses = {"running", "FAILED"};
  // Only runs created strictly after this limit are kept.
  l.walk.filter.createdAfter = now - 3600'000;
  l.pages.byQuery["?maxResults=20"] =
      "{\"runs\":[" + run("a", R"(,"status":"Running","createdAt":"2026-01-01T00:00:00Z")") + "," +
      run("b", R"(,"status":"Succeeded")") + "," + run("c", R"(,"STATUS":"Failed")") + "," +
      run("d") + "," + run("e", R"(,"status":7)") + "," +
      run("f", R"(,"status":"Running","createdAt":)" + std::to_string(now - 3600'000)) + "," +
      run("g", R"(,"status":"Running","createdAt":)" + std::to_string(now - 5)) + "," +
      run("h", R"(,"status":"Running","createdAt":"yesterday")") + "," +
      run("i", R"(,"status":"Runn\u0069ng")") + "]}";
  std::string out;
  ASSERT_TRUE(l.names(out));
  // a: created long ago; b: another status; c: status matched in other letter case; d: no
  // status; e: a status that is no string; f: created exactly at the limit; g: just after it;
  // h: an unreadable time is kept; i: a status written with an escape.
  EXPECT_EQ(out, "c\ng\nh\ni\n");
}

TEST(WalkRuns, StopsAtTheLimitWithoutAnotherPage) {
  Listing l;
  // The limit is reached inside the second page: c is printed, d is not, and the cursor c2 is
  // never fetched.
  l.walk.limit = 3;
  l.pages.byQuery["?maxResults=20"] =
      "{\"runs\":[" + run("a") + "," + run("b") + "],\"nextToken\":\"c1\"}";
  l.pages.byQuery["?maxResults=20&nextToken=c1"] =
      "{\"runs\":[" + run("c") + "," + run("d") + "],\"nextToken\":\"c2\"}";
  std::string out;
  auto walked = l.names(out);
  ASSERT_TRUE(walked);
  EXPECT_EQ(out, "a\nb\nc\n");
  EXPECT_EQ(l.pages.asked.size(), 2u);
}

TEST(WalkRuns, EndsWithAnErrorAfterTheConfirmedPages) {
  struct Case {
    std::string name;
    std::string secondPage;  // served for nextToken=c1; its own cursor leads to c1 again
    std::string key;         // of the domain error, or "" for the fetch's own error
  } cases[] = {
      {"cursor loop", "{\"runs\":[" + run("b") + "],\"nextToken\":\"c1\"}", "cli.list.cursorLoop"},
      {"cursor no identifier", "{\"runs\":[],\"nextToken\":\"c.2\"}", "cli.response"},
      {"no runs", "{\"nextToken\":\"c2\"}", "cli.response"},
      {"runs not an array", "{\"runs\":{}}", "cli.response"},
      {"missing page", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    l.walk.allPages = true;
    l.pages.byQuery["?maxResults=20"] = "{\"runs\":[" + run("a") + "],\"nextToken\":\"c1\"}";
    if (!c.secondPage.empty()) l.pages.byQuery["?maxResults=20&nextToken=c1"] = c.secondPage;
    std::string out;
    auto walked = l.names(out);
    // Each case fails only at the second page, after the first one was confirmed.
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().key(), c.key);
    // The first page was printed; nothing of the failed one.
    EXPECT_EQ(out, c.name == "cursor loop" ? "a\nb\n" : "a\n");
    // As JSON nothing is printed of a walk that fails.
    Listing again;
    // A fresh Listing reuses the same walk and pages, so its asked list starts empty.
    again.walk = l.walk;
    again.pages.byQuery = l.pages.byQuery;
    std::string json;
    EXPECT_FALSE(again.json(json));
    EXPECT_EQ(json, "");
  }
}

TEST(WalkRuns, ManyPagesComeOutInTheirOrder) {
  Listing l;
  l.walk.allPages = true;
  l.walk.pageSize = 2;
  std::string expected = "{\n  \"runs\": [";
  constexpr int kPages = 40;  // more than wait to be indented at once
  for (int page = 0; page < kPages; ++page) {
    const std::string query =
        page == 0 ? "?maxResults=2" : "?maxResults=2&nextToken=c" + std::to_string(page);
    // Each page holds two runs, r(2p) and r(2p+1), so the 40 pages must give r0 to r79 in order.
    const std::string a = "r" + std::to_string(2 * page), b = "r" + std::to_string(2 * page + 1);
    l.pages.byQuery[query] = "{\"runs\":[" + run(a) + "," + run(b) + "],\"nextToken\":\"" +
                             (page + 1 < kPages ? "c" + std::to_string(page + 1) : "") + "\"}";
    // Only the first run of the first page has no leading comma, which checks that separators
    // carry across page boundaries.
    for (const std::string& id : {a, b})
      expected += std::string(page == 0 && id == a ? "" : ",") + "\n    {\n      \"runId\": \"" +
                  id + "\"\n    }";
  }
  expected += "\n  ]\n}\n";
  std::string out;
  ASSERT_TRUE(l.json(out));
  EXPECT_EQ(out, expected);
}

TEST(WalkRuns, DropsAnEarlierRunsMemberOfThePage) {
  Listing l;
  // x and y, dropped with the earlier runs member, do not use up the limit of 2, so a is still
  // shown.
  l.walk.limit = 2;
  l.pages.byQuery["?maxResults=20"] =
      "{\"runs\":[" + run("x") + "," + run("y") + "],\"runs\":[" + run("a") + "]}";
  std::string out;
  auto walked = l.json(out);
  ASSERT_TRUE(walked);
  EXPECT_EQ(out, "{\n  \"runs\": [\n    {\n      \"runId\": \"a\"\n    }\n  ]\n}\n");
}

TEST(StatusList, SplitsAtCommasAndRefusesEmptyParts) {
  // Parts are trimmed of spaces and keep their letter case.
  EXPECT_EQ(statusList({"Running", " failed , Error"}),
            (std::vector<std::string>{"Running", "failed", "Error"}));
  EXPECT_EQ(statusList({}), std::vector<std::string>{});
  // An empty string, a leading, trailing or doubled comma, and a part of only spaces are each
  // refused.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{""}, {"a,"}, {",a"}, {"a,,b"}, {"a", " "}})
    EXPECT_FALSE(statusList(bad));
}

TEST(Spool, KeepsWhatPassesItsMemoryLimitInAFile) {
  Spool spool("", 16);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    spool.append(piece);
    expected += piece;
  }
  // Past 1 MiB the file is written; the rest waits in memory.
  const std::string big(std::size_t{1} << 20, 'b');
  spool.append(big);
  spool.append("tail");
  expected += big + "tail";
  EXPECT_TRUE(spool.inFile());
  // size() counts every byte appended, whether held in memory or in the file, and copyTo gives
  // them back in order.
  EXPECT_EQ(spool.size(), expected.size());
  StringWriter w;
  ASSERT_TRUE(spool.copyTo(w));
  EXPECT_EQ(w.data, expected);
}

TEST(Spool, StaysInMemoryWithoutAUsableDirectory) {
  // A directory that cannot be used keeps everything in memory, and nothing appended is lost.
  Spool spool("/nonexistent-directory", 4);
  spool.append("0123");
  spool.append("4567");
  EXPECT_FALSE(spool.inFile());
  StringWriter w;
  ASSERT_TRUE(spool.copyTo(w));
  EXPECT_EQ(w.data, "01234567");
}

}  // namespace
}  // namespace kovra
