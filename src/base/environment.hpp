#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kovra {

// A lookup of environment variables; unset and empty both read as "".
using Environment = std::function<std::string(std::string_view name)>;

// The process environment: the only code that reads it. Everything else asks an Environment
// (App::Getenv, which main leaves at this one).
std::string processEnvironment(std::string_view name);

}  // namespace kovra
