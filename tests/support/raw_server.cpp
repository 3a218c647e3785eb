#include "tests/support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kovra::test {

namespace {

std::size_t contentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:". strtoull skips the blanks after the colon and stops
  // at the line end. A header on the very first line is not matched because the match needs a
  // preceding CRLF, and a missing header counts as 0.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawConnection::RawConnection(RawServer& server, int fd, std::size_t index)
    : server_(server), fd_(fd), index_(index) {}

RawConnection::~RawConnection() { close(); }

bool RawConnection::waitFor(short events, int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd fds[2] = {{fd_, events, 0}, {server_.stopFd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // A timeout, a poll error or a readable stop fd all yield false, and stop wins even when the
    // socket is ready too; an error or hangup on the socket counts as ready and is left for recv
    // or send to report.
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

bool RawConnection::readSome() {
  if (!waitFor(POLLIN, -1)) return false;
  char chunk[64 * 1024];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  // 0 is the peer's orderly close.
  if (n <= 0) return false;
  server_.record(index_, std::string_view(chunk, static_cast<std::size_t>(n)));
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::readHead() {
  for (;;) {
    if (auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffer_.substr(0, end + 4);
      // Bytes after the blank line stay in buffer_ for the body or the next request.
      buffer_.erase(0, end + 4);
      return head;
    }
    // exchange hands back the partial head and leaves buffer_ empty.
    if (!readSome()) return std::exchange(buffer_, {});
  }
}

std::string RawConnection::readRequest() {
  std::string request = readHead();
  const std::size_t length = contentLength(request);
  while (buffer_.size() < length && readSome()) {
  }
  // A peer that closed early gets its body cut short rather than waited for.
  const std::size_t take = std::min(length, buffer_.size());
  request += buffer_.substr(0, take);
  buffer_.erase(0, take);
  return request;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitFor(POLLOUT, -1)) return false;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT keeps a
    // partial send from blocking past a stop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::sendForever(std::string_view piece) {
  while (send(piece)) {
  }
}

// Only the stop fd is polled; the socket is left untouched.
bool RawConnection::stall(std::chrono::milliseconds period) {
  pollfd stop = {server_.stopFd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // ceil turns a sub-millisecond remainder into 1 ms, so the loop does not spin with 0 ms polls.
    if (left.count() <= 0) return true;
    int n = poll(&stop, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
  }
}

void RawConnection::waitForClose() {
  while (readSome()) buffer_.clear();
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  linger abort = {1, 0};
  // l_onoff 1 with l_linger 0 makes close discard unsent data and send a reset.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::close() {
  if (fd_ < 0) return;
  // Closing with unread input makes the kernel send a reset, so the peer's remaining bytes are
  // drained after our FIN until it closes too.
  shutdown(fd_, SHUT_WR);
  // 2 s without data ends the drain, so a peer that never closes cannot hold the script forever.
  while (waitFor(POLLIN, 2000)) {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
  }
  ::close(fd_);
  fd_ = -1;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || stopFd_ < 0) throw std::runtime_error("raw server: no socket");
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zero port left by value initialization asks the kernel for an ephemeral port, which
  // getsockname reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("raw server: cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  // The acceptor is joined first: only it adds to workers_, so the vector is stable once it
  // returns.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int RawServer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(received_.size());
}

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void RawServer::record(std::size_t index, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  received_[index].append(bytes);
}

void RawServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried after the next poll.
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      // The slot is reserved before the worker starts, so record(index) always finds its entry and
      // indices follow accept order.
      index = received_.size();
      received_.emplace_back();
    }
    workers_.emplace_back([this, fd, index] {
      RawConnection connection(*this, fd, index);
      // An exception leaving a std::thread would terminate the test binary; catching it ends only
      // this connection, whose destructor still closes the socket.
      try {
        script_(connection);
      } catch (...) {
        // A failing script only ends its own connection.
      }
    });
  }
}

}  // namespace kovra::test
