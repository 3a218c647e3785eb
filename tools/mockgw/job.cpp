/*
 * Builds the scripted job every mock run reports and serves its logs in two ways. logPage cuts the
 * executions into cursor-linked pages of three. liveStream turns the job's timeline of beats into
 * a list of timed server-sent-event writes that ScriptSource replays. simulatedJob fills both
 * views from the same log calls, so each execution's logs equal the concatenation of its timeline
 * pieces and the two readings agree. parseLogQuery must run first: it validates the cursor shape
 * and the follow/tailLines combination that logPage then takes for granted.
 */
#include "job.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace mockgw {

using json::Value;
using kovra::Error;
using kovra::Result;

namespace {

// Page size of logPage; a token carries the index of the next page's first item, so ten kept
// executions give pages starting at 0, 3, 6 and 9.
constexpr std::size_t kPageItems = 3;

// Ray submission ids look random but must not change between two reads of the same run.
std::string raySubmissionId(const std::string& runId, int attempt) {
  // A 64-bit xor-then-multiply hash over each byte of "runId/attempt"; only the low 48 bits are
  // printed, as exactly twelve hex digits, so the id depends on run and attempt alone.
  std::uint64_t h = 1469598103934665603ull;
  for (char c : runId + "/" + std::to_string(attempt)) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "raysubmit_%012llx",
                static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
  return buf;
}

// Cursors are "p" and the start index zero-padded to six digits, e.g. start 3 gives "p000003"; the
// fixed width keeps string order equal to numeric order.
std::string pageToken(std::size_t start) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p%06zu", start);
  return buf;
}

// Accepts only the shape pageToken writes: seven characters, "p", then digits that from_chars must
// consume to the end, so "p00000x" is refused. Whether the start fits the job is left to logPage.
std::optional<std::size_t> tokenStart(const std::string& token) {
  if (token.size() != 7 || token[0] != 'p') return std::nullopt;
  std::size_t start = 0;
  auto [end, ec] = std::from_chars(token.data() + 1, token.data() + token.size(), start);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return start;
}

// The last `n` lines of `text`; a final line without line feed counts as a line.
std::string tail(const std::string& text, int n) {
  // A negative n (the default -1) means all lines; an n above the line count also returns the
  // whole text, through the early return inside the loop.
  if (n < 0) return text;
  if (n == 0) return "";
  std::size_t end = text.size();
  // A trailing line feed ends the last line rather than starting an empty one, so it is stepped
  // over before counting. Example: "a\nb\nc\n" with n=1 starts at index 5, finds the line feed at
  // 3 and returns "c\n"; with n=3 no third line feed exists and the whole text comes back.
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t pos = end;
  for (int lines = 0; lines < n; ++lines) {
    std::size_t lf = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (lf == std::string::npos) return text;
    pos = lf;
  }
  return text.substr(pos + 1);
}

// Every stream frame starts with type and runId; executionFrame appends the execution's id, node
// name and attempt, so a reader can join log pieces per execution.
Value frame(const char* type, const std::string& runId) {
  return Value::Object{{"type", type}, {"runId", runId}};
}

Value executionFrame(const char* type, const std::string& runId, const Execution& e) {
  Value f = frame(type, runId);
  f.object().emplace_back("executionId", e.executionId);
  f.object().emplace_back("nodeName", e.nodeName);
  f.object().emplace_back("attempt", e.attempt);
  return f;
}

// A generated log line of exactly `width` bytes plus its line feed.
std::string generatedLine(std::size_t number, std::size_t width) {
  char head[40];
  int n = std::snprintf(head, sizeof head, "step %09zu loss=0.%06zu ", number,
                        (number * 7919) % 1000000);
  std::string line(head, static_cast<std::size_t>(n));
  static const char filler[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (line.size() < width) line += filler[line.size() % (sizeof filler - 1)];
  line.resize(width);
  line += '\n';
  return line;
}

// Replays a prepared list of steps in order, moving each one out as it is handed back, and returns
// nullopt once past the end; hold and drop travel inside the step and are not acted on here.
class ScriptSource : public StreamSource {
 public:
  explicit ScriptSource(std::vector<StreamStep> steps) : steps_(std::move(steps)) {}
  std::optional<StreamStep> next() override {
    if (index_ >= steps_.size()) return std::nullopt;
    return std::move(steps_[index_++]);
  }

 private:
  std::vector<StreamStep> steps_;
  std::size_t index_ = 0;
};

class BulkSource : public StreamSource {
 public:
  // left_ counts the bytes still owed and is shared by every state, so the hello frame also counts
  // toward the requested size.
  BulkSource(std::string runId, std::int64_t bytes) : runId_(std::move(runId)), left_(bytes) {
    execution_.executionId = runId_ + "-train-1";
    execution_.nodeName = "train";
  }

  std::optional<StreamStep> next() override {
    StreamStep step;
    // States advance hello, logs (repeated), nodeEnd, end, done; each call before done returns
    // exactly one event.
    switch (state_) {
      case State::hello:
        step.bytes = sseEvent(frame("hello", runId_));
        state_ = State::logs;
        break;
      case State::logs: {
        std::string text;
        while (text.size() < 16 * 1024) text += generatedLine(line_++, 99);
        Value f = executionFrame("log", runId_, execution_);
        f.object().emplace_back("text", std::move(text));
        step.bytes = sseEvent(f);
        // Compared with the bytes owed before the subtraction below: once this frame reaches or
        // passes the target, the next call sends nodeEnd instead of another log frame.
        if (left_ - static_cast<std::int64_t>(step.bytes.size()) <= 0) state_ = State::nodeEnd;
        break;
      }
      case State::nodeEnd:
        step.bytes = sseEvent(executionFrame("nodeEnd", runId_, execution_));
        state_ = State::end;
        break;
      case State::end:
        step.bytes = sseEvent(frame("end", runId_));
        state_ = State::done;
        break;
      case State::done:
        return std::nullopt;
    }
    // left_ may end negative; the stream promises at least the asked bytes, not exactly them.
    left_ -= static_cast<std::int64_t>(step.bytes.size());
    return step;
  }

 private:
  enum class State { hello, logs, nodeEnd, end, done };
  std::string runId_;
  std::int64_t left_;
  Execution execution_;
  State state_ = State::hello;
  std::size_t line_ = 0;
};

// Filters by node name (empty keeps all) and by attempt only when a number was asked; latest and
// all keep every attempt here, and logPage narrows latest itself.
bool keeps(const LogQuery& q, const Execution& e) {
  if (!q.nodeName.empty() && e.nodeName != q.nodeName) return false;
  return q.attempt != LogQuery::Attempt::number || e.attempt == q.attemptNumber;
}

}  // namespace

Job simulatedJob(const std::string& runId, const std::string& cluster, LostLogs lost) {
  Job job;
  // Returns an index rather than a pointer because later push_backs may reallocate executions; ids
  // follow runId-key-attempt, e.g. "run-1-train-2".
  auto add = [&](const char* name, const char* key, int attempt, const char* status,
                 bool truncated = false) {
    Execution e;
    e.executionId = runId + "-" + key + "-" + std::to_string(attempt);
    e.nodeName = name;
    e.nodeKey = key;
    e.attempt = attempt;
    e.status = status;
    e.truncated = truncated;
    job.executions.push_back(std::move(e));
    return static_cast<int>(job.executions.size() - 1);
  };
  // Only these indexes receive beats: publish, notify and the lost executions get none, and
  // tensorboard gets only a nodeEnd.
  int prepare = add("prepare", "prepare", 1, "Available");
  int train1 = add("train", "train", 1, "Available", true);
  int train2 = add("train", "train", 2, "Available");
  int shardA = add("evaluate(0:shard-a)", "evaluate-0", 1, "Available");
  int shardB = add("evaluate(1:shard-b)", "evaluate-1", 1, "Available");
  int tensorboard = add("tensorboard", "tensorboard", 1, "Empty");
  add("publish", "publish", 1, "Pending");
  add("notify", "notify", 1, "NotStarted");
  if (lost == LostLogs::yes) {
    add("cleanup", "cleanup", 1, "Unavailable");
    add("archive", "archive", 1, "QueryFailed");
  }

  auto heartbeat = [&] { job.timeline.push_back({Beat::Type::heartbeat, -1, ""}); };
  // Each log beat is also appended to its execution's logs, so logs always equal that execution's
  // log beats joined in order.
  auto log = [&](int e, std::string text) {
    job.timeline.push_back({Beat::Type::log, e, text});
    job.executions[e].logs += text;
  };
  auto end = [&](int e) { job.timeline.push_back({Beat::Type::nodeEnd, e, ""}); };

  heartbeat();
  log(prepare, "Resolving dataset s3://datasets/demo (3 shards)\nDownloading shard 1/3\n");
  log(prepare, "Downloading shard 2/3\nDownloading shard 3/3\n");
  log(prepare, "Dataset ready: 60000 training rows, 10000 test rows\n");
  end(prepare);
  // The text breaks mid-number across frames ("loss=0.9" then "12"), so only joined pieces give
  // whole lines.
  log(train1, "Submitting Ray job " + raySubmissionId(runId, 1) + " to cluster " + cluster +
                  "\nepoch 1/3 loss=0.9");
  log(train1, "12 acc=0.71\nepoch 2/3 loss=0.");
  heartbeat();
  log(train1,
      "634 acc=0.80\nray.exceptions.RayActorError: The actor died unexpectedly before "
      "finishing this task.\n");
  end(train1);
  // The CR of this CRLF line end arrives one frame before its LF.
  log(train2, "Retrying node train (attempt 2 of 3)\nSubmitting Ray job " +
                  raySubmissionId(runId, 2) + " to cluster " + cluster + "\r");
  log(train2, "\nepoch 1/3 loss=0.915 acc=0.70\n");
  log(train2, "epoch 2/3 loss=0.641 acc=0.79\n");
  heartbeat();
  log(train2,
      "epoch 3/3 loss=0.402 acc=0.87\nSaved checkpoint s3://models/demo/" + runId + "/ckpt-3\n");
  end(train2);
  // Shard a's word "accuracy" spans two of its beats with a shard-b beat between them, so pieces
  // must be joined per execution, not in arrival order.
  log(shardA, "Evaluating shard-a: 5000 rows\naccur");
  log(shardB, "Evaluating shard-b: 5000 rows\n");
  log(shardA, "acy=0.871\n");
  // Shard b's last line has no line feed; its nodeEnd completes it.
  log(shardB, "accuracy=0.866\nConfusion matrix written to /tmp/eval/shard-b.json");
  end(shardB);
  log(shardA, "Confusion matrix written to /tmp/eval/shard-a.json\n");
  end(shardA);
  end(tensorboard);
  heartbeat();
  return job;
}

std::chrono::milliseconds jobDuration(int paceMs) {
  // Computed once, because the timeline has the same length for any run id, cluster and LostLogs
  // value: the lost variant adds executions but no beats.
  static const std::size_t steps = simulatedJob("r", "c", LostLogs::no).timeline.size() + 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(steps) * paceMs);
}

Result<LogQuery> parseLogQuery(const Params& params) {
  LogQuery q;
  // Absent names keep LogQuery's defaults; if a name repeats, multimap::find yields one of its
  // values.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  if (auto attempt = get("attempt")) {
    if (*attempt == "latest") {
      q.attempt = LogQuery::Attempt::latest;
    } else if (*attempt == "all") {
      q.attempt = LogQuery::Attempt::all;
    } else {
      auto [end, ec] =
          std::from_chars(attempt->data(), attempt->data() + attempt->size(), q.attemptNumber);
      // digitsOnly refuses a sign, a leading zero (including "0" itself) and more than nine
      // digits, so an accepted value always fits int and lies in 1 to 999999999.
      bool digitsOnly = !attempt->empty() && attempt->size() <= 9 && (*attempt)[0] != '0' &&
                        attempt->find_first_not_of("0123456789") == std::string::npos;
      if (!digitsOnly || ec != std::errc() || end != attempt->data() + attempt->size())
        return Error("attempt must be latest, all or an attempt number");
      q.attempt = LogQuery::Attempt::number;
    }
  }
  // follow is read before tailLines and nextToken because both of those checks look at q.follow.
  if (auto follow = get("follow")) {
    if (*follow != "true" && *follow != "false") return Error("follow must be true or false");
    q.follow = *follow == "true";
  }
  if (auto tailLines = get("tailLines")) {
    if (q.follow) return Error("tailLines cannot be combined with follow");
    auto [end, ec] =
        std::from_chars(tailLines->data(), tailLines->data() + tailLines->size(), q.tailLines);
    // from_chars accepts a leading minus, so "-1" parses and "-2" fails only on range; empty text,
    // trailing junk such as "5x" and out-of-range values share one error.
    if (tailLines->empty() || ec != std::errc() || end != tailLines->data() + tailLines->size() ||
        q.tailLines < -1 || q.tailLines > 100000)
      return Error("tailLines must be -1 to 100000");
  }
  if (auto node = get("nodeName")) q.nodeName = *node;
  if (auto token = get("nextToken")) {
    // Only the token's shape is checked here; whether it points inside the job is decided by
    // logPage, which can still refuse "p000999".
    if (q.follow || !tokenStart(*token)) return Error("nextToken is not a cursor of this gateway");
    q.nextToken = *token;
  }
  return q;
}

Result<json::Value> logPage(const std::string& runId, const Job& job, const LogQuery& query,
                            const PageOptions& options) {
  std::vector<const Execution*> kept;
  // With noExecutions nothing is kept, so the page is empty and its status is NoExecutions
  // whatever the filters.
  if (!options.noExecutions) {
    for (const Execution& e : job.executions) {
      if (!keeps(query, e)) continue;
      // Under latest an execution is dropped when any execution of the same node name has a higher
      // attempt, so train attempt 1 goes and attempt 2 stays.
      if (query.attempt == LogQuery::Attempt::latest) {
        bool newer = std::any_of(job.executions.begin(), job.executions.end(), [&](auto& other) {
          return other.nodeName == e.nodeName && other.attempt > e.attempt;
        });
        if (newer) continue;
      }
      kept.push_back(&e);
    }
  }
  std::size_t start = 0;
  if (!query.nextToken.empty()) {
    // Dereferences without a check, so the token must already have passed tokenStart, as
    // parseLogQuery ensures. A start at or past the kept count, including any token when nothing
    // is kept, is an error rather than an empty page.
    start = *tokenStart(query.nextToken);
    if (start >= kept.size()) return Error("nextToken is past the last page");
  }

  Value::Array items;
  // Example: ten kept executions and token "p000009" give start 9, stop 10 and one item; stop then
  // equals the size, so no token follows.
  std::size_t stop = std::min(kept.size(), start + kPageItems);
  for (std::size_t i = start; i < stop; ++i) {
    const Execution& e = *kept[i];
    // Only Available executions carry logs, cut by tailLines; every other status reports an empty
    // string.
    bool available = e.status == "Available";
    items.push_back(Value::Object{
        {"executionId", e.executionId},
        {"nodeKey", e.nodeKey},
        {"nodeName", e.nodeName},
        {"attempt", e.attempt},
        {"status", e.status},
        {"logs", available ? tail(e.logs, query.tailLines) : ""},
        {"truncated", e.truncated},
    });
  }
  // noExecutions takes precedence; otherwise an empty kept list gives ExecutionNotFound even when
  // the run has executions.
  const char* status = options.noExecutions ? "NoExecutions"
                       : kept.empty()       ? "ExecutionNotFound"
                                            : "Ready";
  Value page = Value::Object{{"runId", runId}, {"status", status}, {"items", std::move(items)}};
  // With repeatCursor the page hands back its own start, so the first page returns "p000000" and
  // each request with it gets the same page and token again. Otherwise a token appears only while
  // items remain.
  if (options.repeatCursor) {
    page.object().emplace_back("nextToken", pageToken(start));
  } else if (stop < kept.size()) {
    page.object().emplace_back("nextToken", pageToken(stop));
  }
  return page;
}

std::string largeLogPageBody(const std::string& runId, std::int64_t bytes) {
  // Envelope and page are literal text around the logs, so head and foot sizes are known before
  // filling; only runId and the execution id go through appendQuoted.
  std::string head = R"({"success":true,"data":{"runId":)";
  json::appendQuoted(head, runId);
  head += R"(,"status":"Ready","items":[{"executionId":)";
  json::appendQuoted(head, runId + "-train-1");
  head += R"(,"nodeKey":"train","nodeName":"train","attempt":1,"status":"Available",)"
          R"("truncated":false,"logs":")";
  const std::string foot = R"("}]}})";
  // room is what the logs string may use; when bytes is below head plus foot it is negative, no
  // logs are written and the body comes out longer than asked.
  std::int64_t room = bytes - static_cast<std::int64_t>(head.size() + foot.size());
  std::string body = head;
  body.reserve(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
  // Each generated line is 99 plain bytes and a line feed, written as the two bytes \n.
  for (std::size_t n = 0; room >= 101; ++n, room -= 101) {
    std::string line = generatedLine(n, 99);
    line.pop_back();
    body += line;
    body += "\\n";
  }
  // A remainder shorter than one line is padded with 'x'. Example: room 250 gives two lines (202
  // bytes) and 48 'x', so head, logs and foot add up to bytes exactly.
  if (room > 0) body.append(static_cast<std::size_t>(room), 'x');
  body += foot;
  return body;
}

std::string sseEvent(const json::Value& f) {
  const Value* type = f.find("type");
  // The event name is the frame's type member, or "message" when the frame has none.
  return "event: " + (type ? type->text() : std::string("message")) + "\ndata: " + json::write(f) +
         "\n\n";
}

std::unique_ptr<StreamSource> liveStream(const std::string& runId, const Job& job,
                                         const LogQuery& query, int paceMs,
                                         const StreamFault& fault) {
  using std::chrono::milliseconds;
  const milliseconds pace(paceMs);
  std::vector<StreamStep> steps;
  // The first write begins with an SSE comment line (starting with ':'), which readers skip, and
  // goes out without delay; every later step waits one pace.
  steps.push_back(
      {milliseconds(0), ": kovra-mockgw live log stream\n" + sseEvent(frame("hello", runId))});
  // The idle fault stops after hello and marks it hold, so the connection stays open with nothing
  // more sent.
  if (fault.kind == StreamFault::Kind::idle) {
    steps.back().then = StreamStep::Then::hold;
    return std::make_unique<ScriptSource>(std::move(steps));
  }

  bool splitDone = false;
  for (const Beat& beat : job.timeline) {
    // Heartbeats bypass the node and attempt filters; log and nodeEnd beats of executions the
    // query drops are skipped entirely.
    if (beat.type == Beat::Type::heartbeat) {
      steps.push_back({pace, sseEvent(frame("heartbeat", runId))});
      continue;
    }
    const Execution& e = job.executions[beat.execution];
    if (!keeps(query, e)) continue;
    Value f = executionFrame(beat.type == Beat::Type::log ? "log" : "nodeEnd", runId, e);
    if (beat.type == Beat::Type::log) f.object().emplace_back("text", beat.text);
    std::string bytes = sseEvent(f);
    if (!splitDone && beat.type == Beat::Type::log) {
      // Data lines are joined without a separator, so one frame may be cut anywhere, here in
      // the middle of its text.
      std::size_t data = bytes.find("data: ") + 6;
      std::size_t cut = bytes.find("\"text\":\"") + 12;
      if (cut > data && cut < bytes.size() - 2) {
        bytes.insert(cut, "\ndata: ");
        splitDone = true;
      }
    }
    steps.push_back({pace, std::move(bytes)});
  }
  steps.push_back({pace, sseEvent(frame("end", runId))});

  constexpr std::size_t kKeptBeforeFault = 5;  // hello and four more steps
  if (fault.kind == StreamFault::Kind::drop) {
    // Keeps steps up to index cut and halves the last one, so the connection ends mid-event. The
    // min with size-1 keeps the index valid for short, filtered streams. A long stream keeps steps
    // 0–4 whole and half of step 5.
    std::size_t cut = std::min(kKeptBeforeFault, steps.size() - 1);
    steps.resize(cut + 1);
    steps[cut].bytes.resize(steps[cut].bytes.size() / 2);
    steps[cut].then = StreamStep::Then::drop;
  } else if (fault.kind == StreamFault::Kind::errorFrame) {
    // At most five steps survive, and always fewer than all, so end is dropped; an error frame
    // with the fault's code takes the place of the rest.
    steps.resize(std::min(kKeptBeforeFault, steps.size() - 1));
    Value f = frame("error", runId);
    f.object().emplace_back("code", fault.code);
    f.object().emplace_back("text", "the gateway ended this stream");
    steps.push_back({pace, sseEvent(f)});
  }
  return std::make_unique<ScriptSource>(std::move(steps));
}

std::unique_ptr<StreamSource> bulkStream(const std::string& runId, std::int64_t bytes) {
  return std::make_unique<BulkSource>(runId, bytes);
}

}  // namespace mockgw
