#include "tests/support/gateway.hpp"

#include <strings.h>

#include <stdexcept>

namespace kovra::test {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size check comes first, so strncasecmp compares equal lengths and never reads past either
  // view.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Entries httplib adds to a request's headers that no client sent.
bool pseudoHeader(std::string_view name) {
  for (std::string_view p : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == p) return true;
  }
  return false;
}

}  // namespace

// The first match in received order wins; an absent header and one sent with an empty value both
// give "".
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return true;
  }
  return false;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::stream(int status, Headers headers, std::vector<Chunk> chunks,
                    std::chrono::milliseconds holdOpen) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.streamed = true;
  r.chunks = std::move(chunks);
  r.holdOpen = holdOpen;
  return r;
}

Gateway::Gateway() {
  // Each open stream holds a worker; leave plenty for tests that run many clients at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Every route uses the pattern ".*", so all requests reach serve, which does its own exact
  // matching.
  httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // The port is bound before the listener thread starts, so url() is valid as soon as the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("gateway: cannot bind a port on 127.0.0.1");
  listener_ = std::thread([this] { server_.listen_after_bind(); });
}

Gateway::~Gateway() { stop(); }

void Gateway::stop() {
  // stopping_ is set before the server stops so that stream providers sleeping in
  // sleepUnlessStopping return false and release their workers; the join then waits for the listen
  // loop to exit.
  stopping_ = true;
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

std::string Gateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Gateway::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

void Gateway::on(const std::string& method, const std::string& path, Reply reply) {
  // The reply is held by the lambda and copied out on each call, so every matching request gets
  // the same answer.
  on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> Gateway::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Gateway::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups, and a count that has already been reached returns true
  // at once.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Sleeps in slices of at most 10 ms, so a stop is seen within about that time. It returns true
// once the full duration has passed; a zero duration returns true at once unless the gateway is
// already stopping.
bool Gateway::sleepUnlessStopping(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return false;
}

void Gateway::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded;
  recorded.method = req.method;
  // For "/runs/r1?x=1" the path is "/runs/r1" and the query is "x=1". Without a '?', substr(0,
  // npos) keeps the whole target.
  auto question = req.target.find('?');
  recorded.path = req.target.substr(0, question);
  if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    if (!pseudoHeader(name)) recorded.headers.emplace_back(name, value);
  }
  recorded.body = req.body;
  recorded.remotePort = req.remote_port;

  // The handler is copied out under the lock and called after release, so a slow handler does not
  // hold up recording. A handler may also call on() or requests() without deadlocking on the
  // non-recursive mu_.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    auto it = handlers_.find({recorded.method, recorded.path});
    if (it != handlers_.end()) handler = it->second;
  }
  // This runs after the lock is released, so woken waiters can take mu_ at once.
  arrived_.notify_all();

  Reply reply;
  if (handler) {
    reply = handler(recorded);
  } else {
    reply.status = 404;
  }

  res.status = reply.status;
  if (reply.streamed) {
    sendStream(reply, res);
    return;
  }
  // Emplacing into httplib's multimap keeps repeated header names as separate lines.
  for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
  res.body = reply.body;
}

void Gateway::sendStream(const Reply& reply, httplib::Response& res) {
  // httplib sets Content-Type itself from the provider's argument, so it is passed there
  // instead of being added twice.
  std::string contentType;
  for (const auto& [name, value] : reply.headers) {
    if (sameName(name, "Content-Type")) {
      contentType = value;
    } else {
      res.headers.emplace(name, value);
    }
  }
  res.set_chunked_content_provider(
      contentType, [this, chunks = reply.chunks, holdOpen = reply.holdOpen](
                       std::size_t, httplib::DataSink& sink) {
        for (const auto& chunk : chunks) {
          if (!sleepUnlessStopping(chunk.delay)) return false;
          // An empty chunk would end the stream early.
          if (!chunk.data.empty() && !sink.write(chunk.data.data(), chunk.data.size())) {
            return false;
          }
        }
        // A negative hold waits until the gateway stops, then returns false instead of calling
        // done().
        if (holdOpen.count() < 0) {
          while (sleepUnlessStopping(std::chrono::milliseconds(50))) {
          }
          return false;
        }
        // A hold that runs its full length finishes the chunked body normally with done().
        if (!sleepUnlessStopping(holdOpen)) return false;
        sink.done();
        return true;
      });
  // Without a type httplib would send an empty "Content-Type:" line.
  if (contentType.empty()) res.headers.erase("Content-Type");
}

}  // namespace kovra::test
