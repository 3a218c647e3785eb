#include "logs/follow_logs.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "logs/log_stream.hpp"

namespace kovra {
namespace {

using ascii::equalFold;
using ascii::trimBlanksAndLineEnds;

// A token character of a media type (RFC 2045): printable ASCII except the tspecials.
bool tokenChar(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted-string with backslash escapes; false when it is not closed.
bool quoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// The first value of header `name` (any letter case), without surrounding white space.
std::optional<std::string_view> headerValue(const net::Headers& headers, std::string_view name) {
  if (const std::string* value = net::findHeader(headers, name))
    return trimBlanksAndLineEnds(*value);
  return std::nullopt;
}

// Receives the response: the status decides, then a 200's body goes to the reader.
class StreamSink : public net::ResponseSink {
 public:
  // `afterChunk` runs after the reader has taken each chunk of the body. `onRefused`, when
  // set, runs on a refusal, whose body is then read (bounded) for its code instead of ending
  // the exchange at once.
  StreamSink(LogStreamReader& reader, std::function<void()> afterChunk,
             std::function<void()> onRefused)
      : reader_(reader), afterChunk_(std::move(afterChunk)), onRefused_(std::move(onRefused)) {}

  bool onHeaders(int status, const net::Headers& headers) override {
    status_ = status;
    if (auto retry = headerValue(headers, "Retry-After")) retryAfter_ = std::string(*retry);
    switch (status) {
      case 200: {
        auto type = headerValue(headers, "Content-Type");
        auto protocol = headerValue(headers, "X-Argo-Log-Protocol");
        if (!type || !isEventStream(*type) || protocol != "1")
          refused_ = Error::domain("cli.logs.streamUnsupported");
        break;
      }
      case 401:
      case 403:
        refused_ = Error::domain("cli.logs.streamDenied");
        break;
      case 429:
        refused_ = Error::domain("cli.logs.streamLimited");
        break;
      case 501:
        refused_ = Error::domain("cli.logs.streamUnsupported");
        break;
      default:
        refused_ = Error::domain("cli.logs.streamInterrupted");
    }
    if (!refused_) return true;
    if (status == 200 || !onRefused_) return false;
    readingRefusal_ = true;
    onRefused_();
    return true;
  }

  bool onBody(std::string_view chunk) override {
    if (readingRefusal_) {
      refusalBody_.append(chunk.substr(0, kRefusalBodyBytes + 1 - refusalBody_.size()));
      return refusalBody_.size() <= kRefusalBodyBytes;
    }
    const bool more = reader_.feed(chunk);
    afterChunk_();
    return more;
  }

  // The error of a status that does not open a stream, with the status, the code of its body
  // when that was read, and Retry-After.
  std::optional<Error> refused() const {
    if (!refused_ || status_ == 200) return refused_;
    std::string code;
    std::string decoded;
    if (refusalBody_.size() <= kRefusalBodyBytes &&
        json::decode(refusalBody_, json::Record().field("code", &decoded)))
      code = decoded;
    Error e = *refused_;
    e.withStreamRefusal(status_, std::move(code), retryAfter_);
    return e;
  }

 private:
  static constexpr std::size_t kRefusalBodyBytes = 64 * 1024;

  LogStreamReader& reader_;
  std::function<void()> afterChunk_;
  std::function<void()> onRefused_;
  std::optional<Error> refused_;
  int status_ = 0;
  std::string retryAfter_;
  bool readingRefusal_ = false;
  std::string refusalBody_;
};

}  // namespace

bool isEventStream(std::string_view contentType) {
  std::string_view s = contentType;
  std::size_t semicolon = s.find(';');
  std::string_view type = trimBlanksAndLineEnds(s.substr(0, semicolon));
  if (!equalFold(type, "text/event-stream")) return false;
  if (semicolon == std::string_view::npos) return true;
  s.remove_prefix(semicolon);
  std::set<std::string> names;
  while (!s.empty()) {
    s = trimBlanksAndLineEnds(s);
    if (s.empty()) break;
    if (s[0] != ';') return false;
    s.remove_prefix(1);
    s = trimBlanksAndLineEnds(s);
    if (s.empty()) break;  // trailing ";" is tolerated
    std::string_view name = token(s);
    if (name.empty()) return false;
    s = trimBlanksAndLineEnds(s);
    if (s.empty() || s[0] != '=') return false;
    s.remove_prefix(1);
    s = trimBlanksAndLineEnds(s);
    if (!s.empty() && s[0] == '"') {
      if (!quoted(s)) return false;
    } else if (token(s).empty()) {
      return false;
    }
    std::string key;
    for (char c : name) key.push_back(ascii::toLower(c));
    if (!names.insert(key).second) return false;  // a repeated parameter is malformed
  }
  return true;
}

Result<void> followLogs(net::HttpClient& client, const CancelContext* parent,
                        net::HttpRequest request, Writer& out, const Redactor& redact,
                        const std::string& runID, StreamTimers timers) {
  // Cancelled on every way out, after the exchange has closed the body and its connection.
  CancelContext stream(parent);
  struct CancelOnReturn {
    CancelContext& ctx;
    ~CancelOnReturn() { ctx.cancel(); }
  } cancelOnReturn{stream};

  request.responseHeaders = timers.headers;
  // The idle limit runs from here, so it also bounds connecting and waiting for headers;
  // every accepted frame, and nothing else, restarts it. It is restarted once the chunk that
  // held the frames has been read (and its lines written), not at each frame: a chunk holds
  // many frames, and reading the clock for each one is a measurable part of a small frame's
  // cost.
  net::Deadline idle;
  idle.restart(timers.idle);
  request.idle = &idle;

  bool active = false;
  LogStreamReader reader(out, redact, runID, [&active] { active = true; });
  std::function<void()> onRefused;
  if (timers.refusalBody > net::Clock::duration::zero())
    onRefused = [&idle, &timers] {
      idle.at = std::min(idle.at, net::Clock::now() + timers.refusalBody);
    };
  StreamSink sink(
      reader,
      [&active, &idle, &timers] {
        if (active) idle.restart(timers.idle);
        active = false;
      },
      std::move(onRefused));
  net::ExchangeResult exchanged = client.exchange(request, stream, sink);

  if (auto refused = sink.refused()) return std::move(*refused);
  auto interrupted = [&exchanged] {
    Error e = Error::domain("cli.logs.streamInterrupted");
    if (exchanged.outcome == net::Outcome::failed || exchanged.outcome == net::Outcome::timedOut)
      e.withTransport(std::move(exchanged.fault));
    return e;
  };
  if (!exchanged.headersReceived) return interrupted();
  if (reader.done()) return reader.result();
  if (exchanged.outcome == net::Outcome::complete) return reader.finish();
  return interrupted();
}

}  // namespace kovra
