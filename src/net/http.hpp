#pragma once

// The HTTP seam. The real client (curl_client.hpp) is the only code that touches libcurl;
// unit tests use fakes of `HttpClient`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/context.hpp"
#include "base/result.hpp"

namespace kovra::net {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (in any letter case), as it is held; null when
// there is none.
inline const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii::equalFold(key, name)) return &value;
  return nullptr;
}

// A deadline that the consumer of a response may push forward while the exchange runs (the
// idle timer of a stream). Read and written on the exchange's own thread only.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  void restart(Clock::duration period) { at = Clock::now() + period; }
};

struct HttpRequest {
  std::string method;               // "GET", "POST", "DELETE"
  std::string url;                  // absolute http:// or https:// URL
  Headers headers;                  // sent exactly as given, each once, in this order
  std::optional<std::string> body;  // sent with Content-Length when present

  // Zero means no limit. `total` covers connecting, sending and reading the whole body;
  // `responseHeaders` ends when the final (status >= 200) header block has arrived.
  Clock::duration total{0};
  Clock::duration responseHeaders{0};
  // When set, the exchange fails with Outcome::timedOut once this deadline passes.
  Deadline* idle = nullptr;
};

// Receives the response as it arrives. Returning false from either call ends the exchange
// with Outcome::stopped.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once, when the final header block is complete. Header names keep the case the server
  // used (lower case over HTTP/2); a header that repeats appears once per occurrence.
  virtual bool onHeaders(int status, const Headers& headers) = 0;
  virtual bool onBody(std::string_view chunk) = 0;
};

enum class Outcome {
  complete,   // the whole body was delivered
  stopped,    // the sink asked to stop
  cancelled,  // the cancellation context fired
  timedOut,   // the total, response-header or idle limit passed
  failed,     // connection, name resolution, TLS, protocol or read failure, or no transport
};

struct ExchangeResult {
  Outcome outcome = Outcome::failed;
  bool headersReceived = false;  // onHeaders was called
  // Of an exchange that did not complete: what went wrong, as far as the transport knows
  // (the class, the limit that passed, the host and port, the library's words).
  TransportFault fault;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one exchange. Redirects are never followed: a 3xx response is delivered like any
  // other. Cancellation of `ctx` ends a blocked wait within milliseconds.
  virtual ExchangeResult exchange(const HttpRequest& request, const CancelContext& ctx,
                                  ResponseSink& sink) = 0;
};

}  // namespace kovra::net
