#include "logs/follow_logs.hpp"

#include <functional>
#include <optional>
#include <set>

#include "base/ascii.hpp"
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
  // `afterChunk` runs after the reader has taken each chunk of the body.
  StreamSink(LogStreamReader& reader, std::function<void()> afterChunk)
      : reader_(reader), afterChunk_(std::move(afterChunk)) {}

  bool onHeaders(int status, const net::Headers& headers) override {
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
    return !refused_;
  }

  bool onBody(std::string_view chunk) override {
    const bool more = reader_.feed(chunk);
    afterChunk_();
    return more;
  }

  // The error of a status that does not open a stream.
  const std::optional<Error>& refused() const { return refused_; }

 private:
  LogStreamReader& reader_;
  std::function<void()> afterChunk_;
  std::optional<Error> refused_;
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
  StreamSink sink(reader, [&active, &idle, &timers] {
    if (active) idle.restart(timers.idle);
    active = false;
  });
  net::ExchangeResult exchanged = client.exchange(request, stream, sink);

  if (sink.refused()) return *sink.refused();
  if (!exchanged.headersReceived) return Error::domain("cli.logs.streamInterrupted");
  if (reader.done()) return reader.result();
  if (exchanged.outcome == net::Outcome::complete) return reader.finish();
  return Error::domain("cli.logs.streamInterrupted");
}

}  // namespace kovra
