#pragma once

// A loopback TCP server for tests that need a peer misbehaving at the byte level: scripted
// bytes, stalls, an orderly close or a reset, silence, endless headers or bodies. Every
// accepted connection runs the server's script on a thread of its own.
//
//   kovra::test::RawServer server([](kovra::test::RawConnection& c) {
//     c.readRequest();
//     c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
//     c.reset();
//   });
//   ... request server.url("/x") ...

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovra::test {

class RawServer;

// One accepted connection, as its script sees it. Every call gives up as soon as the server is
// being destroyed, so a script never keeps its server alive.
class RawConnection {
 public:
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Reads up to and including the blank line that ends a request head. Returns fewer bytes
  // when the peer closes first or the server stops.
  std::string readHead();
  // readHead(), then as many body bytes as its Content-Length announces.
  std::string readRequest();
  // Sends all of `bytes`; false when the peer is gone or the server stops.
  bool send(std::string_view bytes);
  // Sends `piece` over and over until the peer gives up or the server stops.
  void sendForever(std::string_view piece);
  // Does nothing for `period`; false when the server stopped meanwhile.
  bool stall(std::chrono::milliseconds period);
  // Never answers: reads and discards until the peer closes or the server stops.
  void waitForClose();
  // Ends the connection with a TCP reset (SO_LINGER 0) instead of an orderly close.
  void reset();
  // Ends the connection with an orderly close. Done anyway when the script returns.
  void close();

 private:
  friend class RawServer;
  RawConnection(RawServer& server, int fd, std::size_t index);
  // Waits for `events` on the socket; false on stop or after `timeoutMs` (-1: no limit).
  bool waitFor(short events, int timeoutMs);
  // Reads once into buffer_; false at end of input, on error or on stop.
  bool readSome();

  RawServer& server_;
  int fd_;
  std::size_t index_;   // this connection's entry in the server's record
  std::string buffer_;  // read but not yet returned
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  // Listens on 127.0.0.1 at an ephemeral port and runs `script` for every connection.
  explicit RawServer(Script script);
  // Stops accepting, wakes every running script and waits for them.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Connections accepted so far.
  int connections() const;
  // The bytes read on each connection so far, in the order the connections were accepted.
  std::vector<std::string> received() const;

 private:
  friend class RawConnection;
  void acceptLoop();
  void record(std::size_t index, std::string_view bytes);

  Script script_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the server stops
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Lets a script wait until the test has seen what it needs: the script calls wait(), the test
// open(). wait() gives up (false) when the server stops.
class Gate {
 public:
  void open() { open_ = true; }
  bool wait(RawConnection& c) {
    while (!open_)
      if (!c.stall(std::chrono::milliseconds(10))) return false;
    return true;
  }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace kovra::test
