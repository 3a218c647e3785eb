/*
 * Serves a simulated version of the platform's HTTP API with cpp-httplib. install registers one
 * catch-all handler for every method, plus JSON error and exception handlers. handle logs each
 * request and maps its path and method to a Route. It answers any injected status or refuse fault
 * before checking the bearer token, scope and content type, then dispatches to one method per
 * route. Runs live in runs_ and runByRequestKey_ under mutex_, and a run's status is computed at
 * each read from its creation time and the pace. Live log streams are written step by step with
 * pauses that shutdown() cuts short.
 */
#include "gateway.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "identifier.hpp"

#ifndef KOVRA_TOKEN_PREFIX
#error "KOVRA_TOKEN_PREFIX must be defined by the build"
#endif

namespace mockgw {

using json::Value;
using kovra::Error;
using kovra::Result;
using std::chrono::milliseconds;

namespace {

constexpr int kListDefault = 20;
constexpr int kListMax = 100;
// A cursor is "r" followed by this base minus a sequence number, which for small sequence numbers
// has exactly ten digits.
constexpr std::int64_t kListTokenBase = 9'999'999'999;
// How long a stream step told to hold keeps the connection open before closing it, unless the
// gateway shuts down first.
constexpr auto kHoldLimit = std::chrono::minutes(10);

std::int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats milliseconds since the epoch as UTC, e.g. 1500 gives "1970-01-01T00:00:01.500Z".
std::string iso8601(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Success envelope {"success":true,"data":...}; failure below writes
// {"success":false,"code":...,"message":...}.
void ok(httplib::Response& res, const Value& data) {
  answer(res, 200, R"({"success":true,"data":)" + json::write(data) + "}");
}

void failure(httplib::Response& res, int status, const std::string& code,
             const std::string& message) {
  answer(res, status,
         json::write(Value::Object{{"success", false}, {"code", code}, {"message", message}}));
}

// Accepts only "Bearer " exactly as written, then the build's token prefix, then at least one more
// character, each a letter, digit, "_" or "-".
bool validToken(const std::string& authorization) {
  constexpr std::string_view scheme = "Bearer ";
  constexpr std::string_view prefix = KOVRA_TOKEN_PREFIX;
  std::string_view v = authorization;
  if (v.substr(0, scheme.size()) != scheme) return false;
  v.remove_prefix(scheme.size());
  if (v.substr(0, prefix.size()) != prefix || v.size() == prefix.size()) return false;
  v.remove_prefix(prefix.size());
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The media type of a Content-Type or one Accept entry, lower-cased, without parameters.
std::string mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool acceptsEventStream(const httplib::Request& req) {
  const std::string header = req.get_header_value("Accept");
  std::string_view accept = header;
  // Checks each comma-separated entry; parameters, quality included, are dropped, so q=0 still
  // counts. A missing header reads as empty and gives false.
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    if (mediaType(accept.substr(0, comma)) == "text/event-stream") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

// Cuts at the first " #", trims blanks and a trailing "\r", removes one pair of matching quotes
// around the whole, and keeps at most 200 characters. Example: "  name: 'demo' # x" gives "name:
// 'demo'", and its value " 'demo'" then gives demo.
std::string trimYaml(std::string_view s) {
  if (std::size_t hash = s.find(" #"); hash != std::string_view::npos) s = s.substr(0, hash);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  return std::string(s.substr(0, 200));
}

// The Workflow's metadata name, or its generateName completed the way the platform would. A
// plain line scan is enough: the client has validated the document, and a name is cosmetic.
std::string workflowName(const std::string& yaml, const std::string& runId) {
  // An unindented line opens or closes the metadata block: only a top-level "metadata:" sets
  // inMetadata, and any other top-level key clears it.
  bool inMetadata = false;
  std::size_t pos = 0;
  while (pos < yaml.size()) {
    std::size_t eol = yaml.find('\n', pos);
    std::string_view line(yaml.data() + pos, (eol == std::string::npos ? yaml.size() : eol) - pos);
    pos = eol == std::string::npos ? yaml.size() : eol + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != ' ' && line.front() != '\t') {
      inMetadata = trimYaml(line) == "metadata:";
      continue;
    }
    if (!inMetadata) continue;
    std::string item = trimYaml(line);
    // The first name: or generateName: in the block with a non-empty value decides; an empty one
    // is passed over and the scan goes on.
    if (item.rfind("name:", 0) == 0) {
      std::string name = trimYaml(std::string_view(item).substr(5));
      if (!name.empty()) return name;
    } else if (item.rfind("generateName:", 0) == 0) {
      std::string name = trimYaml(std::string_view(item).substr(13));
      if (!name.empty()) {
        // Appends five characters of [a-z0-9] from a 32-bit hash of the run id, least significant
        // base-36 digit first, so the same run id always gives the same name.
        std::uint32_t h = 2166136261u;
        for (char c : runId) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        for (int i = 0; i < 5; ++i, h /= 36) name += "abcdefghijklmnopqrstuvwxyz0123456789"[h % 36];
        return name;
      }
    }
  }
  return "workflow-" + runId;
}

// Example: sequence 5 gives "r9999999994"; older runs have smaller sequence numbers, so each later
// page's cursor is larger.
std::string listToken(std::int64_t seq) { return "r" + std::to_string(kListTokenBase - seq); }

std::optional<std::int64_t> listTokenSeq(const std::string& token) {
  // Anything other than "r" and ten digits is refused; the digits are turned back into a sequence
  // number by the same subtraction.
  if (token.size() != 11 || token[0] != 'r') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data() + 1, token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return kListTokenBase - v;
}

const std::string* stringMember(const Value& body, const char* name) {
  const Value* v = body.find(name);
  return v && v->isString() ? &v->text() : nullptr;
}

}  // namespace

// The parts of a request path this gateway knows.
struct Gateway::Target {
  enum class Kind { none, session, runs, run, stop, logs };
  Kind kind = Kind::none;
  std::string workspace;
  std::string instance;
  std::string runId;

  // Splits on "/" and keeps empty pieces, so a trailing slash adds an empty part that matches
  // nothing. Example: /api/v1/workspaces/w/argoInstances/i/runs/run-0001/logs has nine parts and
  // gives kind logs for workspace w, instance i and run run-0001, while
  // /api/v1/workspaces/w/argoCliSession gives session with no instance.
  static Target of(const std::string& path) {
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    if (rest.empty() || rest.front() != '/') return {};
    rest.remove_prefix(1);
    while (true) {
      std::size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    Target t;
    // Any path not under /api/v1/workspaces/<workspace>/ keeps kind none, which handle answers
    // with 404.
    if (parts.size() < 5 || parts[0] != "api" || parts[1] != "v1" || parts[2] != "workspaces" ||
        parts[3].empty())
      return t;
    t.workspace = parts[3];
    if (parts.size() == 5) {
      if (parts[4] == "argoCliSession") t.kind = Kind::session;
      return t;
    }
    if (parts.size() < 7 || parts[4] != "argoInstances" || parts[5].empty() || parts[6] != "runs")
      return t;
    t.instance = parts[5];
    if (parts.size() == 7) {
      t.kind = Kind::runs;
    } else if (parts[7].empty()) {
      return t;
    } else if (t.runId = parts[7]; parts.size() == 8) {
      t.kind = Kind::run;
    } else if (parts.size() == 9 && parts[8] == "stop") {
      t.kind = Kind::stop;
    } else if (parts.size() == 9 && parts[8] == "logs") {
      t.kind = Kind::logs;
    }
    return t;
  }
};

Gateway::Gateway(Options options) : options_(std::move(options)) {
  // An expiry of 0 means twelve hours from construction, in milliseconds since the epoch.
  if (options_.expiresAt == 0) options_.expiresAt = nowMs() + 12 * 3600 * 1000;
}

Gateway::~Gateway() {
  if (requestLog_ && requestLog_ != stderr) std::fclose(requestLog_);
}

Result<void> Gateway::install(httplib::Server& server) {
  if (!options_.requestLog.empty()) {
    // "-" logs to standard error, which the destructor leaves open; any other path is opened for
    // appending, so earlier lines are kept.
    requestLog_ =
        options_.requestLog == "-" ? stderr : std::fopen(options_.requestLog.c_str(), "a");
    if (!requestLog_) return Error("cannot open request log " + options_.requestLog);
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The pattern ".*" sends every path to handle, which does its own routing.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // Requests the library refuses itself (malformed, too large) still get the JSON shape.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A response that already has a body is left alone, so the gateway's own JSON failures
        // pass through; only the library's empty refusals get an envelope, with a code chosen from
        // the status.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string code = res.status == 413   ? "PayloadTooLarge"
                           : res.status == 414 ? "UriTooLong"
                           : res.status < 500  ? "BadRequest"
                                               : "InternalError";
        failure(res, res.status, code, "request refused by the gateway");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        failure(res, 500, "InternalError", "the mock gateway failed on this request");
      });
  // 16 MiB; the library refuses larger bodies itself, and the error handler then answers
  // PayloadTooLarge.
  server.set_payload_max_length(16 * 1024 * 1024);
  // The library's default also sets SO_REUSEPORT, which lets a second gateway bind a port that
  // is already taken and share its connections; a taken port must be an error instead.
  server.set_socket_options([](socket_t sock) {
    // Only SO_REUSEADDR is set, so binding a port that a listener already holds fails.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  return {};
}

void Gateway::shutdown() { stopping_ = true; }

// Waits in slices of at most 20 ms, returning true once d has passed and false soon after
// shutdown() is called; a zero wait returns true at once unless the gateway is already stopping.
bool Gateway::pause(milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, milliseconds(20)));
  }
  return false;
}

void Gateway::record(const httplib::Request& req) {
  if (!requestLog_) return;
  Value::Object headers;
  // The address pseudo-headers the library adds for each connection are left out, so a log line
  // holds only what the client sent.
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    headers.emplace_back(name, value);
  }
  std::string line = json::write(Value::Object{{"method", req.method},
                                               {"target", req.target},
                                               {"headers", std::move(headers)},
                                               {"body", req.body}});
  // Handlers can run on several threads; the lock keeps each line whole, and the flush makes it
  // visible to a reader at once.
  std::lock_guard lock(logMutex_);
  std::fprintf(requestLog_, "%s\n", line.c_str());
  std::fflush(requestLog_);
}

const Fault* Gateway::fault(Route route, Fault::Kind kind) const {
  for (const Fault& f : options_.faults)
    if (f.route == route && f.kind == kind) return &f;
  return nullptr;
}

// The first status or refuse fault, in option order, for this route or for any route; such a fault
// replaces the whole answer.
const Fault* Gateway::answeringFault(Route route) const {
  for (const Fault& f : options_.faults)
    if ((f.route == route || f.route == Route::any) &&
        (f.kind == Fault::Kind::status || f.kind == Fault::Kind::refuse))
      return &f;
  return nullptr;
}

void Gateway::handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  Target target = Target::of(req.path);
  using Kind = Target::Kind;
  const std::string& m = req.method;
  bool get = m == "GET" || m == "HEAD";
  Route route = Route::any;
  switch (target.kind) {
    case Kind::none:
      return failure(res, 404, "NotFound", "no such route");
    case Kind::session:
      if (!get) return failure(res, 405, "MethodNotAllowed", "use GET");
      route = Route::session;
      break;
    case Kind::runs:
      if (get) {
        route = Route::list;
      } else if (m == "POST") {
        auto body = json::parse(req.body);
        // A POST is a resubmission when its body parses and has a sourceRunId member of any type;
        // an unparsable body goes to submit, which answers 400.
        route = body && body->find("sourceRunId") ? Route::resubmit : Route::submit;
      } else {
        return failure(res, 405, "MethodNotAllowed", "use GET or POST");
      }
      break;
    case Kind::run:
      if (!get && m != "DELETE") return failure(res, 405, "MethodNotAllowed", "use GET or DELETE");
      route = get ? Route::get : Route::remove;
      break;
    case Kind::stop:
      if (m != "POST") return failure(res, 405, "MethodNotAllowed", "use POST");
      route = Route::stop;
      break;
    case Kind::logs:
      if (!get) return failure(res, 405, "MethodNotAllowed", "use GET");
      route = req.get_param_value("follow") == "true" ? Route::stream : Route::logs;
      break;
  }

  // Faults come before the token check, so even a request without a token gets the injected
  // answer. A refuse fault sends status 200 with a failure envelope, and Retry-After is set only
  // when retryAfter is non-negative.
  if (const Fault* f = answeringFault(route)) {
    std::string message = "fault injected for " + std::string(routeName(route));
    if (f->retryAfter >= 0) res.set_header("Retry-After", std::to_string(f->retryAfter));
    return failure(res, f->kind == Fault::Kind::refuse ? 200 : f->status, f->code, message);
  }
  // Exactly one Authorization header is accepted; two fail even when both are valid.
  if (req.get_header_value_count("Authorization") != 1 ||
      !validToken(req.get_header_value("Authorization")))
    return failure(res, 401, "Unauthorized", "a bearer user token is required");
  // The session path has no instance, so only its workspace is compared.
  if (target.workspace != options_.workspace ||
      (target.kind != Kind::session && target.instance != options_.instance))
    return failure(res, 403, "AccessDenied", "the token has no access to this scope");
  // Every POST, stop included, needs a JSON media type; parameters such as charset are ignored.
  if (m == "POST" && mediaType(req.get_header_value("Content-Type")) != "application/json")
    return failure(res, 415, "UnsupportedMediaType", "send the body as application/json");

  switch (route) {
    case Route::session:
      return session(res);
    case Route::submit:
    case Route::resubmit:
      return submit(req, res, route);
    case Route::list:
      return list(req, res);
    case Route::get:
      return getRun(target.runId, res);
    case Route::stop:
      return stopRun(req, target.runId, res);
    case Route::remove:
      return deleteRun(target.runId, res);
    case Route::logs:
    case Route::stream:
      return logs(req, target.runId, res);
    case Route::any:
      break;
  }
}

void Gateway::session(httplib::Response& res) {
  ok(res, Value::Object{{"workspaceId", options_.workspace},
                        {"instanceId", options_.instance},
                        {"operatorId", options_.operatorId},
                        {"expiresAt", options_.expiresAt}});
}

// Deleted runs stay in runs_ but are treated as absent here, while their request keys still
// resolve in submit.
Gateway::Run* Gateway::findRun(const std::string& id) {
  auto it = runs_.find(id);
  return it == runs_.end() || it->second.deleted ? nullptr : &it->second;
}

Value Gateway::runJson(const Run& run, std::int64_t now) const {
  // Deleted wins, then Stopped at stoppedAt, then Running until createdAt plus the job duration
  // for the pace, then the configured final status with finishedAt at that moment. Example: with a
  // duration of 3000 ms, a run created at t reads Running at t+1000 and reads final at t+4000 with
  // finishedAt t+3000.
  std::int64_t finishes = run.createdAt + jobDuration(options_.paceMs).count();
  const char* status;
  std::int64_t finishedAt = 0;
  if (run.deleted) {
    status = "Deleted";
  } else if (run.stoppedAt != 0) {
    status = "Stopped", finishedAt = run.stoppedAt;
  } else if (now < finishes) {
    status = "Running";
  } else {
    status = options_.finalStatus.c_str(), finishedAt = finishes;
  }
  Value::Object clusters;
  for (const auto& [alias, cluster] : run.rayClusters) clusters.emplace_back(alias, cluster);
  Value::Object o{{"runId", run.id},
                  {"workflowName", run.workflowName},
                  {"workspaceId", options_.workspace},
                  {"instanceId", options_.instance},
                  {"status", status},
                  {"createdAt", iso8601(run.createdAt)}};
  if (finishedAt != 0) o.emplace_back("finishedAt", iso8601(finishedAt));
  o.emplace_back("rayClusters", std::move(clusters));
  if (!run.workingDir.empty()) o.emplace_back("workingDir", run.workingDir);
  if (!run.sourceRunId.empty()) o.emplace_back("sourceRunId", run.sourceRunId);
  o.emplace_back("requestKey", run.requestKey);
  o.emplace_back("submittedBy", options_.operatorId);
  return o;
}

void Gateway::submit(const httplib::Request& req, httplib::Response& res, Route route) {
  // The body is checked outside the lock; only the store below is locked.
  auto invalid = [&](const std::string& why) { failure(res, 400, "InvalidParameter", why); };
  auto parsed = json::parse(req.body);
  if (!parsed || !parsed->isObject()) return invalid("the body must be a JSON object");
  const Value& body = *parsed;
  const std::string* key = stringMember(body, "requestKey");
  if (!key || !isIdentifier(*key)) return invalid("requestKey must be an identifier");

  Run run;
  run.requestKey = *key;
  const std::string* yaml = nullptr;
  if (route == Route::resubmit) {
    const std::string* source = stringMember(body, "sourceRunId");
    if (!source || !isIdentifier(*source)) return invalid("sourceRunId must be an identifier");
    run.sourceRunId = *source;
  } else {
    yaml = stringMember(body, "workflowYaml");
    if (!yaml || yaml->empty()) return invalid("workflowYaml must be a non-empty string");
    const Value* clusters = body.find("rayClusters");
    // A submission needs at least one alias, and every alias and cluster must be an identifier;
    // the pairs are kept in body order.
    if (!clusters || !clusters->isObject() || clusters->object().empty())
      return invalid("rayClusters must map each Ray alias to a cluster");
    for (const auto& [alias, cluster] : clusters->object()) {
      if (!isIdentifier(alias) || !cluster.isString() || !isIdentifier(cluster.text()))
        return invalid("rayClusters must map each Ray alias to a cluster");
      run.rayClusters.emplace_back(alias, cluster.text());
    }
    if (const Value* dir = body.find("workingDir")) {
      if (!dir->isString() || dir->text().empty())
        return invalid("workingDir, when present, must be a non-empty string");
      run.workingDir = dir->text();
    }
  }

  std::lock_guard lock(mutex_);
  std::int64_t now = nowMs();
  // A request key seen before returns its first run as it is now, even a deleted one, and the new
  // body is not compared with it.
  if (auto known = runByRequestKey_.find(*key); known != runByRequestKey_.end())
    return ok(res, runJson(runs_.at(known->second), now));
  // A resubmission copies the name, clusters and working directory of its source; a deleted or
  // unknown source gets 404.
  if (route == Route::resubmit) {
    const Run* source = findRun(run.sourceRunId);
    if (!source) return failure(res, 404, "ResourceNotFound", "no such run");
    run.workflowName = source->workflowName;
    run.rayClusters = source->rayClusters;
    run.workingDir = source->workingDir;
  }
  char id[32];
  run.seq = ++lastSeq_;
  // Ids count up from run-0001 under the lock, padded to at least four digits.
  std::snprintf(id, sizeof id, "run-%04lld", static_cast<long long>(run.seq));
  run.id = id;
  if (yaml) run.workflowName = workflowName(*yaml, run.id);
  run.createdAt = now;
  runByRequestKey_[*key] = run.id;
  // The answer is built before run is moved into the map.
  Value data = runJson(run, now);
  runs_.emplace(run.id, std::move(run));
  ok(res, data);
}

void Gateway::list(const httplib::Request& req, httplib::Response& res) {
  int max = kListDefault;
  if (req.has_param("maxResults")) {
    std::string v = req.get_param_value("maxResults");
    // The value must be digits only and within 1 to 100; the end check rejects trailing text.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), max);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || max < 1 || max > kListMax)
      return failure(res, 400, "InvalidParameter", "maxResults must be 1 to 100");
  }
  // Without a cursor the page starts at the newest run.
  std::int64_t from = INT64_MAX;
  if (req.has_param("nextToken")) {
    auto seq = listTokenSeq(req.get_param_value("nextToken"));
    if (!seq) return failure(res, 400, "InvalidParameter", "nextToken is not a list cursor");
    from = *seq;
  }
  std::lock_guard lock(mutex_);
  std::int64_t now = nowMs();
  Value::Array page;
  std::string next;
  // Newest first; a cursor names the sequence number where the next page starts, encoded so
  // that cursors grow from page to page.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    const Run& run = it->second;
    if (run.deleted || run.seq > from) continue;
    // The first run that does not fit names the next page, so a page that ends with the oldest run
    // has no cursor. Example: with runs 1 to 25 and the default of 20, the page holds 25 down to 6
    // and nextToken is "r9999999994"; that cursor then returns 5 down to 1 with no nextToken.
    if (static_cast<int>(page.size()) == max) {
      next = listToken(run.seq);
      break;
    }
    page.push_back(runJson(run, now));
  }
  Value::Object data{{"runs", std::move(page)}};
  if (!next.empty()) data.emplace_back("nextToken", next);
  ok(res, data);
}

void Gateway::getRun(const std::string& id, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const Run* run = findRun(id);
  if (!run) return failure(res, 404, "ResourceNotFound", "no such run");
  ok(res, runJson(*run, nowMs()));
}

void Gateway::stopRun(const httplib::Request& req, const std::string& id, httplib::Response& res) {
  auto body = json::parse(req.body);
  if (!body || !body->isObject())
    return failure(res, 400, "InvalidParameter", "the body must be a JSON object");
  std::lock_guard lock(mutex_);
  Run* run = findRun(id);
  if (!run) return failure(res, 404, "ResourceNotFound", "no such run");
  std::int64_t now = nowMs();
  // Stopping a run that has already finished changes nothing.
  bool running = run->stoppedAt == 0 && now < run->createdAt + jobDuration(options_.paceMs).count();
  // A run stopped once keeps its first stoppedAt; the answer is 200 either way, with the run's
  // current state.
  if (running) run->stoppedAt = now;
  ok(res, runJson(*run, now));
}

void Gateway::deleteRun(const std::string& id, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  Run* run = findRun(id);
  if (!run) return failure(res, 404, "ResourceNotFound", "no such run");
  // The run is only marked, so a second delete or a get answers 404 while a repeated request key
  // still finds it.
  run->deleted = true;
  ok(res, Value::Object{{"runId", id}, {"deleted", true}});
}

void Gateway::logs(const httplib::Request& req, const std::string& id, httplib::Response& res) {
  std::string cluster;
  {
    std::lock_guard lock(mutex_);
    const Run* run = findRun(id);
    if (!run) return failure(res, 404, "ResourceNotFound", "no such run");
    // The cluster is copied and the lock released before any log work, so a long stream does not
    // block other requests; a run without Ray clusters uses "default".
    cluster = run->rayClusters.empty() ? "default" : run->rayClusters.front().second;
  }
  auto query = parseLogQuery(req.params);
  if (!query) return failure(res, 400, "InvalidParameter", query.error().message());
  Job job = simulatedJob(id, cluster,
                         fault(Route::logs, Fault::Kind::lost) ? LostLogs::yes : LostLogs::no);
  if (!query->follow) {
    // A positive logPageBytes replaces paging with one large body, and the query is not used
    // further.
    if (options_.logPageBytes > 0) {
      res.status = 200;
      res.set_content(largeLogPageBody(id, options_.logPageBytes), "application/json");
      return;
    }
    PageOptions page;
    page.repeatCursor = fault(Route::logs, Fault::Kind::cursor) != nullptr;
    page.noExecutions = fault(Route::logs, Fault::Kind::noExecutions) != nullptr;
    auto data = logPage(id, job, *query, page);
    if (!data) return failure(res, 400, "InvalidParameter", data.error().message());
    return ok(res, *data);
  }

  // Follow mode is refused with 406 unless some Accept entry is text/event-stream.
  if (!acceptsEventStream(req))
    return failure(res, 406, "NotAcceptable", "the live stream needs Accept: text/event-stream");
  std::shared_ptr<StreamSource> source;
  if (options_.streamBytes > 0) {
    source = bulkStream(id, options_.streamBytes);
  } else {
    StreamFault streamFault;
    // Only one stream fault applies, checked in the order idle, drop, error frame; the error frame
    // carries the fault's code.
    if (fault(Route::stream, Fault::Kind::idle)) {
      streamFault.kind = StreamFault::Kind::idle;
    } else if (fault(Route::stream, Fault::Kind::drop)) {
      streamFault.kind = StreamFault::Kind::drop;
    } else if (const Fault* f = fault(Route::stream, Fault::Kind::errorFrame)) {
      streamFault.kind = StreamFault::Kind::errorFrame;
      streamFault.code = f->code;
    }
    source = liveStream(id, job, *query, options_.paceMs, streamFault);
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Argo-Log-Protocol", "1");
  res.set_chunked_content_provider(
      "text/event-stream", [this, source](std::size_t, httplib::DataSink& sink) {
        // Each call sends one step; when the source has no more steps, the body is ended normally.
        std::optional<StreamStep> step = source->next();
        if (!step) {
          sink.done();
          return true;
        }
        // The step's delay comes first, and a shutdown during it aborts the stream.
        if (!pause(step->delay)) return false;
        if (!sink.write(step->bytes.data(), step->bytes.size())) return false;
        switch (step->then) {
          case StreamStep::Then::next:
            return true;
          case StreamStep::Then::drop:
            return false;  // the library closes the connection without ending the body
          case StreamStep::Then::hold:
            // Keeps the connection open without data until the hold limit or a shutdown, then
            // closes it.
            pause(kHoldLimit);
            return false;
        }
        return false;
      });
}

}  // namespace mockgw
