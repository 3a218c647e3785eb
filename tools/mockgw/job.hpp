#pragma once

// The simulated Ray job behind every run, and the two ways of reading its logs: the paged log
// query and the live event stream. Pure data in, data out; the HTTP side is in gateway.cpp.
//
// The job: prepare, then train (attempt 1 dies, attempt 2 succeeds), then two evaluate shards
// that run side by side, then tensorboard (no output), publish (submission unconfirmed) and
// notify (not started). Between them they show every execution status but the two that mean
// lost logs; the `lost` variant adds one execution for each of those.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json_text.hpp"

namespace mockgw {

struct Execution {
  std::string executionId;
  std::string nodeName;
  std::string nodeKey;
  int attempt = 1;
  std::string status;  // Available, Empty, NotStarted, Pending, Unavailable, QueryFailed
  bool truncated = false;
  std::string logs;  // everything the execution wrote; the timeline's pieces joined
};

// One step of the job as the live stream tells it.
struct Beat {
  enum class Type { heartbeat, log, nodeEnd };
  Type type = Type::heartbeat;
  int execution = -1;  // index into Job::executions for log and nodeEnd
  std::string text;    // log only; may end anywhere, also inside a line
};

struct Job {
  std::vector<Execution> executions;
  std::vector<Beat> timeline;
};

// The job of run `runId`, whose Ray work goes to `cluster` (a display text).
enum class LostLogs { no, yes };
Job simulatedJob(const std::string& runId, const std::string& cluster, LostLogs lost);

// How long a live stream of the whole job takes at `paceMs` per step; runs finish after this.
std::chrono::milliseconds jobDuration(int paceMs);

using Params = std::multimap<std::string, std::string>;

// The parameters of the log route. Rules:
//  1. attempt: "latest" (default), "all" or 1..999999999 without sign or leading zero.
//  2. tailLines: -1 (default, all lines) to 100000; not allowed with follow=true.
//  3. nodeName: exact node name to keep; empty or absent keeps all.
//  4. follow: "true" or "false" (default).
//  5. nextToken: a cursor this gateway handed out.
// The error text names the parameter.
struct LogQuery {
  enum class Attempt { latest, all, number };
  Attempt attempt = Attempt::latest;
  int attemptNumber = 0;
  int tailLines = -1;
  std::string nodeName;
  bool follow = false;
  std::string nextToken;
};
kovra::Result<LogQuery> parseLogQuery(const Params& params);

struct PageOptions {
  bool repeatCursor = false;  // every page hands back its own cursor (a non-increasing cursor)
  bool noExecutions = false;  // the run has no registered executions
};

// The `data` of one page of the log query: runLogs {runId, status, items, nextToken}, three
// items a page. Fails only for a cursor that does not fit the job (the text says why).
kovra::Result<json::Value> logPage(const std::string& runId, const Job& job, const LogQuery& query,
                                   const PageOptions& options);

// A complete response body (envelope and page) of exactly `bytes` bytes when `bytes` is at least
// the size of the page with empty logs: one available execution whose logs are generated lines.
std::string largeLogPageBody(const std::string& runId, std::int64_t bytes);

// One write of a live stream: wait `delay`, write `bytes`, then go on, cut the connection, or
// fall silent until the gateway stops.
struct StreamStep {
  enum class Then { next, drop, hold };
  std::chrono::milliseconds delay{0};
  std::string bytes;
  Then then = Then::next;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next step, or nullopt when the stream ends normally.
  virtual std::optional<StreamStep> next() = 0;
};

// How a live stream misbehaves, if at all.
struct StreamFault {
  enum class Kind { none, idle, drop, errorFrame };
  Kind kind = Kind::none;
  std::string code;  // errorFrame
};

// The live stream of the job: hello, then the timeline (log frames kept by the query's node and
// attempt filters; "latest" keeps every attempt, as each one was the latest while it ran),
// heartbeats, nodeEnd frames, end. One log frame is split over two data lines.
std::unique_ptr<StreamSource> liveStream(const std::string& runId, const Job& job,
                                         const LogQuery& query, int paceMs,
                                         const StreamFault& fault);

// Hello, log frames of generated lines without pauses until at least `bytes` bytes were sent,
// then nodeEnd and end.
std::unique_ptr<StreamSource> bulkStream(const std::string& runId, std::int64_t bytes);

// One server-sent event: "event: TYPE", the data line, a blank line.
std::string sseEvent(const json::Value& frame);

}  // namespace mockgw
