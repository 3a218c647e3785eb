#pragma once

// The documentation of kovra's commands and flags: the command and flag tables joined with the
// texts that only the man pages and completions need.
//
// The descriptions are the documentation catalogues tools/docgen/locales/{en,zh}.json, found by
// the rows' documentation keys. Joining rules, so that the tables and their documentation
// cannot drift apart:
//  1. Every command of the table has a description, and every command description is used.
//  2. Every flag a command names is a row of the flag table, and has a description; every flag
//     description is used by at least one command ("flag.help" by -h and --help).
//  3. No command accepts two flags under one name, long or short.
//  4. A boolean flag has no value placeholder; every other flag has one.
//  5. The first word of a two-word command ("workflow") has a description ("command.workflow").
//  6. Command words, flag names and fixed values are lower-case letters, digits and "-", so the
//     completion scripts can hold them unquoted.
//  7. Both catalogues hold the same keys.
// A broken rule is an error that names the command or flag; the generator then fails the build.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/command_table.hpp"

namespace kovra::docgen {

// One text in the two languages of the catalogues.
struct Text {
  std::string_view en;
  std::string_view zh;
  // The text in `lang`; English for any language but "zh".
  std::string_view in(std::string_view lang) const { return lang == "zh" ? zh : en; }
};

struct FlagDoc {
  std::string name;       // without dashes: "file"
  std::string shortName;  // the one-letter form the command also accepts ("f"), or empty
  FlagKind kind;
  std::string placeholder;  // "<workflow.yaml>"; empty for a boolean
  Text description;
  std::vector<std::string> values;  // the fixed values offered by completion ("latest", "all")
  bool takesFile = false;           // its value is a file name
};

struct CommandDoc {
  std::string name;  // "version", "workflow submit"
  bool takesRunID = false;
  Text description;
  std::vector<FlagDoc> flags;  // its own, in table order; the common ones are in Docs::common
  std::vector<std::string> operandValues;  // the fixed values of its argument ("bash", ...)
  bool takesFiles = false;                 // its arguments are file names
};

// A first word that only introduces subcommands: "workflow".
struct GroupDoc {
  std::string name;
  Text description;
  std::vector<std::string> subcommands;  // "submit", "resubmit", ..., in table order
};

struct Docs {
  std::vector<FlagDoc> common;
  std::vector<CommandDoc> commands;  // in table order
  std::vector<GroupDoc> groups;      // in table order
  Text help;                         // of -h and --help, which every command accepts
};

// The documentation catalogues: key -> text, per language.
struct DocTexts {
  std::map<std::string, std::string, std::less<>> en, zh;
};

// Parses two catalogues (flat JSON objects of strings); the error names the language.
Result<DocTexts> parseDocTexts(std::string_view enJSON, std::string_view zhJSON);
// The catalogues built into kovra-docgen.
Result<DocTexts> builtInDocTexts();

// Joins the tables with the descriptions of `texts` by the rules above. The result's texts
// point into `texts`, which must outlive it.
Result<Docs> describe(std::span<const CommandRow> commands,
                      std::span<const std::string_view> common, std::span<const FlagRow> flags,
                      const DocTexts& texts);

// "--file", or "-f" for a one-letter name.
std::string dashed(std::string_view name);

// The words "kovra" accepts in first place ("version", "login", "workflow"), in table order,
// each with its description.
struct Word {
  std::string name;
  Text description;
};
std::vector<Word> firstWords(const Docs& docs);

}  // namespace kovra::docgen
