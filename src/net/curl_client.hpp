#pragma once

// The real HttpClient, over libcurl. libcurl is loaded with dlopen on the first exchange, so a
// command that makes no request never pays for the network stack.

#include <optional>
#include <string>

#include "base/environment.hpp"
#include "net/http.hpp"

namespace kovra::net {

struct CurlApi;

// The version of libcurl and of its TLS library ("OpenSSL/3.0.11"), as the loaded library
// reports them; nullopt when `library` cannot be loaded.
struct CurlVersions {
  std::string curl;
  std::string tls;  // "" when it has none
};
std::optional<CurlVersions> curlVersions(const std::string& library = "libcurl.so.4");

// Performs exchanges with libcurl's multi interface, one at a time, on the caller's thread.
// Rules it keeps:
//  1. Headers are sent exactly as the request gives them, plus Host and Content-Length; curl's
//     own Accept, Content-Type, Expect and User-Agent are never added.
//  2. Redirects are delivered, never followed; only http and https are spoken.
//  3. Proxy variables are honoured as libcurl honours them, except for loopback hosts
//     (127.0.0.0/8, ::1, localhost), which are always reached directly.
//  4. Certificates are checked against the system trust store; SSL_CERT_FILE and SSL_CERT_DIR
//     of its environment, when set, replace it (read at each exchange).
//  5. The time limits of the request, the request's idle deadline and the cancellation context
//     are checked on every turn of the transfer loop; cancellation wakes a blocked wait at once.
// Connections are kept between exchanges of one client and closed when it is destroyed.
class CurlClient final : public HttpClient {
 public:
  // `library` is the shared object loaded on the first exchange; when it cannot be loaded,
  // every exchange ends with Outcome::failed. `environment` is where SSL_CERT_* are looked up.
  explicit CurlClient(std::string library = "libcurl.so.4",
                      Environment environment = processEnvironment);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  ExchangeResult exchange(const HttpRequest& request, const CancelContext& ctx,
                          ResponseSink& sink) override;

 private:
  ExchangeResult perform(const HttpRequest& request, const CancelContext& ctx, ResponseSink& sink,
                         bool& headersReceived);

  std::string library_;
  Environment environment_;
  const CurlApi* api_ = nullptr;
  void* easy_ = nullptr;   // CURL*, reused across exchanges
  void* multi_ = nullptr;  // CURLM*, holds the connection cache
};

}  // namespace kovra::net
