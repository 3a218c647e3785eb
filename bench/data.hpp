#pragma once

// Realistic inputs for the benchmarks, generated deterministically (the same bytes on every run,
// so figures of two builds compare).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/writer.hpp"
#include "platform/app.hpp"

namespace bench {

// The token a benchmark App reads as ARGO_TOKEN; it also appears, now and then, in the logs.
inline constexpr std::string_view kToken = KOVRA_TOKEN_PREFIX "Zq9fJc2LmX4tR8vB1nKd7wYe";
inline constexpr std::string_view kRunID = "run-20240501-7f3a9c";

enum class LogKind {
  ascii,  // plain training-job output
  ansi,   // the same with colour codes, progress bars redrawn with CR, some CR LF line ends
  cjk,    // Chinese messages mixed with ASCII figures
};

// About `bytes` bytes of log text (whole lines, each ending in LF), in the style of `kind`.
// One line in a few thousand carries a platform token.
std::string logText(LogKind kind, std::size_t bytes);

// A whole platform answer of at most (and about) `bytes` bytes for the log query: the envelope with
// one runLogs page of several Available executions whose logs mix the three kinds of text.
// With `nextToken`, the page names it as the cursor of the next page; with `asciiOnly`, every
// execution's logs are plain ASCII.
std::string logPageAnswer(std::size_t bytes, std::string_view nextToken = "",
                          bool asciiOnly = false);

// A whole platform answer for the log query with one page of `executions` small executions
// (a few lines of ASCII log text each, about 380 bytes of answer per execution).
std::string manyExecutionsAnswer(std::size_t executions);

// A whole platform answer of at most (and about) `bytes` bytes with many small records (the shape
// of a run list or of a run with a large status tree): objects, arrays, numbers, booleans, short
// strings.
std::string runListAnswer(std::size_t bytes);

// A whole platform answer listing `runs` run records of about `runBytes` bytes each: the members
// a table shows, then a large `spec` of nested nodes that no view shows.
std::string bigRunsAnswer(std::size_t runs, std::size_t runBytes);

// The raw `data` member of an envelope made by the functions above.
std::string_view envelopeData(std::string_view answer);

// A live stream body of about `bytes` bytes: hello, log frames whose texts hold about
// `textPerFrame` bytes of ASCII log text each (lines may be cut between frames), nodeEnd
// frames, heartbeats between the logs, and the end frame. Three executions interleave.
std::string streamBody(std::size_t bytes, std::size_t textPerFrame);

// A live stream body whose one execution prints one line of `lineBytes` bytes (its LF included)
// in log frames of `textPerFrame` bytes of text each, then its nodeEnd and the end frame: the
// reader holds the line unfinished until its last frame.
std::string longLineStreamBody(std::size_t lineBytes, std::size_t textPerFrame);

// A valid Workflow file of about `bytes` bytes (at most `bytes`): many container and Ray
// templates with scripts, parameters and a long steps entrypoint.
std::string workflowYaml(std::size_t bytes);

// A writer that drops everything, counting the bytes and the calls.
class NullWriter : public kovra::Writer {
 public:
  kovra::Result<void> write(std::string_view bytes) override {
    written += bytes.size();
    ++writes;
    return {};
  }
  std::size_t written = 0;
  std::size_t writes = 0;
};

// An App for the benchmarks: writes into `out` and `err`, ARGO_TOKEN = kToken, language en.
kovra::App benchApp(kovra::Writer& out, kovra::Writer& err);

}  // namespace bench
