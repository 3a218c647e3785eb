/*
 * Drives request() against a scripted fake HTTP client and checks both what it sends and how it
 * judges the answers. Each TestApp holds canned answers, queued with answer() or script, one per
 * request made, and it records every outgoing request. An empty script makes the connection fail.
 * The three fixed messages below are the texts users see for transport, response and API failures.
 * The record tests compare two ways of decoding: reading data during the envelope pass, and
 * decoding the returned raw data afterwards. They also check which fields a failure leaves
 * untouched.
 */
#include "platform/request.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using TestApp = test::FakeApp;

// Expected for failures before response headers arrive: no connection, a cancel while waiting, or
// a connect fault.
const char* kTransport =
    "Cannot connect to the platform or request timed out; reuse the displayed requestKey when "
    "retrying a submission";
// Expected when an answer came but its body broke off, went over kMaxResponseBytes or was not a
// valid success envelope.
const char* kResponse = "Platform response is invalid or exceeds the size limit";
// Expected for refusals; a non-2xx answer gets " (HTTP n)" appended, and the platform's own
// message text never appears in it.
const char* kApi = "Platform request failed; check your token, permissions and server status";

// A Config with only the endpoint set; every other setting keeps its default.
Config endpoint(std::string e) {
  Config c;
  c.Endpoint = std::move(e);
  return c;
}

TEST(Request, SendsExactlyTheDocumentedRequest) {
  TestApp t;
  t.app.lang = "zh";
  t.client.answer(200, R"({"success":true,"data":{}})");
  json::Value::Object body = {{"z", "<&>"}, {"a", json::Value::integer(1)}};
  ASSERT_TRUE(request(t.app, "tok en", "POST", "/api/v1/x?y=1", json::Value(body),
                      endpoint("https://h.example//")));
  ASSERT_EQ(t.client.requests.size(), 1u);
  const net::HttpRequest& r = t.client.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://h.example/api/v1/x?y=1");
  EXPECT_EQ(r.headers, (net::Headers{{"Authorization", "Bearer tok en"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"},
                                     {"Accept-Language", "zh-CN"}}));
  EXPECT_EQ(r.body, std::optional<std::string>(R"({"a":1,"z":"\u003c\u0026\u003e"})"));
  EXPECT_EQ(r.total, std::chrono::seconds(30));
}

// Without a body, Content-Type is still sent at index 1, and the default language gives en-US at
// index 3.
TEST(Request, GetCarriesContentTypeButNoBody) {
  TestApp t;
  t.client.answer(200, R"({"success":true,"data":1})");
  ASSERT_TRUE(request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h")));
  EXPECT_FALSE(t.client.requests[0].body.has_value());
  EXPECT_EQ(t.client.requests[0].headers[1].second, "application/json");
  EXPECT_EQ(t.client.requests[0].headers[3].second, "en-US");
}

// The rows pin the envelope. success must be the boolean true, and data must be present and not
// null. Key names match without regard to case, and a repeated key keeps its last value. data
// comes back as its raw text, spaces included. Any 2xx counts, but an empty body, a non-string
// code or trailing text makes the answer invalid. A success that is false or absent is a refusal
// carrying the string code. A non-2xx status is a refusal whatever the body, and a non-string code
// is dropped.
TEST(Request, EnvelopeAndStatusRules) {
  struct Case {
    int status;
    std::string body;
    std::string wantData;     // when the call succeeds
    std::string wantMessage;  // when it fails
    std::string wantCode;
    bool wantApi;
  } cases[] = {
      {200, R"({"success":true,"data":{"b":[1, 2]}})", R"({"b":[1, 2]})", "", "", false},
      {201, R"({"success":true,"data":false})", "false", "", "", false},
      {200, R"({"success":true,"data":0})", "0", "", "", false},
      {200, R"({"success":true,"data":""})", R"("")", "", "", false},
      {200, R"({"success":true,"data":[]})", "[]", "", "", false},
      {200, R"({"Success":true,"DATA":"x","extra":{}})", R"("x")", "", "", false},
      {200, R"({"success":true,"data":1,"data":2})", "2", "", "", false},
      {204, "", "", kResponse, "", false},
      {200, R"({"success":true})", "", kResponse, "", false},
      {200, R"({"success":true,"data":null})", "", kResponse, "", false},
      {200, R"({"success":"true","data":1})", "", kResponse, "", false},
      {200, R"({"success":true,"data":1,"code":5})", "", kResponse, "", false},
      {200, R"({"success":true,"data":1} x)", "", kResponse, "", false},
      {200, R"({"success":false,"code":"Quota"})", "", kApi, "Quota", true},
      {200, R"({"data":1})", "", kApi, "", true},
      {404, R"({"code":"ResourceNotFound","message":"secret detail"})", "",
       std::string(kApi) + " (HTTP 404)", "ResourceNotFound", true},
      {502, "<html>Bad gateway</html>", "", std::string(kApi) + " (HTTP 502)", "", true},
      {302, "", "", std::string(kApi) + " (HTTP 302)", "", true},
      {500, R"({"code":7})", "", std::string(kApi) + " (HTTP 500)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    TestApp t;
    t.client.answer(c.status, c.body);
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::string_view(*r), c.wantData);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantMessage);
      EXPECT_EQ(r.error().code(), c.wantCode);
      EXPECT_EQ(r.error().isApi(), c.wantApi);
      // Callers that retry tell refusals apart by their HTTP status.
      EXPECT_EQ(r.error().httpStatus(), c.status >= 300 ? c.status : 0);
      EXPECT_FALSE(r.error().isTransport());
    }
  }
}

// A caller's record for `data`: two fields and an array read as it comes.
struct Page {
  // Defaults that no decoded value here matches, so a test can see whether a failed request wrote
  // a field.
  std::string runId = "keep";
  std::int64_t count = 7;
  std::string items;  // each element's raw text and ";"
  bool present = false;
  // Binds the fields for decoding into this Page; the items callback appends each element's raw
  // text as it is read, and the second callback empties items again.
  json::Record record() {
    return json::Record()
        .field("runId", &runId)
        .field("count", &count)
        .arrayAsRead(
            "items",
            [this](json::Element& e) -> Result<void> {
              items += std::string(e.raw()) + ";";
              return {};
            },
            [this] { items.clear(); }, &present);
  }
};

// For every body, a request that decodes into a record must end exactly as a plain request
// followed by json::decode of its data. That means the same error when the envelope fails, a
// domain error keyed cli.response when only the data does not fit, or the same fields. So a
// refusal wins over bad data, and only the last data counts, even when a later success is false.
TEST(Request, DecodingDataInTheEnvelopesPassGivesWhatDecodingItAfterwardsGives) {
  const std::string cases[] = {
      R"({"success":true,"code":"","data":{"runId":"r","count":2,"items":[{"a":1},2]}})",
      R"({"data":{"runId":"r","items":[]},"code":"","success":true})",  // success after data
      R"({"success":true,"data":{}})",
      R"({"Success":true,"DATA":{"runId":"r"}})",                       // case-folded data
      R"({"success":true,"data":{"runId":"a"},"data":{"runId":"b"}})",  // repeated data
      R"({"success":true,"data":{"items":[1]},"Data":{"count":3}})",
      R"({"success":true,"data":{"runId":"a"},"success":false})",
      R"({"success":true})",  // data absent
      R"({"success":true,"data":null})",
      R"({"success":true,"data":[1]})",  // data of another shape
      R"({"success":true,"data":"x"})",
      R"({"success":true,"data":{"count":"2","items":[1]}})",  // data not the record's
      R"({"success":true,"data":{"items":[1,]}})",
      R"({"success":false,"code":"Quota","data":{"count":"2"}})",  // refused, data bad too
      R"({"success":false,"code":"Quota","data":{"runId":"r"}})",
      R"({"data":{"runId":"r"}})",
      R"({"success":"true","data":{"runId":"r"}})",
      R"({"success":true,"data":{"runId":"r"},"code":5})",
      R"({"success":true,"data":{"runId":"r"}} x)",
      R"({"success":true,"data":{"runId":"r"})",
      "",
      "<html></html>",
  };
  auto same = [](const Result<LargeString>& onePass, const Page& got,
                 const Result<LargeString>& raw, const Result<void>& decoded, const Page& want) {
    if (!raw) {
      ASSERT_FALSE(onePass);
      EXPECT_EQ(onePass.error().message(), raw.error().message());
      EXPECT_EQ(onePass.error().code(), raw.error().code());
      EXPECT_EQ(onePass.error().isApi(), raw.error().isApi());
      EXPECT_EQ(onePass.error().isTransport(), raw.error().isTransport());
      EXPECT_EQ(onePass.error().httpStatus(), raw.error().httpStatus());
      EXPECT_FALSE(onePass.error().isDomain());
    } else if (!decoded) {
      ASSERT_FALSE(onePass);
      EXPECT_TRUE(onePass.error().isDomain());
      EXPECT_EQ(onePass.error().key(), "cli.response");
    } else {
      ASSERT_TRUE(onePass) << onePass.error().message();
      EXPECT_EQ(got.runId, want.runId);
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(got.items, want.items);
      EXPECT_EQ(got.present, want.present);
    }
    if (!onePass) {  // a failure stores no field
      EXPECT_EQ(got.runId, "keep");
      EXPECT_EQ(got.count, 7);
      EXPECT_FALSE(got.present);
    }
  };
  // Run for 200 and 404 alike, so refusals by status are compared too.
  for (int status : {200, 404}) {
    for (const std::string& body : cases) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      TestApp t;
      // Two answers are queued because each body is requested twice, once for each way of
      // decoding.
      t.client.answer(status, body);
      t.client.answer(status, body);
      Page got, want;
      auto onePass =
          request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"), got.record());
      auto raw = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
      Result<void> decoded = raw ? json::decode(*raw, want.record()) : Result<void>();
      same(onePass, got, raw, decoded, want);
    }
  }
  // Transport and size failures come first, as they do without the record.
  TestApp t;  // nothing scripted: the connection fails
  Page got;
  auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"), got.record());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTransport());
  // A data string of kMaxResponseBytes bytes takes the body over the limit; runId must stay
  // "keep", so nothing from an over-long body is stored.
  t.client.answer(
      200, R"({"success":true,"data":{"runId":")" + std::string(kMaxResponseBytes, 'x') + "\"}}");
  r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"), got.record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kResponse);
  EXPECT_EQ(got.runId, "keep");
}

// A body of exactly kMaxResponseBytes passes, and one more byte fails with the response message
// for 200 and 500 alike, so the limit applies before the status is judged.
TEST(Request, BodyLimitIsFourMebibytesWhateverTheStatus) {
  std::string prefix = R"({"success":true,"data":")";
  std::string text;
  // Running numbers rather than one repeated byte, so a chunk copied to the wrong place would
  // change the text; the 2 leaves room for the closing quote and brace.
  for (std::size_t i = 0; text.size() < kMaxResponseBytes - prefix.size() - 2; ++i)
    text += std::to_string(i) + ' ';
  text.resize(kMaxResponseBytes - prefix.size() - 2);
  std::string exact = prefix + text + "\"}";
  ASSERT_EQ(exact.size(), kMaxResponseBytes);
  // In one piece, and in the pieces a network delivers: the body moves from a small buffer to
  // one for the whole limit on the way, and must arrive intact.
  for (std::size_t piece : {kMaxResponseBytes, std::size_t{16384}, std::size_t{65535}}) {
    SCOPED_TRACE(piece);
    TestApp t;
    test::FakeResponse answer;
    // Splits the body into chunks of the piece size; the last chunk is shorter when the size does
    // not divide the body, as with 65535.
    for (std::size_t at = 0; at < exact.size(); at += piece)
      answer.chunks.push_back({std::chrono::milliseconds(0), exact.substr(at, piece)});
    t.client.script.push_back(std::move(answer));
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::string_view(*r) == "\"" + text + "\"");
  }
  for (int status : {200, 500}) {
    TestApp t;
    // One trailing space puts the body one byte over the limit.
    t.client.answer(status, exact + " ");
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kResponse);
  }
}

// Where a failure falls decides its kind. Before the headers it is a transport failure with the
// retry hint. After them it is a response failure, not a transport one, whether the body timed
// out, failed or was cancelled.
TEST(Request, FailuresBeforeHeadersAreTransportFailuresAfterThemResponseFailures) {
  {
    TestApp t;  // nothing scripted: the connection fails
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTransport);
    EXPECT_TRUE(r.error().isTransport());
  }
  {
    TestApp t;  // cancelled while waiting for the answer
    // The process is cancelled before the request is made, and the headers would take ten seconds,
    // so the cancel must end the wait.
    t.process.cancel();
    test::FakeResponse slow = test::FakeResponse::envelope("1");
    slow.headersDelay = std::chrono::milliseconds(10000);
    t.client.script.push_back(slow);
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTransport);
    EXPECT_TRUE(r.error().isTransport());
  }
  for (net::Outcome end : {net::Outcome::timedOut, net::Outcome::failed, net::Outcome::cancelled}) {
    TestApp t;  // the body broke off after the headers had arrived
    test::FakeResponse broken = test::FakeResponse::envelope("1");
    broken.end = end;
    t.client.script.push_back(broken);
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kResponse);
    EXPECT_FALSE(r.error().isTransport());
  }
}

// Kept beside the designed text for --verbose: the transport's account of a failure, the
// status of a refusal inside a 2xx answer, and Retry-After.
TEST(Request, KeepsWhatTheFailureWasAbout) {
  {
    // The connect fault's kind and reason are kept in transportFault while the message stays the
    // generic transport text.
    TestApp t;
    test::FakeResponse refused;
    refused.connectFails = true;
    refused.connectFault.kind = TransportFault::Kind::tlsVerification;
    refused.connectFault.reason = "SSL certificate problem";
    t.client.script.push_back(refused);
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTransport);
    ASSERT_NE(r.error().transportFault(), nullptr);
    EXPECT_EQ(r.error().transportFault()->kind, TransportFault::Kind::tlsVerification);
    EXPECT_EQ(r.error().transportFault()->reason, "SSL certificate problem");
  }
  {
    TestApp t;
    // A refusal inside a 201 answer leaves httpStatus at 0, since the status itself was a success,
    // but records 201 as refusalStatus along with the platform code.
    t.client.answer(201, R"({"success":false,"code":"QuotaExceeded"})");
    auto r = request(t.app, "t", "POST", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kApi);
    EXPECT_EQ(r.error().httpStatus(), 0);
    EXPECT_EQ(r.error().refusalStatus(), 201);
    EXPECT_EQ(r.error().platformCode(), "QuotaExceeded");
  }
  {
    TestApp t;
    // The retry-after header, given here in lower case, is kept as its raw text in diagnosis,
    // beside status 429 and the code.
    test::FakeResponse limited;
    limited.status = 429;
    limited.headers = {{"retry-after", "12"}};
    limited.chunks = {{std::chrono::milliseconds(0), R"({"code":"TooManyRequests"})"}};
    t.client.script.push_back(limited);
    auto r = request(t.app, "t", "GET", "/p", std::nullopt, endpoint("https://h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(kApi) + " (HTTP 429)");
    EXPECT_EQ(r.error().refusalStatus(), 429);
    EXPECT_EQ(r.error().platformCode(), "TooManyRequests");
    ASSERT_NE(r.error().diagnosis(), nullptr);
    EXPECT_EQ(r.error().diagnosis()->retryAfter, "12");
  }
}

}  // namespace
}  // namespace kovra
