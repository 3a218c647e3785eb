// `workflow logs --follow` against loopback servers that stream with delays: the request on the
// wire, every way the stream can be refused or broken with its exact message, lines reaching
// standard output while the stream is open, interrupts, text split across frames, and memory
// under a stream that holds as much unfinished text as it may.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"
#include "tests/support/raw_server.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using std::chrono::milliseconds;
using test::Chunk;
using test::Gate;
using test::Gateway;
using test::RawConnection;
using test::RawServer;
using test::RecordedRequest;
using test::Reply;
using Args = std::vector<std::string>;

constexpr const char* kLogs = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1/logs";
const Args kFollow = {"workflow", "logs", "r1", "-f"};
const test::Headers kEventStream = {{"Content-Type", "text/event-stream"},
                                    {"X-Argo-Log-Protocol", "1"}};

// Peak resident memory allowed to a client holding the most unfinished text a stream may leave
// it. The sanitizer runtime's shadow memory and quarantine need far more than the client itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundKiB = 512 * 1024;
#else
constexpr long kMemoryBoundKiB = 96 * 1024;
#endif

std::string message(std::string_view key) { return e2e::catalogueText("en", key) + "\n"; }

// One event carrying `json`.
std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
std::string frame(std::string_view type, std::string_view run = "r1") {
  return event(R"({"type":")" + std::string(type) + R"(","runId":")" + std::string(run) + "\"}");
}
const std::string kHello = frame("hello");
const std::string kEnd = frame("end");

// A log frame; `text` is the content of a JSON string, escapes included.
std::string log(std::string_view exec, std::string_view node, int attempt, std::string_view text,
                std::string_view type = "log") {
  return event(R"({"type":")" + std::string(type) + R"(","runId":"r1","executionId":")" +
               std::string(exec) + R"(","nodeName":")" + std::string(node) + R"(","attempt":)" +
               std::to_string(attempt) + R"(,"text":")" + std::string(text) + "\"}");
}
std::string nodeEnd(std::string_view exec, std::string_view node, int attempt) {
  return log(exec, node, attempt, "", "nodeEnd");
}
std::string errorFrame(std::string_view code) {
  return event(R"({"type":"error","runId":"r1","code":")" + std::string(code) +
               R"(","text":"detail not for users"})");
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Argo-Log-Protocol: 1\r\n"
    "Connection: close\r\n\r\n";
const std::string kLine = log("e1", "train", 1, "epoch 1\\n");
const std::string kLinePrinted = "[train / attempt=1] epoch 1\n";

// A client logged in to the gateway with workspace ws-1 and instance inst-1.
class LogsFollow : public testing::Test {
 protected:
  void SetUp() override { pointAt(gw_.url()); }
  void pointAt(const std::string& endpoint) {
    e2e::writeFile(kovra_.configPath(), R"({"endpoint":")" + endpoint +
                                            R"(","workspaceId":"ws-1","instanceId":"inst-1"})");
  }
  // Streams `body` as one piece with the event-stream headers.
  void stream(const std::string& body) {
    gw_.on("GET", kLogs, Reply::stream(200, kEventStream, {{milliseconds(0), body}}));
  }

  Gateway gw_;
  Kovra kovra_;
};

TEST_F(LogsFollow, SendsItsOwnRequestAndPrintsEveryLineWithItsHeader) {
  struct Case {
    Args flags;
    std::string query, language;
  };
  const std::vector<Case> cases = {
      {{"-f"}, "attempt=latest&follow=true", "en-US"},
      {{"--follow", "--tail", "-1", "--node", "a b", "--attempt", "all", "--lang", "zh"},
       "attempt=all&follow=true&nodeName=a+b",
       "zh-CN"},
  };
  // Two executions interleaved, lines completed across frames, a CR LF, an escape sequence, an
  // empty line, a line ended only by nodeEnd; comments, event names and heartbeats in between.
  stream(kHello + frame("heartbeat") + ": keep-alive\n\n" + "event: log\n" +
         log("e1", "train", 1, "epoch 1\\r\\nep") +
         log("e2", "eval\\nstep", 2, "\\u001b[1mbold\\n\\n") +
         log("e1", "train", 1, "och 2\\nhalf") + nodeEnd("e1", "train", 1) + kEnd);
  const std::string printed =
      "[train / attempt=1] epoch 1\n"
      "[eval\\u000astep / attempt=2] \\u001b[1mbold\n"
      "[eval\\u000astep / attempt=2] \n"
      "[train / attempt=1] epoch 2\n"
      "[train / attempt=1] half\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::size_t before = gw_.requests().size();
    Args args = {"workflow", "logs", "r1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = kovra_.run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, printed);
    EXPECT_EQ(result.err, "");

    auto seen = gw_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const RecordedRequest& r = seen.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kLogs);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + e2e::kShapedToken);
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    EXPECT_EQ(r.header("Accept-Language"), c.language);
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
}

// Answers that do not open a stream: the message of the status or of the headers, and nothing
// of the body printed. A redirect is not followed.
TEST_F(LogsFollow, StatusesAndHeadersThatDoNotOpenAStream) {
  struct Case {
    std::string name;
    int status;
    test::Headers headers;
    std::string key;  // "" when the stream is read
  };
  const std::vector<Case> cases = {
      {"401", 401, kEventStream, "cli.logs.streamDenied"},
      {"403", 403, {}, "cli.logs.streamDenied"},
      {"429", 429, kEventStream, "cli.logs.streamLimited"},
      {"501", 501, {}, "cli.logs.streamUnsupported"},
      {"404", 404, kEventStream, "cli.logs.streamInterrupted"},
      {"500", 500, {}, "cli.logs.streamInterrupted"},
      {"302",
       302,
       {{"Location", gw_.url() + "/moved"},
        {"Content-Type", "text/event-stream"},
        {"X-Argo-Log-Protocol", "1"}},
       "cli.logs.streamInterrupted"},
      {"another media type",
       200,
       {{"Content-Type", "application/json"}, {"X-Argo-Log-Protocol", "1"}},
       "cli.logs.streamUnsupported"},
      {"no protocol header",
       200,
       {{"Content-Type", "text/event-stream"}},
       "cli.logs.streamUnsupported"},
      {"protocol 2",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "2"}},
       "cli.logs.streamUnsupported"},
      {"protocol 01",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "01"}},
       "cli.logs.streamUnsupported"},
      {"a character set and another letter case",
       200,
       {{"Content-Type", "Text/Event-Stream; charset=utf-8"}, {"x-argo-log-protocol", "1"}},
       ""},
      {"the first protocol value counts",
       200,
       {{"Content-Type", "text/event-stream"},
        {"X-Argo-Log-Protocol", "1"},
        {"X-Argo-Log-Protocol", "2"}},
       ""},
  };
  gw_.on("GET", "/moved", Reply::stream(200, kEventStream, {{milliseconds(0), kHello + kEnd}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = gw_.requests().size();
    gw_.on("GET", kLogs,
           Reply::stream(c.status, c.headers, {{milliseconds(0), kHello + kLine + kEnd}}));
    auto result = kovra_.run(kFollow);
    if (c.key.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, kLinePrinted);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, message(c.key));
    }
    EXPECT_EQ(gw_.requests().size(), before + 1);
  }
}

// A 200 whose Content-Type is missing or does not parse; the gateway always sends one, so a
// raw server answers.
TEST_F(LogsFollow, AnswerWithoutAParsableMediaType) {
  for (std::string contentType : {"", "Content-Type: text/event-stream; charset\r\n",
                                  "Content-Type: text/event-stream/x\r\n"}) {
    SCOPED_TRACE(contentType);
    RawServer server([&contentType](RawConnection& c) {
      c.readRequest();
      c.send("HTTP/1.1 200 OK\r\n" + contentType +
             "X-Argo-Log-Protocol: 1\r\nConnection: close\r\n\r\n" + kHello + kLine + kEnd);
    });
    pointAt(server.url(""));
    auto result = kovra_.run(kFollow);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message("cli.logs.streamUnsupported"));
    EXPECT_EQ(server.connections(), 1);
  }
}

// A frame of `type` padded to exactly `size` bytes of JSON, sent as two data lines.
std::string paddedInTwoLines(std::string_view type, std::size_t size) {
  std::string head = R"({"type":")" + std::string(type) + R"(","runId":"r1","pad":")";
  std::string json = head + std::string(size - head.size() - 2, 'p') + "\"}";
  std::size_t half = json.size() / 2;
  return "data: " + json.substr(0, half) + "\ndata:" + json.substr(half) + "\n\n";
}

// Streams that open and then break a rule: the lines before the fault stay printed, and the
// fault's message ends the command.
TEST_F(LogsFollow, StreamsThatBreakOff) {
  struct Case {
    std::string name, body, out, key;  // key "" when the stream ends normally
  };
  const std::vector<Case> cases = {
      {"the body ends without an end frame", kHello + kLine, kLinePrinted,
       "cli.logs.streamInterrupted"},
      {"a line of 200,000 bytes",
       kHello + kLine + "data: " + std::string(200000, 'x') + "\n\n" + kEnd, kLinePrinted,
       "cli.logs.streamInterrupted"},
      {"an event of 131,073 bytes", kHello + kLine + paddedInTwoLines("heartbeat", 131073) + kEnd,
       kLinePrinted, "cli.logs.streamLimited"},
      {"an event of 131,072 bytes is read", paddedInTwoLines("hello", 131072) + kLine + kEnd,
       kLinePrinted, ""},
      {"an id field", kHello + kLine + "id: 7\n" + kEnd, kLinePrinted, "cli.response"},
      {"a retry field", kHello + "retry: 10\n" + kLine + kEnd, "", "cli.response"},
      {"a frame before hello", kLine + kHello + kEnd, "", "cli.response"},
      {"a second hello", kHello + kLine + kHello + kEnd, kLinePrinted, "cli.response"},
      {"another run", kHello + kLine + frame("heartbeat", "r2") + kEnd, kLinePrinted,
       "cli.response"},
      {"a frame that is no JSON object", kHello + kLine + event(R"({"type":"end")") + kEnd,
       kLinePrinted, "cli.response"},
      {"an unknown frame type", kHello + kLine + frame("End") + kEnd, kLinePrinted, "cli.response"},
      {"nodeEnd with text", kHello + kLine + log("e1", "train", 1, "x", "nodeEnd") + kEnd,
       kLinePrinted, "cli.response"},
      {"an execution that is no identifier", kHello + log("e.1", "train", 1, "x\\n") + kEnd, "",
       "cli.response"},
      {"error AccessDenied", kHello + kLine + errorFrame("AccessDenied") + kEnd, kLinePrinted,
       "cli.logs.streamDenied"},
      {"error CapacityExceeded", kHello + kLine + errorFrame("CapacityExceeded") + kEnd,
       kLinePrinted, "cli.logs.streamLimited"},
      {"error with another code", kHello + kLine + errorFrame("accessDenied") + kEnd, kLinePrinted,
       "cli.logs.streamInterrupted"},
      {"end with unfinished text", kHello + log("e1", "train", 1, "epoch 1\\nepoch 2") + kEnd,
       kLinePrinted, "cli.logs.streamInterrupted"},
      {"nothing is read after end", kHello + kLine + kEnd + "id: 7\n" + kLine, kLinePrinted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream(c.body);
    auto result = kovra_.run(kFollow);
    EXPECT_EQ(result.out, c.out);
    if (c.key.empty()) {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.err, message(c.key));
    }
  }
}

// --verbose names the error frame's code on the line of cause, just before the error line.
TEST_F(LogsFollow, VerboseNamesTheCodeOfAnErrorFrame) {
  stream(kHello + kLine + errorFrame("CapacityExceeded") + kEnd);
  Args args = kFollow;
  args.push_back("--verbose");
  auto result = kovra_.run(args);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, kLinePrinted);
  const std::string tail = "the live stream sent an error frame with the code CapacityExceeded; "
                           "the platform is at capacity; select fewer nodes or retry later\n" +
                           message("cli.logs.streamLimited");
  EXPECT_TRUE(result.err.ends_with(tail)) << result.err;
}

// A line is on standard output (a pipe here, as under `| grep`) while the server still holds the
// stream open and has not sent the next frame.
TEST_F(LogsFollow, LinesArePrintedWhileTheStreamIsOpen) {
  Gate seen;
  RawServer server([&seen](RawConnection& c) {
    c.readRequest();
    c.send(kStreamHead + kHello + kLine);
    if (seen.wait(c)) c.send(log("e1", "train", 1, "epoch 2\\n") + kEnd);
  });
  pointAt(server.url(""));
  auto process = kovra_.start(kFollow);
  EXPECT_TRUE(process->waitForStdout(kLinePrinted, milliseconds(10000)));
  EXPECT_EQ(process->stdoutSoFar(), kLinePrinted);
  seen.open();
  auto result = kovra_.finish(*process);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kLinePrinted + "[train / attempt=1] epoch 2\n");
  EXPECT_EQ(result.err, "");
}

// An interrupt ends only the viewing: status 130, nothing on standard error, the printed lines
// kept.
TEST_F(LogsFollow, InterruptEndsTheStreamSilently) {
  gw_.on("GET", kLogs,
         Reply::stream(200, kEventStream, {{milliseconds(0), kHello + kLine}}, milliseconds(-1)));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto process = kovra_.start(kFollow);
    ASSERT_TRUE(process->waitForStdout(kLinePrinted, milliseconds(10000)));
    process->kill(signal);
    auto result = kovra_.finish(*process, milliseconds(10000));
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 130);
    EXPECT_EQ(result.out, kLinePrinted);
    EXPECT_EQ(result.err, "");
  }
}

// Masking and line ends work on whole lines, so a secret or a CR LF cut by a frame boundary is
// treated as if it had come in one piece. Every frame is also cut in two on the wire.
TEST_F(LogsFollow, TextSplitAcrossFrames) {
  auto halves = [](std::string_view secret) {
    std::size_t half = secret.size() / 2;
    return std::pair{std::string(secret.substr(0, half)), std::string(secret.substr(half))};
  };
  struct Case {
    std::string name, token;
    std::vector<std::string> frames;
    std::string out;
  };
  auto [shaped1, shaped2] = halves(e2e::kShapedToken);
  auto [opaque1, opaque2] = halves(e2e::kOpaqueToken);
  const std::vector<Case> cases = {
      {"a user token",
       e2e::kShapedToken,
       {log("e1", "train", 1, "key=" + shaped1), log("e2", "eval", 1, "other\\n"),
        log("e1", "train", 1, shaped2 + " ok\\n")},
       "[eval / attempt=1] other\n[train / attempt=1] key=[REDACTED] ok\n"},
      {"the configured token",
       e2e::kOpaqueToken,
       {log("e1", "train", 1, opaque1), log("e1", "train", 1, opaque2 + "\\n")},
       "[train / attempt=1] [REDACTED]\n"},
      {"CR and LF",
       e2e::kShapedToken,
       {log("e1", "train", 1, "one\\r"), log("e1", "train", 1, "\\ntwo\\r"),
        log("e1", "train", 1, "\\r\\n")},
       "[train / attempt=1] one\n[train / attempt=1] two\\u000d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    kovra.setEnv("ARGO_TOKEN", c.token);
    e2e::writeFile(kovra.configPath(), e2e::readFile(kovra_.configPath()));
    std::vector<Chunk> chunks = {{milliseconds(0), kHello}};
    for (const std::string& f : c.frames) {
      chunks.push_back({milliseconds(20), f.substr(0, f.size() / 2)});
      chunks.push_back({milliseconds(20), f.substr(f.size() / 2)});
    }
    chunks.push_back({milliseconds(20), kEnd});
    gw_.on("GET", kLogs, Reply::stream(200, kEventStream, chunks));
    auto result = kovra.run(kFollow);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// The stream holds as much unfinished text as it may: 4,096 executions with 4 KiB each, 16 MiB
// in all, grown in interleaved frames. The client stays within a fixed memory bound, and fails
// with cli.logs.streamLimited at the first frame past a limit, not before.
//
// A child's peak resident size as Linux reports it includes the peak of the test process that
// spawned it, so the stream is made piece by piece as it is sent and never held here whole.
TEST_F(LogsFollow, MemoryStaysBoundedUnderAnAdversarialStream) {
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  ASSERT_LT(self.ru_maxrss, kMemoryBoundKiB / 2) << "the test process is too large to measure "
                                                    "its child's peak memory against the bound";

  // At exactly 16 MiB a nodeEnd still prints; it frees one execution's text for what follows.
  const std::string freed = nodeEnd("e0", "n", 1);
  const std::string freedPrinted = "[n / attempt=1] " + std::string(4096, 'u') + "\n";
  const std::string twoMore = log("e4096", "n", 1, "v") + log("e4097", "n", 1, "v");
  const std::string after = log("m", "m", 1, "not read\\n") + kEnd;
  struct Case {
    std::string name;
    std::string tail;  // after the 16 MiB
    std::string out, key;
  };
  const std::vector<Case> cases = {
      {"the frame that brings the total one byte over",
       freed + log("e4096", "n", 1, std::string(4097, 'v')) + after, freedPrinted,
       "cli.logs.streamLimited"},
      // The error frame is what ends this one: a 4,097th execution was still accepted...
      {"a 4,097th execution", freed + twoMore + errorFrame("AccessDenied") + after, freedPrinted,
       "cli.logs.streamDenied"},
      // ...and the next text frame of any execution is refused, even one that frees text.
      {"a text frame after the 4,097th execution", freed + twoMore + nodeEnd("e1", "n", 1) + after,
       freedPrinted, "cli.logs.streamLimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawConnection& conn) {
      conn.readRequest();
      if (!conn.send(kStreamHead + kHello)) return;
      const std::string half(2048, 'u');
      for (int pass = 0; pass < 2; ++pass) {
        for (int first = 0; first < 4096; first += 256) {
          std::string piece;
          for (int e = first; e < first + 256; ++e)
            piece += log("e" + std::to_string(e), "n", 1, half);
          if (!conn.send(piece)) return;
        }
      }
      conn.send(c.tail);
    });
    pointAt(server.url(""));
    auto result = kovra_.run(kFollow);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, message(c.key));
    EXPECT_LT(result.peakRssKiB, kMemoryBoundKiB);
  }
}

}  // namespace
}  // namespace kovra
