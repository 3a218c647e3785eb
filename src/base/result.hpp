#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kovra {

// Why an exchange with the platform got no usable answer, as far as the transport can tell;
// kept on the error for --verbose, never part of the error's text.
struct TransportFault {
  enum class Kind : std::uint8_t {
    other,              // a failure of no class below (see `reason`)
    noLibrary,          // the HTTP library could not be loaded
    nameResolution,     // the host name did not resolve
    connectionRefused,  // nothing listens at the host and port
    connectFailed,      // no connection for another reason (unreachable, ...)
    tlsVerification,    // the peer's certificate was not accepted
    tlsHandshake,       // TLS failed otherwise
    timedOut,           // a time limit passed (see `limit`)
    reset,              // the connection was reset or closed before an answer
    proxyRefused,       // the proxy refused the tunnel or could not be used
    cancelled,          // the command was interrupted
  };
  enum class Limit : std::uint8_t { none, total, responseHeaders, idle };

  Kind kind = Kind::other;
  Limit limit = Limit::none;  // of timedOut
  std::string host;           // the endpoint's host and port, when the URL names them
  int port = 0;
  std::string reason;  // the library's own words (TLS verification, ...), "" when none
};

// A failure as a value. `message` is the final text a user may see (a catalogue message for
// user-facing failures). `code` is the platform's machine-readable error code of a refused
// platform request (an apiRequestError); it is never shown, but callers may examine it, and
// the HTTP status of such a refusal when it came as a non-2xx answer.
//
// Domain code returns failures not yet put into words (Error::domain): the catalogue key of the
// message, a detail, and the line and column of the input it is about. Their message is empty
// until the command line renders them.
class Error {
 public:
  enum class Kind { plain, api, transport, domain };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // What the detail of a domain failure is: text of the input or of a library, masked and made
  // terminal-safe when shown; the name of a member of the input's schema, shown as it is; or
  // the catalogue key of the program's own reason, shown in the user's language.
  enum class Detail : std::uint8_t { input, member, message };

  // A domain failure: catalogue `key`, an optional `detail` of the kind `what`, and a 1-based
  // `line` and `column` of the input (0 when there is none).
  static Error domain(std::string key, std::string detail = {}, int line = 0, int column = 0,
                      Detail what = Detail::input) {
    Error e;
    e.kind_ = Kind::domain;
    e.code_ = std::move(key);
    e.detail_ = std::move(detail);
    e.line_ = line;
    e.column_ = column;
    e.detailKind_ = what;
    return e;
  }

  // The error of a platform request that reached the platform and was refused; `httpStatus`
  // is 0 when the refusal came inside a 2xx answer.
  static Error api(std::string code, std::string message, int httpStatus = 0) {
    Error e(std::move(message));
    e.kind_ = Kind::api;
    e.code_ = std::move(code);
    e.httpStatus_ = httpStatus;
    return e;
  }
  // The error of a platform request that got no answer at all (connection, time limit).
  static Error transport(std::string message) {
    Error e(std::move(message));
    e.kind_ = Kind::transport;
    return e;
  }

  // What --verbose tells beside the message: the transport fault of a request that got no
  // answer, or the refusal of a request that got one (the status, the platform's code when
  // it is not the api error's own, and the Retry-After header as sent), and a line already put
  // into words where the failure was found (which word of the command line, and why).
  struct Diagnosis {
    std::optional<TransportFault> transport;
    int status = 0;
    std::string code;
    std::string retryAfter;
    bool stream = false;  // the refusal was of the live log stream
    std::string note;
  };
  Error& withTransport(TransportFault fault) {
    edit().transport = std::move(fault);
    return *this;
  }
  Error& withRefusal(int status, std::string code, std::string retryAfter = {}) {
    Diagnosis& d = edit();
    d.status = status;
    d.code = std::move(code);
    d.retryAfter = std::move(retryAfter);
    return *this;
  }
  Error& withStreamRefusal(int status, std::string code, std::string retryAfter) {
    withRefusal(status, std::move(code), std::move(retryAfter));
    edit().stream = true;
    return *this;
  }
  Error& withNote(std::string note) {
    edit().note = std::move(note);
    return *this;
  }
  // Takes over what `other` recorded (an error put into words keeps its diagnosis).
  Error& withDiagnosisOf(const Error& other) {
    diagnosis_ = other.diagnosis_;
    return *this;
  }
  // Null when nothing was recorded.
  const Diagnosis* diagnosis() const { return diagnosis_.get(); }
  const TransportFault* transportFault() const {
    return diagnosis_ && diagnosis_->transport ? &*diagnosis_->transport : nullptr;
  }
  // The HTTP status of a refusal: of an api error, or recorded by withRefusal; 0 when none.
  int refusalStatus() const {
    if (httpStatus_) return httpStatus_;
    return diagnosis_ ? diagnosis_->status : 0;
  }
  // The platform's code of a refusal: of an api error, or recorded by withRefusal.
  std::string_view platformCode() const {
    if (isApi()) return code_;
    return diagnosis_ ? std::string_view(diagnosis_->code) : std::string_view();
  }

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  bool isApi() const { return kind_ == Kind::api; }
  bool isTransport() const { return kind_ == Kind::transport; }
  int httpStatus() const { return httpStatus_; }

  bool isDomain() const { return kind_ == Kind::domain; }
  // Of a domain failure: its catalogue key, detail (and what it is), line and column; "" or 0
  // otherwise.
  std::string_view key() const { return isDomain() ? std::string_view(code_) : ""; }
  const std::string& detail() const { return detail_; }
  Detail detailKind() const { return detailKind_; }
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  std::string message_;
  std::string code_;  // the platform's code, or the catalogue key of a domain failure
  std::string detail_;
  int line_ = 0;
  int column_ = 0;
  Kind kind_ = Kind::plain;
  Detail detailKind_ = Detail::input;
  int httpStatus_ = 0;
  // Shared between copies; copied before a change. Null for nearly every error, so an error
  // costs one pointer more.
  std::shared_ptr<const Diagnosis> diagnosis_;

  Diagnosis& edit() {
    auto copy =
        diagnosis_ ? std::make_shared<Diagnosis>(*diagnosis_) : std::make_shared<Diagnosis>();
    Diagnosis& d = *copy;
    diagnosis_ = std::move(copy);
    return d;
  }
};

// Either a value or an Error. g++ 12 has no std::expected under C++20, hence this small one.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success is one null pointer, so that the many statuses of a hot path cost next to nothing;
// only a failure allocates its Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
  Result(const Result& other)
      : error_(other.error_ ? std::make_unique<Error>(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<Error>(*other.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The error; an empty one for a success.
  const Error& error() const& { return error_ ? *error_ : none(); }
  Error error() && { return error_ ? std::move(*error_) : Error(); }

 private:
  static const Error& none() {
    static const Error empty;
    return empty;
  }
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace kovra
