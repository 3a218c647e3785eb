#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/app.hpp"

namespace kovra {

// The dispatcher: runs one command from `args` (without the program name). Returns nothing on
// success or one error value whose text is the final, unmasked message.
Result<void> Run(App& app, const std::vector<std::string>& args, std::string_view version);

}  // namespace kovra
