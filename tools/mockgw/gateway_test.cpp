#include "gateway.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "identifier.hpp"

namespace mockgw {
namespace {

using json::Value;

// A well-formed user token: the prefix followed only by letters, digits, underscores and hyphens,
// as the first test's cases separate accepted from refused tokens.
const std::string kToken = std::string("Bearer ") + KOVRA_TOKEN_PREFIX + "Test_token-1";
// Tests built from default Options get 200 on this path, so this workspace and instance match the
// defaults.
const std::string kRuns = "/api/v1/workspaces/ws-demo/argoInstances/argo-demo/runs";

// The gateway served in-process on a free port of 127.0.0.1.
class Served {
 public:
  explicit Served(Options options) : gateway_(std::move(options)) {
    // Routes must be installed before listening starts, or early requests would find no handler.
    EXPECT_TRUE(gateway_.install(server_).ok());
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread so that the constructor returns and the test can issue
    // requests while the server serves.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Served() {
    // Shutdown comes first so that an open live stream ends at its next pause; otherwise stop
    // could wait on a streaming handler and the join would hang.
    gateway_.shutdown();
    server_.stop();
    thread_.join();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // A fresh client per request, with a 10 second read timeout so that a stream that never ends
    // fails the test instead of blocking it.
    c.set_read_timeout(10, 0);
    return c;
  }

  struct Answer {
    int status = 0;
    Value body;
    std::string raw;
  };

  // Passing `headers` replaces the default entirely, which lets a test send no Authorization
  // header. Any method but GET and DELETE is sent as a POST declaring application/json, even with
  // an empty body, so the 415 check never fires here.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {{"Authorization", kToken}}) const {
    auto c = client();
    httplib::Result r = method == "GET"      ? c.Get(path, headers)
                        : method == "DELETE" ? c.Delete(path, headers)
                                             : c.Post(path, headers, body, "application/json");
    Answer a;
    // With no answer, status stays 0 and the body stays empty, so the caller's checks fail on
    // their own.
    if (!r) {
      ADD_FAILURE() << "no answer for " << method << " " << path;
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    auto parsed = json::parse(r->body);
    // Every answer reached through call must be JSON; stream answers are fetched with a bare
    // client instead.
    EXPECT_TRUE(parsed.ok()) << "not JSON: " << r->body;
    if (parsed) a.body = *parsed;
    return a;
  }

  Answer submit(const std::string& key) const {
    // The YAML's metadata name "demo" becomes the run's workflowName; the \n sequences are JSON
    // escapes that decode to newlines.
    return call("POST", kRuns,
                R"({"rayClusters":{"trainer":"rc-1"},"requestKey":")" + key +
                    R"(","workflowYaml":"metadata:\n  name: demo\n"})");
  }

 private:
  Gateway gateway_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Yields "" for a missing member, so an answer without "code" compares equal to "".
std::string text(const Value& v, const char* name) {
  const Value* m = v.find(name);
  return m ? m->text() : "";
}

const Value& data(const Served::Answer& a) {
  // A static empty Value keeps the returned reference valid when the answer has no "data".
  static const Value none;
  const Value* d = a.body.find("data");
  return d ? *d : none;
}

TEST(MockGateway, RefusesTokensWithoutTheUserTokenShape) {
  Served gw({});
  const std::string prefix = KOVRA_TOKEN_PREFIX;
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + prefix + "abc_DEF-123", 200},
      {"", 401},
      {"Bearer " + prefix, 401},
      {"bearer " + prefix + "abc", 401},
      {"Bearer " + prefix + "abc def", 401},
      {"Bearer " + prefix + "abc.def", 401},
      {"Bearer xxx_xxx_abc", 401},
      {"Basic " + prefix + "abc", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto a = gw.call("GET", "/api/v1/workspaces/ws-demo/argoCliSession", "", headers);
    EXPECT_EQ(a.status, c.status);
    // Successful answers carry no "code", so 200 cases expect "".
    EXPECT_EQ(text(a.body, "code"), c.status == 200 ? "" : "Unauthorized");
  }
}

TEST(MockGateway, SessionNamesTheConfiguredScope) {
  Options o;
  o.workspace = "ws-9";
  o.instance = "inst-9";
  o.operatorId = "alice";
  o.expiresAt = 1893456000000;
  Served gw(o);
  auto a = gw.call("GET", "/api/v1/workspaces/ws-9/argoCliSession");
  // The raw comparison pins the member order as well as the values; expiresAt is echoed as given.
  EXPECT_EQ(a.raw, R"({"success":true,"data":{"workspaceId":"ws-9","instanceId":"inst-9",)"
                   R"("operatorId":"alice","expiresAt":1893456000000}})");
  // A path naming another workspace is refused with 403 even with a valid token.
  EXPECT_EQ(gw.call("GET", "/api/v1/workspaces/ws-8/argoCliSession").status, 403);
}

TEST(MockGateway, RepeatedRequestKeyReturnsTheSameRun) {
  Served gw({});
  auto first = gw.submit("key-1");
  ASSERT_EQ(first.status, 200);
  std::string id = text(data(first), "runId");
  EXPECT_TRUE(mockgw::isIdentifier(id)) << id;
  EXPECT_EQ(text(data(first), "workflowName"), "demo");

  // Resubmitting with the same requestKey returns the first run instead of creating one.
  EXPECT_EQ(text(data(gw.submit("key-1")), "runId"), id);
  auto resubmitted =
      gw.call("POST", kRuns, R"({"requestKey":"key-2","sourceRunId":")" + id + "\"}");
  EXPECT_EQ(text(data(resubmitted), "sourceRunId"), id);
  std::string second = text(data(resubmitted), "runId");
  EXPECT_NE(second, id);
  auto replayed = gw.call("POST", kRuns, R"({"requestKey":"key-2","sourceRunId":")" + id + "\"}");
  EXPECT_EQ(text(data(replayed), "runId"), second);

  auto listed = gw.call("GET", kRuns + "?maxResults=100");
  // Two distinct keys, four submissions: only two runs exist.
  EXPECT_EQ(data(listed).find("runs")->array().size(), 2u);
}

// Five runs in pages of two come back as 2, 2 and 1 runs, so exactly two nextTokens appear. Each
// token compares greater than the one before, and runs are listed newest first. The page cap of 10
// stops a cursor that never ends.
TEST(MockGateway, ListPagesWithIncreasingCursors) {
  Served gw({});
  std::vector<std::string> created;
  for (int i = 0; i < 5; ++i)
    created.push_back(text(data(gw.submit("k" + std::to_string(i))), "runId"));

  std::vector<std::string> listed, tokens;
  std::string query = "?maxResults=2";
  for (int page = 0; page < 10; ++page) {
    auto a = gw.call("GET", kRuns + query);
    ASSERT_EQ(a.status, 200);
    for (const Value& run : data(a).find("runs")->array()) listed.push_back(text(run, "runId"));
    std::string next = text(data(a), "nextToken");
    if (next.empty()) break;
    EXPECT_TRUE(mockgw::isIdentifier(next));
    if (!tokens.empty()) {
      EXPECT_GT(next, tokens.back());
    }
    tokens.push_back(next);
    query = "?maxResults=2&nextToken=" + next;
  }
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(listed, std::vector<std::string>(created.rbegin(), created.rend()));
}

TEST(MockGateway, RunLifecycle) {
  Options o;
  o.paceMs = 1000;  // the run is still running when it is stopped
  Served gw(o);
  std::string id = text(data(gw.submit("k")), "runId");
  EXPECT_EQ(text(data(gw.call("GET", kRuns + "/" + id)), "status"), "Running");
  // A stop needs a JSON body; an empty one is answered 400, as the bad-request table shows.
  auto stopped = gw.call("POST", kRuns + "/" + id + "/stop", "{}");
  EXPECT_EQ(text(data(stopped), "status"), "Stopped");
  EXPECT_EQ(gw.call("DELETE", kRuns + "/" + id).status, 200);
  // After deletion, GET, DELETE and logs all treat the run as unknown.
  for (const char* method : {"GET", "DELETE"}) {
    auto gone = gw.call(method, kRuns + "/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(text(gone.body, "code"), "ResourceNotFound");
  }
  EXPECT_EQ(text(gw.call("GET", kRuns + "/" + id + "/logs").body, "code"), "ResourceNotFound");
}

TEST(MockGateway, FinishedRunsEndWithTheFinalStatus) {
  for (const char* final : {"Succeeded", "Failed"}) {
    SCOPED_TRACE(final);
    Options o;
    o.paceMs = 0;  // the job takes no time: the run is finished at once
    o.finalStatus = final;
    Served gw(o);
    std::string id = text(data(gw.submit("k")), "runId");
    const Served::Answer answer = gw.call("GET", kRuns + "/" + id);
    const Value& run = data(answer);
    EXPECT_EQ(text(run, "status"), final);
    // A finished run reports when it finished.
    EXPECT_FALSE(text(run, "finishedAt").empty());
  }
}

TEST(MockGateway, AnswersBadRequestsInTheEnvelope) {
  Served gw({});
  std::string id = text(data(gw.submit("k")), "runId");
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // Covers malformed and non-object bodies, a key with a space, an empty cluster map and an empty
  // workingDir. Also a stop without a body, a zero page size, a malformed cursor and attempt 0. A
  // follow request without an event-stream Accept header gets 406, a trailing slash is no route,
  // and a 17 MiB body is refused with 413.
  const Case cases[] = {
      {"POST", kRuns, "{not json", 400, "InvalidParameter"},
      {"POST", kRuns, "[]", 400, "InvalidParameter"},
      {"POST", kRuns, R"({"requestKey":"k 1","workflowYaml":"x","rayClusters":{"a":"b"}})", 400,
       "InvalidParameter"},
      {"POST", kRuns, R"({"requestKey":"k2","workflowYaml":"x","rayClusters":{}})", 400,
       "InvalidParameter"},
      {"POST", kRuns,
       R"({"requestKey":"k2","workflowYaml":"x","rayClusters":{"a":"b"},"workingDir":""})", 400,
       "InvalidParameter"},
      {"POST", kRuns, R"({"requestKey":"k2","sourceRunId":"run-none"})", 404, "ResourceNotFound"},
      {"POST", kRuns + "/" + id + "/stop", "", 400, "InvalidParameter"},
      {"GET", kRuns + "?maxResults=0", "", 400, "InvalidParameter"},
      {"GET", kRuns + "?nextToken=zzz", "", 400, "InvalidParameter"},
      {"GET", kRuns + "/" + id + "/logs?attempt=0", "", 400, "InvalidParameter"},
      {"GET", kRuns + "/" + id + "/logs?follow=true", "", 406, "NotAcceptable"},
      {"GET", "/api/v1/workspaces/ws-demo/argoInstances/other/runs", "", 403, "AccessDenied"},
      {"GET", "/", "", 404, "NotFound"},
      {"GET", kRuns + "/", "", 404, "NotFound"},
      {"GET", kRuns + "/" + id + "/stop", "", 405, "MethodNotAllowed"},
      {"DELETE", kRuns, "", 405, "MethodNotAllowed"},
      {"POST", kRuns, std::string(17 * 1024 * 1024, 'x'), 413, "PayloadTooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 80) + " " + c.body.substr(0, 80));
    auto a = gw.call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(text(a.body, "code"), c.code);
    ASSERT_NE(a.body.find("success"), nullptr);
    EXPECT_FALSE(a.body.find("success")->boolean());
  }
  // A body declared as something other than JSON.
  auto r = gw.client().Post(kRuns, {{"Authorization", kToken}}, "{}", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
}

TEST(MockGateway, StatusAndRefuseFaultsAnswerTheirRouteOnly) {
  Options o;
  // A status fault answers its route with that status, a refuse fault with 200 and a failure
  // envelope, and the stream fault leaves plain logs untouched.
  o.faults = {*parseFault("get:429"), *parseFault("list:refuse=AccessDenied"),
              *parseFault("stream:501")};
  Served gw(o);
  std::string id = text(data(gw.submit("k")), "runId");
  auto get = gw.call("GET", kRuns + "/" + id);
  EXPECT_EQ(get.status, 429);
  EXPECT_EQ(text(get.body, "code"), "TooManyRequests");
  auto listed = gw.call("GET", kRuns);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(text(listed.body, "code"), "AccessDenied");
  EXPECT_FALSE(listed.body.find("success")->boolean());
  EXPECT_EQ(gw.call("GET", kRuns + "/" + id + "/logs").status, 200);
  auto stream = gw.client().Get(kRuns + "/" + id + "/logs?follow=true",
                                {{"Authorization", kToken}, {"Accept", "text/event-stream"}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 501);
}

TEST(MockGateway, LiveStreamHeadersAndEnd) {
  Options o;
  // With no pace the job finishes at once, so the stream reaches its end promptly.
  o.paceMs = 0;
  Served gw(o);
  std::string id = text(data(gw.submit("k")), "runId");
  auto r = gw.client().Get(kRuns + "/" + id + "/logs?attempt=latest&follow=true",
                           {{"Authorization", kToken}, {"Accept", "text/event-stream"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->get_header_value("X-Argo-Log-Protocol"), "1");
  // The stream opens with a hello event naming the run and must close with the end event as its
  // last bytes.
  EXPECT_NE(r->body.find(R"(data: {"type":"hello","runId":")" + id + "\"}\n\n"), std::string::npos);
  std::string end = R"(data: {"type":"end","runId":")" + id + "\"}\n\n";
  ASSERT_GE(r->body.size(), end.size());
  EXPECT_EQ(r->body.substr(r->body.size() - end.size()), end);
}

TEST(MockGateway, DroppedStreamCutsTheConnection) {
  Options o;
  o.paceMs = 0;
  o.faults = {*parseFault("stream:drop")};
  Served gw(o);
  std::string id = text(data(gw.submit("k")), "runId");
  std::string received;
  auto r = gw.client().Get(kRuns + "/" + id + "/logs?follow=true",
                           {{"Authorization", kToken}, {"Accept", "text/event-stream"}},
                           [&](const char* d, std::size_t n) {
                             received.append(d, n);
                             return true;
                           });
  EXPECT_FALSE(r) << "the body ended normally";
  EXPECT_NE(received.find("\"type\":\"hello\""), std::string::npos);
  // The hello event arrives but the end event never does.
  EXPECT_EQ(received.find("\"type\":\"end\""), std::string::npos);
}

}  // namespace
}  // namespace mockgw
