#pragma once

// The flag parser, over the rows of cli/command_table.hpp.
//
// Reordering (interspersed) lets flags and positional arguments mix:
//  1. An empty argument, or one not beginning with "-", is positional; so is a lone "-" for a
//     command that takes file names.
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
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/command_table.hpp"

namespace kovra {

// Why reordering or parsing failed, for --verbose: the word at fault as it was written (dashes
// included, "=value" left out), the flag it names, and the value refused.
struct FlagFault {
  enum class Kind { unknownFlag, missingValue, badValue, badSyntax };
  Kind kind = Kind::badSyntax;
  std::string word;
  const FlagRow* flag = nullptr;  // null for unknownFlag and badSyntax
  std::string value;              // of badValue
};

// Reorders `args` as described above, for the flags `command` accepts; fails (with no text
// anybody shows) on an unknown flag or a missing value, and then says which in `fault` when
// given.
Result<std::vector<std::string>> interspersed(const CommandRow& command,
                                              const std::vector<std::string>& args,
                                              FlagFault* fault = nullptr);

// A flag as the command line gave it: the name as written and the value.
struct WrittenFlag {
  const FlagRow* flag = nullptr;
  std::string name;  // "-o", "--max-results"
  std::string value;
};

struct ParsedFlags {
  bool help = false;                    // parsing stopped at a help request
  std::vector<std::string> positional;  // what follows the flags
  std::vector<WrittenFlag> written;     // every flag parsed, in order
};

// Parses `args` into `options` by the rows of the flags `command` accepts (storeFlag). Values
// parsed before a failure or help request stay. A failure says why in `fault` when given.
Result<ParsedFlags> parseFlags(const CommandRow& command, Options& options,
                               const std::vector<std::string>& args, FlagFault* fault = nullptr);

// A signed 64-bit integer: optional sign, then decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// or 0b/0B binary digits; single underscores between digits and after a base prefix.
bool parseInteger(std::string_view s, std::int64_t* out);

// 1 t T TRUE true True / 0 f F FALSE false False.
bool parseBoolean(std::string_view s, bool* out);

}  // namespace kovra
