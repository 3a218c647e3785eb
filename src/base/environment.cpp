/*
 * Reads one variable of the process environment, giving an empty string when it is unset.
 */
#include "base/environment.hpp"

#include <cstdlib>

namespace kovra {

std::string processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace kovra
