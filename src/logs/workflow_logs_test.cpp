/*
 * Tests the paged log query end to end against a scripted fake HTTP client. Each test queues
 * envelope answers in the fake's script, runs workflowLogs through queryLogs, and then compares
 * the requested URLs, the bytes on the two streams and the returned error. The Interleaved writer
 * records standard output and notice writes in one list, each with the number of requests sent
 * before it. That list shows that a page goes out only after it has been read and checked in full.
 * Other tests cover form encoding, header masking and escaping at many lengths, cursor rules, and
 * large log texts printed in pieces.
 */
#include "logs/workflow_logs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "logs/log_printer.hpp"
#include "platform/request.hpp"
#include "tests/support/fake_http.hpp"
#include "text/redactor.hpp"
#include "text/terminal_text.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::FakeResponse;

// Each case pairs a parameter map with the exact query it must encode to.
TEST(EncodeQuery, FormEncodingInKeyOrder) {
  struct Case {
    LogParams params;
    std::string want;
  };
  // std::map orders the keys, so the third case's keys come out sorted whatever the order of the
  // initializer. The fourth case touches every escape class: reserved bytes become upper-case %XX,
  // the unreserved '~', '.', '_' and '-' stay, the space turns into '+', and each byte of the
  // two-byte UTF-8 sequence and the line feed is escaped on its own.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"attempt", "latest"}, {"tailLines", "-1"}}, "attempt=latest&tailLines=-1"},
      {{{"tailLines", "-1"}, {"nodeName", "a b"}, {"attempt", "all"}},
       "attempt=all&nodeName=a+b&tailLines=-1"},
      {{{"nodeName", "x/y&z=1+2%~._-\xc3\xa9\n"}}, "nodeName=x%2Fy%26z%3D1%2B2%25~._-%C3%A9%0A"},
      {{{"attempt", "latest"}, {"follow", "true"}}, "attempt=latest&follow=true"},
  };
  for (const Case& c : cases) {
    // Tags a failing expectation with the wanted query, so the failing case can be found in the
    // loop.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeQuery(c.params), c.want);
  }
}

// Headers of every length, short ones put together on the stack and long ones in a string, say
// the same: masked, then escaped as one line.
TEST(LogHeader, EveryLengthIsMaskedAndEscapedAlike) {
  // The redactor below masks this token wherever it appears in a node name or key.
  const std::string token = KOVRA_TOKEN_PREFIX "Header0123456789";
  const Redactor redact(token);
  // Besides very short and very long names, neighbouring lengths are tried in two clusters, so
  // that a change of behaviour from one length to the next shows up there.
  for (const std::size_t length : {1, 30, 40, 41, 42, 60, 82, 83, 84, 200}) {
    // The fills are a one-byte letter, a two-byte UTF-8 sequence and a tab. The tab is escaped
    // because a header is one line. At odd lengths, resize cuts the two-byte fill in the middle
    // (length 1 keeps a lone lead byte), so invalid UTF-8 is covered too.
    for (const std::string& fill : {std::string("n"), std::string("\xC3\xA9"), std::string("\t")}) {
      std::string node;
      while (node.size() < length) node += fill;
      node.resize(length);
      // The token is put in the middle of the name: for length 30 that gives 15 bytes, the token,
      // then 15 bytes.
      const std::string withToken = node.substr(0, length / 2) + token + node.substr(length / 2);
      // Keys are empty, equal to the node name, a plain run of the same length, and one that holds
      // the token. The first two add no nodeKey part to the header.
      for (const std::string& key : {std::string(), node, std::string(length, 'k'), withToken}) {
        SCOPED_TRACE(testing::Message() << length << " " << testing::PrintToString(fill) << " "
                                        << key.size());
        // The wanted header is built by hand: a nodeKey part only for a key that is non-empty and
        // differs from the node name.
        std::string raw = "[" + node + " / attempt=12";
        if (!key.empty() && key != node) raw += " / nodeKey=" + key;
        raw += "]";
        // The wanted text is the whole raw header masked first and then escaped with multiline
        // false.
        EXPECT_EQ(logHeader(redact, node, 12, key), terminalText(redact(raw), false));
        EXPECT_EQ(logHeader(redact, withToken, 3, key),
                  terminalText(redact("[" + withToken + " / attempt=3" +
                                      (key.empty() || key == withToken ? "" : " / nodeKey=" + key) +
                                      "]"),
                               false));
      }
    }
  }
}

// The route path handed to workflowLogs. Every page's runId must equal the "run-1" passed with it.
constexpr char kPath[] = "/api/v1/workspaces/ws1/argoInstances/in1/runs/run-1/logs";

// A domain error by its catalogue key; any other error by its text.
std::string failure(const Error& e) { return e.isDomain() ? std::string(e.key()) : e.message(); }

// The log query of `f`'s App: pages through request(), log text on f.out, notices on f.err as
// "[header] key" lines ("key" alone for the run's notices); or on `out` and `err` when given.
Result<void> queryLogs(FakeApp& f, LogParams& params, const Config& config, Writer* out = nullptr,
                       Writer* err = nullptr) {
  // Without explicit writers, output goes to the FakeApp's own stdout and stderr fakes.
  if (!out) out = &f.out;
  if (!err) err = &f.err;
  // The redactor comes from the App, so it masks the token the FakeApp was built with.
  const Redactor redact = f.app.redactor();
  // A notice becomes one line, "head key". Run notices have an empty head and print the key alone.
  // A failed stderr write is dropped, which is why a failing err writer does not end the query.
  LogPrinter printer{*out, redact, [err](std::string_view head, std::string_view key) {
                       std::string line(head);
                       if (!line.empty()) line += ' ';
                       line.append(key);
                       (void)err->write(line + "\n");
                     }};
  // Every page is a GET with the fixed token "tok", no body and the test's config, and it decodes
  // the envelope's data into the page's record.
  auto fetch = [&f, &config](const std::string& pathAndQuery, const json::Record& data) {
    return request(f.app, "tok", "GET", pathAndQuery, std::nullopt, config, data);
  };
  return workflowLogs(fetch, printer, kPath, "run-1", params);
}
// The URL the fake client sees: the config's endpoint joined with kPath, before the query string.
constexpr char kURL[] =
    "http://127.0.0.1:9/api/v1/workspaces/ws1/argoInstances/in1/runs/run-1/logs";

class WorkflowLogsTest : public testing::Test {
 protected:
  // The fixture's App masks this token, as SecretsAreMaskedBeforeEscaping shows with "[REDACTED]".
  WorkflowLogsTest() : fx("s3cr3t-token-value") {}

  // Queues one page per element as the `data` of a successful envelope.
  void pages(const std::vector<std::string>& data) {
    for (const std::string& d : data) fx.client.script.push_back(FakeResponse::envelope(d));
  }
  Result<void> run() { return queryLogs(fx, params, config); }
  std::string catalogue(std::string_view key) { return fx.app.text(key); }

  FakeApp fx;
  Config config{.Endpoint = "http://127.0.0.1:9/"};
  // workflowLogs writes the cursor into this map, so a test can read the last nextToken stored
  // after the run.
  LogParams params{{"attempt", "latest"}, {"tailLines", "-1"}};
};

// How the query of `local`'s App over the two pages `first` and `second` ends: "ok", or its
// failure.
std::string twoPages(FakeApp& local, const std::string& first, const std::string& second) {
  // Two scripted answers and fresh parameters, so the first request carries no cursor and the
  // second carries the first page's cursor.
  local.client.script.push_back(FakeResponse::envelope(first));
  local.client.script.push_back(FakeResponse::envelope(second));
  LogParams params{{"attempt", "latest"}, {"tailLines", "-1"}};
  Result<void> r = queryLogs(local, params, Config{.Endpoint = "http://127.0.0.1:9/"});
  return r ? "ok" : failure(r.error());
}

// Walks through two pages. The first stores cursor c1 and mixes available items with a
// non-available one. The second ends the query with a null nextToken and holds an unknown member,
// which is ignored.
TEST_F(WorkflowLogsTest, PagesArePrintedAsTheyArriveAndTheCursorIsCarried) {
  pages({R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[
      {"executionId":"e1","nodeKey":"train","nodeName":"train","attempt":1,
       "status":"Available","logs":"epoch 1\r\nepoch 2"},
      {"nodeKey":"k-7","nodeName":"eval\nstep","attempt":2,"status":"Available","logs":"",
       "truncated":true},
      {"nodeName":"prep","attempt":1,"status":"Empty","logs":"not shown"}]})",
         R"({"RUNID":"run-1","status":"Ready","items":[
      {"nodeName":"prep","attempt":1,"status":"Pending","truncated":true},
      {"nodeName":"x","attempt":3,"status":"NotStarted","unknown":[1,2]}],"nextToken":null})"});

  ASSERT_TRUE(run().ok());

  ASSERT_EQ(fx.client.requests.size(), 2u);
  // The first request carries only the starting parameters. The second adds the cursor, placed
  // between attempt and tailLines by key order.
  EXPECT_EQ(fx.client.requests[0].url, std::string(kURL) + "?attempt=latest&tailLines=-1");
  EXPECT_EQ(fx.client.requests[1].url,
            std::string(kURL) + "?attempt=latest&nextToken=c1&tailLines=-1");
  EXPECT_EQ(fx.client.requests[1].method, "GET");
  EXPECT_FALSE(fx.client.requests[1].body.has_value());
  // The cursor stays in params after the last page, whose null nextToken stores nothing.
  EXPECT_EQ(params["nextToken"], "c1");

  EXPECT_EQ(fx.out.data,
            "[train / attempt=1]\nepoch 1\nepoch 2\n[eval\\u000astep / attempt=2 / nodeKey=k-7]\n");
  // The truncated notice reuses the item's rendered header. A non-available item's logs ("not
  // shown") never reach standard output, only its status notice.
  EXPECT_EQ(fx.err.data,
            "[eval\\u000astep / attempt=2 / nodeKey=k-7] cli.logs.truncated\n"
            "[prep / attempt=1] cli.logs.empty\n"
            "[prep / attempt=1] cli.logs.pending\n"
            "[prep / attempt=1] cli.logs.truncated\n"
            "[x / attempt=3] cli.logs.notStarted\n");
}

// Both streams into one record, each write tagged with its stream and with the number of page
// requests sent before it.
class Interleaved {
 public:
  // A writer that tags every write 'O' or 'E' and records it in the shared log.
  class Stream : public Writer {
   public:
    Stream(Interleaved& log, char tag) : log_(log), tag_(tag) {}
    Result<void> write(std::string_view bytes) override {
      // With outFails set, a standard output write fails before being recorded, so writes holds
      // successful writes only.
      if (tag_ == 'O' && log_.outFails) return Error("write /dev/stdout: broken pipe");
      // Each entry is tag, request count, space, bytes. "O1 ..." means the write came after the
      // first request and before the second.
      log_.writes.push_back(tag_ + std::to_string(log_.requests()) + " " + std::string(bytes));
      return {};
    }

   private:
    Interleaved& log_;
    char tag_;
  };

  // The count is read at the time of each write, from the fake client's request list.
  explicit Interleaved(FakeApp& fx) : requests([&fx] { return fx.client.requests.size(); }) {}
  std::function<std::size_t()> requests;
  Stream out{*this, 'O'}, err{*this, 'E'};
  std::vector<std::string> writes;
  bool outFails = false;
};

// Checks that standard output is gathered into one write per stretch between notices, and that
// each page is printed before the next one is requested.
TEST_F(WorkflowLogsTest, StandardOutputIsGatheredAndWrittenBeforeEachNotice) {
  Interleaved log(fx);
  pages({R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[
      {"nodeName":"a","attempt":1,"status":"Available","logs":"1\n"},
      {"nodeName":"b","attempt":1,"status":"Available","logs":"2"},
      {"nodeName":"c","attempt":1,"status":"Empty"},
      {"nodeName":"d","attempt":1,"status":"Available","logs":"3\n"},
      {"nodeName":"e","attempt":1,"status":"Available","logs":"4\n","truncated":true},
      {"nodeName":"f","attempt":1,"status":"Available","logs":"5\n"}]})",
         R"({"runId":"run-1","status":"ExecutionNotFound","items":[
      {"nodeName":"g","attempt":1,"status":"Available","logs":"6\n"}]})"});
  // The second page's run status ExecutionNotFound makes the query end with cli.logs.incomplete
  // even though that page has no cursor.
  Result<void> r = queryLogs(fx, params, config, &log.out, &log.err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure(r.error()), "cli.logs.incomplete");
  // Items a and b go out together up to c's notice. Item b's "2" gains a line feed. Item e's
  // truncated notice comes after e's text. Page 2's run notice is printed before its items, and
  // nothing of page 2 appears before its request.
  EXPECT_EQ(log.writes, (std::vector<std::string>{
                            "O1 [a / attempt=1]\n1\n[b / attempt=1]\n2\n",
                            "E1 [c / attempt=1] cli.logs.empty\n",
                            "O1 [d / attempt=1]\n3\n[e / attempt=1]\n4\n",
                            "E1 [e / attempt=1] cli.logs.truncated\n",
                            "O1 [f / attempt=1]\n5\n",  // the page ends before the next is asked for
                            "E2 cli.logs.executionNotFound\n",
                            "O2 [g / attempt=1]\n6\n",
                        }));

  // Many small executions go out in one write.
  std::string items, printed;
  // A thousand items with no notice among them must leave the Page as a single write.
  for (int i = 0; i < 1000; ++i) {
    items += std::string(i ? "," : "") + R"({"nodeName":"n)" + std::to_string(i) +
             R"(","attempt":1,"status":"Available","logs":"line\n"})";
    printed += "[n" + std::to_string(i) + " / attempt=1]\nline\n";
  }
  FakeApp many;
  many.client.script.push_back(
      FakeResponse::envelope(R"({"runId":"run-1","status":"Ready","items":[)" + items + "]}"));
  LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
  ASSERT_TRUE(queryLogs(many, fresh, config).ok());
  // many.out.writes keeps one entry per write, so one entry proves a single write.
  EXPECT_EQ(many.out.writes, std::vector<std::string>{printed});
}

// A failed write of gathered output ends the query where the write would have happened without
// gathering: before the next notice, and ahead of a fault found later in the page.
TEST_F(WorkflowLogsTest, AFailedWriteOfGatheredOutputComesFirst) {
  struct Case {
    std::string name, items;
  };
  // An available item whose text is the page's first standard output write, set to fail in every
  // case.
  const std::string a = R"({"nodeName":"a","attempt":1,"status":"Available","logs":"x"})";
  const std::vector<Case> cases = {
      {"before a notice", a + R"(,{"nodeName":"b","attempt":1,"status":"Empty"})"},
      {"before a bad item", a + R"(,{"nodeName":"","attempt":1,"status":"Empty"})"},
      {"at the end of the page", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    Interleaved log(local);
    // Every standard output write fails, including the first.
    log.outFails = true;
    local.client.script.push_back(FakeResponse::envelope(
        R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[)" + c.items + "]}"));
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    Result<void> r = queryLogs(local, fresh, config, &log.out, &log.err);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure(r.error()), "write /dev/stdout: broken pipe");
    // No notice was printed either: the gathered output comes before b's notice, before the
    // broken-item check, and at the end of the page.
    EXPECT_EQ(log.writes, std::vector<std::string>{});
    // The failed write ends the query, so the page's cursor c1 is never followed.
    EXPECT_EQ(local.client.requests.size(), 1u);
  }
}

// Covers run statuses, item notices and the incomplete flag, which is kept from page to page.
TEST_F(WorkflowLogsTest, RunStatusesNoticesAndIncompleteLogs) {
  const std::string ready = R"({"runId":"run-1","status":"Ready","items":[]})";
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::string out, err, failure;  // failure: the message key, or "" for success
  };
  const std::vector<Case> cases = {
      {"ready and empty", {ready}, "", "", ""},
      {"no executions",
       {R"({"runId":"run-1","status":"NoExecutions","items":[]})"},
       "",
       std::string("cli.logs.noExecutions") + "\n",
       ""},
      {"execution not found prints the items, then reports lost logs",
       {R"({"runId":"run-1","status":"ExecutionNotFound","items":[
           {"nodeName":"a","attempt":1,"status":"Available","logs":"hi\n"}]})"},
       "[a / attempt=1]\nhi\n",
       std::string("cli.logs.executionNotFound") + "\n",
       "cli.logs.incomplete"},
      {"unavailable on page 1 is still reported after a clean page 2",
       {R"({"runId":"run-1","status":"Ready","nextToken":"p2","items":[
           {"nodeName":"a","attempt":1,"status":"Unavailable"}]})",
        R"({"runId":"run-1","status":"Ready","items":[
           {"nodeName":"b","attempt":1,"status":"Available","logs":"x"}]})"},
       "[b / attempt=1]\nx\n",
       "[a / attempt=1] " + std::string("cli.logs.unavailable") + "\n",
       "cli.logs.incomplete"},
      {"query failed",
       {R"({"runId":"run-1","status":"Ready","items":[
           {"nodeName":"a","attempt":4,"status":"QueryFailed"}]})"},
       "",
       "[a / attempt=4] " + std::string("cli.logs.queryFailed") + "\n",
       "cli.logs.incomplete"},
  };
  // Each case gets its own App, so scripts and outputs do not mix between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    for (const std::string& p : c.pages) local.client.script.push_back(FakeResponse::envelope(p));
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    Result<void> r = queryLogs(local, fresh, config);
    EXPECT_EQ(local.out.data, c.out);
    EXPECT_EQ(local.err.data, c.err);
    // An empty failure means the query must succeed, and a failure prints the error's message.
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(failure(r.error()), c.failure);
    }
    // One request per queued page, so no case stops early or asks for more.
    EXPECT_EQ(local.client.requests.size(), c.pages.size());
  }
}

// The first page always prints. The second breaks a rule, and the expected output shows how much
// of it still went out.
TEST_F(WorkflowLogsTest, BadPagesFailAfterWhatWasAlreadyPrinted) {
  const std::string first = R"({"runId":"run-1","status":"Ready","nextToken":"c5","items":[
      {"nodeName":"one","attempt":1,"status":"Available","logs":"first\n"}]})";
  const std::string good = R"({"nodeName":"two","attempt":1,"status":"Available","logs":"ok"})";
  const std::string printedFirst = "[one / attempt=1]\nfirst\n";
  const std::string printedGood = printedFirst + "[two / attempt=1]\nok\n";
  struct Case {
    std::string name, second, out;
  };
  // Items before a broken item (wrong status case, attempt 0, no node name, null) still print,
  // because print comes before the broken check. Failures of the page as a whole print nothing of
  // it. "c49" is below "c5" byte for byte. A 129-character cursor fails, while 128 passes in a
  // later test. "-c6" fails only after the items printed.
  const std::vector<Case> cases = {
      {"lower-case item status",
       R"({"runId":"run-1","status":"Ready","items":[)" + good +
           R"(,{"nodeName":"t","attempt":1,"status":"available"}]})",
       printedGood},
      {"attempt 0",
       R"({"runId":"run-1","status":"Ready","items":[)" + good +
           R"(,{"nodeName":"t","attempt":0,"status":"Empty"}]})",
       printedGood},
      {"empty node name",
       R"({"runId":"run-1","status":"Ready","items":[)" + good +
           R"(,{"attempt":1,"status":"Available"}]})",
       printedGood},
      {"null item", R"({"runId":"run-1","status":"Ready","items":[)" + good + ",null]}",
       printedGood},
      {"missing items", R"({"runId":"run-1","status":"Ready"})", printedFirst},
      {"null items", R"({"runId":"run-1","status":"Ready","items":null})", printedFirst},
      {"other run", R"({"runId":"run-2","status":"Ready","items":[]})", printedFirst},
      {"run id differs in case", R"({"runId":"RUN-1","status":"Ready","items":[]})", printedFirst},
      {"unknown run status", R"({"runId":"run-1","status":"ready","items":[)" + good + "]}",
       printedFirst},
      {"attempt of the wrong type fails the whole page",
       R"({"runId":"run-1","status":"Ready","items":[)" + good +
           R"(,{"nodeName":"t","attempt":"1","status":"Empty"}]})",
       printedFirst},
      {"data not an object", "[]", printedFirst},
      {"a member after the items fails the whole page",
       R"({"runId":"run-1","status":"Ready","items":[)" + good + R"(],"nextToken":5})",
       printedFirst},
      {"items repeated, the last null",
       R"({"runId":"run-1","status":"Ready","items":[)" + good + R"(],"items":null})",
       printedFirst},
      {"cursor equal", R"({"runId":"run-1","status":"Ready","nextToken":"c5","items":[]})",
       printedFirst},
      {"cursor smaller", R"({"runId":"run-1","status":"Ready","nextToken":"c49","items":[]})",
       printedFirst},
      {"cursor of 129 characters",
       R"({"runId":"run-1","status":"Ready","nextToken":"d)" + std::string(128, 'x') +
           R"(","items":[]})",
       printedFirst},
      {"cursor with a dot", R"({"runId":"run-1","status":"Ready","nextToken":"c6.1","items":[]})",
       printedFirst},
      {"cursor not an identifier is checked after the items",
       R"({"runId":"run-1","status":"Ready","nextToken":"-c6","items":[)" + good + "]}",
       printedGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    // Every case ends in cli.response, and the second request was always sent.
    EXPECT_EQ(twoPages(local, first, c.second), "cli.response");
    EXPECT_EQ(local.out.data, c.out);
    EXPECT_EQ(local.client.requests.size(), 2u);
  }
}

// Items are rendered as they are read, but a page that fails anywhere, even after all its items,
// prints nothing at all: no text and no notice.
TEST_F(WorkflowLogsTest, APageThatFailsLatePrintsNothingOfIt) {
  const std::string first = R"({"runId":"run-1","status":"Ready","nextToken":"c5","items":[
      {"nodeName":"one","attempt":1,"status":"Available","logs":"first\n"}]})";
  // Item c's text is over 1 MiB, so it is kept as decoded rather than rendered while read. The
  // test thus shows that kept texts are dropped too.
  const std::string items = R"("items":[
      {"nodeName":"a","attempt":1,"status":"Available","logs":"text a","truncated":true},
      {"nodeName":"b","attempt":1,"status":"Unavailable"},
      {"nodeName":"c","attempt":1,"status":"Available","logs":)" +
                            std::string(R"("big \u001b)") + std::string(1 << 20, 'x') + R"("}])";
  struct Case {
    std::string name, second;
  };
  // Each case fails only after all three items have been rendered or kept: a last item with a
  // fractional attempt, a member of the wrong type, an unknown run status after the items, another
  // run, and items replaced by null.
  const std::vector<Case> cases = {
      {"a last item that does not decode", R"({"runId":"run-1","status":"Ready",)" +
                                               items.substr(0, items.size() - 1) +
                                               R"(,{"nodeName":"d","attempt":1.5}]})"},
      {"a member after the items has the wrong type",
       R"({"runId":"run-1","status":"Ready",)" + items + R"(,"status":1})"},
      {"the run status comes after the items",
       R"({"runId":"run-1",)" + items + R"(,"status":"X"})"},
      {"another run", R"({"runId":"run-2","status":"Ready",)" + items + "}"},
      {"the items are replaced by null",
       R"({"runId":"run-1","status":"Ready",)" + items + R"(,"items":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    EXPECT_EQ(twoPages(local, first, c.second), "cli.response");
    // Nothing of the second page reaches either stream, only the first page's output.
    EXPECT_EQ(local.out.data + local.err.data, "[one / attempt=1]\nfirst\n");
  }
}

// The envelope is read in the same pass as the page: a page whose envelope refuses it after its
// `data`, or is broken after it, prints nothing either, whatever its items rendered.
TEST_F(WorkflowLogsTest, APageWhoseEnvelopeFailsAfterItsDataPrintsNothing) {
  // The page itself is valid. Each case fails in the envelope after data.
  const std::string page = R"({"runId":"run-1","status":"Ready","items":[
      {"nodeName":"a","attempt":1,"status":"Available","logs":"text"},
      {"nodeName":"b","attempt":1,"status":"Empty"}]})";
  struct Case {
    std::string name, body, failure;
  };
  const std::vector<Case> cases = {
      {"refused", R"({"data":)" + page + R"(,"success":false,"code":"ResourceNotFound"})",
       "cli.logs.runNotFound"},
      {"broken", R"({"success":true,"data":)" + page + R"(,"code":})", catalogue("cli.response")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    FakeResponse answer = FakeResponse::envelope("null");
    // The scripted body replaces the envelope's with one chunk sent at once.
    answer.chunks = {{0ms, c.body}};
    local.client.script.push_back(answer);
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    Result<void> r = queryLogs(local, fresh, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure(r.error()), c.failure);
    // Neither the item's text nor the Empty notice was printed.
    EXPECT_EQ(local.out.data + local.err.data, "");
  }
}

// One item's memory serves every item and one page's every page: nothing of an earlier item or
// page may show in a later one whose members are missing or shorter.
TEST_F(WorkflowLogsTest, NothingOfAnEarlierItemOrPageShowsInALaterOne) {
  // Item b has no logs member and item c has null logs and nodeKey. Each must print a bare header
  // with no text, key or truncation left over from the long first item. On page 2 the run status
  // after the items is valid.
  pages({R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[
      {"executionId":"e1","nodeKey":"key-1","nodeName":"long-node-name","attempt":7,
       "status":"Available","logs":"a much longer first text\n","truncated":true},
      {"nodeName":"b","attempt":1,"status":"Available"},
      {"nodeName":"c","attempt":2,"status":"Available","logs":null,"nodeKey":null}]})",
         R"({"runId":"run-1","items":[{"nodeName":"d","attempt":1,"status":"Available","logs":"z"}],
             "status":"NoExecutions"})"});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fx.out.data,
            "[long-node-name / attempt=7 / nodeKey=key-1]\na much longer first text\n"
            "[b / attempt=1]\n[c / attempt=2]\n[d / attempt=1]\nz\n");
  // Only the first item's truncation prints. Page 2's run notice prints once, with an empty head.
  EXPECT_EQ(fx.err.data,
            "[long-node-name / attempt=7 / nodeKey=key-1] cli.logs.truncated\n"
            "cli.logs.noExecutions\n");
}

// A log text of 1 MiB or more is kept as decoded and rendered when its page is printed, in
// pieces: the bytes, their order among the notices and the closing line feed stay what rendering
// it whole gives.
TEST_F(WorkflowLogsTest, LargeLogTextsPrintAsSmallOnesDo) {
  const std::string pat = std::string(KOVRA_TOKEN_PREFIX) + "Qq7";
  std::string dense;
  // Lines with the token, the pattern, an ESC, a three-byte UTF-8 character and a CR LF, until the
  // text reaches 5 << 19 bytes (2.5 MiB), so it spans several print pieces.
  for (int i = 0; dense.size() < (5u << 19); ++i)
    dense += "s3cr3t-token-value " + pat + std::to_string(i) + " \x1b[1m\xe4\xb8\xad\r\n";
  // One line of 1.5 MiB with no line feed is a single piece. It gets a final line feed, and its
  // cut sequence is replaced.
  std::string longLine(3u << 19, 'y');
  longLine += "\xe2\x82";  // a truncated sequence at the very end
  // With the token "7\nline" the token holds a line feed, so the text is masked whole before it is
  // cut into pieces.
  std::string numbered;
  for (int i = 0; numbered.size() < (5u << 19); ++i)
    numbered += "line " + std::to_string(i % 10) + "\n";
  struct Case {
    std::string name, token, logs;
  };
  const Case cases[] = {
      {"tokens, escapes and CR LF pairs", "s3cr3t-token-value", dense},
      {"one line without a final line feed", "s3cr3t-token-value", longLine},
      {"a token holding a line feed", "7\nline", numbered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its App with its own token.
    FakeApp local(c.token);
    Interleaved log(local);
    std::string quoted;
    json::appendQuoted(quoted, c.logs);
    local.client.script.push_back(FakeResponse::envelope(
        R"({"runId":"run-1","status":"Ready","items":[
        {"nodeName":"a","attempt":1,"status":"Available","logs":"small"},
        {"nodeName":"n","attempt":1,"status":"Available","truncated":true,"logs":)" +
        quoted + R"(},
        {"nodeName":"e","attempt":1,"status":"Empty"},
        {"nodeName":"f","attempt":1,"status":"Available","logs":"after\n"}]})"));
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    ASSERT_TRUE(queryLogs(local, fresh, config, &log.out, &log.err).ok());

    // The wanted bytes: the whole text masked, then escaped in text mode, with a line feed added
    // when missing.
    std::string want = terminalText(local.app.Redact(c.logs), true);
    if (want.back() != '\n') want += '\n';
    ASSERT_GE(log.writes.size(), 5u);
    // The first write ends just after n's header, where the kept text is placed.
    EXPECT_EQ(log.writes.front(), "O1 [a / attempt=1]\nsmall\n[n / attempt=1]\n");
    std::string text;
    // The writes between the first and the last three are the pieces of the kept text, which
    // together must equal the whole rendering.
    for (std::size_t i = 1; i + 3 < log.writes.size(); ++i) {
      ASSERT_EQ(log.writes[i].substr(0, 3), "O1 ");
      text += log.writes[i].substr(3);
    }
    EXPECT_TRUE(text == want) << "the large text differs";
    // The truncated notice follows the kept text, then e's Empty notice, then f's output in its
    // own write.
    EXPECT_EQ(std::vector<std::string>(log.writes.end() - 3, log.writes.end()),
              (std::vector<std::string>{"E1 [n / attempt=1] cli.logs.truncated\n",
                                        "E1 [e / attempt=1] cli.logs.empty\n",
                                        "O1 [f / attempt=1]\nafter\n"}));
  }
}

TEST_F(WorkflowLogsTest, CursorOf128CharactersIsAccepted) {
  // A 128-character cursor, the length accepted next to the 129 rejected earlier.
  const std::string cursor = "d" + std::string(127, 'x');
  pages({R"({"runId":"run-1","status":"Ready","nextToken":")" + cursor + R"(","items":[]})",
         R"({"runId":"run-1","status":"Ready","items":[]})"});
  ASSERT_TRUE(run().ok());
  // The cursor is sent unchanged, between attempt and tailLines.
  EXPECT_EQ(fx.client.requests[1].url,
            std::string(kURL) + "?attempt=latest&nextToken=" + cursor + "&tailLines=-1");
}

TEST_F(WorkflowLogsTest, SecretsAreMaskedBeforeEscaping) {
  const std::string pat = std::string(KOVRA_TOKEN_PREFIX) + "AbC_12-x";
  // The token sits in the node name and in front of an ESC, and the pattern sits in both the text
  // and a nodeKey, so masking must come before escaping.
  pages({R"({"runId":"run-1","status":"Ready","items":[
      {"nodeName":"n-s3cr3t-token-value","attempt":1,"status":"Available",
       "logs":"key=s3cr3t-token-value\u001b[0m\nalso )" +
         pat + R"( here"},
      {"nodeName":"m","nodeKey":")" +
         pat + R"(","attempt":1,"status":"Empty"}]})"});
  ASSERT_TRUE(run().ok());
  // The ESC is escaped after the token was masked, and "[REDACTED]" itself passes through
  // unchanged.
  EXPECT_EQ(fx.out.data,
            "[n-[REDACTED] / attempt=1]\nkey=[REDACTED]\\u001b[0m\nalso [REDACTED] here\n");
  EXPECT_EQ(fx.err.data,
            "[m / attempt=1 / nodeKey=[REDACTED]] " + std::string("cli.logs.empty") + "\n");
}

// Long texts are masked in pieces that end at a line feed; the output must be what masking
// and escaping the whole text gives. Over 64 KiB of lines dense with tokens, CR LF pairs and
// escapes, so that a text cut anywhere but just after a line feed would print differently;
// and a token that holds a line feed, which no piece may split.
TEST_F(WorkflowLogsTest, LongLogsAreMaskedAndEscapedAsOneText) {
  const std::string pat = std::string(KOVRA_TOKEN_PREFIX) + "Zz9";
  std::string dense;
  // 300,000 bytes, over the 64 KiB piece size but under 1 MiB, so the text is rendered while read
  // through the piece-wise masking.
  for (int i = 0; dense.size() < 300'000; ++i)
    dense += "s3cr3t-token-value " + pat + std::to_string(i) + " \x1b[1m\xe4\xb8\xad\r\n";
  std::string numbered;
  for (int i = 0; numbered.size() < 200'000; ++i)
    numbered += "line " + std::to_string(i % 10) + "\n";
  struct Case {
    std::string name, token, logs;
  };
  const Case cases[] = {
      {"dense", "s3cr3t-token-value", dense},
      {"token with a line feed", "7\nline", numbered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local(c.token);
    std::string quoted;
    json::appendQuoted(quoted, c.logs);
    local.client.script.push_back(FakeResponse::envelope(
        R"({"runId":"run-1","status":"Ready","items":[
        {"nodeName":"n","attempt":1,"status":"Available","logs":)" +
        quoted + "}]}"));
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    ASSERT_TRUE(queryLogs(local, fresh, config).ok());
    // No notice is on the page, so everything goes out in one write.
    ASSERT_EQ(local.out.writes.size(), 1u);
    EXPECT_EQ(local.out.data, "[n / attempt=1]\n" + terminalText(local.app.Redact(c.logs), true));
    // The raw token must not appear anywhere, and at least one mask must.
    EXPECT_EQ(local.out.data.find(c.token), std::string::npos);
    EXPECT_NE(local.out.data.find("[REDACTED]"), std::string::npos);
  }
}

TEST_F(WorkflowLogsTest, RequestErrors) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::string message;
    bool api;
  };
  // A 404 whose body has code ResourceNotFound.
  FakeResponse notFound;
  notFound.status = 404;
  notFound.chunks = {{0ms, R"({"code":"ResourceNotFound","message":"no"})"}};
  FakeResponse otherCode = notFound;
  otherCode.chunks = {{0ms, R"({"code":"Forbidden"})"}};
  // A 200 envelope that refuses with ResourceNotFound.
  FakeResponse refused = FakeResponse::envelope("1");
  refused.chunks = {{0ms, R"({"success":false,"code":"ResourceNotFound"})"}};
  FakeResponse down;
  down.connectFails = true;
  // Both ResourceNotFound forms become the domain error. Another code is passed on as an API error
  // with its HTTP status. A failed connection is the transport error.
  const std::vector<Case> cases = {
      {"404 ResourceNotFound", notFound, std::string("cli.logs.runNotFound"), false},
      {"envelope ResourceNotFound", refused, std::string("cli.logs.runNotFound"), false},
      {"other code is passed on", otherCode, catalogue("cli.apiError") + " (HTTP 404)", true},
      {"transport", down, catalogue("cli.transport"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp local;
    local.client.script.push_back(c.response);
    LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
    Result<void> r = queryLogs(local, fresh, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure(r.error()), c.message);
    // Only the passed-on error is an API error. Run-not-found is a domain error.
    EXPECT_EQ(r.error().isApi(), c.api);
  }
}

// A 404 on the second page turns into run-not-found, but the first page's output stays written.
TEST_F(WorkflowLogsTest, ErrorOnALaterPageKeepsEarlierOutput) {
  pages({R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[
      {"nodeName":"a","attempt":1,"status":"Available","logs":"kept"}]})"});
  FakeResponse gone;
  gone.status = 404;
  gone.chunks = {{0ms, R"({"code":"ResourceNotFound"})"}};
  fx.client.script.push_back(gone);
  Result<void> r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure(r.error()), "cli.logs.runNotFound");
  EXPECT_EQ(fx.out.data, "[a / attempt=1]\nkept\n");
}

TEST_F(WorkflowLogsTest, StdoutWriteFailureEndsTheQueryButStderrFailuresDoNot) {
  const std::string page = R"({"runId":"run-1","status":"Ready","nextToken":"c1","items":[
      {"nodeName":"a","attempt":1,"status":"Empty"},
      {"nodeName":"b","attempt":1,"status":"Available","logs":"x"}]})";
  pages({page});
  // The first standard output write fails: item b's, after a's notice went to stderr.
  fx.out.failAfter = 0;
  Result<void> r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write /dev/stdout: broken pipe");
  // The failure stops paging even though the page has cursor c1.
  EXPECT_EQ(fx.client.requests.size(), 1u);

  FakeApp quiet;
  // Failed stderr writes are ignored, so both pages are read and b's text still prints.
  quiet.err.failAfter = 0;
  quiet.client.script.push_back(FakeResponse::envelope(page));
  quiet.client.script.push_back(
      FakeResponse::envelope(R"({"runId":"run-1","status":"Ready","items":[]})"));
  LogParams fresh{{"attempt", "latest"}, {"tailLines", "-1"}};
  EXPECT_TRUE(queryLogs(quiet, fresh, config).ok());
  EXPECT_EQ(quiet.out.data, "[b / attempt=1]\nx\n");
}

}  // namespace
}  // namespace kovra
