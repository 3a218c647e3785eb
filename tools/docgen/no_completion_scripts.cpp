// kovra-docgen writes the completion scripts that kovra embeds, so it cannot embed them itself;
// it never runs the completion command.

#include "cli/completion_scripts.hpp"

namespace kovra {

std::string_view completionScript(std::string_view) { return {}; }

}  // namespace kovra
