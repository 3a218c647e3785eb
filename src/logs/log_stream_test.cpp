#include "logs/log_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

// Where a reader prints, and the redactor it masks with.
struct Sink {
  test::RecordingWriter out;
  Redactor redact{"s3cr3t-token"};
};

// A domain error by its catalogue key; any other error by its text.
std::string failure(const Error& e) { return e.isDomain() ? std::string(e.key()) : e.message(); }

std::string quoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

std::string event(const std::string& json) { return "data: " + json + "\n\n"; }

std::string frame(std::string_view type, std::string_view run = "run-1") {
  return event(R"({"type":)" + quoted(type) + R"(,"runId":)" + quoted(run) + "}");
}

const std::string kHello = frame("hello");
const std::string kEnd = frame("end");

std::string logEvent(std::string_view type, std::string_view exec, std::string_view node,
                     int attempt, std::string_view text) {
  return event(R"({"type":)" + quoted(type) + R"(,"runId":"run-1","executionId":)" + quoted(exec) +
               R"(,"nodeName":)" + quoted(node) + R"(,"attempt":)" + std::to_string(attempt) +
               R"(,"text":)" + quoted(text) + "}");
}
std::string log(std::string_view exec, std::string_view node, int attempt, std::string_view text) {
  return logEvent("log", exec, node, attempt, text);
}
std::string nodeEnd(std::string_view exec, std::string_view node, int attempt) {
  return logEvent("nodeEnd", exec, node, attempt, "");
}

struct StreamOutcome {
  std::vector<std::string> writes;
  std::string error;  // "" when the stream ended with its end frame
  int resets = 0;
  // The unfinished text left when the stream ended.
  std::int64_t pendingBytes = 0;
  std::size_t pendingExecutions = 0;
  bool operator==(const StreamOutcome&) const = default;
};

// Feeds `body` in pieces of `chunk` bytes (0: whole), then ends the body. Writes fail after
// `failAfter` of them (-1: never).
StreamOutcome readStream(std::string_view body, std::size_t chunk, int failAfter = -1) {
  Sink fx;
  fx.out.failAfter = failAfter;
  StreamOutcome o;
  LogStreamReader reader(fx.out, fx.redact, "run-1", [&o] { ++o.resets; });
  if (chunk == 0) chunk = body.size() + 1;
  for (std::size_t pos = 0; pos < body.size(); pos += chunk)
    if (!reader.feed(body.substr(pos, chunk))) break;
  Result<void> r = reader.done() ? reader.result() : reader.finish();
  if (!r) o.error = failure(r.error());
  o.writes = fx.out.writes;
  o.pendingBytes = reader.pendingBytes();
  o.pendingExecutions = reader.pendingExecutions();
  return o;
}

// Reads `body` whole (where repeated frames are read by their known start) and split into
// pieces of each size (line by line, each frame decoded whole); every way must give the same
// outcome.
StreamOutcome readAllWays(std::string_view body, std::vector<std::size_t> sizes = {1, 7},
                          int failAfter = -1) {
  StreamOutcome whole = readStream(body, 0, failAfter);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "pieces of " << size << " bytes");
    EXPECT_EQ(readStream(body, size, failAfter), whole);
  }
  return whole;
}

TEST(LogStream, LinesAreCompletedAcrossFramesWhateverTheSplit) {
  const std::string body =
      ": opening comment\n" + kHello + "event: log\r\ndata: " +
      R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"train","attempt":1,)"
      R"("text":"epoch 1\nep"})"
      "\r\n\r\n" +
      log("e2", "eval", 2, "x=1\r") +              // the CR waits for its LF
      log("e1", "train", 1, "och 2\n") +           // completes e1's line
      log("e2", "eval", 2, "\ny=2\n\nkey=s3cr") +  // CR LF across frames folds
      log("e2", "eval", 2, "3t-token tail") +      // a secret split across frames
      frame("heartbeat") + nodeEnd("e2", "eval", 2) +
      // One event over two data lines, split inside a string, joined without separator.
      "data: "
      R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"tra)"
      "\n"
      "data:"
      R"(in","attempt":1,"text":"\u001b[1mbold\n"})"
      "\n\n" +
      nodeEnd("e1", "train", 1) + log("e3", "x\ty", 1, "a\r") + nodeEnd("e3", "x\ty", 1) + kEnd;

  StreamOutcome o = readAllWays(body);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.writes, (std::vector<std::string>{
                          "[train / attempt=1] epoch 1\n",
                          "[train / attempt=1] epoch 2\n",
                          "[eval / attempt=2] x=1\n",
                          "[eval / attempt=2] y=2\n",
                          "[eval / attempt=2] \n",
                          "[eval / attempt=2] key=[REDACTED] tail\n",
                          "[train / attempt=1] \\u001b[1mbold\n",
                          "[x\\u0009y / attempt=1] a\\u000d\n",
                      }));
  EXPECT_EQ(o.resets, 13);  // every accepted frame, no comment or event line
}

// More node and attempt pairs than the reader keeps headers for: every line still carries its
// own header, whether it was kept, just printed, or its entry was taken by another pair.
TEST(LogStream, EveryLineCarriesItsOwnHeaderAcrossManyNodes) {
  // Nodes 0 to 7 fill the kept headers; node 0 is printed again and its entry is the next to
  // be replaced, by node 8; node 0 comes back, then as attempt 2 of the same execution.
  const std::vector<std::pair<int, int>> order = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1},
                                                  {5, 1}, {6, 1}, {7, 1}, {0, 1}, {8, 1},
                                                  {8, 1}, {0, 1}, {9, 1}, {1, 1}, {0, 2}};
  std::string body = kHello;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto [node, attempt] = order[i];
    // Names of a few lengths, those of one length differing in a single byte.
    const std::string digit = std::to_string(node), line = "l" + std::to_string(i);
    const std::string name = node % 3 == 0   ? "stage-" + digit + "-of-the-pipeline"
                             : node % 3 == 1 ? "n" + digit
                                             : "ab" + digit + "cd";
    body += log("e" + std::to_string(node), name, attempt, line + "\nsecond\n");
    const std::string head = "[" + name + " / attempt=" + std::to_string(attempt) + "] ";
    expected.push_back(head + line + "\n");
    expected.push_back(head + "second\n");
  }
  body += log("e0", "stage-0-of-the-pipeline", 2, "a s3cr3t-token\n") + kEnd;
  expected.push_back("[stage-0-of-the-pipeline / attempt=2] a [REDACTED]\n");
  StreamOutcome o = readAllWays(body);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.writes, expected);
}

TEST(LogStream, FrameRules) {
  struct Case {
    std::string name, body, error;
    std::vector<std::string> writes = {};
  };
  const std::string line = log("e1", "n", 1, "shown\n");
  const std::string shown = "[n / attempt=1] shown\n";
  const std::vector<Case> cases = {
      {"hello, a line, end", kHello + line + kEnd, "", {shown}},
      {"nothing is read after end", kHello + kEnd + "id: 7\n" + frame("bogus"), ""},
      {"log before hello", line + kHello + kEnd, "cli.response"},
      {"error before hello", frame("error") + kEnd, "cli.response"},
      {"second hello", kHello + line + kHello + kEnd, "cli.response", {shown}},
      {"other run in hello", frame("hello", "run-2"), "cli.response"},
      {"other run later", kHello + line + frame("heartbeat", "run-10"), "cli.response", {shown}},
      {"no run id", event(R"({"type":"hello"})"), "cli.response"},
      {"unknown type", kHello + frame("Log"), "cli.response"},
      {"nodeEnd with text", kHello + logEvent("nodeEnd", "e1", "n", 1, "x"), "cli.response"},
      {"execution id with a space", kHello + log("e 1", "n", 1, "x\n"), "cli.response"},
      {"empty execution id", kHello + log("", "n", 1, "x\n"), "cli.response"},
      {"execution id of 129 characters", kHello + log(std::string(129, 'e'), "n", 1, "x\n"),
       "cli.response"},
      {"empty node name", kHello + log("e1", "", 1, "x\n"), "cli.response"},
      {"node name of 4097 bytes", kHello + log("e1", std::string(4097, 'n'), 1, "x\n"),
       "cli.response"},
      {"node name of 4096 bytes",
       kHello + log("e1", std::string(4096, 'n'), 1, "x\n") + kEnd,
       "",
       {"[" + std::string(4096, 'n') + " / attempt=1] x\n"}},
      {"attempt 0", kHello + log("e1", "n", 0, "x\n"), "cli.response"},
      {"attempt missing",
       kHello + event(R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n"})"),
       "cli.response"},
      {"attempt as a string",
       kHello + event(R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n",)"
                      R"("attempt":"1","text":"x\n"})"),
       "cli.response"},
      {"not JSON", kHello + event("{\"type\":"), "cli.response"},
      {"two JSON values", kHello + event(R"({"type":"end","runId":"run-1"} {})"), "cli.response"},
      {"id field", kHello + "id: 1\n", "cli.response"},
      {"retry field", kHello + "retry: 100\n", "cli.response"},
      {"line without colon", kHello + "data\n", "cli.response"},
      {"upper-case data", kHello + "Data: {}\n\n", "cli.response"},
      {"error AccessDenied",
       kHello + line +
           event(R"({"type":"error","runId":"run-1","code":"AccessDenied",)"
                 R"("text":"not shown"})"),
       "cli.logs.streamDenied",
       {shown}},
      {"error CapacityExceeded",
       kHello + event(R"({"type":"error","runId":"run-1","code":"CapacityExceeded"})"),
       "cli.logs.streamLimited"},
      {"error with another code",
       kHello + event(R"({"type":"error","runId":"run-1","code":"accessdenied"})"),
       "cli.logs.streamInterrupted"},
      {"end with an unfinished line",
       kHello + log("e1", "n", 1, "done\nhalf") + kEnd,
       "cli.logs.streamInterrupted",
       {"[n / attempt=1] done\n"}},
      {"a log frame without text prints nothing",
       kHello + event(R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n",)"
                      R"("attempt":1})") +
           kEnd,
       ""},
      {"a log frame without text keeps the unfinished line",
       kHello + log("e1", "n", 1, "ha") +
           event(R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n",)"
                 R"("attempt":1})") +
           log("e1", "n", 1, "lf\n") + kEnd,
       "",
       {"[n / attempt=1] half\n"}},
      {"nodeEnd then end prints the unfinished line",
       kHello + log("e1", "n", 1, "half") + nodeEnd("e1", "n", 1) + kEnd,
       "",
       {"[n / attempt=1] half\n"}},
      {"body ends without end frame", kHello + line, "cli.logs.streamInterrupted", {shown}},
      {"empty body", "", "cli.logs.streamInterrupted"},
      {"body ends inside an event",
       kHello + "data: "
                R"({"type":"end","runId":"run-1"})"
                "\n",
       "cli.logs.streamInterrupted"},
      {"end frame without its blank line",
       kHello + "data: "
                R"({"type":"end","runId":"run-1"})",
       "cli.logs.streamInterrupted"},
      {"a last line without LF is still read", kHello + "id: 1", "cli.response"},
      {"trailing CRs",
       kHello + "data: "
                R"({"type":"end","runId":"run-1"})"
                "\r\r\n\r\n",
       ""},
      {"a line of two CRs is empty", kHello + "\r\r\n" + kEnd, ""},
      {"a third CR stays on the line", kHello + "\r\r\r\n" + kEnd, "cli.response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOutcome o = readAllWays(c.body);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.writes, c.writes);
  }
}

// The common-shape decoding either declines or gives exactly what the general decoding gives.
TEST(LogStream, CommonFrameDecodingMatchesTheGeneralDecoding) {
  struct Case {
    std::string json;
    bool common;  // decoded by the common-shape path
  };
  const std::vector<Case> cases = {
      {R"({"type":"log","runId":"run-1","executionId":"e-1","nodeName":"n","attempt":12,"text":"a\tb\"c\\d\/\n"})",
       true},
      {R"({"text":"x\r\n","attempt":0,"code":"","type":"nodeEnd","runId":"r"})", true},
      {R"({"type":"hello","runId":"run-1"})", true},
      {R"({"type":"hello","runId":"run-10"})", true},
      {R"({"type":"hello","runId":"run-1\u0030"})", true},
      {R"({"type":"logs","runId":"run-"})", true},
      // In the order servers write the members, and slightly off it.
      {R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":1,"text":"\u00e9\n"})",
       true},
      {R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":1,"text":"","code":"c"})",
       true},
      {R"({"type":"l\u006fg","runId":"r\/","executionId":"e","nodeName":"\"n\"","attempt":1})",
       true},
      {R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":01,"text":""})",
       false},
      {R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":1,"text":"a})",
       false},
      {R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":1,"text":"é"})",
       false},
      {R"({"type":"log","runId":"r"})"
       "\n",
       false},
      {R"({"type":"log","text":"caf\u00e9 \u003c\u2028\u0000"})", true},
      {R"({"type":"log","text":"\ud83d\ude00"})", false},  // surrogate pair
      {R"({"type":"log","text":"\ud83d"})", false},        // lone surrogate
      {R"({"type":"log","text":"\u12"})", false},          // short \u: an error
      {R"({"type":"log","text":"café"})", false},          // non-ASCII
      {R"({"type":"log","text":"a\qb"})", false},          // invalid escape: an error
      {"{\"type\":\"log\",\"text\":\"a\tb\"}", false},     // raw control character
      {R"({"type":"log","type":"end"})", false},           // repeated member: last wins
      {R"({"Type":"log","runId":"run-1"})", false},        // name matched ignoring case
      {R"({"type":"log","extra":{"a":[1]}})", false},      // unknown member
      {R"({"type": "log"})", false},                       // white space
      {R"({"type":null,"runId":"run-1"})", false},         // null
      {R"({"attempt":01})", false},                        // leading zero: an error
      {R"({"attempt":-1})", false},                        // sign
      {R"({"attempt":1.5})", false},                       // fraction: an error
      {R"({"attempt":1e2})", false},                       // exponent: an error
      {R"({"attempt":99999999999999999999})", false},      // beyond 64 bits: an error
      {R"({"attempt":"1"})", false},                       // wrong type: an error
      {R"({"type":"log"}x)", false},                       // trailing data: an error
      {R"({"type":"log",})", false},                       // trailing comma: an error
      {R"({"type":"log")", false},                         // unterminated: an error
      {R"({"type":"lo)", false},
      {R"({})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    CommonFrame common, within;
    ASSERT_EQ(decodeCommonFrame(c.json, common), c.common);
    // Amid other text, and expecting the run "run-1", the same object is taken, and ends
    // where it ends.
    within.likelyRunID = "run-1";
    const std::string amid = " " + c.json + "\n\n";
    EXPECT_EQ(decodeCommonObject(amid, 1, within) == c.json.size() + 1, c.common);
    if (!c.common) continue;
    LogFrame general;
    ASSERT_TRUE(json::decode(c.json, frameRecord(general)));
    for (const CommonFrame* f : {&common, &within})
      EXPECT_EQ(
          std::tie(f->Type, f->RunID, f->ExecutionID, f->NodeName, f->Attempt, f->Text, f->Code),
          std::tie(general.Type, general.RunID, general.ExecutionID, general.NodeName,
                   general.Attempt, general.Text, general.Code));
  }
}

// Texts of many lengths, their escapes at the edges of the blocks the decoding reads at once.
TEST(LogStream, LongTextsDecodeAsTheGeneralDecoding) {
  const std::string head =
      R"({"type":"log","runId":"r","executionId":"e","nodeName":"n","attempt":1,"text":")";
  for (std::size_t size : {15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 256, 257, 300, 5000}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
      for (std::string_view escape : {R"(\n)", R"(\u003c)", R"(\")", R"(\u00e9)"}) {
        std::string text(size, 'x');
        text.replace(at, 1, escape);
        const std::string json = head + text + "\"}";
        SCOPED_TRACE(testing::Message() << size << " bytes, " << escape << " at " << at);
        CommonFrame common;
        ASSERT_TRUE(decodeCommonFrame(json, common));
        LogFrame general;
        ASSERT_TRUE(json::decode(json, frameRecord(general)));
        EXPECT_EQ(common.Text, general.Text);
      }
    }
  }
}

// A whole event in one chunk is read at once; every other way of writing its lines is read line
// by line. Both must give what reading in small pieces gives.
TEST(LogStream, WholeEventsReadAsTheirLines) {
  const std::string hello = R"({"type":"hello","runId":"run-1"})";
  const std::string line = log("e1", "n", 1, "a\n");
  const std::string printed = "[n / attempt=1] a\n";
  struct Case {
    std::string name, body, error;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"no space", "data:" + hello + "\n\n" + line + kEnd, "", {printed}},
      {"CR LF", "data: " + hello + "\r\n\r\n" + line + kEnd, "", {printed}},
      {"CR CR LF", "data: " + hello + "\r\r\n\r\r\n" + line + kEnd, "", {printed}},
      {"a CR left in the frame's line",
       "data: " + hello + "\r\r\r\n\n" + line + kEnd,
       "",
       {printed}},
      {"two spaces", "data:  " + hello + "\n\n" + line + kEnd, "", {printed}},
      {"more data after a whole frame", "data: " + hello + "\ndata: x\n\n", "cli.response", {}},
      {"a comment before the empty line",
       "data: " + hello + "\n:c\n\n" + line + kEnd,
       "",
       {printed}},
      {"no empty line at the end",
       kHello + line.substr(0, line.size() - 1),
       "cli.logs.streamInterrupted",
       {}},
      {"other run", kHello + frame("heartbeat", "run-2") + line, "cli.response", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOutcome o = readAllWays(c.body);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.writes, c.writes);
  }
}

// The frames of an execution repeat their start (type, run, execution, node, attempt): read by
// that start, a frame whose one line prints as it is goes straight out from behind its header;
// any other text, a broken frame or a limit takes the general way. Each case is read whole and
// in pieces (see readAllWays), and gives the same lines, errors and unfinished text.
TEST(LogStream, RepeatedFramesReadAsTheGeneralWay) {
  const std::string prefix = KOVRA_TOKEN_PREFIX;
  // `texts` cut into frames of `size` bytes, the executions e0..e(n-1) taking turns, each
  // sending the whole text.
  auto turns = [](std::string_view text, std::size_t size, int executions) {
    std::string body = kHello;
    for (std::size_t at = 0; at < text.size(); at += size)
      for (int e = 0; e < executions; ++e)
        body += log("e" + std::to_string(e), "node-" + std::to_string(e), 1, text.substr(at, size));
    for (int e = 0; e < executions; ++e)
      body += nodeEnd("e" + std::to_string(e), "node-" + std::to_string(e), 1);
    return body + kEnd;
  };
  // A frame of e1 whose data line, with its LF, is `size` bytes long, its text one line.
  auto lineOf = [](std::size_t size) {
    const std::size_t empty = log("e1", "n", 1, "").size() - 1;  // without the empty line
    return log("e1", "n", 1, std::string(size - empty - 2, 'b') + "\n");
  };
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "step " + std::to_string(i) + " loss=0.25 \"x\"\n";
  struct Case {
    std::string name, body, error;
    std::vector<std::string> writes = {};  // when given, the lines expected
  };
  const std::vector<Case> cases = {
      {"one line a frame, three executions", turns("first line\nsecond line\nthird\n", 11, 3), ""},
      {"lines cut anywhere", turns(lines, 23, 3), ""},
      {"more executions than starts kept", turns(lines, 37, 20), ""},
      {"a line per frame, the text ending at its LF",
       kHello + log("e1", "n", 1, "a\n") + log("e1", "n", 1, "b\n") + log("e1", "n", 1, "c") +
           log("e1", "n", 1, "d\n") + log("e1", "n", 1, "e") + log("e1", "n", 1, "f\n") + kEnd,
       "",
       {"[n / attempt=1] a\n", "[n / attempt=1] b\n", "[n / attempt=1] cd\n",
        "[n / attempt=1] ef\n"}},
      {"text to escape",
       kHello + log("e1", "n", 1, "x\n") + log("e1", "n", 1, "esc \x1b[1m\n") +
           log("e1", "n", 1, "del \x7f\n") + log("e1", "n", 1, "a longer line, del \x7f in it\n") +
           log("e1", "n", 1, "del \x7f cr \r tab \t\n") + log("e1", "n", 1, "caf\xc3\xa9\n") +
           log("e1", "n", 1, "cr lf \r") +
           log("e1", "n", 1, "\nlong enough to be read in blocks\n") +
           log("e1", "n", 1, "\xe2\x80\xa8 \xc2\x85\n") + kEnd,
       "",
       {"[n / attempt=1] x\n", "[n / attempt=1] esc \\u001b[1m\n", "[n / attempt=1] del \\u007f\n",
        "[n / attempt=1] a longer line, del \\u007f in it\n",
        "[n / attempt=1] del \\u007f cr \\u000d tab \t\n", "[n / attempt=1] caf\xc3\xa9\n",
        "[n / attempt=1] cr lf \n", "[n / attempt=1] long enough to be read in blocks\n",
        "[n / attempt=1] \xe2\x80\xa8 \\u0085\n"}},
      {"the token and the prefix",
       kHello + log("e1", "n", 1, "x\n") + log("e1", "n", 1, "s3cr3t-token\n") +
           log("e1", "n", 1, "at the end of a longer line s3cr3t-token\n") +
           log("e1", "n", 1, "split s3c") + log("e1", "n", 1, "r3t-token across frames\n") +
           log("e1", "n", 1, "a " + prefix + "Ab9 pattern\n") +
           log("e1", "n", 1, "only the prefix " + prefix + "\n") +
           log("e1", "n", 1, "s3cr3t-toke and " + prefix.substr(0, 7) + " almost\n") + kEnd,
       "",
       {"[n / attempt=1] x\n", "[n / attempt=1] [REDACTED]\n",
        "[n / attempt=1] at the end of a longer line [REDACTED]\n",
        "[n / attempt=1] split [REDACTED] across frames\n",
        "[n / attempt=1] a [REDACTED] pattern\n",
        "[n / attempt=1] only the prefix " + prefix + "\n",
        "[n / attempt=1] s3cr3t-toke and " + prefix.substr(0, 7) + " almost\n"}},
      {"a repeated start whose frame is not of the common shape",
       kHello + log("e1", "n", 1, "a\n") +
           "data: "
           R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n","attempt":1,)"
           "\"text\":\"\xc3\xa9\\n\"}\n\n" +
           "data: "
           R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n","attempt":1,)"
           R"("text":"b\n","code":""})"
           "\r\n\r\n" +
           log("e1", "n", 1, "c\n") + kEnd,
       "",
       {"[n / attempt=1] a\n", "[n / attempt=1] \xc3\xa9\n", "[n / attempt=1] b\n",
        "[n / attempt=1] c\n"}},
      {"LFs written as \\u000a",
       kHello + log("e1", "n", 1, "a\n") +
           "data: "
           R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n","attempt":1,)"
           R"("text":"b\u000Ac\u000a"})"
           "\n\n" +
           kEnd,
       "",
       {"[n / attempt=1] a\n", "[n / attempt=1] b\n", "[n / attempt=1] c\n"}},
      {"a repeated start, then a broken frame",
       kHello + log("e1", "n", 1, "a\n") +
           "data: "
           R"({"type":"log","runId":"run-1","executionId":"e1","nodeName":"n","attempt":1,)"
           R"("text":"b\n"]})"
           "\n\n",
       "cli.response",
       {"[n / attempt=1] a\n"}},
      {"a repeated start on a line of 131072 bytes",
       kHello + log("e1", "n", 1, "a\n") + lineOf(LogStreamReader::kMaxLine) + kEnd, ""},
      {"a repeated start on a line of 131073 bytes",
       kHello + log("e1", "n", 1, "a\n") + lineOf(LogStreamReader::kMaxLine + 1) + kEnd,
       "cli.logs.streamInterrupted",
       {"[n / attempt=1] a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamOutcome o = readAllWays(c.body, {1, 7, 100});
    EXPECT_EQ(o.error, c.error);
    if (!c.writes.empty()) {
      EXPECT_EQ(o.writes, c.writes);
    }
  }
}

TEST(LogStream, IdleIsRestartedOnlyByAcceptedFrames) {
  EXPECT_EQ(readStream(": keep-alive\n\n\nevent: x\n\n" + kHello, 0).resets, 1);
  EXPECT_EQ(readStream(kHello + frame("heartbeat", "other"), 0).resets, 1);
  EXPECT_EQ(readStream(frame("heartbeat") + kHello, 0).resets, 0);
}

// A hello frame padded to exactly `size` bytes of JSON in a member of that name (an unknown
// one, or one of the frame's, which keeps the frame of the common shape).
std::string paddedHello(std::size_t size, std::string_view member = "pad") {
  std::string head = R"({"type":"hello","runId":"run-1",")" + std::string(member) + R"(":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

TEST(LogStream, LineAndEventLimits) {
  const std::size_t kLimit = LogStreamReader::kMaxLine;
  auto twoDataLines = [](const std::string& json) {
    std::size_t half = json.size() / 2;
    return "data: " + json.substr(0, half) + "\ndata: " + json.substr(half) + "\n\n";
  };
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      {"event of 131072 bytes over two lines", twoDataLines(paddedHello(kLimit)) + kEnd, ""},
      {"event of 131073 bytes", twoDataLines(paddedHello(kLimit + 1)) + kEnd,
       "cli.logs.streamLimited"},
      {"line of 131072 bytes with its LF", "data:" + paddedHello(kLimit - 6) + "\n\n" + kEnd, ""},
      {"line of 131073 bytes with its CR LF", "data:" + paddedHello(kLimit - 6) + "\r\n\n" + kEnd,
       "cli.logs.streamInterrupted"},
      {"common frame on a line of 131072 bytes",
       "data: " + paddedHello(kLimit - 7, "code") + "\n\n" + kEnd, ""},
      {"common frame on a line of 131073 bytes",
       "data: " + paddedHello(kLimit - 6, "code") + "\n\n" + kEnd, "cli.logs.streamInterrupted"},
      {"comment of 200000 bytes", kHello + ":" + std::string(200000, 'c') + "\n" + kEnd,
       "cli.logs.streamInterrupted"},
      {"event line of 131073 bytes", kHello + "event:" + std::string(kLimit - 6, 'e') + "\n" + kEnd,
       "cli.logs.streamInterrupted"},
      {"event line of 131072 bytes", kHello + "event:" + std::string(kLimit - 7, 'e') + "\n" + kEnd,
       ""},
      {"last line of 131073 bytes without LF", kHello + "id" + std::string(kLimit - 1, 'c'),
       "cli.logs.streamInterrupted"},
      {"last line of 131072 bytes without LF is read", kHello + "id" + std::string(kLimit - 2, 'c'),
       "cli.response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAllWays(c.body, {7, 4096}).error, c.error);
  }
}

// Long lines of two executions in many small frames that take turns: each line is held until
// its last frame, printed whole and once, the one with a token split across frames masked.
TEST(LogStream, LongLinesHeldOverManyFramesArePrintedWhole) {
  std::string a, b, body = kHello;
  for (int i = 0; i < 400; ++i) {
    const std::string pieceA = "a" + std::to_string(i) + std::string(120, '.');
    const std::string pieceB = i == 200 ? "s3cr3t-" : i == 201 ? "token" : "b" + std::to_string(i);
    a += pieceA;
    b += pieceB;
    body += log("e1", "n", 1, pieceA) + log("e2", "m", 2, pieceB);
  }
  body += log("e1", "n", 1, "\nnext") + log("e2", "m", 2, "!\n") + nodeEnd("e1", "n", 1) + kEnd;
  StreamOutcome o = readAllWays(body, {61, 4096});
  EXPECT_EQ(o.error, "");
  const std::size_t secret = b.find("s3cr3t-token");
  ASSERT_NE(secret, std::string::npos);
  b.replace(secret, 12, "[REDACTED]");
  EXPECT_EQ(o.writes, (std::vector<std::string>{"[n / attempt=1] " + a + "\n",
                                                "[m / attempt=2] " + b + "!\n",
                                                "[n / attempt=1] next\n"}));
}

// Frames of `total` bytes of text for one execution, without any LF.
std::string unfinished(std::string_view exec, std::size_t total) {
  std::string out;
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min<std::size_t>(100000, total - sent);
    out += log(exec, "n", 1, std::string(n, 'u'));
    sent += n;
  }
  return out;
}

TEST(LogStream, UnfinishedTextPerExecutionIsBounded) {
  const std::size_t kMiB = LogStreamReader::kMaxExecutionText;
  StreamOutcome atLimit =
      readAllWays(kHello + unfinished("e1", kMiB) + nodeEnd("e1", "n", 1) + kEnd, {4096});
  EXPECT_EQ(atLimit.error, "");
  ASSERT_EQ(atLimit.writes.size(), 1u);
  EXPECT_EQ(atLimit.writes[0], "[n / attempt=1] " + std::string(kMiB, 'u') + "\n");

  EXPECT_EQ(readAllWays(kHello + unfinished("e1", kMiB + 1), {4096}).error,
            "cli.logs.streamLimited");
  // The same when the text that passes the limit completes a line.
  StreamOutcome lineAtLimit =
      readAllWays(kHello + unfinished("e1", kMiB - 1) + log("e1", "n", 1, "\n") + kEnd, {4096});
  EXPECT_EQ(lineAtLimit.error, "");
  ASSERT_EQ(lineAtLimit.writes.size(), 1u);
  EXPECT_EQ(lineAtLimit.writes[0].size(), std::string_view("[n / attempt=1] \n").size() + kMiB - 1);
  EXPECT_EQ(readAllWays(kHello + unfinished("e1", kMiB) + log("e1", "n", 1, "\n"), {4096}).error,
            "cli.logs.streamLimited");
}

TEST(LogStream, UnfinishedTextInTotalIsBounded) {
  const std::size_t kMiB = LogStreamReader::kMaxExecutionText;
  Sink fx;
  LogStreamReader reader(fx.out, fx.redact, "run-1", nullptr);
  ASSERT_TRUE(reader.feed(kHello));
  for (int e = 0; e < 16; ++e) ASSERT_TRUE(reader.feed(unfinished("e" + std::to_string(e), kMiB)));
  EXPECT_EQ(reader.pendingBytes(), LogStreamReader::kMaxPendingBytes);
  // Ending one execution frees its text, so another one fits again...
  ASSERT_TRUE(reader.feed(nodeEnd("e0", "n", 1)));
  EXPECT_EQ(reader.pendingBytes(), static_cast<std::int64_t>(15 * kMiB));
  ASSERT_TRUE(reader.feed(unfinished("e16", kMiB)));
  // ...but not one byte more.
  EXPECT_FALSE(reader.feed(log("e17", "n", 1, "x")));
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(failure(reader.result().error()), "cli.logs.streamLimited");
  EXPECT_EQ(fx.out.writes.size(), 1u);
}

TEST(LogStream, ExecutionsHoldingTextAreBounded) {
  Sink fx;
  LogStreamReader reader(fx.out, fx.redact, "run-1", nullptr);
  ASSERT_TRUE(reader.feed(kHello));
  for (int e = 0; e < 4096; ++e)
    ASSERT_TRUE(reader.feed(log("e" + std::to_string(e), "n", 1, "u")));
  EXPECT_EQ(reader.pendingExecutions(), 4096u);
  // The count is taken before the new text is stored, so a 4,097th execution still fits...
  ASSERT_TRUE(reader.feed(log("e4096", "n", 1, "u")));
  EXPECT_EQ(reader.pendingExecutions(), 4097u);
  EXPECT_EQ(reader.pendingBytes(), 4097);
  // ...and the next text frame of any execution is refused, even one that would free text.
  EXPECT_FALSE(reader.feed(nodeEnd("e0", "n", 1)));
  EXPECT_EQ(failure(reader.result().error()), "cli.logs.streamLimited");
  EXPECT_TRUE(fx.out.writes.empty());
}

TEST(LogStream, StdoutWriteFailureEndsTheStream) {
  Sink fx;
  fx.out.failAfter = 1;
  LogStreamReader reader(fx.out, fx.redact, "run-1", nullptr);
  EXPECT_FALSE(reader.feed(kHello + log("e1", "n", 1, "one\ntwo\nthree\n") + kEnd));
  ASSERT_FALSE(reader.result().ok());
  EXPECT_EQ(failure(reader.result().error()), "write /dev/stdout: broken pipe");
  EXPECT_EQ(fx.out.writes, std::vector<std::string>{"[n / attempt=1] one\n"});
  EXPECT_FALSE(reader.feed(kEnd));
  EXPECT_FALSE(reader.finish().ok());

  // A line of a repeated frame that fails to go out leaves the text as the general way does.
  const StreamOutcome o =
      readAllWays(kHello + log("e1", "n", 1, "one\n") + log("e1", "n", 1, "tw") +
                      log("e1", "n", 1, "o\nthr") + kEnd,
                  {1, 7}, 1);
  EXPECT_EQ(o.error, "write /dev/stdout: broken pipe");
  EXPECT_EQ(o.writes, std::vector<std::string>{"[n / attempt=1] one\n"});
  EXPECT_EQ(o.pendingBytes, 7);
  EXPECT_EQ(o.pendingExecutions, 1u);
}

}  // namespace
}  // namespace kovra
