/*
 * Builds the bash, zsh and fish completion scripts for kovra from the joined Docs, each returned
 * as one string. Each script starts with shell helpers that list run identifiers and node names by
 * running kovra itself under timeout, and that take parameter names out of the -f file with the
 * embedded awk program. After the helpers come tables built from Docs: the first words, each
 * group's subcommands, and each command's flags, the flags that take values or files, fixed values
 * and operands. Quoting helpers turn the descriptions and the awk text into literals for each
 * shell.
 */
#include "completions.hpp"

#include <algorithm>
#include <vector>

namespace kovra::docgen {
namespace {

// How every script lists run identifiers: kovra itself, stopped after two seconds (and killed a
// second later if it ignores that), so that a slow or silent platform never hangs the shell.
constexpr std::string_view kListRunIDs =
    "timeout -k 1 2 kovra workflow list -o name --max-results 100";
// How every script lists the node names of a run (for --node), bounded the same way; the run
// identifier and the scope flags follow.
constexpr std::string_view kListNodes = "timeout -k 1 2 kovra workflow nodes -o name";
// The flag whose values are the node names of the run on the line.
constexpr std::string_view kNodeFlag = "node";
// The flags that choose whose runs are listed, as a case pattern of the shell.
constexpr std::string_view kScopeFlags = "config|workspace|instance|endpoint";

// The flag whose values are NAME=VALUE, NAME one of the parameters the -f file declares.
constexpr std::string_view kParameterFlag = "parameter";
// How every script finds those names: an awk program over the file that prints the names of
// spec.arguments.parameters of its first document written in block style, one a line. Anything
// else (flow style, names with blanks, quotes or "=") is left out; a file it cannot read gives
// nothing. It holds no single quote, so it stands in one pair of them.
constexpr std::string_view kParameterNames = R"awk(function lead(s) { match(s, /^ */); return RLENGTH }
BEGIN { q = sprintf("%c", 39) }
/^[ \t]*(#.*)?\r?$/ { next }
/^(---|\.\.\.)/ { if (seen) exit; next }
{
  seen = 1; sub(/\r$/, ""); i = lead($0); line = substr($0, i + 1)
  if (i == 0) { spec = line ~ /^spec:[ \t]*(#.*)?$/; args = params = ci = 0; next }
  if (!spec) next
  if (!ci) ci = i
  if (args && i <= ai) args = params = 0
  if (params && (i < pi || (i == pi && line !~ /^- /))) params = 0
  if (!args) { if (i == ci && line ~ /^arguments:[ \t]*(#.*)?$/) { args = 1; ai = i }; next }
  if (!params) { if (line ~ /^parameters:[ \t]*(#.*)?$/) { params = 1; pi = i; item = -1 }; next }
  if (match(line, /^-[ ]+/)) { i += RLENGTH; item = i; line = substr(line, RLENGTH + 1) }
  if (i != item || line !~ /^name:/) next
  sub(/^name:[ \t]*/, "", line); sub(/[ \t]+#.*$/, "", line); sub(/[ \t]+$/, "", line)
  first = substr(line, 1, 1); last = substr(line, length(line), 1)
  if (length(line) > 1 && first == last && (first == "\"" || first == q))
    line = substr(line, 2, length(line) - 2)
  if (line != "" && line !~ /[ \t="]/ && index(line, q) == 0) print line
})awk";

// Every flag of `command` with the common ones first, as kovra accepts them on its line.
std::vector<const FlagDoc*> flagsOf(const Docs& docs, const CommandDoc& command) {
  // The pointers point into docs.common and command.flags, so the result is only usable while both
  // are alive and unchanged; the common flags come first, so they come first wherever the list is
  // printed.
  std::vector<const FlagDoc*> flags;
  for (const auto& f : docs.common) flags.push_back(&f);
  for (const auto& f : command.flags) flags.push_back(&f);
  return flags;
}

// The separator goes only between words: {"a", "b"} with " " gives "a b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // This is used to turn kScopeFlags into a word list: "config|workspace" with "|" → " --" gives
  // "config --workspace", and the caller's leading "--" completes "--config --workspace".
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(from, at);
    // On the last round hit is npos, so hit - at is still huge and substr takes the rest of text
    // before the return.
    out.append(text.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

// `text` inside single quotes of bash or zsh.
std::string shellQuoted(std::string_view text) {
  // Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'. Any other byte, the backslash included, stays literal inside bash and zsh single
  // quotes.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// `text` inside single quotes of fish, where a backslash escapes a quote or a backslash.
std::string fishQuoted(std::string_view text) {
  // Inside fish single quotes only the quote and the backslash are special, so both are escaped:
  // a'b\c becomes 'a\'b\\c'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A description inside the brackets of a zsh _arguments option.
std::string zshBracketed(std::string_view text) {
  // A description in _arguments ends at the first unescaped "]", so brackets and backslashes get a
  // backslash: "all [default]" becomes "all \[default\]".
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "name:description" for zsh's _describe, whose names must escape ":".
std::string zshDescribed(std::string_view name, std::string_view description) {
  // _describe splits each entry at its first unescaped colon, so only colons in the name need
  // escaping; colons after that one stay part of the description. The whole entry is then
  // single-quoted for the array.
  std::string out;
  for (char c : name) {
    if (c == ':') out += '\\';
    out += c;
  }
  return shellQuoted(out + ":" + std::string(description));
}

// The long and short names of the parameter flag, as a case pattern ("p|parameter"); "" when no
// command takes it.
std::string parameterNames(const Docs& docs) {
  // This looks only at the commands' own flags, not at docs.common, and takes the first row named
  // by kParameterFlag. A short name "p" gives "p|parameter", and a row without a short name gives
  // just "parameter".
  for (const auto& c : docs.commands)
    for (const auto& f : c.flags)
      if (f.name == kParameterFlag) return f.shortName.empty() ? f.name : f.shortName + "|" + f.name;
  return "";
}

}  // namespace

// The script completes in stages. Word 1 gets the first words. A group word at word 2 gets its
// subcommands. A case then sets per-command variables. A walk over the earlier words follows, then
// value completion for a pending flag, then run identifiers, flags and operands.
std::string bashCompletion(const Docs& docs) {
  // --help is added by hand because firstWords lists only table words, and kovra accepts it in
  // first place too.
  std::vector<std::string> first;
  for (const auto& w : firstWords(docs)) first.push_back(w.name);
  first.push_back("--help");

  // _kovra_run_ids keeps only lines shaped like an identifier, and _kovra_node_names does nothing
  // unless the run word has that shape, so odd output never reaches COMPREPLY. The awk program
  // goes through shellQuoted, which only wraps it because it holds no single quote.
  // _kovra_parameters expands a leading "~/" itself because the word on the line is still
  // unexpanded. It also turns on nospace so the value can follow "=".
  std::string s =
      "# bash completion for kovra. Generated by kovra-docgen from kovra's command tables; do "
      "not edit.\n"
      "# Needs nothing from the bash-completion package.\n"
      "\n"
      "# Offers the run identifiers that start with $1, listed by kovra itself for the scope\n"
      "# flags in $2...: at most two seconds, and nothing at all when listing fails.\n"
      "_kovra_run_ids() {\n"
      "  local cur=$1 id\n"
      "  shift\n"
      "  local -a ids=()\n"
      "  while IFS= read -r id; do\n"
      "    [[ $id =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] && ids+=(\"$id\")\n"
      "  done < <(" +
      std::string(kListRunIDs) +
      " \"$@\" </dev/null 2>/dev/null)\n"
      "  ((${#ids[@]})) && mapfile -t COMPREPLY < <(compgen -W \"${ids[*]}\" -- \"$cur\")\n"
      "  return 0\n"
      "}\n"
      "\n"
      "# Offers the node names that start with $1 of run $2, listed by kovra itself for the scope\n"
      "# flags in $3...: at most two seconds, and nothing at all when listing fails.\n"
      "_kovra_node_names() {\n"
      "  local cur=$1 run=$2 name\n"
      "  shift 2\n"
      "  [[ $run =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] || return 0\n"
      "  while IFS= read -r name; do\n"
      "    [[ -n $name && $name == \"$cur\"* ]] && COMPREPLY+=(\"$name\")\n"
      "  done < <(" +
      std::string(kListNodes) +
      " \"$run\" \"$@\" </dev/null 2>/dev/null)\n"
      "  return 0\n"
      "}\n"
      "\n"
      "# Offers NAME= for each parameter that the Workflow file $2 declares and that starts with\n"
      "# $1; nothing when the file cannot be read.\n"
      "_kovra_parameters() {\n"
      "  local cur=$1 file=$2 name\n"
      "  [[ $file == \"~/\"* ]] && file=$HOME/${file#\"~/\"}\n"
      "  [[ -f $file && -r $file ]] || return 0\n"
      "  local -a names=()\n"
      "  while IFS= read -r name; do names+=(\"$name=\"); done < <(awk " +
      shellQuoted(kParameterNames) +
      " \"$file\" 2>/dev/null)\n"
      "  ((${#names[@]})) || return 0\n"
      "  compopt -o nospace 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"${names[*]}\" -- \"$cur\")\n"
      "  return 0\n"
      "}\n"
      "\n"
      "_kovra() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"" +
      join(first, " ") +
      "\" -- \"$cur\")\n"
      "    return 0\n"
      "  fi\n"
      "\n"
      "  local command first\n"
      "  case ${COMP_WORDS[1]} in\n";
  // Each group gets its own case arm. For "workflow" with submit and resubmit, word 2 is offered
  // "submit resubmit --help". Past that, command becomes "workflow submit" and the walk starts at
  // word 3.
  for (const auto& group : docs.groups) {
    std::vector<std::string> subcommands = group.subcommands;
    subcommands.push_back("--help");
    s += "    " + group.name +
         ")\n"
         "      if ((COMP_CWORD == 2)); then\n"
         "        mapfile -t COMPREPLY < <(compgen -W \"" +
         join(subcommands, " ") +
         "\" -- \"$cur\")\n"
         "        return 0\n"
         "      fi\n"
         "      command=\"${COMP_WORDS[1]} ${COMP_WORDS[2]}\" first=3\n"
         "      ;;\n";
  }
  // Any other first word is taken as a one-word command, so its flags and arguments start at word
  // 2.
  s +=
      "    *) command=${COMP_WORDS[1]} first=2 ;;\n"
      "  esac\n"
      "\n"
      "  # flags: what is offered; valued: the flags that take a value; files: those whose value\n"
      "  # is a file name; runid: set when the command takes a run identifier; operands: the\n"
      "  # fixed values of its one argument; operandFiles: set when its arguments are file names.\n"
      "  local flags valued files runid=\"\" operands=\"\" operandFiles=\"\"\n"
      "  case $command in\n";
  // Each command sets its own variables. offered holds dashed names, but valued and files hold
  // bare names so the walk can match a word after stripping its dashes. valued and files are
  // padded with spaces so a *" $name "* test matches whole names only. A flag "file" with short
  // name "f" that takes a file gives flags "-f --file", valued " f file " and files " f file ".
  for (const auto& command : docs.commands) {
    std::vector<std::string> offered, valued, files;
    for (const FlagDoc* f : flagsOf(docs, command)) {
      std::vector<std::string> names;
      if (!f->shortName.empty()) names.push_back(f->shortName);
      names.push_back(f->name);
      for (const auto& n : names) {
        offered.push_back(dashed(n));
        if (f->kind != FlagKind::boolean) valued.push_back(n);
        if (f->takesFile) files.push_back(n);
      }
    }
    // Only --help is offered, even though -h is accepted too.
    offered.push_back("--help");
    // The name is quoted in the case pattern because two-word commands such as "workflow submit"
    // hold a space.
    s += "    \"" + command.name +
         "\")\n"
         "      flags=\"" +
         join(offered, " ") +
         "\"\n"
         "      valued=\" " +
         join(valued, " ") +
         " \"\n"
         "      files=\" " +
         join(files, " ") + " \"\n" + (command.takesRunID ? "      runid=1\n" : "");
    if (!command.operandValues.empty())
      s += "      operands=\"" + join(command.operandValues, " ") + "\"\n";
    if (command.takesFiles) s += "      operandFiles=1\n";
    s += "      ;;\n";
  }
  // An unknown command returns with nothing offered. The walk records the first positional word in
  // operand, which later becomes the run identifier passed to _kovra_node_names. A "--" before the
  // cursor ends completion entirely.
  s += "    *) return 0 ;;\n"
       "  esac\n"
       "\n"
       "  # Walk the words before the cursor as kovra reads them: a flag that takes a value\n"
       "  # consumes the next word, and \"--\" ends the flags. COMP_WORDBREAKS splits\n"
       "  # --flag=value into three words, the middle one \"=\". The scope flags are kept for\n"
       "  # listing run identifiers, the -f file for naming parameters, and the positional words\n"
       "  # are counted.\n"
       "  local i word name owner=\"\" pending=\"\" positionals=0 operand=\"\" wfile=\"\"\n"
       "  local -a scope=()\n"
       "  for ((i = first; i < COMP_CWORD; i++)); do\n"
       "    word=${COMP_WORDS[i]}\n"
       "    if [[ $word == \"=\" ]]; then\n"
       "      pending=1\n"
       "    elif [[ -n $pending ]]; then\n"
       "      pending=\"\"\n"
       "      case $owner in " +
       std::string(kScopeFlags) +
       ") scope+=(\"--$owner\" \"$word\") ;; f|file) wfile=$word ;; esac\n"
       "    elif [[ $word == -- ]]; then\n"
       "      return 0\n"
       "    elif [[ $word == -?* ]]; then\n"
       "      name=${word#-}\n"
       "      name=${name#-}\n"
       "      owner=${name%%=*}\n"
       "      if [[ $name == *=* ]]; then\n"
       "        case $owner in " +
       std::string(kScopeFlags) +
       ") scope+=(\"--$owner\" \"${name#*=}\") ;; f|file) wfile=${name#*=} ;; esac\n"
       "      elif [[ $valued == *\" $name \"* ]]; then\n"
       "        pending=1\n"
       "      fi\n"
       "    else\n"
       "      ((positionals == 0)) && operand=$word\n"
       "      ((positionals += 1))\n"
       "    fi\n"
       "  done\n"
       "\n"
       "  # The flag whose value is under the cursor, if any.\n"
       "  local flag=\"\"\n"
       "  if [[ $cur == \"=\" ]]; then\n"
       "    flag=$prev cur=\"\"\n"
       "  elif [[ $prev == \"=\" ]] && ((COMP_CWORD - 2 >= first)); then\n"
       "    flag=${COMP_WORDS[COMP_CWORD-2]}\n"
       "  elif [[ -n $pending ]]; then\n"
       "    flag=$prev\n"
       "  fi\n"
       "  if [[ -n $flag ]]; then\n"
       "    name=${flag#-}\n"
       "    name=${name#-}\n"
       "    [[ $valued == *\" $name \"* ]] || return 0\n"
       "    if [[ $files == *\" $name \"* ]]; then\n"
       "      compopt -o filenames 2>/dev/null\n"
       "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
       "      return 0\n"
       "    fi\n"
       "    case $name in\n"
       "      " +
       std::string(kNodeFlag) + ") _kovra_node_names \"$cur\" \"$operand\" \"${scope[@]}\" ;;\n";
  // The parameter arm is written only when some command has that flag. Bash's case runs the first
  // arm that matches, so the node and parameter arms win over any fixed-value arm written after
  // them for the same name.
  if (const std::string names = parameterNames(docs); !names.empty())
    s += "      " + names + ") _kovra_parameters \"$cur\" \"$wfile\" ;;\n";
  // Fixed values belong to a flag's names, long and short, whatever the command (a name
  // already given values keeps the first).
  std::vector<std::string> seen;
  // A repeated pattern later in the case could never match, so each name gets an arm only once. If
  // two flags share the short name "o", the second flag's arm lists just its long name, and it
  // gets no arm at all when both of its names were taken.
  auto addValues = [&](const FlagDoc& f) {
    if (f.values.empty()) return;
    std::vector<std::string> names;
    for (const std::string& n : {f.shortName, f.name})
      if (!n.empty() && std::find(seen.begin(), seen.end(), n) == seen.end()) names.push_back(n);
    if (names.empty()) return;
    seen.insert(seen.end(), names.begin(), names.end());
    s += "      " + join(names, "|") + ") mapfile -t COMPREPLY < <(compgen -W \"" +
         join(f.values, " ") + "\" -- \"$cur\") ;;\n";
  };
  // Common flags go first, then each command's flags in table order, and this order decides whose
  // values a shared name keeps.
  for (const auto& f : docs.common) addValues(f);
  for (const auto& c : docs.commands)
    for (const auto& f : c.flags) addValues(f);
  // A run identifier is tried only when the command takes one, the cursor word isn't a flag and
  // nothing positional has been typed. If kovra lists none, completion falls through to the flags.
  // mapfile -O appends file names or operand values after any flags already in COMPREPLY rather
  // than replacing them.
  s += "    esac\n"
       "    return 0\n"
       "  fi\n"
       "\n"
       "  # A run identifier where one is due; otherwise, or when none is listed, the flags.\n"
       "  if [[ -n $runid && $cur != -* ]] && ((positionals == 0)); then\n"
       "    _kovra_run_ids \"$cur\" \"${scope[@]}\"\n"
       "    ((${#COMPREPLY[@]})) && return 0\n"
       "  fi\n"
       "  if [[ -z $cur || $cur == -* ]]; then\n"
       "    mapfile -t COMPREPLY < <(compgen -W \"$flags\" -- \"$cur\")\n"
       "  fi\n"
       "  if [[ $cur != -* ]]; then\n"
       "    if [[ -n $operandFiles ]]; then\n"
       "      compopt -o filenames 2>/dev/null\n"
       "      mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -f -- \"$cur\")\n"
       "    elif [[ -n $operands ]] && ((positionals == 0)); then\n"
       "      mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -W \"$operands\" -- \"$cur\")\n"
       "    fi\n"
       "  fi\n"
       "  return 0\n"
       "}\n"
       "\n"
       "complete -F _kovra kovra\n";
  // The finished script ends by registering _kovra for the kovra command.
  return s;
}

namespace {

// The _arguments option of zsh for `flag`: '--node=[description]:<name>: ', or for a flag with a
// short form '(-f --file)'{-f=,--file=}'[description]:<workflow.yaml>:_files'.
std::string zshOption(const FlagDoc& flag) {
  // A trailing "=" in an _arguments spec lets the value come either as the next word or after "="
  // in the same word, the two forms kovra reads. A boolean gets neither a mark nor a value part.
  const std::string valueMark = flag.kind == FlagKind::boolean ? "" : "=";
  std::string rest = "[" + zshBracketed(flag.description.en) + "]";
  if (flag.kind != FlagKind::boolean) {
    // A lone space as the action makes zsh show the message but complete nothing. Otherwise the
    // branches are tried in order (file, parameter, fixed values, node), so a node flag with fixed
    // values gets the values.
    std::string action = " ";
    if (flag.takesFile)
      action = "_files";
    else if (flag.name == kParameterFlag)
      action = "_kovra_parameters";
    else if (!flag.values.empty())
      action = "(" + join(flag.values, " ") + ")";
    else if (flag.name == kNodeFlag)
      action = "_kovra_node_names";
    // Colons separate message from action in the spec, so a colon in the placeholder is escaped:
    // "<a:b>" becomes "<a\:b>".
    std::string message;
    for (char c : flag.placeholder) {
      if (c == ':') message += '\\';
      message += c;
    }
    rest += ":" + message + ":" + action;
  }
  // A list flag gets a leading "*" so _arguments offers it again after it has been given once.
  if (flag.shortName.empty())
    return shellQuoted((flag.kind == FlagKind::list ? "*" : "") + dashed(flag.name) + valueMark +
                       rest);
  // The exclusion list "(-f --file)" stops zsh from offering one form once the other is on the
  // line. The unquoted braces expand into two specs, -f= and --file=, that share the same quoted
  // rest, with any "*" placed after the exclusion list.
  return shellQuoted("(" + dashed(flag.shortName) + " " + dashed(flag.name) + ")" +
                     (flag.kind == FlagKind::list ? "*" : "")) +
         "{" + dashed(flag.shortName) + valueMark + "," + dashed(flag.name) + valueMark + "}" +
         shellQuoted(rest);
}

}  // namespace

// The helpers read opt_args, which _arguments fills with the values already typed. _arguments
// escapes colons in those values, so the helpers turn "\:" back into ":" before passing a value
// on. _kovra_node_names takes the run identifier from $line[1], the first positional argument
// _arguments has seen.
std::string zshCompletion(const Docs& docs) {
  std::string s =
      "#compdef kovra\n"
      "# zsh completion for kovra. Generated by kovra-docgen from kovra's command tables; do not "
      "edit.\n"
      "\n"
      "# The run identifiers, listed by kovra itself for the scope flags on the line: at most two\n"
      "# seconds, and nothing at all when listing fails.\n"
      "_kovra_run_ids() {\n"
      "  local -a ids scope\n"
      "  local name\n"
      "  for name in --" +
      replaceAll(kScopeFlags, "|", " --") +
      "; do\n"
      "    (( ${+opt_args[$name]} )) && scope+=($name ${opt_args[$name]//\\\\:/:})\n"
      "  done\n"
      "  ids=(${(f)\"$(" +
      std::string(kListRunIDs) +
      " $scope </dev/null 2>/dev/null)\"})\n"
      "  ids=(${(M)ids:#[A-Za-z0-9]*})\n"
      "  ids=(${ids:#*[^A-Za-z0-9_-]*})\n"
      "  _wanted run-ids expl 'run id' compadd -a ids\n"
      "}\n"
      "\n"
      "# The node names of the run on the line, listed by kovra itself for the scope flags on the\n"
      "# line: at most two seconds, and nothing at all when listing fails.\n"
      "_kovra_node_names() {\n"
      "  local -a names scope\n"
      "  local name\n"
      "  [[ $line[1] == [A-Za-z0-9][A-Za-z0-9_-]# ]] || return 1\n"
      "  for name in --" +
      replaceAll(kScopeFlags, "|", " --") +
      "; do\n"
      "    (( ${+opt_args[$name]} )) && scope+=($name ${opt_args[$name]//\\\\:/:})\n"
      "  done\n"
      "  names=(${(f)\"$(" +
      std::string(kListNodes) +
      " $line[1] $scope </dev/null 2>/dev/null)\"})\n"
      "  _wanted node-names expl 'node name' compadd -a names\n"
      "}\n"
      "\n"
      "# NAME= for each parameter that the Workflow file given with -f or --file declares.\n"
      "_kovra_parameters() {\n"
      "  local file=${opt_args[-f]:-${opt_args[--file]}}\n"
      "  file=${file//\\\\:/:}\n"
      "  [[ -f $file && -r $file ]] || return 1\n"
      "  local -a names\n"
      "  names=(${(f)\"$(awk " +
      shellQuoted(kParameterNames) +
      " $file 2>/dev/null)\"})\n"
      "  _wanted parameters expl parameter compadd -S = -a names\n"
      "}\n"
      "\n"
      "_kovra() {\n"
      "  local -a common\n"
      "  common=(\n";
  // The common specs sit in one array that every command's _arguments call expands. The '(- *)'
  // exclusion makes -h and --help stop any further options or arguments from being offered.
  for (const auto& f : docs.common) s += "    " + zshOption(f) + "\n";
  s += "    '(- *)'{-h,--help}" + shellQuoted("[" + zshBracketed(docs.help.en) + "]") +
       "\n"
       "  )\n"
       "  if ((CURRENT == 2)); then\n"
       "    local -a firsts\n"
       "    firsts=(\n";
  // At the second word every first word is offered with its English description.
  for (const auto& w : firstWords(docs))
    s += "      " + zshDescribed(w.name, w.description.en) + "\n";
  s += "    )\n"
       "    _describe -t commands 'kovra command' firsts\n"
       "    return\n"
       "  fi\n"
       "\n"
       "  local command\n"
       "  case $words[2] in\n";
  // Subcommand descriptions come from the command row named "group sub". A subcommand with no
  // matching row adds no entry. Shifting words leaves the subcommand as words[1], which _arguments
  // treats as the command name, and CURRENT moves with it.
  for (const auto& group : docs.groups) {
    s += "    (" + group.name +
         ")\n"
         "      if ((CURRENT == 3)); then\n"
         "        local -a subcommands\n"
         "        subcommands=(\n";
    for (const auto& sub : group.subcommands) {
      const std::string full = group.name + " " + sub;
      for (const auto& c : docs.commands)
        if (c.name == full) s += "          " + zshDescribed(sub, c.description.en) + "\n";
    }
    s += "        )\n"
         "        _describe -t commands " +
         shellQuoted(group.name + " subcommand") +
         " subcommands\n"
         "        return\n"
         "      fi\n"
         "      command=\"$words[2] $words[3]\"\n"
         "      shift 2 words\n"
         "      ((CURRENT -= 2))\n"
         "      ;;\n";
  }
  // For a one-word command, a single shift leaves the command word in words[1].
  s += "    (*)\n"
       "      command=$words[2]\n"
       "      shift words\n"
       "      ((CURRENT -= 1))\n"
       "      ;;\n"
       "  esac\n"
       "\n"
       "  case $command in\n";
  // With -S, "--" ends the options. $common expands unquoted into its elements. Positional specs
  // follow the flags: one run identifier, one fixed-value operand with the message "shell", or any
  // number of workflow files.
  for (const auto& c : docs.commands) {
    s += "    (" + shellQuoted(c.name) + ")\n      _arguments -S $common";
    for (const auto& f : c.flags) s += " \\\n        " + zshOption(f);
    if (c.takesRunID) s += " \\\n        ':run-id:_kovra_run_ids'";
    if (!c.operandValues.empty())
      s += " \\\n        " + shellQuoted(":shell:(" + join(c.operandValues, " ") + ")");
    if (c.takesFiles) s += " \\\n        '*:workflow file:_files'";
    s += "\n      ;;\n";
  }
  // When the file is autoloaded as the _kovra function through #compdef, funcstack[1] is _kovra
  // and it completes right away; when the file is sourced instead, it registers the function with
  // compdef.
  s += "  esac\n"
       "}\n"
       "\n"
       "if [[ $funcstack[1] == _kovra ]]; then\n"
       "  _kovra \"$@\"\n"
       "else\n"
       "  compdef _kovra kovra\n"
       "fi\n";
  return s;
}

// Completion conditions hang off __kovra_command, which rebuilds the command from the tokens
// before the cursor. For a group word it needs the third token too, so the command stays empty
// while the subcommand is being typed.
std::string fishCompletion(const Docs& docs) {
  std::string s =
      "# fish completion for kovra. Generated by kovra-docgen from kovra's command tables; do "
      "not edit.\n"
      "\n"
      "# The command on the line (\"version\", \"workflow submit\"), once its words are typed.\n"
      "function __kovra_command\n"
      "    set -l words (commandline -opc)\n"
      "    test (count $words) -ge 2; or return\n"
      "    if contains -- $words[2]";
  // The group names are written literally into contains, so only these words make the command two
  // words long.
  for (const auto& g : docs.groups) s += " " + g.name;
  s += "\n"
       "        test (count $words) -ge 3; and echo \"$words[2] $words[3]\"\n"
       "    else\n"
       "        echo $words[2]\n"
       "    end\n"
       "end\n"
       "\n"
       "# True when the command on the line is one of the arguments.\n"
       "function __kovra_using\n"
       "    set -l command (__kovra_command)\n"
       "    test -n \"$command\"; and contains -- \"$command\" $argv\n"
       "end\n"
       "\n"
       "# True while the first word is typed.\n"
       "function __kovra_first_word\n"
       "    test (count (commandline -opc)) -eq 1\n"
       "end\n"
       "\n"
       "# True while the word after the first word $argv[1] is typed.\n"
       "function __kovra_after\n"
       "    set -l words (commandline -opc)\n"
       "    test (count $words) -eq 2; and test \"$words[2]\" = \"$argv[1]\"\n"
       "end\n"
       "\n"
       "# NAME= for each parameter that the Workflow file given with -f or --file declares.\n"
       "function __kovra_parameters\n"
       "    set -l words (commandline -opc)\n"
       "    set -l file\n"
       "    for i in (seq (count $words))\n"
       "        switch $words[$i]\n"
       "            case -f --file\n"
       "                set -l next (math $i + 1)\n"
       "                set -q words[$next]; and set file $words[$next]\n"
       "            case '-f=*' '--file=*'\n"
       "                set file (string replace -r -- '^[^=]*=' '' $words[$i])\n"
       "        end\n"
       "    end\n"
       "    test -n \"$file\"; and test -f \"$file\"; and test -r \"$file\"; or return\n"
       "    awk " +
       fishQuoted(kParameterNames) +
       " $file 2>/dev/null | string replace -r -- '$' '='\n"
       "end\n"
       "\n"
       "complete -c kovra -f\n";
  // The global "complete -c kovra -f" above turns off file names, so only the listed words are
  // offered unless a line turns files back on with -F.
  for (const auto& w : firstWords(docs))
    s += "complete -c kovra -n __kovra_first_word -a " + w.name + " -d " +
         fishQuoted(w.description.en) + "\n";
  // As in the zsh script, a subcommand is offered only when a command row named "group sub"
  // exists, and that row supplies its description.
  for (const auto& g : docs.groups)
    for (const auto& sub : g.subcommands)
      for (const auto& c : docs.commands)
        if (c.name == g.name + " " + sub)
          s += "complete -c kovra -n '__kovra_after " + g.name + "' -a " + sub + " -d " +
               fishQuoted(c.description.en) + "\n";

  // Each flag becomes one complete line guarded by a condition on the command.
  auto option = [&](const std::string& condition, const FlagDoc& f) {
    std::string line = "complete -c kovra -n " + fishQuoted(condition);
    // kovra reads a one-letter name as it reads a long one (-o json, -o=json, never -ojson):
    // fish's old-style option (-o) offers exactly these forms, its short option (-s) would
    // offer the value glued on.
    if (!f.shortName.empty()) line += " -o " + f.shortName;
    // dashed gives a one-letter name a single dash, so fish must know it as an old-style option as
    // well for the offered form to match.
    line += (f.name.size() == 1 ? " -o " : " -l ") + f.name;
    // -r -F requires a value and turns file names back on. -x requires a value and turns files
    // off. The node and parameter values come from functions run at completion time. A boolean
    // flag adds nothing here.
    if (f.takesFile)
      line += " -r -F";
    else if (f.name == kNodeFlag)
      line += " -x -a '(__kovra_node_names)'";
    else if (f.name == kParameterFlag)
      line += " -x -a '(__kovra_parameters)'";
    else if (!f.values.empty())
      line += " -x -a " + fishQuoted(join(f.values, " "));
    else if (f.kind != FlagKind::boolean)
      line += " -x";
    s += line + " -d " + fishQuoted(f.description.en) + "\n";
  };
  // The condition names every command, for example '__kovra_using "version" "workflow submit"', so
  // common flags and -h/--help appear only once a known command is on the line.
  std::string all = "__kovra_using";
  for (const auto& c : docs.commands) all += " \"" + c.name + "\"";
  s += "\n";
  for (const auto& f : docs.common) option(all, f);
  s += "complete -c kovra -n " + fishQuoted(all) + " -s h -l help -d " + fishQuoted(docs.help.en) +
       "\n";
  for (const auto& c : docs.commands)
    for (const auto& f : c.flags) option("__kovra_using \"" + c.name + "\"", f);
  // Fixed operand values and file operands get their own lines. -F is what brings file names back
  // for commands that take files.
  for (const auto& c : docs.commands) {
    const std::string condition = fishQuoted("__kovra_using \"" + c.name + "\"");
    if (!c.operandValues.empty())
      s += "complete -c kovra -n " + condition + " -a " + fishQuoted(join(c.operandValues, " ")) +
           "\n";
    if (c.takesFiles) s += "complete -c kovra -n " + condition + " -F\n";
  }

  // The function is emitted with one switch arm per command that takes a run identifier. Each arm
  // sets valued to the bare names, short and long, of that command's non-boolean flags, common
  // ones included, and the walk uses it to skip their values. Any other command falls into the '*'
  // arm and fails.
  s += "\n"
       "# Walks the words after the command words as kovra reads them and prints the scope flags\n"
       "# given, each with its value; fails once a run identifier is typed, after \"--\", and for "
       "a\n"
       "# command without one. With the argument run, it prints the run identifier typed first\n"
       "# instead of failing on it (and fails while there is none).\n"
       "function __kovra_run_id_scope\n"
       "    set -l words (commandline -opc)\n"
       "    set -l valued\n"
       "    set -l run\n"
       "    switch (__kovra_command)\n";
  // Commands without a run identifier get no arm, so the default arm makes every run-identifier
  // helper fail for them.
  for (const auto& c : docs.commands) {
    if (!c.takesRunID) continue;
    std::vector<std::string> valued;
    for (const FlagDoc* f : flagsOf(docs, c)) {
      if (f->kind == FlagKind::boolean) continue;
      if (!f->shortName.empty()) valued.push_back(f->shortName);
      valued.push_back(f->name);
    }
    s += "        case " + fishQuoted(c.name) + "\n            set valued " + join(valued, " ") +
         "\n";
  }
  // first is the index of the first token after the command words. "workflow submit" splits into 2
  // words, so first = 4, because tokens 1 to 3 are kovra, workflow and submit. Scope flags are
  // gathered in both the "--flag value" and "--flag=value" forms, each re-emitted as two lines.
  s +=
      "        case '*'\n"
      "            return 1\n"
      "    end\n"
      "    set -l first (math (count (string split ' ' -- (__kovra_command))) + 2)\n"
      "    set -l scope\n"
      "    set -l owner\n"
      "    set -l pending 0\n"
      "    for i in (seq $first (count $words))\n"
      "        set -l word $words[$i]\n"
      "        if test $pending = 1\n"
      "            set pending 0\n"
      "            string match -qr -- '^(" +
      std::string(kScopeFlags) +
      ")$' $owner\n"
      "            and set -a scope --$owner $word\n"
      "        else if test \"$word\" = --\n"
      "            return 1\n"
      "        else if string match -qr -- '^-.' $word\n"
      "            set -l name (string replace -r -- '^--?' '' $word)\n"
      "            set owner (string replace -r -- '=.*' '' $name)\n"
      "            if string match -q -- '*=*' $name\n"
      "                string match -qr -- '^(" +
      std::string(kScopeFlags) +
      ")$' $owner\n"
      "                and set -a scope --$owner (string replace -r -- '^[^=]*=' '' $name)\n"
      "            else if contains -- $name $valued\n"
      "                set pending 1\n"
      "            end\n"
      "        else if test \"$argv[1]\" = run; and not set -q run[1]\n"
      "            set run $word\n"
      "        else\n"
      "            return 1\n"
      "        end\n"
      "    end\n"
      "    if test \"$argv[1]\" = run\n"
      "        set -q run[1]; or return 1\n"
      "        printf '%s\\n' $run\n"
      "    end\n"
      "    set -q scope[1]; and printf '%s\\n' $scope\n"
      "    return 0\n"
      "end\n"
      "\n"
      "# True where a run identifier is due and no flag is being typed.\n"
      "function __kovra_wants_run_id\n"
      "    set -l token (commandline -ct)\n"
      "    not string match -q -- '-*' \"$token\"; and __kovra_run_id_scope >/dev/null\n"
      "end\n"
      "\n"
      "# The run identifiers, listed by kovra itself for the scope flags on the line: at most two\n"
      "# seconds, and nothing at all when listing fails.\n"
      "function __kovra_run_ids\n"
      "    set -l scope (__kovra_run_id_scope); or return\n"
      "    " +
      std::string(kListRunIDs) +
      " $scope </dev/null 2>/dev/null | string match -r -- '^[A-Za-z0-9][A-Za-z0-9_-]*$'\n"
      "end\n"
      "\n"
      "complete -c kovra -n __kovra_wants_run_id -a '(__kovra_run_ids)'\n";

  // Called with run, __kovra_run_id_scope prints the run identifier first and then the scope
  // pairs, so found[1] is the run and found[2..-1] are the flags. The run must look like an
  // identifier before kovra is asked for its nodes.
  s +=
      "\n"
      "# The node names of the run on the line, listed by kovra itself for the scope flags on the\n"
      "# line: at most two seconds, and nothing at all when listing fails.\n"
      "function __kovra_node_names\n"
      "    set -l found (__kovra_run_id_scope run); or return\n"
      "    string match -qr -- '^[A-Za-z0-9][A-Za-z0-9_-]*$' $found[1]; or return\n"
      "    " +
      std::string(kListNodes) + " $found[1] $found[2..-1] </dev/null 2>/dev/null\n" + "end\n";
  // Every line added after the helpers depends on the Docs given, so changing the tables changes
  // the script without editing this code.
  return s;
}

}  // namespace kovra::docgen
