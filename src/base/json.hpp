#pragma once

// The project's JSON reader and writer.
//
// Reader rules (every decoding in the program uses them):
//  1. The input must be exactly one JSON value, with optional surrounding white space
//     (space, tab, LF, CR). Anything after it fails.
//  2. Numbers keep their text exactly as written (1.50, 1e3, -0, 30-digit integers).
//  3. Inside one object a repeated member name takes its last value.
//  4. Invalid UTF-8 inside strings becomes U+FFFD, one per bad byte; a lone surrogate
//     escape (\ud800 without its pair, or a lone low half) becomes U+FFFD.
//  5. Nesting deeper than kMaxDepth fails cleanly (no stack overflow).
//
// Record filling (decode + Record) adds:
//  6. Members are matched to record fields by name: an exact match first, otherwise a match
//     without regard to ASCII letter case. Members that match nothing are ignored (their values
//     must still be well-formed JSON).
//  7. A member whose value is null leaves the field as it is (the zero value when fresh).
//  8. A value of the wrong JSON type fails the whole decoding: a string for a number, a
//     fraction, exponent or out-of-range number for an integer, anything but true/false for a
//     boolean, a number for a string.
//
// Writer rules: compact unless Layout::indented (two spaces a level, ": " after names, no
// trailing newline; "{}" and "[]" for empty containers); object members in ascending byte
// order of their names; "<", ">", "&", U+2028, U+2029 written as \u003c \u003e \u0026
// \u2028 \u2029; control characters as the escapes JSON requires, and DEL and the C1 controls
// (U+0080..U+009F) as \u007f and \u0080..\u009f, so that no terminal control reaches a
// terminal raw; everything else as UTF-8.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/large_string.hpp"
#include "base/result.hpp"

namespace kovra::json {

inline constexpr int kMaxDepth = 10000;

// A generic JSON value. Objects are maps, so members come out sorted by name and a repeated
// name keeps its last value.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(bool b);
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  // A number written exactly as `text` (which must be a valid JSON number).
  static Value number(std::string text);
  static Value integer(std::int64_t n);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool boolean() const { return bool_; }
  // The number's text, or the string's (decoded, valid UTF-8) contents.
  const std::string& text() const { return text_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  bool operator==(const Value&) const = default;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// Parses `text`, which must hold exactly one JSON value. The error text is internal.
Result<Value> parse(std::string_view text);

enum class Layout { compact, indented };

// Secrets the writer keeps out of its output. The writer looks for them in the decoded text of
// every string, member name, number and literal, and again in the encoded form of each (with
// its quotes and a following "," or ":"), and puts replacement() in the place of the decoded
// characters of each occurrence: so no escape form of a secret, and no part of one that ends
// at a quote, is written. A number or literal that shows a secret is written as the string
// replacement(). The output stays one valid JSON document.
class Masker {
 public:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  virtual ~Masker() = default;
  // Where `text` shows a secret: left to right, without overlaps; empty when nowhere.
  virtual std::vector<Span> find(std::string_view text) const = 0;
  // What stands in a secret's place; it must not itself contain a secret.
  virtual std::string_view replacement() const = 0;
};

// Encodes `v` by the writer rules, masking what `masker` (when given) finds.
std::string write(const Value& v, Layout layout = Layout::compact, const Masker* masker = nullptr);

// The indented encoding of the one JSON value in `text`: the same bytes as
// write(*parse(text), Layout::indented, masker), made without building a Value (for text of many
// small values that tree takes ten times the text) and handed out as it is made, so that memory
// stays within a small multiple of the text whatever its shape. The encoding is handed to `sink`
// in order: pieces of about 64 KiB, each ending just after a line feed, then the rest with
// `last` set. Nothing reaches `sink` unless the whole text reads without error. Returns the
// reader's error (internal text), or the first error of `sink`, which ends the writing at once
// (nothing more is made): a sink stops the work by failing, also on an interrupt.
Result<void> reindent(std::string_view text,
                      const std::function<Result<void>(std::string_view piece, bool last)>& sink,
                      const Masker* masker = nullptr);

// Appends to `out` what reindent writes for `text`, as the value of a member or element at
// nesting depth `level`: every line after the first `level` levels further in. `text` must be one
// JSON value that this reader has already read without error (an Element's raw() text, or such
// texts joined into an array); it is not checked again.
void appendReindented(std::string& out, std::string_view text, int level,
                      const Masker* masker = nullptr);

// Appends `s` as a quoted JSON string by the writer rules (invalid UTF-8 becomes U+FFFD).
void appendQuoted(std::string& out, std::string_view s);

class Element;

// How one JSON object fills a record: a list of named fields with their targets. Targets are
// written only when the matching member holds a non-null value of the right type, and only once
// the whole decoding has succeeded: a failed decoding leaves every target as it was. (Array
// elements are handed to their callbacks before that: those of array() once the whole input has
// proved well-formed, those of arrayAsRead() as they are read.)
class Record {
 public:
  Record& field(std::string_view name, std::string* target);
  Record& field(std::string_view name, LargeString* target);  // for texts that may be large
  Record& field(std::string_view name, std::int64_t* target);
  Record& field(std::string_view name, bool* target);
  // A string member's contents without a copy: a view of the input when the string needs no
  // decoding, otherwise of the record's own decoded copy. It stays valid while the input lives
  // and until the record's next decoding, whichever ends first: for values used at once, such as
  // those of the elements of an array handed out as they are read.
  Record& view(std::string_view name, std::string_view* target);
  // The raw text of the member's value, byte for byte as it stood in the input ("null"
  // included). Left as std::nullopt when the member is absent.
  Record& raw(std::string_view name, std::optional<std::string_view>* target);
  // An array member whose elements are handed one by one to `element`. `*present` becomes true
  // when the member holds an array (not when it is absent or null). A non-array, non-null value
  // fails the decoding; so does the first element for which `element` fails.
  Record& array(std::string_view name, std::function<Result<void>(Element&)> element,
                bool* present);
  // Like array(), but in one pass: the elements are handed out as they are read, before the rest
  // of the input has been checked. `restart` is called whenever a member of this name begins (an
  // array or null), so that the elements of an earlier member of the same name can be dropped.
  // When the decoding fails, what the callbacks kept is the caller's to drop.
  Record& arrayAsRead(std::string_view name, std::function<Result<void>(Element&)> element,
                      std::function<void()> restart, bool* present);

  struct Field;
  const std::vector<Field>& fields() const { return fields_; }

  // A field's value read but not yet stored. Kept with the record, so that a record used for
  // many decodings reuses the strings' memory.
  struct Staged {
    // A string that needs no decoding is staged as a view of the input, copied when stored.
    bool isView = false;
    std::string_view view;
    std::string text;
    LargeString largeText;
    std::int64_t number = 0;
    bool boolean = false;
    std::string_view raw;
  };
  std::vector<Staged>& staged() const { return staged_; }
  // Which staged values are set: bit i % 64 of word i / 64 for field i.
  std::vector<std::uint64_t>& setBits() const { return setBits_; }

 private:
  std::vector<Field> fields_;
  mutable std::vector<Staged> staged_;
  mutable std::vector<std::uint64_t> setBits_;
};

// One field of a Record: the member name it matches and where its value goes.
struct Record::Field {
  struct ArrayTarget {
    std::function<Result<void>(Element&)> element;
    bool* present;
    std::function<void()> restart;  // set for arrays handed out as they are read
  };
  std::string name;
  std::variant<std::string*, LargeString*, std::int64_t*, bool*, std::optional<std::string_view>*,
               ArrayTarget, std::string_view*>
      target;
  // The target's kind: its index in `target`.
  enum Kind : std::size_t { kText, kLargeText, kInteger, kBoolean, kRaw, kArray, kView };
  // The name as a member of compact JSON text writes it, quoted and followed by its colon; empty
  // when the name holds a byte that JSON escapes or a non-ASCII byte.
  std::string key;
  // The key's first eight bytes (fewer for a shorter key, the rest zero) and a mask of the bytes
  // that count, as loaded from memory: a quick first test of the key at the cursor.
  std::uint64_t keyHead = 0;
  std::uint64_t keyMask = 0;
  // For a key of 9 to 16 bytes, its last eight bytes: with the first eight they are the whole key.
  std::uint64_t keyTail = 0;
};

// One element of an array being decoded; valid only inside the element callback.
class Element {
 public:
  virtual ~Element() = default;
  // Fills `record` from this element, which must be an object or null.
  virtual Result<void> decode(const Record& record) = 0;
  // The element's raw text.
  virtual std::string_view raw() const = 0;
};

// Decodes `text` (exactly one JSON value) into `record`. The value null leaves the record
// unchanged; any other non-object value fails. The error text is internal.
Result<void> decode(std::string_view text, const Record& record);

// Decodes the object `text` into `record` and, in the same pass, the object value of its member
// `member` into `inner`, as decode(value, inner) would fill it; `record` has no field of that
// name. Once the whole text has decoded, `record`'s fields are stored and `keep` is asked; only
// when it answers true are `inner`'s array() elements handed out and its fields stored.
// This is the one pass of the common case. It fails (internal text) wherever decode(text,
// record) would, and besides when the member is absent, repeated, named in other letter case,
// null or not an object, or when its value does not decode into `inner`: the caller then takes
// the member's raw text and decodes it apart, which tells those cases apart. When it fails or
// `keep` says no, nothing of `inner` is stored, and the restart callbacks of `inner`'s
// arrayAsRead() fields are called if their elements may have been handed out.
Result<void> decodeMember(std::string_view text, const Record& record, std::string_view member,
                          const Record& inner, const std::function<bool()>& keep);

}  // namespace kovra::json
