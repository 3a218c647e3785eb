#include "platform/request.hpp"

#include <algorithm>

namespace kovra {

namespace {

// Most answers are a few hundred bytes; they stay on the heap.
constexpr std::size_t kSmallAnswer = 64 * 1024;

// Keeps at most limit + 1 bytes of the body, so an oversized answer is detected without
// reading it further.
class BoundedBody : public net::ResponseSink {
 public:
  explicit BoundedBody(std::size_t limit) : limit_(limit) { body_.reserve(kSmallAnswer); }

  bool onHeaders(int status, const net::Headers& headers) override {
    status_ = status;
    if (const std::string* retry = net::findHeader(headers, "Retry-After")) retryAfter_ = *retry;
    return true;
  }
  bool onBody(std::string_view chunk) override {
    std::size_t room = limit_ + 1 - body_.size();
    chunk = chunk.substr(0, room);
    // An answer that outgrows the heap buffer gets room for the limit at once: that memory is
    // only mapped as it is written, and a large answer is never copied again while it grows.
    if (body_.capacity() - body_.size() < chunk.size()) body_.reserve(limit_ + 1);
    body_.append(chunk);
    if (body_.size() > limit_) {
      tooLarge_ = true;
      return false;
    }
    return true;
  }

  int status() const { return status_; }
  const std::string& retryAfter() const { return retryAfter_; }
  const LargeString& body() const { return body_; }
  LargeString takeBody() { return std::move(body_); }
  bool tooLarge() const { return tooLarge_; }

 private:
  std::size_t limit_;
  int status_ = 0;
  std::string retryAfter_;
  LargeString body_;
  bool tooLarge_ = false;
};

}  // namespace

std::string_view languageTag(std::string_view lang) {
  if (lang == "zh") return "zh-CN";
  if (lang == "en") return "en-US";
  return "";
}

std::string platformURL(std::string_view endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  url.append(path);
  return url;
}

net::Headers platformHeaders(std::string_view token, std::string_view lang, Accept accept) {
  if (accept == Accept::eventStream)
    return {{"Authorization", "Bearer " + std::string(token)},
            {"Accept", "text/event-stream"},
            {"Accept-Language", std::string(languageTag(lang))}};
  return {{"Authorization", "Bearer " + std::string(token)},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"Accept-Language", std::string(languageTag(lang))}};
}

net::HttpRequest streamRequest(std::string_view token, std::string_view lang, const Config& config,
                               std::string_view path) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = platformURL(config.Endpoint, path);
  req.headers = platformHeaders(token, lang, Accept::eventStream);
  req.total = net::Clock::duration::zero();
  return req;
}

namespace {

// Sends the request and reads the answer: the body of a 2xx answer, or the error of a failed
// exchange, an oversized or unreadable body, or a non-2xx status.
Result<LargeString> exchange(App& app, std::string_view token, std::string_view method,
                             std::string_view path, const std::optional<json::Value>& body,
                             const Config& config, int& status,
                             net::Clock::duration limit = kRequestTimeout) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = platformURL(config.Endpoint, path);
  if (body) req.body = json::write(*body, json::Layout::compact);
  req.headers = platformHeaders(token, app.lang, Accept::json);
  // Never 0, which the transport reads as no limit at all.
  req.total =
      std::clamp<net::Clock::duration>(limit, std::chrono::milliseconds(1), kRequestTimeout);

  static const CancelContext background;
  BoundedBody sink(kMaxResponseBytes);
  net::ExchangeResult result =
      app.Client->exchange(req, app.Context ? *app.Context : background, sink);
  if (!result.headersReceived)
    return Error::transport(app.text("cli.transport")).withTransport(std::move(result.fault));
  status = sink.status();
  if (sink.tooLarge()) return app.fail("cli.response");
  if (result.outcome != net::Outcome::complete)
    return app.fail("cli.response").withTransport(std::move(result.fault));

  if (status < 200 || status > 299) {
    std::string code;
    std::string decoded;
    if (json::decode(sink.body(), json::Record().field("code", &decoded))) code = decoded;
    Error refused = Error::api(
        code, app.text("cli.apiError") + " (HTTP " + std::to_string(status) + ")", status);
    if (!sink.retryAfter().empty()) refused.withRefusal(status, code, sink.retryAfter());
    return refused;
  }
  return sink.takeBody();
}

// The raw text of the envelope's `data` in `answer`, or the envelope's error.
Result<std::string_view> unwrap(App& app, std::string_view answer, int status) {
  bool success = false;
  std::string code;
  std::optional<std::string_view> data;
  auto envelope = json::Record().field("success", &success).field("code", &code).raw("data", &data);
  if (!json::decode(answer, envelope)) return app.fail("cli.response");
  // The api error of a 2xx refusal has no status (its text has none); the status is noted
  // beside it for --verbose.
  if (!success)
    return std::move(Error::api(code, app.text("cli.apiError")).withRefusal(status, code));
  if (!data || *data == "null") return app.fail("cli.response");
  return *data;
}

}  // namespace

Result<LargeString> request(App& app, std::string_view token, std::string_view method,
                            std::string_view path, const std::optional<json::Value>& body,
                            const Config& config, net::Clock::duration limit) {
  int status = 0;
  Result<LargeString> answer = exchange(app, token, method, path, body, config, status, limit);
  if (!answer) return answer;
  Result<std::string_view> data = unwrap(app, *answer, status);
  if (!data) return std::move(data).error();
  // `data` is cut out of the body in place rather than copied: the answer may be 4 MiB.
  const std::size_t offset = static_cast<std::size_t>(data->data() - answer->data());
  const std::size_t length = data->size();
  LargeString raw = std::move(*answer);
  raw.resize(offset + length);
  raw.erase(0, offset);
  return raw;
}

Result<LargeString> request(App& app, std::string_view token, std::string_view method,
                            std::string_view path, const std::optional<json::Value>& body,
                            const Config& config, const json::Record& data) {
  int status = 0;
  Result<LargeString> answer = exchange(app, token, method, path, body, config, status);
  if (!answer) return answer;
  // The common answer is read once: the envelope, and `data` into the record as it goes.
  bool success = false;
  std::string code;
  auto envelope = json::Record().field("success", &success).field("code", &code);
  if (json::decodeMember(*answer, envelope, "data", data, [&success] { return success; }) &&
      success)
    return answer;
  // Anything else is decided as the envelope and then `data` alone would decide it.
  Result<std::string_view> raw = unwrap(app, *answer, status);
  if (!raw) return std::move(raw).error();
  if (!json::decode(*raw, data)) return Error::domain("cli.response");
  return answer;
}

}  // namespace kovra
