#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"

namespace kovra {

// A byte-stream writer: standard output, standard error, or a string in tests.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails; the error's text says what failed.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Whether the bytes reach a terminal (for colour); false unless a writer knows better.
  virtual bool isTerminal() const { return false; }
  // The width in columns of the terminal the bytes reach; 0 when unknown or not a terminal.
  virtual std::size_t terminalWidth() const { return 0; }
};

// Writes straight to a file descriptor with write(2), retrying short writes and EINTR, unless
// `cancel` (when given) has been cancelled: then a write that a signal interrupted fails, so one
// blocked on a full pipe ends.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name, const CancelContext* cancel = nullptr)
      : fd_(fd), name_(std::move(name)), cancel_(cancel) {}
  Result<void> write(std::string_view bytes) override;
  bool isTerminal() const override;
  std::size_t terminalWidth() const override;

 private:
  int fd_;
  std::string name_;  // for the error text, e.g. "/dev/stdout"
  const CancelContext* cancel_;
};

// Collects everything written; for tests and for callers that buffer.
class StringWriter : public Writer {
 public:
  Result<void> write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

}  // namespace kovra
