#pragma once

// The mock gateway: the platform's REST routes and its live log stream, served from memory.
//
// Every request is handled in this order:
//  1. It is appended to the request log, when there is one.
//  2. Its route is found from the path; no route: 404 "NotFound"; a known route with another
//     method: 405 "MethodNotAllowed".
//  3. A status or refuse fault aimed at the route (or at "*") answers it; the first one given
//     wins.
//  4. The bearer token must have the platform's user-token shape: 401 "Unauthorized".
//  5. The workspace (and, for runs, the instance) must be the configured one: 403 "AccessDenied".
//  6. A POST must declare a JSON body: 415 "UnsupportedMediaType".
//  7. The operation runs. Bad bodies and parameters: 400 "InvalidParameter"; an unknown or
//     deleted run: 404 "ResourceNotFound".
// Every answer but the live stream is JSON: {"success":true,"data":...} or, for failures,
// {"success":false,"code":...,"message":...}.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "job.hpp"
#include "options.hpp"

namespace mockgw {

class Gateway {
 public:
  // `options` must have passed parseOptions.
  explicit Gateway(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Registers every route and the error handlers on `server`. Fails when the request log
  // cannot be opened.
  kovra::Result<void> install(httplib::Server& server);

  // Makes open streams end at their next pause, so that the server can stop promptly.
  void shutdown();

 private:
  struct Run {
    std::string id;
    std::int64_t seq = 0;
    std::string workflowName;
    std::string requestKey;
    std::string workingDir;
    std::string sourceRunId;
    std::vector<std::pair<std::string, std::string>> rayClusters;  // alias, cluster
    std::int64_t createdAt = 0;
    std::int64_t stoppedAt = 0;  // 0: not stopped
    bool deleted = false;
  };

  struct Target;

  void handle(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  const Fault* fault(Route route, Fault::Kind kind) const;
  const Fault* answeringFault(Route route) const;

  void session(httplib::Response& res);
  void submit(const httplib::Request& req, httplib::Response& res, Route route);
  void list(const httplib::Request& req, httplib::Response& res);
  void getRun(const std::string& id, httplib::Response& res);
  void stopRun(const httplib::Request& req, const std::string& id, httplib::Response& res);
  void deleteRun(const std::string& id, httplib::Response& res);
  void logs(const httplib::Request& req, const std::string& id, httplib::Response& res);

  // Under mutex_: the live run `id`, or nullptr.
  Run* findRun(const std::string& id);
  json::Value runJson(const Run& run, std::int64_t now) const;
  // Sleeps `d` in short slices; false when the gateway is shutting down.
  bool pause(std::chrono::milliseconds d) const;

  Options options_;
  std::mutex mutex_;
  std::map<std::string, Run> runs_;
  std::map<std::string, std::string> runByRequestKey_;
  std::int64_t lastSeq_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex logMutex_;
  std::FILE* requestLog_ = nullptr;
};

}  // namespace mockgw
