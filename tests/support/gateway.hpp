#pragma once

// A loopback HTTP gateway for tests: listens on an ephemeral port of 127.0.0.1, records every
// request it receives and answers from handlers a test registers per method and path.
//
// Rules:
//  1. Requests are matched by method and by path exactly as sent (before any "?", not
//     percent-decoded). A request that matches nothing is recorded and answered 404 with an
//     empty body.
//  2. Every request is recorded before its handler runs, in the order the requests arrived.
//  3. Answers carry exactly the given status, headers and body; the HTTP library adds only
//     framing headers (Content-Length or Transfer-Encoding, Connection, Keep-Alive) and
//     "Content-Type: text/plain" when a non-empty answer has no Content-Type.
//  4. A streamed answer is sent chunked, each piece after its delay, optionally held open
//     afterwards; stopping the gateway ends every stream early.
// All members may be called from any thread; handlers run on the library's worker threads.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before "?"
  std::string query;  // as sent, after "?" ("" when there is none)
  Headers headers;    // as received, without the library's REMOTE_ADDR-style entries
  std::string body;
  int remotePort = 0;  // the client's port: requests on one connection share it

  // The first value of header `name` (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Chunk {
  std::chrono::milliseconds delay{0};  // waited before this piece is sent
  std::string data;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When true the answer is sent chunked from `chunks` instead of `body`.
  bool streamed = false;
  std::vector<Chunk> chunks;
  // After the last chunk, keep the stream open this long before ending it (-1: until the
  // gateway stops).
  std::chrono::milliseconds holdOpen{0};

  // A JSON answer with "Content-Type: application/json".
  static Reply json(int status, std::string body);
  // A chunked answer of `chunks`.
  static Reply stream(int status, Headers headers, std::vector<Chunk> chunks,
                      std::chrono::milliseconds holdOpen = std::chrono::milliseconds(0));
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class Gateway {
 public:
  // Starts listening at once; url() is valid when the constructor returns.
  Gateway();
  ~Gateway();  // stops, ending open streams
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Answers `method` requests for `path` with `handler` (replacing an earlier one).
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers them with a fixed reply.
  void on(const std::string& method, const std::string& path, Reply reply);

  // A copy of every request received so far.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting and ends open streams; called by the destructor.
  void stop();

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  void sendStream(const Reply& reply, httplib::Response& res);
  // Sleeps `d` in short slices; false when the gateway is stopping.
  bool sleepUnlessStopping(std::chrono::milliseconds d) const;

  httplib::Server server_;
  std::thread listener_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
};

}  // namespace kovra::test
