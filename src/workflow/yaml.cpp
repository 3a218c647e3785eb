#include "workflow/yaml.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "workflow/libfyaml.hpp"

namespace kovra::yaml {

namespace {

// A failure of the reader: its short description and, where there is one, its position.
Error failure(std::string what, Mark at = {}) {
  return Error::domain("cli.yaml", std::move(what), static_cast<int>(at.line),
                       static_cast<int>(at.column));
}

// A libfyaml mark (lines and columns from 0, columns in characters, a tab one) from 1, as the
// reader gives them.
Mark markOf(const fy_mark& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

}  // namespace

std::string quoted(std::string_view raw, const Mask& mask) {
  constexpr std::size_t kShown = 64;
  const std::string masked = mask ? mask(raw) : std::string(raw);
  std::string_view s = masked;
  std::size_t end = 0;
  for (std::size_t shown = 0; end < s.size() && shown < kShown; ++shown)
    end += utf8::decode(s, end).length;
  std::string out = "\"";
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += ascii::kHexLower[c >> 4];
      out += ascii::kHexLower[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < s.size()) out += "...";
  return out + "\"";
}

namespace {

// A resolved tag's text, as libfyaml gives it.
Tag tagOf(std::string_view t) {
  if (t == "tag:yaml.org,2002:null") return Tag::null;
  if (t == "tag:yaml.org,2002:bool") return Tag::boolean;
  if (t == "tag:yaml.org,2002:int") return Tag::integer;
  if (t == "tag:yaml.org,2002:float") return Tag::floating;
  if (t == "tag:yaml.org,2002:str") return Tag::string;
  return Tag::other;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isCoreInt(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  if (s.starts_with("0x")) return allOf(s.substr(2), ascii::isHexDigit);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, ascii::isDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && ascii::isDigit(s[i])) ++i;
    return i - from;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// ---- Reader ----

namespace {

// The position of the first byte of `text` that does not begin a valid UTF-8 sequence, if any
// (libfyaml lets some through in plain scalars, and the text is sent on as read).
std::optional<Mark> firstInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII eight bytes at a time.
    if (std::uint64_t word; i + 8 <= text.size()) {
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      Mark m{1, 1};
      for (std::size_t j = 0; j < i; ++j) {
        if (text[j] == '\n') {
          ++m.line;
          m.column = 1;
        } else if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
          ++m.column;
        }
      }
      return m;
    }
    i += d.length;
  }
  return std::nullopt;
}

}  // namespace

struct Reader::State {
  const LibFyaml* lib = nullptr;  // nullptr when no parser could be set up
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  std::string_view text;
  Mask mask;
  bool started = false;  // the stream-start event was consumed
  bool failed = false;
  bool ended = false;
  Error error;
  fy_mark lastEnd{};  // where the last event that has an end mark ended
  bool keepParser = false;  // the parser must not be destroyed (see ~Reader)
};

namespace {

// libfyaml's own diagnostics would go to standard error; the reader takes its failures from the
// collected errors instead, and anything else the library has to say is dropped here.
void dropDiagnostic(fy_diag*, void*, const char*, size_t) {}

}  // namespace

Reader::Reader(std::string_view text, Mask mask) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.text = text;
  s.mask = std::move(mask);
  const LibFyaml* lib = libFyaml();
  s.failed = true;
  if (lib == nullptr) {
    s.error = failure(std::string("cannot load ") + kLibFyamlName);
    return;
  }
  fy_diag_cfg diagConfig;
  lib->diagDefaults(&diagConfig);
  diagConfig.fp = nullptr;
  diagConfig.output_fn = dropDiagnostic;
  diagConfig.colorize = false;
  diagConfig.level = FYET_ERROR;
  s.diag = lib->diagCreate(&diagConfig);
  if (s.diag == nullptr) {
    s.error = failure("out of memory");
    return;
  }
  lib->diagCollectErrors(s.diag, true);
  // YAML 1.2 whatever the file's name, comments skipped, and no depth limit of the library's
  // own: the events are read without recursion, and the builder has its limit (rule 3).
  fy_parse_cfg config{};
  config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                 FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT |
                                                 FYPCF_SLOPPY_FLOW_INDENTATION);
  config.diag = s.diag;
  s.parser = lib->parserCreate(&config);
  if (s.parser == nullptr || lib->parserSetString(s.parser, text.data(), text.size()) != 0) {
    s.error = failure("out of memory");
    if (s.parser != nullptr) lib->parserDestroy(s.parser);
    s.parser = nullptr;
    lib->diagDestroy(s.diag);
    s.diag = nullptr;
    return;
  }
  s.lib = lib;
  s.failed = false;
}

namespace {

// libfyaml 0.7.12 recycles a key's state twice when it refuses a tab before an indicator after
// the key's ":" ("? a:<tab>:"; fixed upstream in 2022, "Fix double free in case of a bad key"),
// and destroying that parser then crashes. Such a parser is kept instead, where leak checkers
// can still reach it: a few KiB for each text refused so.
constexpr std::string_view kRecycledTwice = "cannot use tab for indentation of block entry";

void keep(fy_parser* parser) noexcept {
  static auto* kept = new std::vector<fy_parser*>;
  try {
    kept->push_back(parser);
  } catch (...) {
    // Without memory to remember it, it is left as it is.
  }
}

}  // namespace

Reader::~Reader() {
  State& s = *state_;
  if (s.lib == nullptr) return;
  if (s.keepParser)
    keep(s.parser);
  else
    s.lib->parserDestroy(s.parser);
  s.lib->diagDestroy(s.diag);
}

namespace {

// The libfyaml failure: its first collected error, located (its lines and columns count from 1).
// Sets `keepParser` when the failure leaves the parser unsafe to destroy.
Error parserError(const LibFyaml& lib, fy_diag* diag, bool& keepParser) {
  std::optional<Error> first;
  void* iterator = nullptr;
  while (fy_diag_error* e = lib.diagErrors(diag, &iterator)) {
    if (e->type != FYET_ERROR || e->msg == nullptr) continue;
    if (e->msg == kRecycledTwice) keepParser = true;
    if (first) continue;
    Mark at;
    if (e->line > 0 && e->column > 0)
      at = {static_cast<std::uint32_t>(e->line), static_cast<std::uint32_t>(e->column)};
    first = failure(e->msg, at);
  }
  return first ? std::move(*first) : failure("invalid YAML");
}

// Owns one event and frees it on every way out.
struct Event {
  const LibFyaml& lib;
  fy_parser* parser;
  fy_event* e = nullptr;
  Event(const LibFyaml& l, fy_parser* p) : lib(l), parser(p) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (e != nullptr) lib.eventFree(parser, e);
  }
};

std::string_view tokenText(const LibFyaml& lib, fy_token* token) {
  std::size_t length = 0;
  const char* text = lib.tokenText(token, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

bool isBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first line break ("\n" or "\r") in [from, end) of `text` is, or `end`.
std::size_t nextBreak(std::string_view text, std::size_t from, std::size_t end) {
  const char* base = text.data();
  const void* newline = std::memchr(base + from, '\n', end - from);
  const std::size_t stop = newline ? static_cast<const char*>(newline) - base : end;
  const void* cr = std::memchr(base + from, '\r', stop - from);
  return cr ? static_cast<const char*>(cr) - base : stop;
}

// Moves `m` over what may stand between the end of one event and the start of the next one
// (as libfyaml marks them): blanks, line breaks, comments, a closing quote (a quoted scalar ends
// before it), and `indicators`. Columns are counted in characters.
void skipBetween(std::string_view text, fy_mark& m, std::string_view indicators) {
  std::size_t i = m.input_pos;
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '\n' || c == '\r') {
      i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      ++m.line;
      m.column = 0;
    } else if (c == ' ' || c == '\t' || c == '"' || c == '\'' ||
               indicators.find(c) != std::string_view::npos) {
      ++i;
      ++m.column;
    } else {
      break;
    }
  }
  m.input_pos = i;
}

// Where a block scalar's indicator (| or >) stands: libfyaml marks the scalar at the line after
// its header. Between the end of the previous event and the indicator there are only what
// skipBetween passes and the indicators - ? : (also of ---). std::nullopt if none is found.
std::optional<fy_mark> blockIndicator(std::string_view text, fy_mark from, std::size_t before) {
  skipBetween(text, from, "-?:");
  if (from.input_pos < before && (text[from.input_pos] == '|' || text[from.input_pos] == '>'))
    return from;
  return std::nullopt;
}

}  // namespace

// Builds one document from its events. Nodes are stored when complete, so children precede
// their parent; the pending list holds the finished children of the collections still open.
class Builder {
 public:
  // Reserving by the text's size costs nothing until used, and spares a large document the
  // copies of repeated growth.
  Builder(Document& doc, const LibFyaml& lib, std::string_view text, const Mask& mask)
      : doc_(doc), lib_(lib), text_(text), mask_(mask) {
    doc_.nodes_.reserve(text.size() / 2 + 1);
    doc_.children_.reserve(text.size() / 2 + 1);
    doc_.source_ = text;
  }

  // `lastEnd`: where the event before this one ended; `ends`: where this one ends, if known.
  bool scalar(fy_event* e, const fy_mark& lastEnd, const fy_mark* ends) {
    const fy_event_scalar_data& data = e->scalar;
    const fy_scalar_style style = lib_.scalarStyle(data.value);
    const fy_mark* marked = lib_.eventStartMark(e);
    // Most scalars are plain, on one line, without anchor or tag: the text between their marks,
    // as below, with less to decide.
    if (style == FYSS_PLAIN && marked != nullptr && ends != nullptr && data.anchor == nullptr &&
        data.tag == nullptr && marked->line == ends->line &&
        marked->input_pos <= ends->input_pos && ends->input_pos <= text_.size() &&
        marked->input_pos < text_.size()) {
      if (longImplicitKey(*marked, *ends)) [[unlikely]]
        return failed("a key written without \"?\" is longer than 1024 characters",
                      markOf(*marked));
      Node n;
      n.plain = true;
      n.mark = markOf(*marked);
      n.from = static_cast<std::uint32_t>(marked->input_pos);
      n.to = static_cast<std::uint32_t>(ends->input_pos);
      n.begin = n.from;
      n.size = n.to - n.from;
      return add(n, {});
    }
    const bool quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
    // An empty plain scalar (a missing key or value) has no mark of its own.
    fy_mark at{};
    bool header = false;  // `at` is the indicator of a block scalar
    if (marked != nullptr) {
      at = *marked;
      if (quoted) {
        // Marked after its opening quote.
        if (at.input_pos > 0 && at.column > 0) {
          --at.input_pos;
          --at.column;
        }
      } else if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
        if (auto indicator = blockIndicator(text_, lastEnd, at.input_pos)) {
          at = *indicator;
          header = true;
        }
      }
    }
    bool written = false;  // the text is as written, at `marked`
    std::string_view text;
    if (header && style == FYSS_LITERAL && ends != nullptr &&
        literalText(at.input_pos, *marked, *ends, block_))
      text = block_;
    else if (style == FYSS_SINGLE_QUOTED && marked != nullptr && ends != nullptr &&
             singleQuotedText(*marked, *ends, block_))
      text = block_;
    else
      text = scalarText(data.value, style, marked, ends, written);
    const fy_mark begins = start(data.anchor, data.tag, marked != nullptr ? &at : nullptr, lastEnd);
    if (ends != nullptr) {
      if (longImplicitKey(begins, *ends)) [[unlikely]]
        return failed("a key written without \"?\" is longer than 1024 characters",
                      markOf(begins));
      if (marked != nullptr && quoted && !open_.empty() && !open_.back().flow) {
        if (auto wrong = underIndented(at, *ends, open_.back().indent, false)) [[unlikely]]
          return failed(kUnderIndented, *wrong);
      }
    }
    Node n;
    n.kind = NodeKind::scalar;
    n.plain = style == FYSS_PLAIN;
    n.tag = data.tag != nullptr ? tagOf(tokenText(lib_, data.tag)) : Tag::none;
    n.mark = markOf(begins);
    n.from = static_cast<std::uint32_t>(begins.input_pos);
    n.to = n.from;
    if (marked != nullptr && ends != nullptr) {
      std::size_t to = ends->input_pos;
      if (quoted) {
        ++to;  // the closing quote
      } else if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
        while (to > n.from && isBlankOrBreak(text_[to - 1])) --to;
      }
      n.to = static_cast<std::uint32_t>(std::min(to, text_.size()));
    }
    n.size = static_cast<std::uint32_t>(text.size());
    if (written && marked->input_pos < text_.size()) {
      n.begin = static_cast<std::uint32_t>(marked->input_pos);
    } else {
      n.begin = static_cast<std::uint32_t>(text_.size() + doc_.texts_.size());
      doc_.texts_.append(text);
    }
    return add(n, data.anchor != nullptr ? tokenText(lib_, data.anchor) : std::string_view());
  }

  bool open(fy_event* e, NodeKind kind, const fy_mark& lastEnd) {
    fy_token* anchor = kind == NodeKind::mapping ? e->mapping_start.anchor : e->sequence_start.anchor;
    fy_token* tag = kind == NodeKind::mapping ? e->mapping_start.tag : e->sequence_start.tag;
    const fy_mark* marked = lib_.eventStartMark(e);
    const fy_mark at = start(anchor, tag, marked, lastEnd);
    const Mark mark = markOf(at);
    if (open_.size() >= kMaxDepth) [[unlikely]]
      return tooDeep(mark);
    Open o;
    o.kind = kind;
    o.mark = mark;
    o.from = static_cast<std::uint32_t>(at.input_pos);
    o.pendingFrom = static_cast<std::uint32_t>(pending_.size());
    o.anchored = anchor != nullptr;
    if (o.anchored) [[unlikely]]
      openAnchors_.emplace_back(tokenText(lib_, anchor));
    o.flow = (!open_.empty() && open_.back().flow) ||
             (marked != nullptr && marked->input_pos < text_.size() &&
              (text_[marked->input_pos] == '[' || text_[marked->input_pos] == '{'));
    o.indent = marked != nullptr ? static_cast<std::uint32_t>(marked->column) : 0;
    o.flowStart = marked != nullptr ? *marked : at;
    open_.push_back(o);
    return true;
  }

  // `ends`: where the closing event ends, if known.
  bool close(const fy_mark* ends) {
    const Open o = open_.back();
    open_.pop_back();
    const Open* parent = open_.empty() ? nullptr : &open_.back();
    if (o.flow && parent != nullptr && !parent->flow && ends != nullptr) {
      if (auto wrong = underIndented(o.flowStart, *ends, parent->indent, true)) [[unlikely]]
        return failed(kUnderIndented, *wrong);
    }
    Node n;
    n.kind = o.kind;
    n.mark = o.mark;
    n.from = o.from;
    // A mapping begins at its first key at the latest (libfyaml marks a flow pair that is not
    // in braces at its colon).
    if (o.kind == NodeKind::mapping && pending_.size() > o.pendingFrom) {
      const Node& key = doc_.nodes_[pending_[o.pendingFrom]];
      if (key.from < n.from) {
        n.mark = key.mark;
        n.from = key.from;
      }
    }
    // A flow collection ends at its bracket, a block one with its last child.
    n.to = n.from;
    if (o.flow && ends != nullptr)
      n.to = static_cast<std::uint32_t>(std::min(ends->input_pos, text_.size()));
    if (!o.flow && pending_.size() > o.pendingFrom) n.to = doc_.nodes_[pending_.back()].to;
    n.begin = static_cast<std::uint32_t>(doc_.children_.size());
    n.size = static_cast<std::uint32_t>(pending_.size() - o.pendingFrom);
    doc_.children_.insert(doc_.children_.end(), pending_.begin() + o.pendingFrom, pending_.end());
    if (o.kind == NodeKind::mapping) {
      for (std::size_t i = o.pendingFrom; i < pending_.size(); i += 2) {
        const NodeID key = pending_[i];
        doc_.nodes_[key].inKey = true;
        // A collection as a key: everything in it.
        for (NodeID id = doc_.treeStart(key); id < key; ++id) doc_.nodes_[id].inKey = true;
      }
    }
    pending_.resize(o.pendingFrom);
    if (!o.anchored) return add(n, {});
    const std::string anchor = std::move(openAnchors_.back());
    openAnchors_.pop_back();
    return add(n, anchor);
  }

  // Why the last step failed.
  const Error& error() const { return error_; }

  bool alias(fy_event* e) {
    std::string_view name = tokenText(lib_, e->alias.anchor);
    auto found = anchors_.find(std::string(name));
    doc_.hasAliases_ = true;
    Mark mark = markOf(indicated(*lib_.eventStartMark(e), '*'));
    if (found == anchors_.end()) return unknownAnchor(name, mark);
    Node n;
    n.kind = NodeKind::alias;
    n.mark = mark;
    n.from = static_cast<std::uint32_t>(indicated(*lib_.eventStartMark(e), '*').input_pos);
    n.to = n.from;
    if (const fy_mark* ends = lib_.eventEndMark(e))
      n.to = static_cast<std::uint32_t>(std::min(ends->input_pos, text_.size()));
    n.begin = found->second;
    return add(n, {});
  }

 private:
  struct Open {
    NodeKind kind;
    bool flow;             // in flow style, or inside a collection that is
    bool anchored;         // its anchor's name is the last of openAnchors_
    Mark mark;
    std::uint32_t from;
    std::uint32_t pendingFrom;
    std::uint32_t indent;  // of a block collection: the column where it begins, from 0
    fy_mark flowStart;     // of a flow collection in a block one: its bracket
  };

  // The reader is told to allow flow content indented less than YAML 1.2 asks (a closing
  // bracket or quote as far in as the key before it is common in real files, and other readers
  // take it), but not less than its block collection, and never at the start of a line. Checks
  // the lines after the one of `from` up to that of `to`: blank lines, and in a flow
  // collection comment lines, may stand anywhere.
  static constexpr const char* kUnderIndented = "flow content indented less than the block it is in";

  // Where a line is, if one is, indented less than it may be (see above).
  std::optional<Mark> underIndented(const fy_mark& from, const fy_mark& to,
                                     std::uint32_t blockIndent, bool comments) const {
    const std::size_t need = std::max<std::size_t>(blockIndent, 1);
    std::size_t i = from.input_pos;
    std::uint32_t line = static_cast<std::uint32_t>(from.line);
    const std::size_t end = std::min(to.input_pos, text_.size());
    for (;;) {
      if (i >= end) return std::nullopt;
      i = nextBreak(text_, i, end);
      if (i >= end) return std::nullopt;
      i += text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n' ? 2 : 1;
      ++line;
      std::size_t spaces = 0;
      while (i + spaces < text_.size() && text_[i + spaces] == ' ') ++spaces;
      std::size_t first = i + spaces;
      while (first < text_.size() && text_[first] == '\t') ++first;
      const char c = first < text_.size() ? text_[first] : '\n';
      const bool blank = c == '\n' || c == '\r';
      if (blank || (comments && c == '#') || spaces >= need) continue;
      return Mark{line + 1, static_cast<std::uint32_t>(spaces + 1)};
    }
  }

  // A key written without "?" may be at most 1,024 characters long (libfyaml takes longer ones).
  bool longImplicitKey(const fy_mark& begins, const fy_mark& ends) const {
    constexpr int kMaxImplicitKey = 1024;
    if (open_.empty() || open_.back().kind != NodeKind::mapping ||
        (pending_.size() - open_.back().pendingFrom) % 2 != 0)
      return false;
    if (ends.line != begins.line || ends.column - begins.column <= kMaxImplicitKey) return false;
    std::size_t i = begins.input_pos;
    while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) --i;
    return i == 0 || text_[i - 1] != '?';
  }

  // Where an empty node begins, given where the event before it ended: after its own
  // indicator (: of a value, ? of a key, - of an item) in block style, and at the next token in
  // flow style or when it has no indicator.
  fy_mark emptyAt(fy_mark m) const {
    skipBetween(text_, m, {});
    if (m.input_pos >= text_.size() || open_.empty()) return m;
    const Open& in = open_.back();
    char own = in.kind == NodeKind::sequence                       ? '-'
               : (pending_.size() - in.pendingFrom) % 2 == 0 ? '?'
                                                                 : ':';
    if (in.flow && own != ':') return m;
    if (text_[m.input_pos] == own) {
      ++m.input_pos;
      ++m.column;
      if (in.flow) skipBetween(text_, m, {});
    }
    return m;
  }

  // Where a node begins: at its anchor or tag when it has one before `main`.
  // `main` is the node's own mark, if it has one; `lastEnd` where the event before ended.
  fy_mark start(fy_token* anchor, fy_token* tag, const fy_mark* main,
                const fy_mark& lastEnd) const {
    if (anchor == nullptr && tag == nullptr) return main != nullptr ? *main : emptyAt(lastEnd);
    fy_mark at{};
    bool found = main != nullptr;
    if (found) at = *main;
    auto take = [&](const fy_mark& m) {
      if (!found || m.input_pos < at.input_pos) at = m;
      found = true;
    };
    if (anchor != nullptr) {
      if (const fy_mark* m = lib_.tokenStartMark(anchor)) take(indicated(*m, '&'));
    }
    if (tag != nullptr) {
      if (const fy_mark* m = lib_.tokenStartMark(tag)) take(*m);
    }
    return found ? at : emptyAt(lastEnd);
  }

  // A scalar's text. One written on one line without escapes (plain, single-quoted without '',
  // double-quoted without \) is the text between its marks (`written` is set), which spares
  // libfyaml making it.
  std::string_view scalarText(fy_token* value, fy_scalar_style style, const fy_mark* marked,
                              const fy_mark* ends, bool& written) const {
    if (marked != nullptr && ends != nullptr && marked->line == ends->line &&
        marked->input_pos <= ends->input_pos && ends->input_pos <= text_.size()) {
      const std::string_view raw =
          text_.substr(marked->input_pos, ends->input_pos - marked->input_pos);
      if (style == FYSS_PLAIN ||
          (style == FYSS_SINGLE_QUOTED && raw.find('\'') == std::string_view::npos) ||
          (style == FYSS_DOUBLE_QUOTED && raw.find('\\') == std::string_view::npos)) {
        written = true;
        return raw;
      }
    }
    return tokenText(lib_, value);
  }

  // The text of a literal block scalar of the common form, put together from the lines between
  // its marks into `out` (libfyaml's own takes longer than reading the rest of the scalar):
  // its header "|" alone at the end of the line at `header`, its first line (at `content`)
  // indented beyond its collection, no line indented less, none of blanks only, and nothing but
  // printable ASCII.
  // False, with libfyaml left to make the text, for every other one.
  bool literalText(std::size_t header, const fy_mark& content, const fy_mark& ends,
                   std::string& out) const {
    if (header + 2 != content.input_pos || content.column != 0 || text_[header] != '|' ||
        text_[header + 1] != '\n')
      return false;
    const std::size_t end = std::min(ends.input_pos, text_.size());
    std::size_t i = content.input_pos;
    std::size_t indent = 0;
    while (i + indent < end && text_[i + indent] == ' ') ++indent;
    // Lines not indented beyond their block collection are read oddly by libfyaml (which should
    // refuse them); it gives their text.
    if (indent == 0 || (!open_.empty() && indent <= open_.back().indent)) return false;
    out.clear();
    std::size_t emptyLines = 0;  // not yet known to stand between lines of text
    while (i < end) {
      const void* found = std::memchr(text_.data() + i, '\n', end - i);
      const std::size_t stop = found ? static_cast<const char*>(found) - text_.data() : end;
      const std::string_view line = text_.substr(i, stop - i);
      std::size_t spaces = 0;
      while (spaces < line.size() && line[spaces] == ' ') ++spaces;
      if (found == nullptr) {
        // What follows the scalar on its last line: only the indentation of what comes next.
        if (spaces != line.size() || spaces >= indent) return false;
        break;
      }
      i = stop + 1;
      if (line.empty()) {
        ++emptyLines;
        continue;
      }
      if (spaces == line.size() || spaces < indent) return false;
      for (char c : line)
        if (c < 0x20 || c > 0x7e) return false;
      out.append(emptyLines, '\n');
      emptyLines = 0;
      out.append(line.substr(indent));
      out += '\n';
    }
    return !out.empty();
  }

  // The text of a single-quoted scalar with '' in it, from the text between its marks into
  // `out`: '' read as ', and lines folded (a line break between two lines of text read as a
  // blank, each empty line between them as a line break; blanks and tabs around a line break
  // dropped). False for a scalar without '', whose text is as written on one line and
  // libfyaml's otherwise. libfyaml's own (0.7.12) puts the quotes of some in the wrong places,
  // and leaks memory.
  bool singleQuotedText(const fy_mark& content, const fy_mark& ends, std::string& out) const {
    if (content.input_pos > ends.input_pos || ends.input_pos > text_.size()) return false;
    const std::string_view raw = text_.substr(content.input_pos, ends.input_pos - content.input_pos);
    if (raw.find('\'') == std::string_view::npos) return false;
    auto white = [](char c) { return c == ' ' || c == '\t'; };
    out.clear();
    std::size_t breaks = 0;  // line breaks since the last text
    std::size_t blanks = 0;  // blanks and tabs at the end of `out`
    for (std::size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (c == '\n' || c == '\r') {
        if (breaks == 0) out.resize(out.size() - blanks);
        blanks = 0;
        ++breaks;
        i += c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
        while (i < raw.size() && white(raw[i])) ++i;
        continue;
      }
      if (breaks == 1) out += ' ';
      if (breaks > 1) out.append(breaks - 1, '\n');
      breaks = 0;
      out += c;
      blanks = white(c) ? blanks + 1 : 0;
      i += c == '\'' ? 2 : 1;  // a quote in the text is written twice
    }
    if (breaks == 1) out += ' ';
    if (breaks > 1) out.append(breaks - 1, '\n');
    return true;
  }

  // libfyaml marks an anchor or alias after its indicator (& or *).
  fy_mark indicated(fy_mark m, char indicator) const {
    if (m.input_pos > 0 && m.column > 0 && text_[m.input_pos - 1] == indicator) {
      --m.input_pos;
      --m.column;
    }
    return m;
  }

  // Stores a complete node; `anchor` is its anchor's name, if any.
  bool add(const Node& n, std::string_view anchor) {
    if (doc_.nodes_.size() >= std::numeric_limits<NodeID>::max() ||
        text_.size() + doc_.texts_.size() >= std::numeric_limits<std::uint32_t>::max())
        [[unlikely]]
      return failed("document too large", n.mark);
    const auto id = static_cast<NodeID>(doc_.nodes_.size());
    doc_.nodes_.push_back(n);
    pending_.push_back(id);
    if (open_.size() >= doc_.writtenDepth_) doc_.writtenDepth_ = open_.size() + 1;
    if (!anchor.empty()) [[unlikely]]
      addAnchor(anchor, id);
    return true;
  }

  // A later anchor of the same name replaces an earlier one.
  [[gnu::noinline]] void addAnchor(std::string_view anchor, NodeID id) {
    anchors_[std::string(anchor)] = id;
  }

  // The failures of the steps, out of line so that the paths that build nodes stay small.
  [[gnu::cold, gnu::noinline]] bool failed(const char* what, Mark at) {
    error_ = failure(what, at);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool tooDeep(Mark at) {
    error_ = failure("nesting deeper than " + std::to_string(kMaxDepth) + " levels", at);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool unknownAnchor(std::string_view name, Mark at) {
    error_ = failure("unknown anchor " + quoted(name, mask_), at);
    return false;
  }

  Document& doc_;
  const LibFyaml& lib_;
  std::string_view text_;
  const Mask& mask_;
  std::vector<Open> open_;
  std::vector<std::string> openAnchors_;  // of the open collections that have one
  std::vector<NodeID> pending_;
  std::unordered_map<std::string, NodeID> anchors_;
  std::string block_;  // the text of the last literal block scalar made by literalText
  Error error_;
};

Result<std::optional<Document>> Reader::next() {
  State& s = *state_;
  if (s.failed) return s.error;
  if (s.ended) return std::optional<Document>();

  auto fail = [&s](Error e) {
    s.failed = true;
    s.error = e;
    return e;
  };
  // The next event; false on a failure.
  auto parse = [&s](Event& ev) {
    ev.e = s.lib->parserParse(s.parser);
    return ev.e != nullptr;
  };

  if (!s.started) {
    // A UTF-16 or UTF-32 text (by its byte-order mark) would be read converted, and the text
    // sent on would not be the document that was checked.
    const std::string_view t = s.text;
    const char* other = t.starts_with(std::string_view("\xFF\xFE\0\0", 4)) ||
                                t.starts_with(std::string_view("\0\0\xFE\xFF", 4))
                            ? "cli.yamlUTF32"
                        : t.starts_with("\xFF\xFE") || t.starts_with("\xFE\xFF") ? "cli.yamlUTF16"
                                                                                 : nullptr;
    if (other) return fail(Error::domain("cli.yaml", other, 0, 0, Error::Detail::message));
    if (auto at = firstInvalidUtf8(t)) return fail(failure("invalid UTF-8", *at));
    Event ev(*s.lib, s.parser);
    if (!parse(ev)) return fail(parserError(*s.lib, s.diag, s.keepParser));
    if (const fy_mark* end = s.lib->eventEndMark(ev.e)) s.lastEnd = *end;
    s.started = true;  // the first event is always the stream start
  }

  {
    Event ev(*s.lib, s.parser);
    if (!parse(ev)) return fail(parserError(*s.lib, s.diag, s.keepParser));
    if (const fy_mark* end = s.lib->eventEndMark(ev.e)) s.lastEnd = *end;
    if (ev.e->type == FYET_STREAM_END) {
      s.ended = true;
      return std::optional<Document>();
    }
  }

  Document doc;
  Builder builder(doc, *s.lib, s.text, s.mask);
  for (;;) {
    const fy_mark lastEnd = s.lastEnd;
    Event ev(*s.lib, s.parser);
    if (!parse(ev)) return fail(parserError(*s.lib, s.diag, s.keepParser));
    // Where this event ends, for the next one.
    const fy_mark* ends = s.lib->eventEndMark(ev.e);
    if (ends != nullptr) s.lastEnd = *ends;
    bool step = false;
    switch (ev.e->type) {
      case FYET_SCALAR:
        step = builder.scalar(ev.e, lastEnd, ends);
        break;
      case FYET_SEQUENCE_START:
        step = builder.open(ev.e, NodeKind::sequence, lastEnd);
        break;
      case FYET_MAPPING_START:
        step = builder.open(ev.e, NodeKind::mapping, lastEnd);
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        step = builder.close(ends);
        break;
      case FYET_ALIAS:
        step = builder.alias(ev.e);
        break;
      case FYET_DOCUMENT_END:
        if (doc.nodeCount() == 0) return fail(failure("empty document"));
        return std::optional<Document>(std::move(doc));
      default:
        return fail(failure("unexpected YAML event"));
    }
    if (!step) return fail(builder.error());
  }
}

// ---- Values ----

Value::Type scalarType(const Node& node, std::string_view s) {
  switch (node.tag) {
    case Tag::null:
      return Value::Type::null;
    case Tag::boolean:
      return Value::Type::boolean;
    case Tag::integer:
      return Value::Type::integer;
    case Tag::floating:
      return Value::Type::floating;
    case Tag::string:
    case Tag::other:
      return Value::Type::string;
    case Tag::none:
      break;
  }
  if (!node.plain) return Value::Type::string;
  if (s.empty()) return Value::Type::null;
  // By the first character: most keys and texts are told apart from every null, boolean and
  // number by it.
  switch (s[0]) {
    case '~':
      return s.size() == 1 ? Value::Type::null : Value::Type::string;
    case 'n':
    case 'N':
      return s == "null" || s == "Null" || s == "NULL" ? Value::Type::null : Value::Type::string;
    case 't':
    case 'T':
      return s == "true" || s == "True" || s == "TRUE" ? Value::Type::boolean : Value::Type::string;
    case 'f':
    case 'F':
      return s == "false" || s == "False" || s == "FALSE" ? Value::Type::boolean
                                                          : Value::Type::string;
    case '.':
    case '+':
    case '-':
      break;
    default:
      if (!ascii::isDigit(s[0])) return Value::Type::string;
  }
  if (isCoreInt(s)) return Value::Type::integer;
  if (isCoreFloat(s)) return Value::Type::floating;
  return Value::Type::string;
}

Value::Type Value::type() const {
  const Node& n = doc_->node(id_);
  switch (n.kind) {
    case NodeKind::sequence:
      return Type::sequence;
    case NodeKind::mapping: {
      auto kids = doc_->children(id_);
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        NodeID key = doc_->resolve(kids[i]);
        const Node& k = doc_->node(key);
        if (k.kind != NodeKind::scalar || scalarType(k, doc_->text(key)) != Type::string)
          return Type::otherMapping;
      }
      return Type::mapping;
    }
    default:
      return scalarType(n, doc_->text(id_));
  }
}

std::optional<Value> Value::member(std::string_view name) const {
  if (doc_->node(id_).kind != NodeKind::mapping) return std::nullopt;
  auto kids = doc_->children(id_);
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    NodeID key = doc_->resolve(kids[i]);
    if (doc_->node(key).kind == NodeKind::scalar && doc_->text(key) == name)
      return Value(*doc_, kids[i + 1]);
  }
  return std::nullopt;
}

namespace {

// Gives equal keys equal numbers (rule 5): scalars by their text, collections by kind and the
// numbers of their children. Each node is numbered once, so the work is linear in the written
// document even when aliases repeat a collection.
class KeyNumbers {
 public:
  explicit KeyNumbers(const Document& doc) : doc_(doc) {}

  // Recursion depth is bounded by the expanded depth, which toValue checks first.
  std::uint32_t of(NodeID id) {
    id = doc_.resolve(id);
    if (auto found = memo_.find(id); found != memo_.end()) return found->second;
    const Node& n = doc_.node(id);
    std::string signature;
    if (n.kind == NodeKind::scalar) {
      signature = "s";
      signature += doc_.text(id);
    } else {
      signature = n.kind == NodeKind::mapping ? "m" : "q";
      for (NodeID child : doc_.children(id)) {
        std::uint32_t number = of(child);
        signature.append(reinterpret_cast<const char*>(&number), sizeof number);
      }
    }
    std::uint32_t number =
        numbers_.try_emplace(std::move(signature), static_cast<std::uint32_t>(numbers_.size()))
            .first->second;
    memo_.emplace(id, number);
    return number;
  }

 private:
  const Document& doc_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::unordered_map<NodeID, std::uint32_t> memo_;
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The smallest position whose key equals a key at an earlier position, or kNone.
template <typename Key>
std::size_t firstRepeat(std::vector<std::pair<Key, std::size_t>>& keys) {
  std::sort(keys.begin(), keys.end());
  std::size_t first = kNone;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].first == keys[i - 1].first) first = std::min(first, keys[i].second);
  }
  return first;
}

}  // namespace

Result<Value> toValue(const Document& doc, const Mask& mask, Fault* fault) {
  auto failed = [fault](Fault what, Error e) {
    if (fault != nullptr) *fault = what;
    return e;
  };
  const NodeID root = doc.root();
  const Node& r = doc.node(root);
  if (r.kind == NodeKind::sequence)
    return failed(Fault::root, failure("the document is a sequence, not a mapping", r.mark));
  if (r.kind == NodeKind::scalar && scalarType(r, doc.text(root)) != Value::Type::null)
    return failed(Fault::root, failure("the document is a scalar, not a mapping", r.mark));

  // Expanded size and depth of every node, children first (they come first in the tree).
  // Both saturate just past their limits, so they fit in small integers. A document without
  // aliases is as large and as deep as written, which the reader has counted.
  static_assert(kMaxExpandedNodes < std::numeric_limits<std::uint32_t>::max() / 2);
  static_assert(kMaxDepth < std::numeric_limits<std::uint16_t>::max());
  const bool asWritten = !doc.hasAliases() && doc.nodeCount() <= kMaxExpandedNodes &&
                         doc.writtenDepth() <= kMaxDepth;
  std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> expanded(asWritten ? 0 : doc.nodeCount());
  std::vector<std::uint16_t, LargeAllocator<std::uint16_t>> depth(asWritten ? 0 : doc.nodeCount());
  for (NodeID id = 0; !asWritten && id < doc.nodeCount(); ++id) {
    const Node& n = doc.node(id);
    if (n.kind == NodeKind::alias) {
      expanded[id] = expanded[n.begin];
      depth[id] = depth[n.begin];
      continue;
    }
    std::uint64_t size = 1;
    std::uint16_t deepest = 0;
    for (NodeID child : doc.children(id)) {
      size += expanded[child];
      deepest = std::max(deepest, depth[child]);
    }
    expanded[id] = static_cast<std::uint32_t>(std::min(size, kMaxExpandedNodes + 1));
    depth[id] = static_cast<std::uint16_t>(deepest + 1);
    if (expanded[id] > kMaxExpandedNodes)
      return failed(Fault::bounds,
                    failure("the document expands through its aliases to too many nodes", n.mark));
    if (depth[id] > kMaxDepth)
      return failed(Fault::bounds, failure("aliases nest the document deeper than " +
                                               std::to_string(kMaxDepth) + " levels",
                                           n.mark));
  }

  // Repeated keys: scalar keys compared by text, the rare collection keys by number. The
  // earliest key, in document order, that repeats an earlier one of its mapping is reported.
  // A mapping of a few keys compares each with those before it; a larger one sorts them.
  constexpr std::size_t kFewKeys = 8;
  KeyNumbers numbers(doc);
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  std::vector<std::pair<std::uint32_t, std::size_t>> collections;
  const auto count = static_cast<NodeID>(doc.nodeCount());
  for (NodeID id = 0; id < count; ++id) {
    if (doc.node(id).kind != NodeKind::mapping) continue;
    auto kids = doc.children(id);
    std::size_t repeat = kNone;
    if (kids.size() <= 2 * kFewKeys) {
      for (std::size_t i = 2; i < kids.size() && repeat == kNone; i += 2) {
        const NodeID key = doc.resolve(kids[i]);
        const bool scalar = doc.node(key).kind == NodeKind::scalar;
        for (std::size_t j = 0; j < i; j += 2) {
          const NodeID other = doc.resolve(kids[j]);
          if (scalar != (doc.node(other).kind == NodeKind::scalar)) continue;
          if (scalar ? doc.text(key) == doc.text(other) : numbers.of(key) == numbers.of(other)) {
            repeat = i;
            break;
          }
        }
      }
    } else {
      texts.clear();
      collections.clear();
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        NodeID key = doc.resolve(kids[i]);
        if (doc.node(key).kind == NodeKind::scalar)
          texts.emplace_back(doc.text(key), i);
        else
          collections.emplace_back(numbers.of(key), i);
      }
      repeat = firstRepeat(texts);
      if (std::size_t other = firstRepeat(collections); other < repeat) repeat = other;
    }
    if (repeat == kNone) continue;
    NodeID key = doc.resolve(kids[repeat]);
    std::string shown =
        doc.node(key).kind == NodeKind::scalar ? " " + quoted(doc.text(key), mask) : "";
    return failed(Fault::duplicateKey,
                  failure("duplicate mapping key" + shown, doc.node(kids[repeat]).mark));
  }

  if (r.kind == NodeKind::mapping) {
    auto kids = doc.children(root);
    for (std::size_t i = 0; i < kids.size(); i += 2) {
      if (doc.node(doc.resolve(kids[i])).kind != NodeKind::scalar)
        return failed(Fault::root,
                      failure("a key of the document is not a scalar", doc.node(kids[i]).mark));
    }
  }
  return Value(doc, root);
}

}  // namespace kovra::yaml
