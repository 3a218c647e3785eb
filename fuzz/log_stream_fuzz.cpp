// The live log stream reader (LogStreamReader): lines, events, frames and unfinished text.
//
// Input: one byte for the number of copies of the body (1, or from 1,100 up to 17,600 when it
// is 0xF0 or above, enough to pass the limit of 4,096 executions), four bytes for the sizes of
// the chunks the stream is fed in, then the stream: a prefix, sent once, and "{*}" and the
// body, repeated (without "{*}" all of it is the body). In each copy of the body "{n}" stands
// for the copy's number, and anywhere "{k}" stands for 32 KiB of "k", so a short input can
// describe thousands of executions or megabytes of unfinished text. At most 24 MiB are fed.
//
// Checked: after every chunk, at most 16 MiB of unfinished text and 4,097 executions holding it
// (once the reader has failed, the count may include the rejected frame's text, which was not
// stored); every printed write is one header, one line and its LF, valid UTF-8 with no control
// character but LF and TAB, and never shows the token; and the output, the idle restarts and
// the outcome do not depend on how the body was split into chunks (a short stream is also fed
// a byte at a time: every frame is then read line by line and decoded whole, the general way
// that frames read in one piece must match). And every frame that the common-shape decoding
// accepts (at the start of the whole input, and of each "data:" line of the body) decodes to the
// same frame through the general JSON decoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "logs/log_stream.hpp"

namespace kovra {
namespace {

constexpr std::size_t kMaxBody = 24 * 1024 * 1024;

// Checks each printed line as it is written, and keeps them all.
class LineChecker : public Writer {
 public:
  Result<void> write(std::string_view bytes) override {
    FUZZ_CHECK(bytes.size() >= 2 && bytes.front() == '[' && bytes.back() == '\n');
    FUZZ_CHECK(bytes.find('\n') == bytes.size() - 1);
    FUZZ_CHECK(fuzz::cleanText(bytes, U"\n\t"));
    FUZZ_CHECK(!fuzz::leaksToken(bytes));
    data.append(bytes);
    return {};
  }
  std::string data;
};

struct StreamRun {
  std::string output;
  int idleRestarts = 0;
  bool ok = false;
  std::string message;
  bool operator==(const StreamRun&) const = default;
};

// One copy of the body (or the prefix) with its placeholders filled in.
std::string expand(std::string_view body, std::size_t copy) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && out.size() <= kMaxBody;) {
    if (body.substr(i, 3) == "{n}") {
      out += std::to_string(copy);
      i += 3;
    } else if (body.substr(i, 3) == "{k}") {
      out.append(32 * 1024, 'k');
      i += 3;
    } else {
      out += body[i++];
    }
  }
  return out;
}

void checkLimits(const LogStreamReader& reader) {
  const std::int64_t slack = reader.done() ? LogStreamReader::kMaxEvent : 0;
  FUZZ_CHECK(reader.pendingBytes() >= 0);
  FUZZ_CHECK(reader.pendingBytes() <= LogStreamReader::kMaxPendingBytes + slack);
  FUZZ_CHECK(reader.pendingExecutions() <= LogStreamReader::kMaxPendingExecutions + 1);
}

// When the common-shape decoding accepts `data`, the general decoding gives the same frame.
void checkCommonFrame(std::string_view data) {
  CommonFrame common, expecting;
  // An object followed by more is decoded as the object alone.
  const std::size_t end = decodeCommonObject(data, 0, common);
  if (end == std::string_view::npos) return;
  data = data.substr(0, end);
  FUZZ_CHECK(decodeCommonFrame(data, common));
  // Expecting a run identifier changes nothing but the speed.
  expecting.likelyRunID = "r1";
  FUZZ_CHECK(decodeCommonFrame(data, expecting));
  LogFrame general;
  FUZZ_CHECK(json::decode(data, frameRecord(general)).ok());
  for (const CommonFrame* f : {&common, &expecting})
    FUZZ_CHECK(f->Type == general.Type && f->RunID == general.RunID &&
               f->ExecutionID == general.ExecutionID && f->NodeName == general.NodeName &&
               f->Attempt == general.Attempt && f->Text == general.Text && f->Code == general.Code);
}

// Feeds `prefix` and `copies` copies of `body` to a fresh reader, in chunks whose sizes cycle
// through `sizes`, or one chunk per piece when `sizes` is empty.
StreamRun feed(std::string_view prefix, std::string_view body, std::size_t copies,
               const std::vector<std::size_t>& sizes) {
  const Redactor redact{std::string(fuzz::kToken)};
  LineChecker out;
  StreamRun run;
  LogStreamReader reader(out, redact, "r1", [&run] { ++run.idleRestarts; });

  std::string buffer;
  std::size_t fed = 0, next = 0;
  // Piece 0 is the prefix; piece i > 0 is copy i - 1 of the body.
  for (std::size_t i = 0; i <= copies && fed < kMaxBody && !reader.done(); ++i) {
    std::string piece = i == 0 ? expand(prefix, 0) : expand(body, i - 1);
    fed += piece.size();
    if (sizes.empty()) {
      reader.feed(piece);
      checkLimits(reader);
      continue;
    }
    buffer += piece;
    std::size_t at = 0;
    while (buffer.size() - at >= sizes[next] && !reader.done()) {
      reader.feed(std::string_view(buffer).substr(at, sizes[next]));
      checkLimits(reader);
      at += sizes[next];
      next = (next + 1) % sizes.size();
    }
    buffer.erase(0, at);
  }
  if (!reader.done() && !buffer.empty()) {
    reader.feed(buffer);
    checkLimits(reader);
  }
  auto result = reader.finish();
  checkLimits(reader);
  run.output = std::move(out.data);
  run.ok = result.ok();
  if (!result) run.message = result.error().key();
  return run;
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  fuzz::Input in(data, size);
  const std::uint8_t many = in.byte();
  const std::size_t copies = many < 0xF0 ? 1 : (many - 0xEFu) * 1100u;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t b = in.byte();
    sizes.push_back(1 + (b & 0x7Fu) * ((b & 0x80) ? 128u : 1u));
  }
  std::string_view prefix, body = in.rest();
  if (std::size_t star = body.find("{*}"); star != std::string_view::npos) {
    prefix = body.substr(0, star);
    body.remove_prefix(star + 3);
  }

  checkCommonFrame(in.rest());
  for (std::string_view rest = in.rest(); !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      checkCommonFrame(line);
    }
  }

  const StreamRun whole = feed(prefix, body, copies, {});
  const StreamRun chunked = feed(prefix, body, copies, sizes);
  FUZZ_CHECK(whole == chunked);
  const bool byteByByte = copies == 1 && prefix.size() + body.size() <= 16384 &&
                          prefix.find("{k}") == std::string_view::npos &&
                          body.find("{k}") == std::string_view::npos;
  if (byteByByte) FUZZ_CHECK(whole == feed(prefix, body, copies, {1}));
  if (whole.ok) FUZZ_CHECK(whole.message.empty());
  return 0;
}
