#include "logs/log_stream_pending.hpp"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logs/log_printer.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// Whether one of the needles `a` and `b` (`b` only when `two`) starts at text[i].
inline bool needleAt(std::string_view text, std::size_t i, std::string_view a, std::string_view b,
                     bool two) {
  auto at = [&](std::string_view needle) {
    return needle.size() <= text.size() - i &&
           std::memcmp(text.data() + i, needle.data(), needle.size()) == 0;
  };
  return at(a) || (two && at(b));
}

// True when `text` prints unchanged: every byte printable ASCII, LF or TAB, so that escaping
// leaves it as it is, and no needle of the redactor starts in it, so that masking does too. It
// may say false of text that does print unchanged (then the caller takes the general way).
bool printsAsIs(std::string_view text, Redactor::Needles needles) {
  const char* const s = text.data();
  const std::size_t n = text.size();
  const std::string_view a = needles.prefix, b = needles.token;
  const bool two = b.data() != a.data();  // else the prefix decides alone
#if defined(__SSE2__)
  if (n >= 16) {
    auto load = [s](std::size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    };
    const __m128i below = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
    const __m128i lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
    const __m128i aFirst = _mm_set1_epi8(a.front()), aLast = _mm_set1_epi8(a.back());
    const __m128i bFirst = _mm_set1_epi8(b.front()), bLast = _mm_set1_epi8(b.back());
    // The 16 bytes at `at`: whether they pass, and whether a needle starts at one of them,
    // found where its first byte is and, while the text is long enough to tell, its last byte
    // lies where it would end.
    auto block = [&](std::size_t at) {
      const __m128i v = load(at);
      // Printable ASCII is above 0x1F and below 0x7F when signed.
      const __m128i passes =
          _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, del)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, tab)));
      if (_mm_movemask_epi8(passes) != 0xFFFF) return false;
      __m128i maybe = _mm_cmpeq_epi8(v, aFirst);
      if (at + a.size() - 1 + 16 <= n)
        maybe = _mm_and_si128(maybe, _mm_cmpeq_epi8(load(at + a.size() - 1), aLast));
      if (two) {
        __m128i maybeB = _mm_cmpeq_epi8(v, bFirst);
        if (at + b.size() - 1 + 16 <= n)
          maybeB = _mm_and_si128(maybeB, _mm_cmpeq_epi8(load(at + b.size() - 1), bLast));
        maybe = _mm_or_si128(maybe, maybeB);
      }
      for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(maybe)); hits; hits &= hits - 1)
        if (needleAt(text, at + static_cast<std::size_t>(__builtin_ctz(hits)), a, b, two))
          return false;
      return true;
    };
    // The last block overlaps the one before.
    std::size_t at = 0;
    for (; at + 16 < n; at += 16)
      if (!block(at)) return false;
    return block(n - 16);
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') || needleAt(text, i, a, b, two))
      return false;
  }
  return true;
}

}  // namespace

std::size_t PendingText::ViewHash::operator()(std::string_view s) const {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = s.size() * kMix;
  auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * kMix;
    h ^= h >> 29;
  };
  std::size_t at = 0;
  for (std::uint64_t w; at + 8 <= s.size(); at += 8) mix((std::memcpy(&w, s.data() + at, 8), w));
  if (at < s.size()) {
    std::uint64_t w = 0;
    if (s.size() >= 8) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);  // the last eight, overlapping
    } else {
      for (; at < s.size(); ++at) w = (w << 8) | static_cast<unsigned char>(s[at]);
    }
    mix(w);
  }
  return static_cast<std::size_t>(h);
}

std::string* PendingText::find(std::string_view executionID) {
  auto entry = texts_.find(executionID);
  return entry == texts_.end() ? nullptr : &entry->second;
}

Result<void> PendingText::limited() { return Error::domain("cli.logs.streamLimited"); }

void PendingText::drop(std::string_view executionID) {
  texts_.erase(texts_.find(executionID));
  ++epoch_;
}

void PendingText::keep(std::string_view executionID, std::string_view rest, Slot* slot) {
  auto added = texts_.emplace(executionID, std::string(rest)).first;
  ++epoch_;
  if (slot) *slot = {&added->second, epoch_};
}

const std::string& PendingText::header(const LogFrameView& frame) {
  for (const Header& h : headers_) {
    if (h.attempt == frame.Attempt && sameBytes(h.nodeName, frame.NodeName)) return h.text;
  }
  Header& h = headers_[nextHeader_];
  nextHeader_ = (nextHeader_ + 1) % kHeaders;
  if (prefixOf_ == &h.text) prefixOf_ = nullptr;  // printed_ no longer starts with this header
  h.nodeName = frame.NodeName;
  h.attempt = frame.Attempt;
  h.text = logHeader(redact_, frame.NodeName, frame.Attempt);
  return h.text;
}

Result<void> PendingText::emitText(bool final, const LogFrameView& frame, Slot* slot,
                                   const TextLines* lines) {
  std::string* const pending = slot ? find(frame.ExecutionID, *slot) : find(frame.ExecutionID);
  // An execution holding unfinished text passed the identifier check before.
  if ((!pending && !validID(frame.ExecutionID)) || frame.NodeName.empty() ||
      frame.NodeName.size() > kMaxNodeName || frame.Attempt < 1)
    return Error::domain("cli.response");
  const std::size_t held = pending ? pending->size() : 0;
  if (auto added = add(held, frame.Text.size()); !added) return added;
  return emitAdded(final, frame, pending, held, slot, lines);
}

Result<void> PendingText::emitLine(std::string& line, std::size_t lineStart,
                                   const LogFrameView& frame, Slot& slot, std::string* pending,
                                   const TextLines& lines) {
  if (lines.count != 1) return emitText(false, frame, &slot, &lines);
  const std::size_t held = pending ? pending->size() : 0;
  if (auto added = add(held, frame.Text.size()); !added) return added;
  const std::size_t cut = held + lines.last + 1;  // with one LF, the bytes of the line
  if (held) std::memcpy(line.data() + lineStart, pending->data(), held);
  if (!printsAsIs(std::string_view(line.data() + lineStart, cut), redact_.needles()))
    return emitAdded(false, frame, pending, held, &slot, &lines);
  // One line that prints as it is: emitText's work, without copying the line again.
  if (auto written = out_.write(std::string_view(line.data(), lineStart + cut)); !written) {
    if (pending) pending->append(frame.Text);  // as emitText leaves it
    return written;
  }
  settle(frame.ExecutionID, pending, cut, frame.Text.substr(cut - held), false, &slot);
  return {};
}

Result<void> PendingText::emitAdded(bool final, const LogFrameView& frame, std::string* pending,
                                    std::size_t held, Slot* slot, const TextLines* lines) {
  const std::size_t combinedSize = held + frame.Text.size();
  std::string_view combined = frame.Text;
  if (pending) {
    pending->append(frame.Text);
    combined = *pending;
  }
  std::size_t cut = combinedSize;
  if (!final && lines) {
    // Unfinished text holds no LF: the last one, if any, is the text's.
    cut = lines->count ? held + lines->last + 1 : 0;
  } else if (!final) {
    // Unfinished text holds no LF: only the frame's own text is searched. A frame without text
    // leaves a null view, which memrchr must not see.
    const std::string_view added = combined.substr(held);
    const void* lastLF = added.empty() ? nullptr : memrchr(added.data(), '\n', added.size());
    cut = lastLF ? static_cast<std::size_t>(static_cast<const char*>(lastLF) - combined.data()) + 1
                 : 0;
  }

  if (cut > 0) {
    const std::string_view whole = combined.substr(0, cut);
    const std::string& head = header(frame);
    // printed_ keeps "header " at its start while the header stays the same.
    std::string& line = printed_;
    if (prefixOf_ != &head) {
      printed_.assign(head);
      printed_.push_back(' ');
      prefixOf_ = &head;
    }
    const std::size_t prefix = head.size() + 1;
    bool oneLine;
    if (lines) {
      oneLine = lines->count <= 1;
    } else {
      const void* firstLF = std::memchr(whole.data(), '\n', whole.size());
      oneLine = !firstLF || firstLF == &whole.back();
    }
    bool printed = false;
    if (oneLine) {
      // One line (the usual frame): when clean, escaped straight behind the header.
      line.resize(prefix);
      printed = appendCleanTerminalText(line, whole, redact_, /*multiline=*/true);
      if (printed) {
        if (line.back() != '\n') line.push_back('\n');
        if (auto written = out_.write(line); !written) return written;
      }
    }
    if (!printed) {
      text_.clear();
      appendSafeText(text_, whole, redact_, /*multiline=*/true);
      std::string_view rest = text_;
      while (!rest.empty()) {
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        const std::size_t len =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1
               : rest.size();
        line.resize(prefix);
        line.append(rest.data(), len);
        if (line.back() != '\n') line.push_back('\n');
        rest.remove_prefix(len);
        if (auto written = out_.write(line); !written) return written;
      }
    }
  }

  settle(frame.ExecutionID, pending, cut, combined.substr(cut), final, slot);
  return {};
}

}  // namespace kovra
