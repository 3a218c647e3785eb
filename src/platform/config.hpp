#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"

namespace kovra {

// The scope remembered by the last successful login. Never holds the token.
struct Config {
  std::string Endpoint;        // endpoint
  std::string WorkspaceID;     // workspaceId
  std::string InstanceID;      // instanceId
  std::string OperatorID;      // operatorId
  std::int64_t ExpiresAt = 0;  // expiresAt, milliseconds since the Unix epoch

  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t kMaxConfigBytes = 65536;

// Reads the configuration at `path`. A missing file (or an empty path, or a missing directory)
// gives the zero Config. A file over 65,536 bytes, unreadable, or not decoding into a Config
// is an error (internal text). A read blocked on a FIFO or a terminal ends with an error once
// `cancel` (when given) is cancelled.
Result<Config> readConfig(const std::string& path, const CancelContext* cancel = nullptr);

// Replaces the file at `path` with `config` through a ".kovra-*" temporary file in the same
// directory (mode 0600; a missing directory is created with mode 0700) and a rename. On any
// failure the old file is untouched and no temporary file is left. An encoding over
// kMaxConfigBytes, which readConfig would refuse, is an error and nothing is written. Errors have
// internal texts.
Result<void> writeConfig(const std::string& path, const Config& config);

// The bytes writeConfig writes for `config`.
std::string encodeConfig(const Config& config);

}  // namespace kovra
