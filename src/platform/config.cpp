#include "platform/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

namespace kovra {
namespace {

Error systemError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// The directory that holds `path`: "." for a bare name or the empty path, "/" for a name in the
// root. Trailing and repeated slashes are dropped, as dirname(3) does.
std::string directoryOf(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "dir/" names "dir", held by "."
  std::string::size_type slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `dir` and any missing ancestors with mode 0700; an existing directory is fine.
Result<void> makeDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("create directory", dir, ENOTDIR);
  }
  std::string parent = directoryOf(dir);
  if (parent != dir) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // Another process may have created it in the meantime.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return systemError("create directory", dir, err);
}

struct Temporary {
  int fd = -1;
  std::string name;
};

// A new ".kovra-<random>" file in `dir`, created exclusively with mode 0600.
Result<Temporary> createTemporary(const std::string& dir) {
  std::string prefix = dir == "/" ? "/.kovra-" : dir + "/.kovra-";
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return std::move(suffix).error();
    std::string name = prefix + *suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Temporary{fd, std::move(name)};
    err = errno;
    if (err == EINTR) err = EEXIST;  // try again with another name
  }
  return systemError("create temporary file in", dir, err);
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<Config> readConfig(const std::string& path, const CancelContext* cancel) {
  BoundedRead file = readBounded(path, kMaxConfigBytes, cancel);
  switch (file.status) {
    case BoundedRead::Status::ok:
      break;
    case BoundedRead::Status::cannotOpen:
      if (file.error == ENOENT) return Config{};  // also the empty path and a missing directory
      return systemError("open", path, file.error);
    case BoundedRead::Status::cannotRead:
      return systemError("read", path, file.error);
    case BoundedRead::Status::tooLarge:
      return Error("read " + path + ": file too large");
  }
  const std::string& data = file.text;

  Config config;
  json::Record record;
  record.field("endpoint", &config.Endpoint)
      .field("workspaceId", &config.WorkspaceID)
      .field("instanceId", &config.InstanceID)
      .field("operatorId", &config.OperatorID)
      .field("expiresAt", &config.ExpiresAt);
  if (auto decoded = json::decode(data, record); !decoded) {
    return Error("decode " + path + ": " + decoded.error().message());
  }
  return config;
}

std::string encodeConfig(const Config& config) {
  std::string out = "{\n  \"endpoint\": ";
  json::appendQuoted(out, config.Endpoint);
  out += ",\n  \"workspaceId\": ";
  json::appendQuoted(out, config.WorkspaceID);
  out += ",\n  \"instanceId\": ";
  json::appendQuoted(out, config.InstanceID);
  out += ",\n  \"operatorId\": ";
  json::appendQuoted(out, config.OperatorID);
  out += ",\n  \"expiresAt\": ";
  out += std::to_string(config.ExpiresAt);
  out += "\n}";
  return out;
}

Result<void> writeConfig(const std::string& path, const Config& config) {
  // A file that readConfig would refuse would lock every later command out, login included.
  std::string bytes = encodeConfig(config);
  if (bytes.size() > kMaxConfigBytes) return Error("encode " + path + ": configuration too large");

  std::string dir = directoryOf(path);
  if (auto made = makeDirectories(dir); !made) return made;

  auto temporary = createTemporary(dir);
  if (!temporary) return std::move(temporary).error();
  const auto& [fd, name] = *temporary;

  if (auto written = writeAll(fd, bytes, name); !written) {
    ::close(fd);
    ::unlink(name.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return systemError("close", name, err);
  }
  // rename(2) replaces a symbolic link at `path` itself, never the file it points to, and
  // readers see either the old or the new file whole.
  if (::rename(name.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return systemError("rename to", path, err);
  }
  return {};
}

}  // namespace kovra
