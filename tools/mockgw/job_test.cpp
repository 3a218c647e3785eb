/*
 * Checks the mock job against independent readers. readStream parses stream bytes the way a
 * protocol reader does, drain pulls every step from a StreamSource, and allItems walks logPage
 * cursors the way the client does. The tests compare the paged query and the live stream with the
 * job's own executions. They also cover parameter refusals, exact page and stream sizes, and the
 * three stream faults. Tokens are checked with mockgw::isIdentifier, the gateway's own rule.
 */
#include "job.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "identifier.hpp"

namespace mockgw {
namespace {

using json::Value;

// The frames of a stream as a reader of the protocol sees them: data lines joined without a
// separator, comment and event lines skipped.
struct ReadStream {
  std::vector<Value> frames;
  int splitEvents = 0;  // events whose data came in more than one line
};

// Lines are split at line feeds only, and a blank line dispatches the event collected so far; data
// left without a closing blank line, such as a cut last write, is never parsed.
ReadStream readStream(const std::string& bytes) {
  ReadStream out;
  std::string data;
  int dataLines = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string::npos) eol = bytes.size();
    std::string line = bytes.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) {
      // Blank lines with no pending data are ignored rather than producing empty frames.
      if (data.empty()) continue;
      auto frame = json::parse(data);
      EXPECT_TRUE(frame.ok()) << data;
      if (frame) out.frames.push_back(*frame);
      if (dataLines > 1) ++out.splitEvents;
      data.clear();
      dataLines = 0;
    } else if (line.rfind("data:", 0) == 0) {
      // One space after "data:" is optional and stripped; the rest is appended without a
      // separator, which rejoins liveStream's split log frame into valid JSON.
      data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
      ++dataLines;
    } else {
      // Any other non-empty line must be an SSE comment or an event line; the event name itself is
      // not kept, so tests read each frame's type member instead.
      EXPECT_TRUE(line[0] == ':' || line.rfind("event:", 0) == 0) << line;
    }
  }
  return out;
}

// Concatenates every step's bytes until next returns nullopt; Then values are only recorded, so
// hold and drop do not stop the loop, and ScriptSource simply runs out.
std::string drain(StreamSource& source, std::vector<StreamStep::Then>* endings = nullptr) {
  std::string bytes;
  while (auto step = source.next()) {
    bytes += step->bytes;
    if (endings) endings->push_back(step->then);
  }
  return bytes;
}

// Members are read as text, so an attempt compares as "1", and a missing member reads as "".
std::string member(const Value& v, const char* name) {
  const Value* m = v.find(name);
  return m ? m->text() : "";
}

// A refused parameter set fails the current test and continues with a default query.
LogQuery query(std::multimap<std::string, std::string> params) {
  auto q = parseLogQuery(params);
  EXPECT_TRUE(q.ok()) << (q ? "" : q.error().message());
  return q ? *q : LogQuery{};
}

// Walks every page the way the client does and returns the items in order.
std::vector<Value> allItems(const Job& job, LogQuery q, std::vector<std::string>* tokens) {
  std::vector<Value> items;
  // The 100-page cap stops a cursor that never advances from looping forever.
  for (int page = 0; page < 100; ++page) {
    auto data = logPage("run-1", job, q, {});
    EXPECT_TRUE(data.ok());
    if (!data) break;
    EXPECT_EQ(member(*data, "runId"), "run-1");
    for (const Value& item : data->find("items")->array()) items.push_back(item);
    std::string next = member(*data, "nextToken");
    if (next.empty()) break;
    EXPECT_TRUE(mockgw::isIdentifier(next)) << next;
    // Zero-padded tokens compare as strings in numeric order, so each cursor must be strictly
    // greater than the one used for this page.
    EXPECT_GT(next, q.nextToken);
    if (tokens) tokens->push_back(next);
    q.nextToken = next;
  }
  return items;
}

TEST(MockJob, LogQueryPagesCoverNodesAttemptsAndEveryStatus) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::yes);
  std::vector<std::string> tokens;
  // With the lost variant and attempt=all there are ten executions, so pages start at 0, 3, 6 and
  // 9 and three tokens come back.
  std::vector<Value> items = allItems(job, query({{"attempt", "all"}}), &tokens);
  EXPECT_GE(tokens.size(), 2u);

  std::set<std::string> statuses, nodes;
  std::set<std::string> trainAttempts;
  for (const Value& item : items) {
    statuses.insert(member(item, "status"));
    nodes.insert(member(item, "nodeName"));
    if (member(item, "nodeName") == "train") trainAttempts.insert(member(item, "attempt"));
    if (member(item, "status") != "Available") {
      EXPECT_EQ(member(item, "logs"), "");
    }
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"Available", "Empty", "NotStarted", "Pending",
                                             "Unavailable", "QueryFailed"}));
  EXPECT_EQ(trainAttempts, (std::set<std::string>{"1", "2"}));
  // The lost variant has nine node names: prepare, train, two evaluate shards, tensorboard,
  // publish, notify, cleanup and archive.
  EXPECT_GE(nodes.size(), 5u);

  // "latest" hides the failed first attempt; without the lost variant nothing is lost.
  Job clean = simulatedJob("run-1", "rc-1", LostLogs::no);
  for (const Value& item : allItems(clean, query({}), nullptr)) {
    EXPECT_FALSE(member(item, "nodeName") == "train" && member(item, "attempt") == "1");
    EXPECT_NE(member(item, "status"), "Unavailable");
    EXPECT_NE(member(item, "status"), "QueryFailed");
  }
}

TEST(MockJob, LogQueryFiltersAndRunStatuses) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  struct Case {
    std::multimap<std::string, std::string> params;
    PageOptions options;
    std::string status;
    std::vector<std::string> items;  // nodeName/attempt of each item
  };
  PageOptions none;
  PageOptions noExecutions;
  noExecutions.noExecutions = true;
  // attempt "3" on train and an unknown node both match nothing, giving ExecutionNotFound;
  // noExecutions reports its own status with no items.
  const Case cases[] = {
      {{{"nodeName", "train"}, {"attempt", "all"}}, none, "Ready", {"train/1", "train/2"}},
      {{{"nodeName", "train"}}, none, "Ready", {"train/2"}},
      {{{"attempt", "2"}}, none, "Ready", {"train/2"}},
      {{{"nodeName", "train"}, {"attempt", "3"}}, none, "ExecutionNotFound", {}},
      {{{"nodeName", "no-such-node"}}, none, "ExecutionNotFound", {}},
      {{}, noExecutions, "NoExecutions", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + (c.items.empty() ? "" : c.items[0]));
    auto data = logPage("run-1", job, query(c.params), c.options);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(member(*data, "status"), c.status);
    std::vector<std::string> got;
    for (const Value& item : data->find("items")->array())
      got.push_back(member(item, "nodeName") + "/" + member(item, "attempt"));
    EXPECT_EQ(got, c.items);
  }
}

TEST(MockJob, TailLinesKeepsTheLastLines) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  auto logsOf = [&](const char* tail) {
    auto data = logPage("run-1", job, query({{"nodeName", "prepare"}, {"tailLines", tail}}), {});
    return member(data->find("items")->array().at(0), "logs");
  };
  // executions[0] is prepare, the first one added; 100000 exceeds its line count, so the whole
  // text returns, as with -1.
  EXPECT_EQ(logsOf("-1"), job.executions[0].logs);
  EXPECT_EQ(logsOf("1"), "Dataset ready: 60000 training rows, 10000 test rows\n");
  EXPECT_EQ(logsOf("0"), "");
  EXPECT_EQ(logsOf("100000"), job.executions[0].logs);
}

TEST(MockJob, RepeatedCursorNeverIncreases) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  PageOptions repeat;
  repeat.repeatCursor = true;
  LogQuery q = query({});
  // The first page's token is "p000000"; feeding it back must give the same token, never a larger
  // one.
  auto first = logPage("run-1", job, q, repeat);
  q.nextToken = member(*first, "nextToken");
  ASSERT_TRUE(mockgw::isIdentifier(q.nextToken));
  auto second = logPage("run-1", job, q, repeat);
  EXPECT_EQ(member(*second, "nextToken"), q.nextToken);
}

TEST(MockJob, BadLogParametersAreRefused) {
  const std::multimap<std::string, std::string> bad[] = {
      {{"attempt", "0"}},
      {{"attempt", "01"}},
      {{"attempt", "+1"}},
      {{"attempt", "Latest"}},
      {{"attempt", "1000000000"}},
      {{"tailLines", "-2"}},
      {{"tailLines", "100001"}},
      {{"tailLines", ""}},
      {{"tailLines", "5x"}},
      {{"follow", "yes"}},
      {{"nextToken", "abc"}},
      {{"nextToken", "p00000x"}},
      {{"follow", "true"}, {"tailLines", "-1"}},
  };
  for (const auto& params : bad) {
    // multimap order puts follow before tailLines, so the trace of the last case shows follow.
    SCOPED_TRACE(params.begin()->first + "=" + params.begin()->second);
    EXPECT_FALSE(parseLogQuery(params).ok());
  }
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  // "p000999" passes the parser's shape check but lies past the last page, so only logPage refuses
  // it.
  EXPECT_FALSE(logPage("run-1", job, query({{"nextToken", "p000999"}}), {}).ok());
}

TEST(MockJob, LargePageHasExactlyTheAskedSize) {
  // Each size leaves a different remainder after whole 101-byte lines, and each body must still
  // parse as JSON of exactly that length.
  for (std::int64_t size :
       {std::int64_t{4194304}, std::int64_t{4194305}, std::int64_t{1000}, std::int64_t{333}}) {
    SCOPED_TRACE(size);
    std::string body = largeLogPageBody("run-1", size);
    EXPECT_EQ(static_cast<std::int64_t>(body.size()), size);
    auto parsed = json::parse(body);
    ASSERT_TRUE(parsed.ok());
    const Value& item = parsed->find("data")->find("items")->array().at(0);
    EXPECT_EQ(member(item, "status"), "Available");
  }
}

TEST(MockJob, LiveStreamTellsTheSameLogsAsTheQuery) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  // A pace of 0 only sets delays, which drain ignores; the default attempt, latest, applies.
  auto source = liveStream("run-1", job, query({{"follow", "true"}}), 0, {});
  ReadStream stream = readStream(drain(*source));
  ASSERT_GE(stream.frames.size(), 3u);
  EXPECT_EQ(member(stream.frames.front(), "type"), "hello");
  EXPECT_EQ(member(stream.frames.back(), "type"), "end");
  // Exactly one event arrives over two data lines: the log frame liveStream splits.
  EXPECT_EQ(stream.splitEvents, 1);

  std::map<std::string, std::string> text;  // execution id -> joined text
  std::set<std::string> ended, types;
  for (const Value& f : stream.frames) {
    EXPECT_EQ(member(f, "runId"), "run-1");
    types.insert(member(f, "type"));
    std::string id = member(f, "executionId");
    if (member(f, "type") == "log") {
      // A log piece after its execution's nodeEnd would mean the stream closed that execution too
      // early.
      EXPECT_EQ(ended.count(id), 0u) << "log after nodeEnd of " << id;
      text[id] += member(f, "text");
    }
    if (member(f, "type") == "nodeEnd") ended.insert(id);
  }
  EXPECT_EQ(types, (std::set<std::string>{"hello", "heartbeat", "log", "nodeEnd", "end"}));
  for (const Execution& e : job.executions) {
    if (e.status != "Available") continue;
    SCOPED_TRACE(e.executionId);
    // Joining the pieces per execution must rebuild logs exactly, including the CR and LF that
    // arrive in separate frames and shard b's final line without a line feed.
    EXPECT_EQ(text[e.executionId], e.logs);
    EXPECT_EQ(ended.count(e.executionId), 1u);
  }
  // Both attempts of the retried node are streamed under "latest"; attempt 1 alone keeps only
  // first attempts.
  EXPECT_TRUE(text.count("run-1-train-1") && text.count("run-1-train-2"));
  // With attempt=1, every log frame that gets through must belong to a first attempt.
  auto first = liveStream("run-1", job, query({{"follow", "true"}, {"attempt", "1"}}), 0, {});
  for (const Value& f : readStream(drain(*first)).frames)
    if (member(f, "type") == "log") {
      EXPECT_EQ(member(f, "attempt"), "1");
    }
}

TEST(MockJob, StreamFaults) {
  Job job = simulatedJob("run-1", "rc-1", LostLogs::no);
  LogQuery q = query({{"follow", "true"}});
  using Then = StreamStep::Then;

  std::vector<Then> endings;
  StreamFault idle{StreamFault::Kind::idle, ""};
  std::string bytes = drain(*liveStream("run-1", job, q, 0, idle), &endings);
  // The idle fault yields a single step, hello marked hold, so exactly one frame is read.
  EXPECT_EQ(endings, std::vector<Then>{Then::hold});
  ASSERT_EQ(readStream(bytes).frames.size(), 1u);

  endings.clear();
  StreamFault drop{StreamFault::Kind::drop, ""};
  bytes = drain(*liveStream("run-1", job, q, 0, drop), &endings);
  EXPECT_EQ(endings.back(), Then::drop);
  // The halved last write cannot end with the blank line that closes an event.
  EXPECT_NE(bytes.substr(bytes.size() - 2), "\n\n") << "the cut falls inside a frame";

  StreamFault error{StreamFault::Kind::errorFrame, "CapacityExceeded"};
  auto frames = readStream(drain(*liveStream("run-1", job, q, 0, error))).frames;
  // The error frame replaces the rest of the stream, so it is the last frame and end never
  // arrives.
  EXPECT_EQ(member(frames.back(), "type"), "error");
  EXPECT_EQ(member(frames.back(), "code"), "CapacityExceeded");
}

TEST(MockJob, BulkStreamSendsAtLeastTheAskedBytes) {
  auto source = bulkStream("run-1", 300000);
  std::string bytes = drain(*source);
  // Log frames stop only after the target is reached, so the total may exceed it by up to one
  // frame plus nodeEnd and end.
  EXPECT_GE(bytes.size(), 300000u);
  auto frames = readStream(bytes).frames;
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(member(frames.front(), "type"), "hello");
  // nodeEnd comes after every log frame and just before end.
  EXPECT_EQ(member(frames[frames.size() - 2], "type"), "nodeEnd");
  EXPECT_EQ(member(frames.back(), "type"), "end");
}

}  // namespace
}  // namespace mockgw
