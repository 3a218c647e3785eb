/*
 * Builds the diagnostic lines that --verbose and KOVRA_VERBOSE=1 add on app.Verbose: one line per
 * HTTP exchange, lines of cause before an error, notes on command-line failures, and the library
 * report of `version`. ExchangeReporter wraps another client and passes each answer through a
 * CountingSink, which tallies the body bytes and keeps the body's start. After the exchange it
 * turns those facts into exchangeLine. causeLines reads an Error's diagnosis: note lines come
 * first, then either a transport cause or a refusal cause with its hint. The usage notes look
 * names up in commandRows and flagRows and use nearestWord to suggest a name. Exchange, cause and
 * library lines pass through safeLine before they are written.
 */
#include "cli/verbose.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.hpp"
#include "i18n/catalogue.hpp"
#include "net/curl_client.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"
#include "workflow/libfyaml.hpp"

namespace kovra {

namespace {

// An answer is read for its code only while it is small: refusals are.
constexpr std::size_t kCodeBodyBytes = 64 * 1024;

// Counts what the inner client delivers and keeps the start of the body for its code.
class CountingSink final : public net::ResponseSink {
 public:
  // Holds `inner` by reference, so an instance lives only for one exchange call, as in
  // ExchangeReporter::exchange.
  explicit CountingSink(net::ResponseSink& inner) : inner_(inner) {}

  // Records the status for code() and forwards it; the inner sink's answer alone decides whether
  // the transfer goes on.
  bool onHeaders(int status, const net::Headers& headers) override {
    status_ = status;
    return inner_.onHeaders(status, headers);
  }
  // Counts every byte but keeps at most kCodeBodyBytes + 1 of them; that one byte past the limit
  // marks the body as too long. A 70000-byte body stops head_ at 65537 bytes, so code() gives ""
  // while bytes() still reports 70000.
  bool onBody(std::string_view chunk) override {
    bytes_ += chunk.size();
    if (head_.size() <= kCodeBodyBytes)
      head_.append(chunk.substr(0, kCodeBodyBytes + 1 - head_.size()));
    return inner_.onBody(chunk);
  }

  int status() const { return status_; }
  std::size_t bytes() const { return bytes_; }

  // The platform's code: the `code` of a refusal's body, or of a 2xx envelope whose `success`
  // is false; "" when there is none or the body was not read whole.
  std::string code(bool complete) const {
    // A transfer that did not complete, or a head over the limit, may hold cut JSON, so no code is
    // read from it.
    if (!complete || head_.size() > kCodeBodyBytes) return "";
    std::string code;
    bool success = false;
    // On a 2xx the envelope's `success` is read too. A 2xx body without `success` leaves it false,
    // so its code is still returned.
    const bool ok2xx = status_ >= 200 && status_ <= 299;
    auto record = json::Record().field("code", &code);
    if (ok2xx) record.field("success", &success);
    // A body that does not decode, or a 2xx with success true, gives no code; a refusal without
    // `code` gives "".
    if (!json::decode(head_, record) || (ok2xx && success)) return "";
    return code;
  }

 private:
  net::ResponseSink& inner_;
  // Stays 0 until headers arrive.
  int status_ = 0;
  std::size_t bytes_ = 0;
  std::string head_;
};

// The URL from its path on: "/api/...?query".
std::string_view pathAndQuery(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  auto path = url.find_first_of("/?#", scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : url.substr(path);
}

std::string safeLine(const App& app, std::string_view line) {
  return safeText(line, app.redactor(), /*multiline=*/false);
}

// The code as shown: itself when it passes the identifier rule, else the words that say a
// code came and is not shown.
std::string shownCode(const App& app, std::string_view code) {
  // A code that fails validID, for example one carrying an escape sequence, is replaced by
  // catalogue words, so its raw bytes never reach the terminal.
  if (validID(code)) return std::string(code);
  return app.text("cli.verbose.codeHidden");
}

// A 429 status counts even without a code, and any of these three codes counts under any status.
bool rateLimited(int status, std::string_view code) {
  return status == 429 || code == "TooManyRequests" || code == "RateLimited" || code == "Throttled";
}

// Retry-After in seconds, when it is a plain number of seconds.
std::optional<std::string> retrySeconds(std::string_view value) {
  // Only 1 to 9 ASCII digits pass. An HTTP date therefore gives nullopt and the generic rate-limit
  // hint, while "30" is returned as "30".
  if (value.empty() || value.size() > 9) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(value);
}

// What the user can do about a refusal, or "".
std::string refusalHint(const App& app, const Error& error, int status, std::string_view code) {
  // The checks run in order and the first match wins. A stream's 404 gets the run-specific hint
  // before the code is looked at. An empty code falls back on 401 or 403 alone.
  const Error::Diagnosis* d = error.diagnosis();
  if (d && d->stream && status == 404) return app.text("cli.verbose.hint.streamRunNotFound");
  if (code == "ResourceNotFound") return app.text("cli.verbose.hint.resourceNotFound");
  if (code == "TokenExpired") return app.text("cli.verbose.hint.tokenExpired");
  if (code == "Unauthorized" || (code.empty() && status == 401))
    return app.text("cli.verbose.hint.unauthorized");
  if (code == "AccessDenied" || (code.empty() && status == 403))
    return app.text("cli.verbose.hint.accessDenied");
  if (code == "CapacityExceeded") return app.text("cli.verbose.hint.capacityExceeded");
  if (rateLimited(status, code)) {
    // Retry-After is read from the diagnosis; without a diagnosis the hint carries no seconds.
    if (auto seconds = retrySeconds(d ? std::string_view(d->retryAfter) : ""))
      return i18n::fill(app.text("cli.verbose.hint.retryAfter"), {*seconds});
    return app.text("cli.verbose.hint.rateLimited");
  }
  return "";
}

std::string refusalCause(const App& app, const Error& error) {
  const int status = error.refusalStatus();
  const std::string_view code = error.platformCode();
  const std::string statusText = std::to_string(status);
  std::string cause;
  const Error::Diagnosis* d = error.diagnosis();
  // Status 0 with a stream diagnosis means the failure arrived as an error frame rather than as an
  // HTTP answer, so the wording names the stream. Otherwise the HTTP status is always given, and
  // the code only when validID accepts it.
  if (d && d->stream && status == 0)  // an error frame of the live stream
    cause = code.empty()      ? app.text("cli.verbose.streamErrorNoCode")
            : !validID(code) ? app.text("cli.verbose.streamErrorHiddenCode")
                             : i18n::fill(app.text("cli.verbose.streamError"), {code});
  else if (code.empty())
    cause = i18n::fill(app.text("cli.verbose.refusedNoCode"), {statusText});
  else if (!validID(code))
    cause = i18n::fill(app.text("cli.verbose.refusedHiddenCode"), {statusText});
  else
    cause = i18n::fill(app.text("cli.verbose.refused"), {statusText, code});
  // The hint is joined after the cause, so 401 TokenExpired gives the refused text followed by the
  // expired-token advice.
  if (std::string hint = refusalHint(app, error, status, code); !hint.empty())
    cause = i18n::fill(app.text("cli.verbose.withHint"), {cause, hint});
  return cause;
}

std::string transportCause(const App& app, const TransportFault& fault) {
  using Kind = TransportFault::Kind;
  using Limit = TransportFault::Limit;
  std::string_view key;
  // Set to false for name resolution, refused connections and timeouts, so their fault.reason is
  // dropped; the test's reason "ignored" never shows.
  bool withReason = true;
  switch (fault.kind) {
    // A missing library has no endpoint, so its text is returned as it stands.
    case Kind::noLibrary:
      return app.text("cli.verbose.transport.noLibrary");
    case Kind::nameResolution:
      key = "cli.verbose.transport.nameResolution";
      withReason = false;
      break;
    case Kind::connectionRefused:
      key = "cli.verbose.transport.connectionRefused";
      withReason = false;
      break;
    case Kind::connectFailed:
      key = "cli.verbose.transport.connectFailed";
      break;
    case Kind::tlsVerification:
      key = "cli.verbose.transport.tlsVerification";
      break;
    case Kind::tlsHandshake:
      key = "cli.verbose.transport.tlsHandshake";
      break;
    case Kind::timedOut:
      withReason = false;
      // A total limit, or any limit other than headers or idle, uses the general timed-out text.
      key = fault.limit == Limit::responseHeaders ? "cli.verbose.transport.headersTimedOut"
            : fault.limit == Limit::idle          ? "cli.verbose.transport.idleTimedOut"
                                                  : "cli.verbose.transport.timedOut";
      break;
    case Kind::reset:
      key = "cli.verbose.transport.reset";
      break;
    case Kind::proxyRefused:
      key = "cli.verbose.transport.proxyRefused";
      break;
    case Kind::cancelled:
      // An interrupted run gives "", which causeLines turns into no line at all.
      return "";
    case Kind::other:
      key = "cli.verbose.transport.other";
      break;
  }
  std::string endpoint = fault.host.empty() ? app.text("cli.verbose.endpointUnknown")
                                            : fault.host + ":" + std::to_string(fault.port);
  std::string line = i18n::fill(app.text(key), {endpoint});
  // The reason is appended unmasked; causeLines passes the whole line through safeLine.
  if (withReason && !fault.reason.empty()) line += " (" + fault.reason + ")";
  return line;
}

}  // namespace

// Scans each word up to "--". Words without a leading dash are skipped, and one or two dashes are
// stripped, so -verbose and --verbose count alike. Later words overwrite earlier ones, and a value
// parseBoolean refuses leaves the previous answer: "--verbose --verbose=maybe" stays true.
std::optional<bool> verboseWord(const std::vector<std::string>& args) {
  std::optional<bool> asked;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    std::string_view word = arg;
    if (word.starts_with("--"))
      word.remove_prefix(2);
    else if (word.starts_with("-"))
      word.remove_prefix(1);
    else
      continue;
    if (word == "verbose") {
      asked = true;
    } else if (word.starts_with("verbose=")) {
      bool value = false;
      if (parseBoolean(word.substr(8), &value)) asked = value;
    }
  }
  return asked;
}

namespace {

// "a, b or c" in the App's language.
std::string oneOf(const App& app, std::span<const std::string_view> words) {
  // For {json, table, name, wide} the comma text goes before the 2nd and 3rd words and the "or"
  // text before the last, which in English gives "json, table, name or wide". One word gives no
  // separator, and none gives "".
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0)
      out += i + 1 == words.size() ? app.text("cli.verbose.usage.or")
                                   : app.text("cli.verbose.usage.comma");
    out += words[i];
  }
  return out;
}

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

}  // namespace

std::string unknownCommandNote(const App& app, const std::vector<std::string>& args) {
  // When the first word is "workflow", the word at fault is the second; args.at requires that word
  // to exist.
  const bool workflow = !args.empty() && args[0] == "workflow";
  const std::string& word = args.at(workflow ? 1 : 0);
  // Outside workflow, a leading dash means a flag was written before the command words, as in
  // "--lang zh workflow list".
  if (!workflow && word.starts_with("-"))
    return i18n::fill(app.text("cli.verbose.usage.flagBeforeCommand"), {word});
  // The candidates: the second words of the workflow commands, or every first word.
  std::vector<std::string> names;
  for (const CommandRow& row : commandRows()) {
    std::string_view name = row.name;
    const bool underWorkflow = name.starts_with("workflow ");
    if (workflow && underWorkflow) names.emplace_back(name.substr(9));
    if (!workflow) {
      std::string first(name.substr(0, name.find(' ')));
      // Deduplicated because several rows share a first word; every "workflow ..." row gives
      // "workflow".
      if (std::find(names.begin(), names.end(), first) == names.end()) names.push_back(first);
    }
  }
  // "help" is added because it is a first word that no row gives.
  if (!workflow) names.emplace_back("help");
  std::vector<std::string_view> candidates(names.begin(), names.end());
  const std::string near = nearestWord(word, candidates);
  // The reply repeats the words as typed: "workflow lsit" gets the suggestion "workflow list".
  const std::string shown = workflow ? "workflow " + word : word;
  if (near.empty()) return i18n::fill(app.text("cli.verbose.usage.unknownCommand"), {shown});
  return i18n::fill(app.text("cli.verbose.usage.unknownCommandNear"),
                    {shown, workflow ? "workflow " + near : near});
}

std::string flagValueNote(const App& app, const FlagRow& flag, std::string_view written,
                          std::string_view value) {
  // Uses the flag's name as the user wrote it, so -o stays -o; without a written form it uses the
  // long name with "--".
  const std::string name = written.empty() ? "--" + std::string(flag.name) : std::string(written);
  switch (flag.value.kind) {
    case FlagKind::integer:
      // The row's range is named, for example "--max-results takes a whole number from 1 to 100,
      // got "500"".
      return i18n::fill(
          app.text("cli.verbose.usage.wholeNumber"),
          {name, std::to_string(flag.value.min), std::to_string(flag.value.max), value});
    case FlagKind::boolean:
      return i18n::fill(app.text("cli.verbose.usage.boolean"), {name, value});
    case FlagKind::text:
    case FlagKind::list:
      break;
  }
  std::vector<std::string_view> accepted(flag.choices.begin(), flag.choices.end());
  // The placeholder is appended when a check accepts more than the choices, or when there are no
  // choices: --attempt gives "latest, all or <n>".
  if (flag.value.check || accepted.empty()) accepted.push_back(flag.placeholder);
  return i18n::fill(app.text("cli.verbose.usage.choices"), {name, oneOf(app, accepted), value});
}

std::string flagFaultNote(const App& app, const CommandRow& command, const FlagFault& fault) {
  switch (fault.kind) {
    case FlagFault::Kind::missingValue:
      return i18n::fill(app.text("cli.verbose.usage.missingValue"), {fault.word});
    case FlagFault::Kind::badValue:
      return flagValueNote(app, *fault.flag, fault.word, fault.value);
    case FlagFault::Kind::badSyntax:
      return i18n::fill(app.text("cli.verbose.usage.badSyntax"), {fault.word});
    case FlagFault::Kind::unknownFlag:
      break;
  }
  std::string_view name = fault.word;
  // Strips every leading dash, so "---tail" gives "tail"; std::min keeps a lone "-" (npos) from
  // overrunning, leaving "".
  name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
  // A flag of another command.
  for (const FlagRow& row : flagRows())
    if (!name.empty() && (row.name == name || row.shortName == name))
      return i18n::fill(app.text("cli.verbose.usage.otherCommandsFlag"),
                        {fault.word, command.name});
  std::vector<std::string> names;
  // The candidates are the common flags and this command's flags, each with its short name when it
  // has one.
  for (auto list : {commonFlags(), command.flags})
    for (std::string_view flagName : list) {
      names.emplace_back(flagName);
      if (const FlagRow* row = findFlag(flagName); row && !row->shortName.empty())
        names.emplace_back(row->shortName);
    }
  std::vector<std::string_view> candidates(names.begin(), names.end());
  const std::string near = name.empty() ? "" : nearestWord(name, candidates);
  if (near.empty()) return i18n::fill(app.text("cli.verbose.usage.unknownFlag"), {fault.word});
  // A one-letter suggestion is a short name and gets a single dash; any longer one gets two.
  return i18n::fill(app.text("cli.verbose.usage.unknownFlagNear"),
                    {fault.word, (near.size() == 1 ? "-" : "--") + near});
}

std::string argumentsNote(const App& app, const CommandRow& command,
                          const std::vector<std::string>& positional) {
  switch (command.positional) {
    case Positional::none:
      return i18n::fill(app.text("cli.verbose.usage.noArguments"),
                        {command.name, positional.empty() ? "" : positional[0]});
    case Positional::runID:
      // Exactly one positional means that one failed the ID rule; any other count, such as 0, is
      // reported as a count.
      if (positional.size() == 1)
        return i18n::fill(app.text("cli.verbose.usage.notARunID"), {positional[0]});
      return i18n::fill(app.text("cli.verbose.usage.oneRunID"),
                        {command.name, std::to_string(positional.size())});
    case Positional::runIDs:
      // Names the first ID that fails validID: "r1 r.2 r/3" gives "r.2".
      for (const std::string& id : positional)
        if (!validID(id)) return i18n::fill(app.text("cli.verbose.usage.notARunID"), {id});
      return i18n::fill(app.text("cli.verbose.usage.runIDs"), {command.name});
    case Positional::files:
      return i18n::fill(app.text("cli.verbose.usage.files"), {command.name});
    case Positional::shell:
      // A single word is a shell that is not offered, which gives ""completion" takes bash, zsh or
      // fish, got "tcsh"". Any other count gets the general shell note.
      if (positional.size() == 1)
        return i18n::fill(app.text("cli.verbose.usage.choices"),
                          {quoted(command.name), oneOf(app, kShells), positional[0]});
      return i18n::fill(app.text("cli.verbose.usage.shell"), {command.name, oneOf(app, kShells)});
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void reportLibraries(const App& app, std::string_view configPath) {
  if (!app.Verbose) return;
  std::string text;
  // An empty result from curlVersions gives the curlMissing line instead of the versions.
  if (auto curl = net::curlVersions())
    text +=
        safeLine(app, i18n::fill(app.text("cli.verbose.version.curl"), {curl->curl, curl->tls}));
  else
    text += safeLine(app, app.text("cli.verbose.version.curlMissing"));
  text += '\n';
  // The library and the version it reports ("libfyaml.so.0 0.7.12").
  const char* yamlVersion = yaml::readerLibraryVersion();
  text += safeLine(
      app, yamlVersion != nullptr
               ? i18n::fill(app.text("cli.verbose.version.yaml"),
                            {std::string(yaml::kLibFyamlName) + " " + yamlVersion})
               : i18n::fill(app.text("cli.verbose.version.yamlMissing"), {yaml::kLibFyamlName}));
  text += '\n';
  text += safeLine(app, configPath.empty()
                            ? app.text("cli.verbose.version.noConfigPath")
                            : i18n::fill(app.text("cli.verbose.version.config"), {configPath}));
  text += '\n';
  (void)app.Verbose->write(text);
}

bool verboseFromEnvironment(const App& app) {
  // An App without Getenv is never verbose; only the exact value "1" turns verbose on, so "0" or
  // "true" do not.
  return app.Getenv && app.Getenv("KOVRA_VERBOSE") == "1";
}

net::ExchangeResult ExchangeReporter::exchange(const net::HttpRequest& request,
                                               const CancelContext& ctx, net::ResponseSink& sink) {
  // Without Verbose the sink is not wrapped and nothing is timed.
  if (!app_.Verbose) return inner_.exchange(request, ctx, sink);
  CountingSink counting(sink);
  // The time covers the whole call, headers and body delivery included.
  const auto start = std::chrono::steady_clock::now();
  net::ExchangeResult result = inner_.exchange(request, ctx, counting);
  const auto took = std::chrono::steady_clock::now() - start;
  // Checked again after the exchange. A cancel of either the call's context or the App's context
  // suppresses the line, though the result is still returned.
  if (!app_.Verbose || ctx.cancelled() || (app_.Context && app_.Context->cancelled()))
    return result;
  ExchangeFacts facts;
  facts.method = request.method;
  facts.url = request.url;
  facts.answered = result.headersReceived;
  facts.status = counting.status();
  // A code is read only from a body that arrived completely.
  facts.code = counting.code(result.outcome == net::Outcome::complete);
  facts.bytes = counting.bytes();
  facts.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  (void)app_.Verbose->write(exchangeLine(app_, facts) + "\n");
  return result;
}

std::string exchangeLine(const App& app, const ExchangeFacts& facts) {
  std::string line(facts.method);
  line += ' ';
  line += pathAndQuery(facts.url);
  line += " -> ";
  // Without headers the no-answer text replaces status and code, and the bytes and time still
  // follow.
  if (facts.answered) {
    line += std::to_string(facts.status);
    if (!facts.code.empty()) {
      line += ' ';
      line += shownCode(app, facts.code);
    }
  } else {
    line += app.text("cli.verbose.noAnswer");
  }
  line += ", " + std::to_string(facts.bytes) + " B, " + std::to_string(facts.milliseconds) + " ms";
  // The whole line is masked, so a secret inside the URL's path shows as [REDACTED].
  return safeLine(app, line);
}

std::vector<std::string> causeLines(const App& app, const Error& error) {
  std::vector<std::string> lines;
  const Error::Diagnosis* d = error.diagnosis();
  // Each line of the note becomes its own masked line, before any cause line.
  if (d && !d->note.empty()) {
    std::string_view note = d->note;
    while (!note.empty()) {
      auto end = note.find('\n');
      lines.push_back(safeLine(app, note.substr(0, end)));
      // A trailing newline ends the loop, so it adds no empty line.
      if (end == std::string_view::npos) break;
      note.remove_prefix(end + 1);
    }
  }
  // A transport fault wins: an Error carrying both a fault and a refusal gives only the transport
  // line.
  if (const TransportFault* fault = error.transportFault()) {
    if (std::string line = transportCause(app, *fault); !line.empty())
      lines.push_back(safeLine(app, line));
  } else if (error.refusalStatus() != 0 || error.isApi() || (d && d->stream)) {
    lines.push_back(safeLine(app, refusalCause(app, error)));
  }
  return lines;
}

void reportCause(const App& app, const Error& error) {
  if (!app.Verbose || (app.Context && app.Context->cancelled())) return;
  std::string text;
  // The lines are joined so they reach app.Verbose in a single write.
  for (const std::string& line : causeLines(app, error)) text += line + "\n";
  if (!text.empty()) (void)app.Verbose->write(text);
}

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring characters, each one step.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // The table has (|a|+1)×(|b|+1) cells; nearestWord caps `word` at 64 characters to keep it
  // small.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one step: "lsit" against "list" scores 1 here rather than 2 by
      // substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearestWord(std::string_view word, std::span<const std::string_view> candidates) {
  // Long words are never near a command or flag name; the distance table stays small.
  if (word.size() > 64) return "";
  std::string_view best;
  // Starts at 3 so that only distances 1 and 2 can win; the strict < keeps the first of equally
  // near candidates.
  std::size_t bestDistance = 3;
  for (std::string_view candidate : candidates) {
    const std::size_t distance = editDistance(word, candidate);
    // An exact match returns "" at once, even when an earlier candidate was near.
    if (distance == 0) return "";
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return std::string(best);
}

}  // namespace kovra
