// The built client against loopback servers that misbehave at the byte level: answers that
// stall, break off, never end or never come. Each run must end, with its message, in bounded
// memory. The cases that wait for the 30-second request limit run only with KOVRA_SLOW_TESTS=1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/raw_server.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using std::chrono::milliseconds;
using test::Gate;
using test::RawConnection;
using test::RawServer;
using Args = std::vector<std::string>;

// Peak resident memory allowed to one run. The sanitizer runtime's shadow memory and
// quarantine need far more than the client itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundKiB = 512 * 1024;
#else
constexpr long kMemoryBoundKiB = 64 * 1024;
#endif

// Past the stream's 15-second header limit but well short of its 45-second idle limit, and
// past the 30-second request limit of a plain command.
constexpr milliseconds kStreamHeaderWait{40000};
constexpr milliseconds kRequestLimitWait{45000};

const Args kGet = {"workflow", "get", "r1"};
const Args kFollow = {"workflow", "logs", "r1", "-f"};

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Argo-Log-Protocol: 1\r\n"
    "Connection: close\r\n\r\n";
const std::string kHello = "data: {\"type\":\"hello\",\"runId\":\"r1\"}\n\n";
const std::string kLogLine =
    "data: {\"type\":\"log\",\"runId\":\"r1\",\"executionId\":\"e1\",\"nodeName\":\"train\","
    "\"attempt\":1,\"text\":\"epoch 1\\n\"}\n\n";

std::string message(std::string_view key) { return e2e::catalogueText("en", key) + "\n"; }

bool slowTestsEnabled() {
  const char* slow = std::getenv("KOVRA_SLOW_TESTS");
  return slow && std::string(slow) == "1";
}

// A client whose configuration points at `server`.
class Faults : public testing::Test {
 protected:
  void pointAt(const RawServer& server) {
    e2e::writeFile(kovra_.configPath(), R"({"endpoint":")" + server.url("") +
                                            R"(","workspaceId":"ws-1","instanceId":"inst-1"})");
  }

  void expectEnded(const test::ProcessResult& result, std::string_view key) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message(key));
    EXPECT_LT(result.peakRssKiB, kMemoryBoundKiB);
  }

  Kovra kovra_;
};

TEST_F(Faults, StreamWhoseHeadersNeverArriveEndsAtTheHeaderLimit) {
  RawServer server([](RawConnection& c) {
    c.readRequest();
    c.waitForClose();
  });
  pointAt(server);
  auto result = kovra_.run(kFollow, kStreamHeaderWait);
  expectEnded(result, "cli.logs.streamInterrupted");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(server.connections(), 1);
}

// A connection reset in the middle of an answer. What was printed before it stays printed; the
// reset comes only after the client has written it.
TEST_F(Faults, ResetInTheMiddleOfAnAnswer) {
  struct Case {
    std::string name;
    Args args;
    std::string sent;  // before the reset
    std::string key;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"body", kGet,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
       R"({"success":true,"data":{"runId":"r1",)",
       "cli.response", ""},
      {"stream", kFollow, kStreamHead + kHello + kLogLine + "data: {\"type\":\"log\",\"ru",
       "cli.logs.streamInterrupted", "[train / attempt=1] epoch 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate printed;
    RawServer server([&c, &printed](RawConnection& conn) {
      conn.readRequest();
      conn.send(c.sent);
      if (c.out.empty() || printed.wait(conn)) conn.reset();
    });
    pointAt(server);
    auto process = kovra_.start(c.args);
    if (!c.out.empty()) {
      EXPECT_TRUE(process->waitForStdout(c.out, milliseconds(10000)));
    }
    printed.open();
    auto result = kovra_.finish(*process);
    expectEnded(result, c.key);
    EXPECT_EQ(result.out, c.out);
  }
}

// Answers that never end: whatever the status, a plain command reads one byte past 4 MiB and
// stops, the stream stops at its longest line. libcurl refuses a header block that outgrows
// its limits, so such an answer never counts as received: a plain command reports the
// transport, the stream an interruption.
TEST_F(Faults, EndlessAnswersStopAtTheirLimits) {
  struct Case {
    std::string name;
    Args args;
    std::string head;
    std::string piece;  // repeated for ever after the head
    std::string key;
  };
  const std::string endless = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"success", kGet, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + endless,
       std::string(64 * 1024, ' '), "cli.response"},
      {"error status", kGet, "HTTP/1.1 500 Internal Server Error\r\n" + endless,
       std::string(64 * 1024, 'x'), "cli.response"},
      {"announced length", kGet,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n",
       std::string(64 * 1024, '['), "cli.response"},
      {"stream line without end", kFollow,
       kStreamHead + kHello + "data: ", std::string(64 * 1024, 'a'), "cli.logs.streamInterrupted"},
      {"one endless header line", kGet,
       "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(16 * 1024, 'h'), "cli.transport"},
      {"endless header lines", kGet, "HTTP/1.1 200 OK\r\n",
       "X-More: " + std::string(100, 'm') + "\r\n", "cli.transport"},
      {"one endless header line, stream", kFollow,
       "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(16 * 1024, 'h'), "cli.logs.streamInterrupted"},
      {"endless status line", kGet, "HTTP/1.1 200 ", std::string(16 * 1024, 'O'), "cli.transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawConnection& conn) {
      conn.readRequest();
      if (conn.send(c.head)) conn.sendForever(c.piece);
    });
    pointAt(server);
    auto result = kovra_.run(c.args);
    expectEnded(result, c.key);
    EXPECT_EQ(result.out, "");
  }
}

// Answers that stall until the 30-second request limit ends the command.
TEST_F(Faults, StalledAnswersEndAtTheRequestLimit) {
  if (!slowTestsEnabled()) GTEST_SKIP() << "set KOVRA_SLOW_TESTS=1 to run";
  struct Case {
    std::string name;
    std::string sent;  // before the server goes silent
    std::string key;
  };
  const std::vector<Case> cases = {
      {"body stalls",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
       R"({"success":true,)",
       "cli.response"},
      {"no answer", "", "cli.transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawConnection& conn) {
      conn.readRequest();
      if (!c.sent.empty()) conn.send(c.sent);
      conn.waitForClose();
    });
    pointAt(server);
    auto result = kovra_.run(kGet, kRequestLimitWait);
    expectEnded(result, c.key);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace kovra
