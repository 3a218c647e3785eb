// completion: the script that the build installs for the shell named.

#include "cli/completion_scripts.hpp"
#include "cli/handlers.hpp"

namespace kovra {

Result<void> completionCommand(App& app, const Call& call) {
  // The shell name was checked against kShells with the other arguments.
  return app.Out->write(completionScript(call.operands.front()));
}

}  // namespace kovra
