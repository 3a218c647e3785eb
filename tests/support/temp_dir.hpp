#pragma once

// The one temporary directory of the tests.

#include <string>
#include <string_view>

namespace kovra::test {

// A fresh private directory (mode 0700) under the system's temporary directory, its name begun
// by `prefix`; removed with everything in it when the object goes. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kovra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kovra::test
