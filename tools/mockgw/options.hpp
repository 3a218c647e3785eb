#pragma once

// The mock gateway's command line and scenario files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mockgw {

// The operations a fault can be aimed at; `any` matches every operation.
enum class Route { session, submit, resubmit, list, get, stop, remove, logs, stream, any };

// The name of a route in --fault values ("delete" for `remove`, "*" for `any`).
std::string_view routeName(Route route);

struct Fault {
  enum class Kind {
    status,        // answer with `status` and {"code": code}
    refuse,        // answer 200 with {"success": false, "code": code}
    idle,          // stream: hello, then silence
    drop,          // stream: a few frames, then the connection is cut in the middle of a frame
    errorFrame,    // stream: a few frames, then an error frame with `code`
    cursor,        // log query: every page repeats its own cursor, which never increases
    lost,          // log query: two more executions, Unavailable and QueryFailed
    noExecutions,  // log query: run status NoExecutions and no items
  };
  Route route = Route::any;
  Kind kind = Kind::status;
  int status = 0;
  std::string code;
  int retryAfter = -1;  // status: >= 0 sends Retry-After with these seconds
};

// The code of the `garbled` fault: not an identifier, with a space and a terminal escape.
inline constexpr std::string_view kGarbledCode = "Bad code\x1b[2J";

// Parses "ROUTE:KIND" (see usage()). The error text names the problem.
kovra::Result<Fault> parseFault(std::string_view text);

struct Options {
  int port = 0;  // 0: any free port
  std::string portFile;
  std::string workspace = "ws-demo";
  std::string instance = "argo-demo";
  std::string operatorId = "demo-operator";
  std::int64_t expiresAt = 0;  // milliseconds since the epoch; 0: twelve hours after start
  std::vector<Fault> faults;
  int paceMs = 100;                       // pause between the steps of a live stream
  std::string finalStatus = "Succeeded";  // how every run ends: Succeeded, Failed or Error
  std::int64_t logPageBytes = 0;  // > 0: the log query answers one page of exactly this size
  std::int64_t streamBytes = 0;   // > 0: the live stream sends at least this many bytes of frames
  std::string requestLog;         // JSON Lines record of every request; "-" is stderr
  bool help = false;
};

// Parses the arguments after the program name. "--scenario FILE" applies the file's settings
// at its place on the command line: each non-blank line that does not start with "#" is a
// flag name without dashes, white space and its value, so later flags override it and faults
// add up. Flags take their value as "--name value" or "--name=value".
kovra::Result<Options> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string_view usage();

}  // namespace mockgw
