#pragma once

// Shell completion scripts for kovra. Each offers the first words, the subcommands of
// "workflow", the flags of the command on the line (the common ones, its own and --help), the
// fixed values of a flag (--attempt latest|all, --lang en|zh) and file names for the flags
// whose value is a file. Run identifiers and other free values are not completed.

#include <string>

#include "command_docs.hpp"

namespace kovra::docgen {

// For bash, installed as share/bash-completion/completions/kovra. Needs nothing from the
// bash-completion package; registers itself with `complete -F _kovra kovra`.
std::string bashCompletion(const Docs& docs);

// For zsh's completion system, installed as _kovra in a directory of $fpath.
std::string zshCompletion(const Docs& docs);

// For fish, installed as kovra.fish in a vendor_completions.d directory.
std::string fishCompletion(const Docs& docs);

}  // namespace kovra::docgen
