#pragma once

#include <string_view>

namespace kovra {

// The completion script of `shell` ("bash", "zsh" or "fish") exactly as the build installs it;
// empty for any other name. kovra links the scripts that kovra-docgen wrote at build time;
// kovra-docgen itself, which runs before they exist, links a version without any.
std::string_view completionScript(std::string_view shell);

}  // namespace kovra
