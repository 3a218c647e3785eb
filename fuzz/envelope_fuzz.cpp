// `request` given any status and body: the envelope, status and error mapping.
//
// Input: two bytes choose the status (100..599), one byte how the exchange ends and the size of
// the pieces the body arrives in; the rest is the body.
//
// Checked: the result is the data of a valid envelope, or cli.transport, cli.response or an api
// error with the exact cli.apiError text (plus " (HTTP <status>)" outside 2xx). Where the body
// leaves no doubt (no repeated or case-ambiguous member names) the outcome is predicted from
// the generic JSON value and must match, data byte for byte in meaning.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/request.hpp"

namespace kovra {
namespace {

using json::Value;

enum class Ending { complete, failedAfterHeaders, noHeaders };

// Answers every request with the scripted status and body.
class AnsweringClient : public net::HttpClient {
 public:
  int status = 200;
  std::string_view body;
  std::size_t piece = 1;
  Ending ending = Ending::complete;
  int calls = 0;

  net::ExchangeResult exchange(const net::HttpRequest&, const CancelContext&,
                               net::ResponseSink& sink) override {
    ++calls;
    if (ending == Ending::noHeaders) return {net::Outcome::failed, false};
    if (!sink.onHeaders(status, {{"Content-Type", "application/json"}}))
      return {net::Outcome::stopped, true};
    for (std::size_t at = 0; at < body.size(); at += piece)
      if (!sink.onBody(body.substr(at, piece))) return {net::Outcome::stopped, true};
    return {ending == Ending::complete ? net::Outcome::complete : net::Outcome::failed, true};
  }
};

struct Expected {
  enum Kind { value, response, api, unknown } kind = unknown;
  Value data;        // for `value`
  std::string code;  // for `api`
};

// The outcome of a 2xx answer, judged from the generic value of `body`.
Expected predictSuccess(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return {Expected::response};
  if (parsed->isNull()) return {Expected::api};  // no envelope members: success absent
  if (parsed->kind() != Value::Kind::object) return {Expected::response};
  if (fuzz::membersInText(body) != fuzz::membersInValue(*parsed)) return {};
  bool several[3] = {};
  const Value* success = fuzz::memberFold(*parsed, "success", &several[0]);
  const Value* code = fuzz::memberFold(*parsed, "code", &several[1]);
  const Value* data = fuzz::memberFold(*parsed, "data", &several[2]);
  if (several[0] || several[1] || several[2]) return {};
  if (success && !success->isNull() && success->kind() != Value::Kind::boolean)
    return {Expected::response};
  if (code && !code->isNull() && code->kind() != Value::Kind::string) return {Expected::response};
  if (!success || !success->boolean()) {
    Expected e{Expected::api};
    if (code && !code->isNull()) e.code = code->text();
    return e;
  }
  if (!data || data->isNull()) return {Expected::response};
  return {Expected::value, *data};
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kovra;
  fuzz::Input in(bytes, size);
  AnsweringClient client;
  client.status = 100 + ((in.byte() << 8) | in.byte()) % 500;
  const std::uint8_t how = in.byte();
  client.ending = (how & 3) == 2   ? Ending::failedAfterHeaders
                  : (how & 3) == 3 ? Ending::noHeaders
                                   : Ending::complete;
  client.piece = (how >> 2) + 1u;
  client.body = in.rest();

  test::FakeApp fixture{std::string(fuzz::kToken)};
  App& app = fixture.app;
  app.Client = &client;
  Config config;
  config.Endpoint = "http://127.0.0.1:9";
  auto result = request(app, fuzz::kToken, "GET", "/api/v1/x", std::nullopt, config);
  FUZZ_CHECK(client.calls == 1);

  const std::string apiText = app.text("cli.apiError");
  if (client.ending == Ending::noHeaders) {
    FUZZ_CHECK(!result && result.error().message() == app.text("cli.transport"));
    return 0;
  }
  if (client.ending == Ending::failedAfterHeaders) {
    FUZZ_CHECK(!result && result.error().message() == app.text("cli.response"));
    return 0;
  }
  if (client.status < 200 || client.status > 299) {
    FUZZ_CHECK(!result && result.error().isApi());
    FUZZ_CHECK(result.error().message() ==
               apiText + " (HTTP " + std::to_string(client.status) + ")");
    if (!json::parse(client.body)) FUZZ_CHECK(result.error().code().empty());
    return 0;
  }

  if (result) {
    auto data = json::parse(*result);
    FUZZ_CHECK(data && !data->isNull());
    FUZZ_CHECK(client.body.find(*result) != std::string_view::npos);
  } else if (result.error().isApi()) {
    FUZZ_CHECK(result.error().message() == apiText);
  } else {
    FUZZ_CHECK(result.error().message() == app.text("cli.response"));
  }

  Expected expected = predictSuccess(client.body);
  switch (expected.kind) {
    case Expected::value:
      FUZZ_CHECK(result && *json::parse(*result) == expected.data);
      break;
    case Expected::response:
      FUZZ_CHECK(!result && !result.error().isApi());
      break;
    case Expected::api:
      FUZZ_CHECK(!result && result.error().isApi() && result.error().code() == expected.code);
      break;
    case Expected::unknown:
      break;
  }
  return 0;
}
