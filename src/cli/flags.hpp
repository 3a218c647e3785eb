#pragma once

// The command table and the flag parser.
//
// Reordering (interspersed) lets flags and positional arguments mix:
//  1. An empty argument, or one not beginning with "-", is positional.
//  2. "--" ends the walk; everything after it is positional, unchanged.
//  3. Any other argument is a flag word. Its name is the text before the first "=" with every
//     leading "-" removed. With "=", or named help/h, nothing more is done. An unknown name
//     fails. A non-boolean flag takes the next argument as its value, whatever it is.
//  4. The result is the flag words, then the positional words.
//
// Parsing reads flags until the first argument that is shorter than two characters or does
// not begin with "-" ("--" is consumed and ends it too). One or two dashes; three fail.
// "name=value" splits at the first "=". Unknown help/h is a help request. Booleans never take
// the next argument; other flags take the next argument when no "=value" is given.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kovra {

enum class FlagKind { text, integer, boolean, list };

struct FlagInfo {
  std::string_view name;  // without dashes
  FlagKind kind;
};

struct CommandInfo {
  std::string_view name;        // "version", "workflow submit", ...
  bool takesRunID;              // exactly one positional run identifier; otherwise none
  std::vector<FlagInfo> flags;  // besides the common ones
};

// The nine commands, in help order, and the five common flags every command accepts.
const std::vector<CommandInfo>& commandTable();
const std::vector<FlagInfo>& commonFlags();
const CommandInfo* findCommand(std::string_view name);

// A flag bound to where its value goes. `set` returns false when the value is invalid.
struct Flag {
  FlagKind kind;
  std::function<bool(std::string_view)> set;
};
using FlagTable = std::map<std::string, Flag, std::less<>>;

// Reorders `args` as described above; fails (with no text anybody shows) on an unknown flag or
// a missing value.
Result<std::vector<std::string>> interspersed(const FlagTable& flags,
                                              const std::vector<std::string>& args);

struct ParsedFlags {
  bool help = false;                    // parsing stopped at a help request
  std::vector<std::string> positional;  // what follows the flags
};

// Parses `args` into the flags' targets. Values parsed before a failure or help request stay.
Result<ParsedFlags> parseFlags(const FlagTable& flags, const std::vector<std::string>& args);

// A signed 64-bit integer: optional sign, then decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// or 0b/0B binary digits; single underscores between digits and after a base prefix.
bool parseInteger(std::string_view s, std::int64_t* out);

// 1 t T TRUE true True / 0 f F FALSE false False.
bool parseBoolean(std::string_view s, bool* out);

}  // namespace kovra
