// `request` given any status and body: the envelope, status and error mapping.
//
// Input: two bytes choose the status (100..599), one byte how the exchange ends and the size of
// the pieces the body arrives in; the rest is the body.
//
// Checked: the result is the data of a valid envelope, or cli.transport, cli.response or an api
// error with the exact cli.apiError text (plus " (HTTP <status>)" outside 2xx). Where the body
// leaves no doubt (no repeated or case-ambiguous member names) the outcome is predicted from
// the generic JSON value and must match, data byte for byte in meaning. The call that decodes
// `data` into a record in the envelope's pass gives what request() followed by json::decode of
// its result gives: the same error, or cli.response for data that does not decode, or the same
// record.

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

// A caller's record for `data`: fields of each kind and an array read as it comes.
struct Data {
  std::string name = "keep";
  std::int64_t n = 7;
  bool flag = false;
  std::optional<std::string_view> raw;
  std::string items;  // each element's raw text and ";"
  bool present = false;
  json::Record record() {
    return json::Record()
        .field("name", &name)
        .field("n", &n)
        .field("flag", &flag)
        .raw("raw", &raw)
        .arrayAsRead(
            "items",
            [this](json::Element& e) -> Result<void> {
              items += std::string(e.raw()) + ";";
              return {};
            },
            [this] { items.clear(); }, &present);
  }
  bool operator==(const Data& o) const {
    return name == o.name && n == o.n && flag == o.flag && raw.has_value() == o.raw.has_value() &&
           (!raw || *raw == *o.raw) && items == o.items && present == o.present;
  }
};

bool sameError(const Error& a, const Error& b) {
  return a.message() == b.message() && a.code() == b.code() && a.isApi() == b.isApi() &&
         a.isTransport() == b.isTransport() && a.isDomain() == b.isDomain() &&
         a.key() == b.key() && a.httpStatus() == b.httpStatus();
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

  Data onePass, apart;
  auto decoded =
      request(app, fuzz::kToken, "GET", "/api/v1/x", std::nullopt, config, onePass.record());
  FUZZ_CHECK(client.calls == 2);
  if (!result) {
    FUZZ_CHECK(!decoded && sameError(decoded.error(), result.error()));
  } else if (!json::decode(*result, apart.record())) {
    FUZZ_CHECK(!decoded && decoded.error().isDomain() && decoded.error().key() == "cli.response");
  } else {
    FUZZ_CHECK(decoded && onePass == apart);
  }
  if (!decoded) FUZZ_CHECK(onePass.name == "keep" && onePass.n == 7 && !onePass.present);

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
