// The built client run as a user runs it, and the loopback gateway the suites talk to.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "tests/support/gateway.hpp"
#include "tests/support/process.hpp"

namespace kovra {
namespace {

using std::chrono::milliseconds;
using test::Chunk;
using test::Gateway;
using test::Reply;

// The binary runs with no arguments, and the result must be a clean exit 0 with the help on
// standard output.
TEST(Smoke, NoArgumentsPrintsTheHelp) {
  test::ProcessOptions options;  // an empty environment: no token, no home, no language
  auto result = test::runProcess(KOVRA_BINARY, options);
  ASSERT_EQ(result.startError, "");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // rfind with position 0 returns 0 only when the output begins with "kovra version".
  EXPECT_EQ(result.out.rfind("kovra version", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
}

// The gateway records every request, including one with no registered route, and sends back the
// registered reply unchanged, including its extra headers.
TEST(GatewaySupport, RecordsTheRequestAndSendsTheExactAnswer) {
  Gateway gw;
  Reply created = Reply::json(201, R"({"id":"a"})");
  created.headers.emplace_back("X-Trace", "t-1");
  gw.on("POST", "/api/v1/items", created);

  httplib::Client client("127.0.0.1", gw.port());
  httplib::Headers headers{{"Authorization", "Bearer secret"}, {"X-Custom", "one"}};
  auto res =
      client.Post("/api/v1/items?b=2&a=%20x", headers, R"({"name":"n"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"id":"a"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("X-Trace"), "t-1");

  // An unregistered route answers 404 with an empty body and is still recorded.
  auto missing = client.Get("/api/v1/other?x=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");

  auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/items");
  // The query is kept as sent: still percent-encoded and in its original order (b before a).
  EXPECT_EQ(seen[0].query, "b=2&a=%20x");
  // Header lookup ignores case, so "authorization" finds the "Authorization" that was sent.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].header("X-Custom"), "one");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"name":"n"})");
  // httplib adds REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR and LOCAL_PORT entries to a server request's
  // headers. The recorded headers must leave them out.
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_EQ(name.find("REMOTE_"), std::string::npos) << name;
    EXPECT_EQ(name.find("LOCAL_"), std::string::npos) << name;
  }
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/v1/other");
  EXPECT_EQ(seen[1].query, "x=1");
  EXPECT_EQ(seen[1].body, "");
}

TEST(GatewaySupport, StreamsChunksBeforeTheAnswerEnds) {
  Gateway gw;
  // Only /held passes milliseconds(-1) as the last argument, and it is the one that stays open.
  // /ended omits it and finishes after "b".
  gw.on("GET", "/held",
        Reply::stream(200, {{"Content-Type", "text/event-stream"}},
                      {{milliseconds(0), "data: one\n\n"}, {milliseconds(20), "data: two\n\n"}},
                      milliseconds(-1)));
  gw.on("GET", "/ended",
        Reply::stream(200, {{"Content-Type", "text/event-stream"}},
                      {{milliseconds(0), "a"}, {milliseconds(10), "b"}}));

  httplib::Client client("127.0.0.1", gw.port());
  // The read timeout of 10 seconds bounds the wait in case a chunk never arrives.
  client.set_read_timeout(10, 0);
  // The held stream never ends while the gateway runs: both pieces can only be seen if each was
  // sent as it came.
  std::string received;
  // The receiver returns false once the second event is in. That cancels the request, which is why
  // the error is Canceled.
  auto held = client.Get("/held", [&](const char* data, size_t size) {
    received.append(data, size);
    return received.find("data: two\n\n") == std::string::npos;
  });
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(held.error(), httplib::Error::Canceled);

  auto ended = client.Get("/ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200);
  EXPECT_EQ(ended->body, "ab");
  // The streamed answer is sent chunked, and the Content-Type given to Reply::stream appears once,
  // not twice.
  EXPECT_EQ(ended->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(ended->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(ended->get_header_value_count("Content-Type"), 1u);
  // Both requests, the cancelled one included, must end up recorded within 1000 ms.
  EXPECT_TRUE(gw.waitForRequests(2, milliseconds(1000)));
}

}  // namespace
}  // namespace kovra
