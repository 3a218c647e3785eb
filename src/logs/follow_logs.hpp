#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "net/http.hpp"
#include "text/redactor.hpp"

namespace kovra {

// The two time limits of the live stream; tests pass short ones.
struct StreamTimers {
  // Without an accepted frame for this long (connecting and waiting for headers included),
  // the stream ends.
  net::Clock::duration idle = std::chrono::seconds(45);
  // Time allowed for the response headers.
  net::Clock::duration headers = std::chrono::seconds(15);
  // When not zero, the body of a refused stream (a status other than 200) is read for the
  // platform's code, for this long at most and at most 64 KiB; zero leaves it unread.
  net::Clock::duration refusalBody{0};
};

// The live log stream: sends `request` (built by streamRequest) on a child of `parent`, with
// the headers limit and the idle timer of `timers`, and reads the body with LogStreamReader,
// printing on `out`, until the end frame.
// Errors, as domain errors: cli.logs.streamInterrupted (sending failed, a time limit, end of
// body, a read failure, an unexpected status), cli.logs.streamDenied (401, 403),
// cli.logs.streamLimited (429), cli.logs.streamUnsupported (501; a 200 that is not
// text/event-stream or whose X-Argo-Log-Protocol is not "1"), and every error of the reader.
// Printed lines stay printed. A refusal keeps its status, code and Retry-After on the error
// (Error::withRefusal), a failed exchange its transport fault.
Result<void> followLogs(net::HttpClient& client, const CancelContext* parent,
                        net::HttpRequest request, Writer& out, const Redactor& redact,
                        const std::string& runID, StreamTimers timers = {});

// True when `contentType` parses as a media type (type/subtype and well-formed parameters)
// equal to text/event-stream without regard to case.
bool isEventStream(std::string_view contentType);

}  // namespace kovra
