/*
 * Implements the flag layer. interspersed moves flag words and their values ahead of positional
 * words, so a parser that stops at the first positional word, as parseFlags does, sees every flag.
 * parseFlags splits each flag word, looks it up with commandFlag, stores its value through
 * storeFlag and records it. Both report failure through failed. parseInteger, also used by
 * parseDuration, and parseBoolean read literal values.
 */
#include "cli/flag_parser.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace kovra {

namespace {

// Fills fault only when the caller passed one; the Error text is always the same, so the detail
// lives only in FlagFault.
Error failed(FlagFault* fault, FlagFault::Kind kind, std::string_view word,
             const FlagRow* flag = nullptr, std::string_view value = {}) {
  if (fault) *fault = FlagFault{kind, std::string(word), flag, std::string(value)};
  return Error("invalid flags");
}

}  // namespace

Result<std::vector<std::string>> interspersed(const CommandRow& command,
                                              const std::vector<std::string>& args,
                                              FlagFault* fault) {
  std::vector<std::string> flagWords, positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" names standard input where a command takes file names.
    if (arg.empty() || arg[0] != '-' || (arg == "-" && command.positional == Positional::files)) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    flagWords.push_back(arg);
    const std::string_view word = std::string_view(arg).substr(0, arg.find('='));
    std::string_view name = word;
    // The min keeps remove_prefix in range for an all-dash word such as "-", which leaves an empty
    // name; "---tail" becomes "tail".
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    // Unknown help/h words pass through so parseFlags can treat them as a help request; a word
    // with "=" is not looked up at all.
    if (arg.find('=') != std::string::npos || name == "help" || name == "h") continue;
    const FlagRow* flag = commandFlag(command, name);
    if (!flag) return failed(fault, FlagFault::Kind::unknownFlag, word);
    if (flag->value.kind == FlagKind::boolean) continue;
    if (i + 1 >= args.size()) return failed(fault, FlagFault::Kind::missingValue, word, flag);
    // The next argument becomes the value whatever it is, so in "--node --" the "--" is a value.
    flagWords.push_back(args[++i]);
  }
  flagWords.insert(flagWords.end(), positional.begin(), positional.end());
  return flagWords;
}

Result<ParsedFlags> parseFlags(const CommandRow& command, Options& options,
                               const std::vector<std::string>& args, FlagFault* fault) {
  ParsedFlags parsed;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a leading dash ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Three dashes or an empty name such as "--=x" is bad syntax; the reported word stops before
    // the first "=".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failed(fault, FlagFault::Kind::badSyntax, arg.substr(0, arg.find('=', dashes)));
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const std::string_view word = arg.substr(0, dashes + name.size());
    const FlagRow* flag = commandFlag(command, name);
    if (!flag) {
      // help/h counts only when the command has no flag of that name; flags stored before it stay
      // in options.
      if (name == "help" || name == "h") {
        parsed.help = true;
        return parsed;
      }
      return failed(fault, FlagFault::Kind::unknownFlag, word);
    }
    if (flag->value.kind == FlagKind::boolean) {
      // A bare boolean means true; an inline value goes to storeFlag as written.
      if (!hasValue) value = "true";
      if (!storeFlag(*flag, options, value))
        return failed(fault, FlagFault::Kind::badValue, word, flag, value);
      parsed.written.push_back({flag, std::string(word), std::string(value)});
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failed(fault, FlagFault::Kind::missingValue, word, flag);
      // The next argument is consumed even when it starts with dashes, as in "--node --help".
      value = args[i++];
    }
    if (!storeFlag(*flag, options, value))
      return failed(fault, FlagFault::Kind::badValue, word, flag, value);
    parsed.written.push_back({flag, std::string(word), std::string(value)});
  }
  parsed.positional.assign(args.begin() + static_cast<long>(i), args.end());
  return parsed;
}

bool parseInteger(std::string_view s, std::int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;  // leading 0: octal
  }
  // A negative number may reach 2^63 in magnitude so that INT64_MIN parses.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool sawDigit = false;
  char previous = prefixed ? '0' : '\0';  // '\0': start of text without prefix
  for (char c : s) {
    if (c == '_') {
      if (previous == '_' || previous == '\0') return false;
      previous = '_';
      continue;
    }
    const int d = ascii::hexValue(c);
    if (d < 0 || d >= base) return false;
    // This is an overflow check before multiplying. For "9223372036854775808", value reaches
    // 922337203685477580 with digit 8 left, which is above (limit - 8) / 10 = 922337203685477579,
    // so parsing fails.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    sawDigit = true;
    previous = c;
  }
  if (previous == '_') return false;
  // A lone "0" is never taken as a prefix, so no digits means a bare sign or prefix.
  if (!sawDigit) return false;
  *out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

// Only these exact spellings match; out is untouched otherwise.
bool parseBoolean(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace kovra
