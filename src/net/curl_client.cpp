#include "net/curl_client.hpp"

// The calls go through pointers resolved with dlsym, so curl's macro wrappers are not wanted.
#define CURL_DISABLE_TYPECHECK
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "net/loopback.hpp"

namespace kovra::net {

struct CurlApi {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_reset) easyReset = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) multiPerform = nullptr;
  decltype(&::curl_multi_poll) multiPoll = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_url) urlNew = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_version_info) versionInfo = nullptr;
};

namespace {

// Reads larger than curl's 16 KiB keep a fast stream from costing one callback per few
// kilobytes; a buffer much larger only adds memory that every request must first map.
constexpr long kReceiveBufferBytes = 64 * 1024;
// The longest single wait when the context offers no fd to wake us; it then notices a
// cancellation only by looking at its flag.
constexpr int kFlagOnlyPollMs = 100;
// Otherwise a wait lasts until the nearest deadline, a wake-up fd or curl's own timer.
constexpr int kMaxPollMs = 24 * 60 * 60 * 1000;

template <typename F>
bool resolve(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

// Loads `library` once per process and name; nullptr when it cannot be loaded. The tables are
// never freed: a client destroyed during static destruction may still need them, and libcurl
// is never unloaded.
const CurlApi* loadCurl(const std::string& library) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, const CurlApi*>;
  std::lock_guard lock(mutex);
  auto [it, inserted] = loaded->try_emplace(library, nullptr);
  if (!inserted) return it->second;

  // Lazy binding, as a program linked against libcurl gets: the libraries libcurl pulls in (TLS,
  // LDAP, SSH, ...) then resolve only the functions they call, not every symbol they import;
  // libraries built to bind at once still do.
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* api = new CurlApi;
  bool complete = resolve(handle, "curl_global_init", api->globalInit) &&
                  resolve(handle, "curl_easy_init", api->easyInit) &&
                  resolve(handle, "curl_easy_cleanup", api->easyCleanup) &&
                  resolve(handle, "curl_easy_reset", api->easyReset) &&
                  resolve(handle, "curl_easy_setopt", api->easySetopt) &&
                  resolve(handle, "curl_multi_init", api->multiInit) &&
                  resolve(handle, "curl_multi_cleanup", api->multiCleanup) &&
                  resolve(handle, "curl_multi_add_handle", api->multiAddHandle) &&
                  resolve(handle, "curl_multi_remove_handle", api->multiRemoveHandle) &&
                  resolve(handle, "curl_multi_perform", api->multiPerform) &&
                  resolve(handle, "curl_multi_poll", api->multiPoll) &&
                  resolve(handle, "curl_multi_info_read", api->multiInfoRead) &&
                  resolve(handle, "curl_slist_append", api->slistAppend) &&
                  resolve(handle, "curl_slist_free_all", api->slistFreeAll) &&
                  resolve(handle, "curl_url", api->urlNew) &&
                  resolve(handle, "curl_url_set", api->urlSet) &&
                  resolve(handle, "curl_url_get", api->urlGet) &&
                  resolve(handle, "curl_url_cleanup", api->urlCleanup) &&
                  resolve(handle, "curl_free", api->free) &&
                  resolve(handle, "curl_easy_getinfo", api->easyGetinfo) &&
                  resolve(handle, "curl_version_info", api->versionInfo);
  if (!complete || api->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    delete api;
    dlclose(handle);
    return nullptr;
  }
  it->second = api;
  return api;
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  return ascii::equalFold(host, "localhost") || isLoopbackIP(host);
}

// Whether `url` names a loopback host, parsed by libcurl itself with the flags it uses for
// CURLOPT_URL, so the answer is about the host that curl will connect to.
bool urlIsLoopback(const CurlApi& api, const std::string& url) {
  CURLU* parsed = api.urlNew();
  if (!parsed) return false;
  bool loopback = false;
  if (api.urlSet(parsed, CURLUPART_URL, url.c_str(),
                 CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (api.urlGet(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      loopback = isLoopbackHost(host);
      api.free(host);
    }
  }
  api.urlCleanup(parsed);
  return loopback;
}

// What the callbacks share with the transfer loop.
struct Transfer {
  explicit Transfer(ResponseSink& s) : sink(s) {}
  ResponseSink& sink;
  int status = 0;
  Headers headers;
  bool headersDone = false;               // the final header block went to the sink
  bool stopped = false;                   // the sink asked to stop
  bool broken = false;                    // a callback failed on its own (out of memory)
  char errorWords[CURL_ERROR_SIZE] = {};  // libcurl's own account of a failure
};

// Collects one header block per status line and hands the first final one (status >= 200) to
// the sink when its blank line arrives; 1xx blocks are dropped, trailers ignored.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.headersDone) return length;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.status = 0;
      t.headers.clear();
      auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int status = 0;
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') return length;
          status = status * 10 + (c - '0');
        }
        t.status = status;
      }
      return length;
    }
    if (line.empty()) {
      if (t.status < 200) {
        t.status = 0;
        t.headers.clear();
        return length;
      }
      t.headersDone = true;
      if (!t.sink.onHeaders(t.status, t.headers)) {
        t.stopped = true;
        return 0;
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = t.headers.back().second;
      value += ' ';
      value += ascii::trimBlanks(line);
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(ascii::trimBlanks(line.substr(colon + 1))));
    return length;
  } catch (...) {
    t.broken = true;
    return 0;
  }
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (!t.sink.onBody(std::string_view(data, length))) {
      t.stopped = true;
      return 0;
    }
  } catch (...) {
    t.broken = true;
    return 0;
  }
  return length;
}

// Releases what one exchange holds, on every way out.
struct ExchangeGuard {
  const CurlApi& api;
  CURLM* multi;
  CURL* easy;
  curl_slist* headers = nullptr;
  bool added = false;
  ~ExchangeGuard() {
    if (added) api.multiRemoveHandle(multi, easy);
    // The error buffer lives no longer than the exchange.
    api.easySetopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (headers) api.slistFreeAll(headers);
  }
};

TransportFault faultOf(TransportFault::Kind kind) {
  TransportFault fault;
  fault.kind = kind;
  return fault;
}

// The host and port that `url` names (the scheme's port when it names none), read by hand so
// that it works without libcurl too; empty when the URL has no authority.
void endpointOf(std::string_view url, TransportFault& fault) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  const bool https = ascii::equalFold(url.substr(0, scheme), "https");
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || number > 65535) return;
    number = number * 10 + (c - '0');
  }
  fault.host = std::string(host);
  fault.port = port.empty() ? (https ? 443 : 80) : number;
}

// The class of a transfer that libcurl ended with `code`.
TransportFault classify(const CurlApi& api, CURL* easy, CURLcode code, const char* words) {
  using Kind = TransportFault::Kind;
  TransportFault fault;
  fault.reason = words;
  long connectCode = 0;
  if (api.easyGetinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) connectCode = 0;
  long osErrno = 0;
  if (api.easyGetinfo(easy, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
  if (connectCode >= 300) {
    fault.kind = Kind::proxyRefused;
    return fault;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      fault.kind = Kind::nameResolution;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      fault.kind = Kind::proxyRefused;
      break;
    case CURLE_COULDNT_CONNECT:
      fault.kind = osErrno == ECONNREFUSED ? Kind::connectionRefused : Kind::connectFailed;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      fault.kind = Kind::tlsVerification;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      fault.kind = Kind::tlsHandshake;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      fault.kind = Kind::reset;
      break;
    default:
      fault.kind = Kind::other;
  }
  return fault;
}

}  // namespace

std::optional<CurlVersions> curlVersions(const std::string& library) {
  const CurlApi* api = loadCurl(library);
  if (!api) return std::nullopt;
  const curl_version_info_data* info = api->versionInfo(CURLVERSION_NOW);
  if (!info) return std::nullopt;
  CurlVersions versions;
  if (info->version) versions.curl = info->version;
  if (info->ssl_version) versions.tls = info->ssl_version;
  return versions;
}

CurlClient::CurlClient(std::string library, Environment environment)
    : library_(std::move(library)), environment_(std::move(environment)) {}

CurlClient::~CurlClient() {
  if (!api_) return;
  if (easy_) api_->easyCleanup(static_cast<CURL*>(easy_));
  if (multi_) api_->multiCleanup(static_cast<CURLM*>(multi_));
}

ExchangeResult CurlClient::exchange(const HttpRequest& request, const CancelContext& ctx,
                                    ResponseSink& sink) {
  bool headersReceived = false;
  ExchangeResult result;
  try {
    result = perform(request, ctx, sink, headersReceived);
  } catch (...) {
    result = ExchangeResult{Outcome::failed, headersReceived, {}};
  }
  if (result.outcome != Outcome::complete && result.outcome != Outcome::stopped) {
    if (result.outcome == Outcome::cancelled) result.fault.kind = TransportFault::Kind::cancelled;
    if (result.outcome == Outcome::timedOut) result.fault.kind = TransportFault::Kind::timedOut;
    try {
      endpointOf(request.url, result.fault);
    } catch (...) {
    }
  }
  return result;
}

ExchangeResult CurlClient::perform(const HttpRequest& request, const CancelContext& ctx,
                                   ResponseSink& sink, bool& headersReceived) {
  const Clock::time_point start = Clock::now();
  if (ctx.cancelled()) return {Outcome::cancelled, false, {}};

  if (!api_) {
    api_ = loadCurl(library_);
    if (!api_) return {Outcome::failed, false, faultOf(TransportFault::Kind::noLibrary)};
  }
  const CurlApi& api = *api_;
  if (!multi_) multi_ = api.multiInit();
  if (!easy_) easy_ = api.easyInit();
  if (!multi_ || !easy_) return {Outcome::failed, false, {}};
  auto* multi = static_cast<CURLM*>(multi_);
  auto* easy = static_cast<CURL*>(easy_);

  api.easyReset(easy);
  Transfer transfer(sink);
  ExchangeGuard guard{api, multi, easy};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (api.easySetopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &onBodyData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.errorWords);
  // Without it, abandoning a transfer waits for a pending name lookup to finish.
  api.easySetopt(easy, CURLOPT_QUICK_EXIT, 1L);

  // libcurl honours the proxy variables for every host, loopback included; a local server
  // must be reached directly whatever the environment says.
  if (urlIsLoopback(api, request.url)) set(CURLOPT_NOPROXY, "*");

  const std::string certFile = environment_("SSL_CERT_FILE");
  const std::string certDir = environment_("SSL_CERT_DIR");
  if (!certFile.empty() || !certDir.empty()) {
    // Either variable replaces the whole system store, as in OpenSSL's own tools.
    set(CURLOPT_CAINFO, certFile.empty() ? static_cast<const char*>(nullptr) : certFile.c_str());
    set(CURLOPT_CAPATH, certDir.empty() ? static_cast<const char*>(nullptr) : certDir.c_str());
  }

  auto append = [&](const std::string& line) {
    curl_slist* next = api.slistAppend(guard.headers, line.c_str());
    if (!next) {
      ok = false;
      return;
    }
    guard.headers = next;
  };
  for (const auto& [name, value] : request.headers)
    append(value.empty() ? name + ";" : name + ": " + value);
  // "Name:" removes a header that curl would otherwise add by itself.
  if (!findHeader(request.headers, "Accept")) append("Accept:");
  if (request.body) {
    if (!findHeader(request.headers, "Content-Type")) append("Content-Type:");
    if (!findHeader(request.headers, "Expect")) append("Expect:");
  }
  set(CURLOPT_HTTPHEADER, guard.headers);

  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return {Outcome::failed, false, {}};

  if (api.multiAddHandle(multi, easy) != CURLM_OK) return {Outcome::failed, false, {}};
  guard.added = true;

  const auto never = Clock::time_point::max();
  // Zero means no limit; a limit too long to represent is none either.
  auto after = [&](Clock::duration limit) {
    return limit > Clock::duration::zero() && limit < never - start ? start + limit : never;
  };
  const auto totalAt = after(request.total);
  const auto headersAt = after(request.responseHeaders);
  std::vector<curl_waitfd> wakeFds;
  for (int fd : ctx.waitFds()) wakeFds.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});

  for (;;) {
    int running = 0;
    CURLMcode performed = api.multiPerform(multi, &running);
    headersReceived = transfer.headersDone;
    if (transfer.broken || performed != CURLM_OK) return {Outcome::failed, headersReceived, {}};

    int queued = 0;
    while (CURLMsg* message = api.multiInfoRead(multi, &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
      // curl's own code says little here (an abort by the sink is a write error); the flags
      // of the transfer decide.
      if (transfer.stopped) return {Outcome::stopped, headersReceived, {}};
      if (message->data.result == CURLE_OK && headersReceived)
        return {Outcome::complete, headersReceived, {}};
      return {Outcome::failed, headersReceived,
              classify(api, easy, message->data.result, transfer.errorWords)};
    }
    if (transfer.stopped) return {Outcome::stopped, headersReceived, {}};
    if (ctx.cancelled()) return {Outcome::cancelled, headersReceived, {}};

    const auto now = Clock::now();
    const auto idleAt = request.idle ? request.idle->at : never;
    const auto wakeAt = std::min({totalAt, headersReceived ? never : headersAt, idleAt});
    if (now >= wakeAt) {
      TransportFault fault = faultOf(TransportFault::Kind::timedOut);
      using Limit = TransportFault::Limit;
      fault.limit = now >= totalAt                         ? Limit::total
                    : !headersReceived && now >= headersAt ? Limit::responseHeaders
                                                           : Limit::idle;
      return {Outcome::timedOut, headersReceived, std::move(fault)};
    }

    int timeoutMs = wakeFds.empty() ? kFlagOnlyPollMs : kMaxPollMs;
    if (wakeAt != never) {
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      timeoutMs = static_cast<int>(std::min<decltype(remaining)>(remaining, timeoutMs));
    }
    for (auto& w : wakeFds) w.revents = 0;
    if (api.multiPoll(multi, wakeFds.data(), static_cast<unsigned>(wakeFds.size()), timeoutMs,
                      nullptr) != CURLM_OK)
      return {Outcome::failed, headersReceived, {}};
  }
}

}  // namespace kovra::net
