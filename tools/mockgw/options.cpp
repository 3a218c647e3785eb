/*
 * Turns command-line arguments and scenario files into an Options value. parseOptions splits each
 * "--name value" or "--name=value" pair and passes it to setValue, which checks and stores one
 * setting. "--scenario" instead hands a file to applyScenario, which feeds each of its lines
 * through the same setValue, so both sources share one set of rules and later settings overwrite
 * earlier ones. Fault texts go through parseFault, which looks up the route in kRoutes and the
 * kind in its own tables.
 */
#include "options.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "identifier.hpp"

namespace mockgw {

using kovra::Error;
using kovra::Result;

namespace {

struct RouteEntry {
  Route route;
  std::string_view name;
};

// Maps each Route to its --fault spelling; parseFault searches the table by name and routeName
// searches it by value, so both the names and the routes must stay unique.
constexpr RouteEntry kRoutes[] = {
    {Route::session, "session"}, {Route::submit, "submit"}, {Route::resubmit, "resubmit"},
    {Route::list, "list"},       {Route::get, "get"},       {Route::stop, "stop"},
    {Route::remove, "delete"},   {Route::logs, "logs"},     {Route::stream, "stream"},
    {Route::any, "*"},
};

// Gives the code sent with a status fault when none is given: 418, for instance, falls to the
// default and gives "RequestRejected", while 502 gives "ServerError".
std::string defaultCode(int status) {
  switch (status) {
    case 400:
      return "InvalidParameter";
    case 401:
      return "Unauthorized";
    case 403:
      return "AccessDenied";
    case 404:
      return "ResourceNotFound";
    case 409:
      return "Conflict";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "ServiceUnavailable";
    default:
      return status < 500 ? "RequestRejected" : "ServerError";
  }
}

// Accepts 1 to 128 characters from letters, digits, '_', '-' and '.', so an empty code or one
// containing a space is refused.
bool validCode(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Succeeds only when from_chars consumes the whole text and the value lies in [min, max]: "1.5"
// stops at the dot and fails, "-1" parses but is below a minimum of 0, and an empty text fails
// outright. On failure out is left untouched.
template <typename Int>
bool parseInt(std::string_view text, Int min, Int max, Int& out) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Checks and stores one setting by its name without dashes; the error quotes the raw value.
Result<void> setValue(Options& o, std::string_view name, const std::string& value) {
  auto invalid = [&] {
    return Error("invalid value for --" + std::string(name) + ": \"" + value + "\"");
  };
  if (name == "port") {
    if (!parseInt(value, 0, 65535, o.port)) return invalid();
  } else if (name == "port-file") {
    o.portFile = value;
  } else if (name == "workspace" || name == "instance") {
    if (!isIdentifier(value)) return invalid();
    (name == "workspace" ? o.workspace : o.instance) = value;
  } else if (name == "operator") {
    if (value.empty()) return invalid();
    o.operatorId = value;
  } else if (name == "expires-at") {
    // The range starts at 1 because 0 in expiresAt stands for the default expiry.
    if (!parseInt<std::int64_t>(value, 1, INT64_MAX, o.expiresAt)) return invalid();
  } else if (name == "fault") {
    auto fault = parseFault(value);
    if (!fault) return fault.error();
    o.faults.push_back(*fault);
  } else if (name == "pace-ms") {
    if (!parseInt(value, 0, 60000, o.paceMs)) return invalid();
  } else if (name == "final-status") {
    if (value != "Succeeded" && value != "Failed" && value != "Error") return invalid();
    o.finalStatus = value;
  } else if (name == "log-page-bytes") {
    if (!parseInt<std::int64_t>(value, 0, std::int64_t{1} << 40, o.logPageBytes)) return invalid();
  } else if (name == "stream-bytes") {
    if (!parseInt<std::int64_t>(value, 0, std::int64_t{1} << 50, o.streamBytes)) return invalid();
  } else if (name == "request-log") {
    if (value.empty()) return invalid();
    o.requestLog = value;
  } else {
    return Error("unknown option --" + std::string(name));
  }
  return {};
}

// Line numbers count every line, blank and comment lines included, so an error such as "path:2:
// unknown option --port-number" points at the file's own second line.
Result<void> applyScenario(Options& o, const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read scenario file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    // The name runs up to the first space or tab, and the trimmed rest is the value; when there is
    // no rest the value is empty, which settings that need a value then reject.
    std::size_t gap = text.find_first_of(" \t");
    std::string_view name = text.substr(0, gap);
    std::string value(gap == std::string_view::npos ? "" : trim(text.substr(gap)));
    // A scenario file cannot load another, so files cannot recurse into each other.
    Result<void> set = name == "scenario" ? Result<void>(Error("scenarios do not nest"))
                                          : setValue(o, name, value);
    if (!set) return Error(path + ":" + std::to_string(number) + ": " + set.error().message());
  }
  if (in.bad()) return Error("cannot read scenario file " + path);
  return {};
}

}  // namespace

std::string_view routeName(Route route) {
  for (const auto& entry : kRoutes)
    if (entry.route == route) return entry.name;
  return "?";
}

// Splits at the first ':' into route and kind, and the kind at its first '=' into kind and
// argument. The argument is checked as a code before the kind is known, so even "throttle=30" must
// pass validCode.
Result<Fault> parseFault(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return Error("invalid fault \"" + std::string(text) + "\": " + why);
  };
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid("expected ROUTE:KIND");
  std::string_view routeText = text.substr(0, colon);
  std::string_view kind = text.substr(colon + 1);
  std::string_view arg;
  bool hasArg = false;
  if (std::size_t eq = kind.find('='); eq != std::string_view::npos) {
    arg = kind.substr(eq + 1);
    kind = kind.substr(0, eq);
    hasArg = true;
    if (!validCode(arg)) return invalid("an error code is letters, digits, '_', '-' or '.'");
  }

  Fault fault;
  bool known = false;
  for (const auto& entry : kRoutes)
    if (entry.name == routeText) fault.route = entry.route, known = true;
  if (!known) return invalid("unknown route \"" + std::string(routeText) + "\"");

  auto onlyFor = [&](Route route) {
    return fault.route == route
               ? Result<void>()
               : Result<void>(invalid("applies to " + std::string(routeName(route)) + " only"));
  };
  // An all-digit kind is a status: "delete:403=Forbidden.Scope" sets 403 with that code, while
  // "get:200" and "get:600" fail the 400 to 599 range.
  if (!kind.empty() && kind.find_first_not_of("0123456789") == std::string_view::npos) {
    if (!parseInt(kind, 400, 599, fault.status)) return invalid("a status is 400 to 599");
    fault.kind = Fault::Kind::status;
    fault.code = hasArg ? std::string(arg) : defaultCode(fault.status);
    return fault;
  }
  // throttle keeps Kind::status, sets status 429 and sets retryAfter, so "get:throttle=30" yields
  // 429, TooManyRequests and 30.
  if (kind == "throttle") {
    if (!hasArg || !parseInt(arg, 0, 86400, fault.retryAfter))
      return invalid("needs =SECONDS, 0 to 86400");
    fault.status = 429;
    fault.code = defaultCode(429);
    return fault;
  }
  // garbled is a plain status fault whose code is kGarbledCode, and it may target any route.
  if (kind == "garbled") {
    if (hasArg) return invalid("takes no =CODE");
    fault.status = 400;
    fault.code = std::string(kGarbledCode);
    return fault;
  }
  struct Named {
    std::string_view name;
    Fault::Kind kind;
    Route only;  // `any`: every route
    bool needsCode;
  };
  static constexpr Named kinds[] = {
      {"refuse", Fault::Kind::refuse, Route::any, true},
      {"idle", Fault::Kind::idle, Route::stream, false},
      {"drop", Fault::Kind::drop, Route::stream, false},
      {"error", Fault::Kind::errorFrame, Route::stream, true},
      {"cursor", Fault::Kind::cursor, Route::logs, false},
      {"lost", Fault::Kind::lost, Route::logs, false},
      {"no-executions", Fault::Kind::noExecutions, Route::logs, false},
  };
  for (const Named& named : kinds) {
    if (named.name != kind) continue;
    // The argument must be present exactly when the kind needs a code, so "stream:error" and
    // "stream:idle=x" both fail here.
    if (named.needsCode != hasArg)
      return invalid(named.needsCode ? "needs =CODE" : "takes no =CODE");
    // A restricted kind needs its exact route: "*:idle" fails just as "get:idle" does, because
    // onlyFor compares with the parsed route and `any` is not `stream`.
    if (named.only != Route::any)
      if (auto ok = onlyFor(named.only); !ok) return ok.error();
    fault.kind = named.kind;
    fault.code = std::string(arg);
    return fault;
  }
  return invalid("unknown kind \"" + std::string(kind) + "\"");
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
      return Error("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error("--" + name + " needs a value");
    }
    // A scenario file is applied here, at its place among the arguments, so the file can overwrite
    // flags that come before it and flags that come after it overwrite the file.
    Result<void> set = name == "scenario" ? applyScenario(o, value) : setValue(o, name, value);
    if (!set) return set.error();
  }
  return o;
}

std::string_view usage() {
  return R"(Usage: kovra-mockgw [options]

A local mock of the platform gateway on 127.0.0.1, for demos and end-to-end tests.
Prints "listening on http://127.0.0.1:PORT" once it accepts connections; ends on
SIGINT or SIGTERM.

Options (--name value or --name=value):
  --port N              port to listen on; 0 or absent: a free port
  --port-file PATH      also write the port to PATH
  --workspace W         the token's workspace (default ws-demo)
  --instance I          the token's Argo instance (default argo-demo)
  --operator O          the token's owner (default demo-operator)
  --expires-at MS       token expiry, ms since the epoch (default: 12 hours from start)
  --pace-ms N           pause between live-stream steps (default 100; 0: no pauses)
  --final-status S      how every run ends: Succeeded (default), Failed or Error
  --log-page-bytes N    the log query answers one page whose body is exactly N bytes
  --stream-bytes N      the live stream sends at least N bytes of log frames, unpaced
  --request-log PATH    append every request as one JSON line to PATH ("-": stderr)
  --fault ROUTE:KIND    inject a fault (repeatable); see README.md
  --scenario FILE       read settings from FILE, one "name value" per line
  --help                show this text

ROUTE: session submit resubmit list get stop delete logs stream *
KIND:  400..599[=CODE]  refuse=CODE  (stream) idle drop error=CODE
       (logs) cursor lost no-executions
)";
}

}  // namespace mockgw
