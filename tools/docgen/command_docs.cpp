/*
 * Checks the command and flag tables against two JSON catalogues of descriptions, English and
 * Chinese, and joins them into Docs. parseDocTexts loads both catalogues and requires the same
 * keys in each. describe then walks the help key, the common flags and every command through one
 * Joiner, which looks up each description key and records it as used. A row without a description,
 * a malformed name or a catalogue key left unused ends the run with an Error instead of partial
 * Docs.
 */
#include "command_docs.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "base/json.hpp"

namespace kovra::docgen {

extern const std::string_view kDocs_en;
extern const std::string_view kDocs_zh;

namespace {

constexpr std::string_view kHelpKey = "flag.help";

std::string_view kindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::text:
      return "text";
    case FlagKind::integer:
      return "integer";
    case FlagKind::boolean:
      return "boolean";
    case FlagKind::list:
      return "list";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Accepts lowercase ASCII letters, digits and hyphens, not leading with a hyphen: "run-id" passes,
// while "Run", "-x" and "" fail.
bool plainWord(std::string_view word) {
  if (word.empty() || word[0] == '-') return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<std::map<std::string, std::string, std::less<>>> parseCatalogue(std::string_view lang,
                                                                       std::string_view text) {
  const Error bad("the " + std::string(lang) +
                  " documentation catalogue is not an object of texts");
  auto parsed = json::parse(text);
  // Any non-string value rejects the whole catalogue with the same message.
  if (!parsed || parsed->kind() != json::Value::Kind::object) return bad;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [key, value] : parsed->object()) {
    if (value.kind() != json::Value::Kind::string) return bad;
    out.emplace(key, value.text());
  }
  return out;
}

// Joins rows with their descriptions and records which keys were used.
class Joiner {
 public:
  Joiner(std::span<const FlagRow> flags, const DocTexts& texts) : flags_(flags), texts_(texts) {}

  Result<Text> text(std::string_view key, const std::string& what) {
    auto en = texts_.en.find(key);
    auto zh = texts_.zh.find(key);
    // A key must exist in both catalogues, and an empty key always fails, so a blank docKey is
    // reported rather than skipped.
    if (key.empty() || en == texts_.en.end() || zh == texts_.zh.end())
      return Error("no description for " + what);
    // Only keys that were found are recorded; these feed the unused-key check at the end of
    // describe.
    used_.insert(std::string(key));
    return Text{en->second, zh->second};
  }

  const FlagRow* flag(std::string_view name) const {
    for (const FlagRow& f : flags_)
      if (f.name == name) return &f;
    return nullptr;
  }

  // Documents the flags `names` of one command (or the common ones, `where` being "common
  // flags"); `taken` holds the names the command already accepts.
  Result<std::vector<FlagDoc>> describeFlags(std::span<const std::string_view> names,
                                             std::string_view where,
                                             std::set<std::string_view>* taken) {
    std::vector<FlagDoc> out;
    for (std::string_view name : names) {
      if (!plainWord(name))
        return Error("the flag name \"" + std::string(name) + "\" of " + std::string(where) +
                     " is not a plain word");
      const FlagRow* row = flag(name);
      if (row == nullptr)
        return Error("no flag row for " + dashed(name) + " of " + std::string(where));
      // Long and short names both go into `taken`, so a clash within the command, or with a common
      // flag when `taken` starts as the common names, is an error. E.g. if a common flag has short
      // name v, a command flag also using v gives "-v names two flags of" that command.
      for (std::string_view accepted : {row->name, row->shortName})
        if (!accepted.empty() && !taken->insert(accepted).second)
          return Error(dashed(accepted) + " names two flags of " + std::string(where));
      auto description = text(row->docKey, "flag " + dashed(name) + " of " + std::string(where));
      if (!description) return description.error();
      for (std::string_view value : row->choices)
        if (!plainWord(value)) return Error("a value of " + dashed(name) + " is not a plain word");
      // Boolean flags must have an empty placeholder and every other kind a non-empty one.
      if (valuePlaceholder(*row).empty() != (row->value.kind == FlagKind::boolean))
        return Error("the placeholder of " + dashed(name) + " does not fit its kind " +
                     std::string(kindName(row->value.kind)));
      FlagDoc doc;
      doc.name = row->name;
      doc.shortName = row->shortName;
      doc.kind = row->value.kind;
      doc.placeholder = valuePlaceholder(*row);
      doc.description = *description;
      doc.values.assign(row->choices.begin(), row->choices.end());
      doc.takesFile = row->takesFile;
      out.push_back(std::move(doc));
    }
    return out;
  }

  // The first key of a catalogue that no row used, or "".
  std::string unused() const {
    // Only en keys are scanned; for texts from parseDocTexts both catalogues share one key set, so
    // that suffices.
    for (const auto& [key, _] : texts_.en)
      if (!used_.contains(key)) return key;
    return "";
  }

 private:
  std::span<const FlagRow> flags_;
  const DocTexts& texts_;
  std::set<std::string, std::less<>> used_;
};

}  // namespace

Result<DocTexts> parseDocTexts(std::string_view enJSON, std::string_view zhJSON) {
  auto en = parseCatalogue("en", enJSON);
  if (!en) return en.error();
  auto zh = parseCatalogue("zh", zhJSON);
  if (!zh) return zh.error();
  // Both directions are checked, so a key present in only one catalogue names the catalogue that
  // lacks it.
  for (const auto& [key, _] : *en)
    if (!zh->contains(key)) return Error("the zh documentation catalogue lacks " + key);
  for (const auto& [key, _] : *zh)
    if (!en->contains(key)) return Error("the en documentation catalogue lacks " + key);
  return DocTexts{std::move(*en), std::move(*zh)};
}

Result<DocTexts> builtInDocTexts() { return parseDocTexts(kDocs_en, kDocs_zh); }

std::string dashed(std::string_view name) {
  // One-letter names get one dash: "h" gives "-h", "help" gives "--help".
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

Result<Docs> describe(std::span<const CommandRow> commands,
                      std::span<const std::string_view> common, std::span<const FlagRow> flags,
                      const DocTexts& texts) {
  Joiner join(flags, texts);
  Docs docs;
  // Looked up first so the help key counts as used even though no row names it.
  auto help = join.text(kHelpKey, "-h and --help");
  if (!help) return help.error();
  docs.help = *help;
  // Filled by the common flags and copied for each command below, so commands may reuse each
  // other's flag names but not the common ones.
  std::set<std::string_view> commonNames;
  auto commonDocs = join.describeFlags(common, "common flags", &commonNames);
  if (!commonDocs) return commonDocs.error();
  docs.common = std::move(*commonDocs);

  for (const auto& command : commands) {
    auto space = command.name.find(' ');
    // At most two words: the part after the first space must itself be a plain word, so "cache
    // clear" passes and "a b c" fails because "b c" holds a space.
    bool plain = plainWord(command.name.substr(0, space));
    if (space != std::string_view::npos) plain = plain && plainWord(command.name.substr(space + 1));
    if (!plain)
      return Error("the command name \"" + std::string(command.name) + "\" is not plain words");
    auto description = join.text(command.docKey, "command " + std::string(command.name));
    if (!description) return description.error();
    std::set<std::string_view> taken = commonNames;
    auto flagDocs = join.describeFlags(command.flags, command.name, &taken);
    if (!flagDocs) return flagDocs.error();
    // The second field is true when the positional operand is a run ID.
    CommandDoc doc{std::string(command.name), command.positional == Positional::runID, *description,
                   std::move(*flagDocs)};
    doc.takesFiles = command.positional == Positional::files;
    if (command.positional == Positional::shell)
      doc.operandValues.assign(std::begin(kShells), std::end(kShells));
    docs.commands.push_back(std::move(doc));

    // Single-word commands end here; two-word ones also join a group named by their first word.
    if (space == std::string_view::npos) continue;
    std::string group(command.name.substr(0, space));
    std::string subcommand(command.name.substr(space + 1));
    auto known = std::find_if(docs.groups.begin(), docs.groups.end(),
                              [&](const GroupDoc& g) { return g.name == group; });
    if (known == docs.groups.end()) {
      // A group's description comes from "command.<group>" when its first subcommand appears, so
      // only groups with subcommands need that key.
      auto groupText = join.text("command." + group, "command " + group);
      if (!groupText) return groupText.error();
      docs.groups.push_back({group, *groupText, {}});
      known = docs.groups.end() - 1;
    }
    known->subcommands.push_back(subcommand);
  }

  // Checked last, so a key counts as unused only if no help, flag, command or group lookup took
  // it.
  if (std::string key = join.unused(); !key.empty())
    return Error("the description " + key + " belongs to nothing in the tables");
  return docs;
}

// Lists top-level words in command order: single-word commands as themselves, and each group once,
// at its first subcommand, with the group's description.
std::vector<Word> firstWords(const Docs& docs) {
  std::vector<Word> words;
  for (const auto& command : docs.commands) {
    std::string_view name = command.name;
    auto space = name.find(' ');
    if (space == std::string_view::npos) {
      words.push_back({command.name, command.description});
      continue;
    }
    std::string group(name.substr(0, space));
    if (std::none_of(words.begin(), words.end(), [&](const Word& w) { return w.name == group; }))
      for (const auto& g : docs.groups)
        if (g.name == group) words.push_back({g.name, g.description});
  }
  return words;
}

}  // namespace kovra::docgen
