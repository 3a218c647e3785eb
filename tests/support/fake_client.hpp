#pragma once

// An HttpClient that records every request and answers from a queue of canned responses.

#include <deque>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace kovra::testing {

struct CannedResponse {
  int status = 200;
  net::Headers headers;
  std::string body;
  // Outcome reported after delivering the body; with headersReceived false, nothing is
  // delivered at all (a transport failure before any answer).
  net::Outcome outcome = net::Outcome::complete;
  bool headersReceived = true;
};

class FakeClient : public net::HttpClient {
 public:
  std::vector<net::HttpRequest> requests;
  std::deque<CannedResponse> responses;

  void answer(int status, std::string body) { responses.push_back({status, {}, std::move(body)}); }

  net::ExchangeResult exchange(const net::HttpRequest& request, const CancelContext&,
                               net::ResponseSink& sink) override {
    requests.push_back(request);
    CannedResponse r;
    if (!responses.empty()) {
      r = std::move(responses.front());
      responses.pop_front();
    } else {
      r.headersReceived = false;
      r.outcome = net::Outcome::failed;
    }
    if (!r.headersReceived) return {r.outcome, false};
    if (!sink.onHeaders(r.status, r.headers)) return {net::Outcome::stopped, true};
    if (!r.body.empty() && !sink.onBody(r.body)) return {net::Outcome::stopped, true};
    return {r.outcome, true};
  }
};

}  // namespace kovra::testing
