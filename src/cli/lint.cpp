/*
 * Checks Workflow files locally and turns each problem into a message, an Err line and an entry of
 * a JSON report. lintFiles expands its operands (directories through directoryFiles, "-" read at
 * most once) and reads each text. lintText then runs checkWorkflowText, the parameter substitution
 * with a second check, and the Ray binding checks, each later stage only while no error has been
 * found. problemMessage fills a catalogue pattern with parts chosen per message key from kShapes.
 * Every input text a message quotes passes through shown, which masks it with the App's redaction
 * before cutting it.
 */
#include "cli/lint.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "cli/handlers.hpp"
#include "cli/render.hpp"
#include "i18n/catalogue.hpp"
#include "text/terminal_text.hpp"
#include "workflow/bindings.hpp"
#include "workflow/checks.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {

namespace {

// Counted in decoded UTF-8 characters, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t kShown = 64;  // characters of an input text a message quotes

// Input text for a message: masked, cut after kShown characters (after masking, so that no cut
// leaves part of a secret), with quotes and backslashes escaped when `quote`, terminal-safe.
std::string shown(const App& app, std::string_view raw, bool quote = false) {
  const std::string masked = app.Redact(raw);
  std::string_view s = masked;
  std::size_t end = 0;
  // `end` advances by each decoded character's byte length, so it stops on a character boundary.
  // For example, 70 ASCII bytes keep 64 bytes and gain "...".
  for (std::size_t n = 0; end < s.size() && n < kShown; ++n) end += utf8::decode(s, end).length;
  std::string kept;
  for (char c : s.substr(0, end)) {
    // Escaping happens only for quoted output, so the double quotes that quoted adds around the
    // text stay unambiguous.
    if (quote && (c == '"' || c == '\\')) kept += '\\';
    kept += c;
  }
  std::string out = terminalText(kept, /*multiline=*/false);
  // The ellipsis is added after terminalText and, in quoted, before the closing quote, so it is
  // never escaped.
  if (end < s.size()) out += "...";
  return out;
}

// Input text in double quotes.
std::string quoted(const App& app, std::string_view raw) {
  return "\"" + shown(app, raw, /*quote=*/true) + "\"";
}

// Kind none stands for a repeated key and missing for an absent member. Otherwise the YAML type
// decides: booleans and numbers show their source text, strings are quoted, and lists say whether
// they are empty. The final return covers an enum value that no case names.
std::string foundText(const App& app, const Problem& p) {
  using Type = yaml::Value::Type;
  const Found& f = p.found;
  if (f.kind == Found::Kind::none) return app.text("cli.lint.found.repeatedKey");
  if (f.kind == Found::Kind::missing) return app.text("cli.lint.found.missing");
  switch (f.type) {
    case Type::null:
      return app.text("cli.lint.found.null");
    case Type::boolean:
      return i18n::fill(app.text("cli.lint.found.boolean"), {shown(app, f.text)});
    case Type::integer:
    case Type::floating:
      return i18n::fill(app.text("cli.lint.found.number"), {shown(app, f.text)});
    case Type::string:
      return quoted(app, f.text);
    case Type::sequence:
      return app.text(f.empty ? "cli.lint.found.emptyList" : "cli.lint.found.list");
    case Type::mapping:
      return app.text("cli.lint.found.mapping");
    case Type::otherMapping:
      return app.text("cli.lint.found.otherMapping");
  }
  return {};
}

// Problems in document order; those without a place last.
void documentOrder(std::vector<Problem>& problems) {
  // A stable sort keeps problems that share a position in the order the checks produced them.
  std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
    auto key = [](const Problem& p) {
      // A line of 0 means no place. Mapping it to UINT32_MAX sorts such problems after every
      // placed one, so (0,0) comes after (25,20).
      return std::pair(p.at.line == 0 ? UINT32_MAX : p.at.line, p.at.column);
    };
    return key(a) < key(b);
  });
}

// The files a directory holds for lint (rule 2), or nothing when it is none.
std::optional<std::vector<std::string>> directoryFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  // The error_code overloads keep filesystem failures from throwing. Any failure makes the operand
  // "not a directory", so it is then read as a file and its read error becomes a problem.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // The trailing "/" keeps the prefix test below from accepting a sibling such as "/tmp/tree2" for
  // the root "/tmp/tree".
  const std::string inside = root.string() + "/";
  std::vector<std::string> files;
  // Directory symlinks are not followed, because follow_directory_symlink is not requested. An
  // iteration error ends the walk and keeps the files already found.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string ext = entry.path().extension().string();
    // The extension test applies to the entry's own name, so for a link it checks the link's name,
    // not its target's.
    if (ext != ".yaml" && ext != ".yml" && ext != ".json") continue;
    std::error_code status;
    if (entry.is_symlink(status)) {
      const fs::path target = fs::canonical(entry.path(), status);
      // A link is kept only when it resolves to a regular file under the canonical root. The path
      // recorded is the link's path, not the target's.
      if (status || !fs::is_regular_file(target, status) ||
          target.string().compare(0, inside.size(), inside) != 0)
        continue;
    } else if (!entry.is_regular_file(status)) {
      // Anything else that is not a regular file is skipped, such as a directory named x.yaml.
      continue;
    }
    files.push_back(entry.path().string());
  }
  // The iteration order is unspecified, so paths are sorted bytewise: "tree/a.yaml" < "tree/b.yml"
  // < "tree/link-in.yaml" < "tree/sub/c.json".
  std::sort(files.begin(), files.end());
  return files;
}

// A failure outside the checks (a file that cannot be read, a parameter that cannot be set): one
// error, its text the failure's.
Problem failed(Error failure) {
  Problem p;
  // The failure's position becomes the problem's place; a line of 0 leaves it without one. No
  // message key is set, so problemMessage renders the problem through errorText.
  p.at = {static_cast<std::uint32_t>(failure.line()), static_cast<std::uint32_t>(failure.column())};
  p.check = failure.key() == "cli.yamlLibrary"           ? "reader"
            : failure.key().starts_with("cli.parameter") ? "parameter"
                                                         : "file";
  p.failure = std::move(failure);
  return p;
}

}  // namespace

// Problems with a message key are looked up by a linear scan of kShapes. The matching shape lists
// the parts to render, in hole order. Holes beyond `count` receive empty strings, and keys absent
// from the table are returned unfilled.
std::string problemMessage(const App& app, const Problem& p) {
  // The parts each message shows, in the order of its holes (the same in every language).
  enum class Part : std::uint8_t { path, expected, found, name, detail, other };
  using enum Part;
  struct Shape {
    std::string_view key;
    std::array<Part, 4> parts;
    std::size_t count;
  };
  static constexpr Shape kShapes[] = {
      {"cli.lint.syntax", {detail}, 1},
      {"cli.lint.duplicateKey", {found}, 1},
      {"cli.lint.root", {found}, 1},
      {"cli.lint.expected", {path, expected, found}, 3},
      {"cli.lint.expectedMisspelt", {path, expected, found, name}, 4},
      {"cli.lint.templateNameDuplicate", {path, found, other}, 3},
      {"cli.lint.stepNameDuplicate", {path, found, other}, 3},
      {"cli.lint.taskNameDuplicate", {path, found, other}, 3},
      {"cli.lint.templateKindNone", {path}, 1},
      {"cli.lint.templateKindMany", {path, other}, 2},
      {"cli.lint.dagCycle", {path, detail}, 2},
      {"cli.lint.workflowTemplateRef", {path, other}, 2},
      {"cli.lint.bindingUnbound", {path, found}, 2},
      {"cli.lint.bindingUnknown", {found, name}, 2},
      {"cli.lint.bindingPlain", {found, other}, 2},
      {"cli.lint.bindingInvalid", {found, name}, 2},
      {"cli.lint.bindingTwice", {found, name}, 2},
  };
  // Only name and detail pass through masking and cutting here. path and other are used as they
  // stand, and found goes through foundText.
  auto text = [&](Part part) -> std::string {
    switch (part) {
      case path:
        return p.path;
      case expected:  // its own hole, if any, shows `other`
        // p.expected is itself a catalogue key, and its pattern is filled with p.other.
        return i18n::fill(app.text(p.expected), {p.other});
      case found:
        return foundText(app, p);
      case name:
        return quoted(app, p.name);
      case detail:
        return shown(app, p.detail);
      case other:
        return p.other;
    }
    return {};
  };
  // Failures from outside the checks carry no message key, so their error text is the whole
  // message.
  if (p.message.empty()) return errorText(app, p.failure, PositionIn::none);
  const std::string pattern = app.text(p.message);
  for (const Shape& shape : kShapes) {
    if (shape.key != p.message) continue;
    std::string parts[4];
    for (std::size_t i = 0; i < shape.count; ++i) parts[i] = text(shape.parts[i]);
    return i18n::fill(pattern, {parts[0], parts[1], parts[2], parts[3]});
  }
  return pattern;  // a message without holes
}

// `problems` is taken by value, so sorting never touches the caller's list.
std::string problemLines(const App& app, std::string_view file, std::vector<Problem> problems) {
  documentOrder(problems);
  std::string lines;
  for (const Problem& p : problems) {
    std::string line(file);
    // The position is written only for placed problems, giving "FILE: error: ..." otherwise.
    if (p.at.line > 0) line += ":" + std::to_string(p.at.line) + ":" + std::to_string(p.at.column);
    line += p.severity == Severity::error ? ": error: " : ": warning: ";
    line += problemMessage(app, p);
    line += " [";
    line += p.check;
    line += "]";
    // The whole line, file name included, is masked and made terminal-safe, so a secret in a path
    // is hidden too.
    lines += safeText(line, app.redactor(), /*multiline=*/false) + "\n";
  }
  return lines;
}

// firstError returning null means no problem has error severity, so warnings never block the later
// stages.
WorkflowReport lintText(const std::string& text, const yaml::Mask& mask,
                        const std::vector<ParameterValue>& parameters,
                        const std::vector<std::string>& bindings) {
  WorkflowReport checked = checkWorkflowText(text, mask);
  // With --parameter, the changed text is checked again, as a submission checks it.
  if (!parameters.empty() && firstError(checked.problems) == nullptr) {
    // If substitution fails, its failure is appended to the original problems. Otherwise the
    // report is replaced wholesale by the check of the changed text, so the original text's
    // warnings are dropped.
    if (auto changed = setParameters(text, parameters, mask); !changed)
      checked.problems.push_back(failed(std::move(changed).error()));
    else
      checked = checkWorkflowText(*changed, mask);
  }
  if (firstError(checked.problems) == nullptr) {
    // The bindings are checked against the aliases of whichever report is current, which is the
    // substituted text's when parameters were set.
    auto bound = bindingProblems(bindings, checked.aliases);
    std::move(bound.begin(), bound.end(), std::back_inserter(checked.problems));
  }
  documentOrder(checked.problems);
  return checked;
}

std::string workflowProblemLines(const App& app, std::string_view file, const std::string& text,
                                 const std::vector<ParameterValue>& parameters,
                                 const std::vector<std::string>& bindings) {
  const Redactor redactor = app.redactor();
  // The mask captures `redactor` by reference, so it is valid only while this local lives.
  const yaml::Mask mask = [&redactor](std::string_view s) { return redactor(s); };
  return problemLines(app, file, lintText(text, mask, parameters, bindings).problems);
}

Result<void> lintFiles(App& app, const std::vector<std::string>& operands,
                       const std::vector<std::string>& bindings,
                       const std::vector<ParameterValue>& parameters, bool strict) {
  const Redactor redactor = app.redactor();
  const yaml::Mask mask = [&redactor](std::string_view s) { return redactor(s); };
  // A name given twice is the command line's fault, not a file's.
  if (auto names = checkParameterNames(parameters, mask); !names)
    return renderError(app, std::move(names).error());
  std::vector<std::string> files;
  for (const std::string& operand : operands) {
    // "-" is never treated as a directory. An operand that is not a directory, including one that
    // does not exist, is kept as a file name.
    auto inside = operand == "-" ? std::nullopt : directoryFiles(operand);
    if (inside)
      files.insert(files.end(), inside->begin(), inside->end());
    else
      files.push_back(operand);
  }

  // The cached Result holds a failure as well as a text, so every "-" sees the same outcome.
  std::optional<Result<std::string>> standardInput;
  json::Value::Array report;
  bool allValid = true;
  for (const std::string& file : files) {
    Result<std::string> text = Error();
    if (file == "-") {
      if (!standardInput) standardInput = workflowText("/dev/stdin", app.Context);
      text = *standardInput;
    } else {
      text = workflowText(file, app.Context);
    }
    // A read ended by a signal ends the command: nothing more is read or printed.
    if (app.Context && app.Context->cancelled()) return Error();

    WorkflowReport checked;
    if (text)
      checked = lintText(*text, mask, parameters, bindings);
    else
      checked.problems.push_back(failed(text.error()));

    // A file with only warnings is valid unless `strict` is set, which makes any problem invalid.
    const bool valid = strict ? checked.problems.empty() : firstError(checked.problems) == nullptr;
    json::Value::Array problems;
    for (const Problem& p : checked.problems) {
      json::Value::Object entry = {
          {"severity", p.severity == Severity::error ? "error" : "warning"},
          {"check", std::string(p.check)},
          {"message", problemMessage(app, p)},
          {"line", p.at.line > 0 ? json::Value::integer(p.at.line) : json::Value()},
          {"column", p.at.line > 0 ? json::Value::integer(p.at.column) : json::Value()},
      };
      problems.emplace_back(std::move(entry));
    }
    json::Value::Object entry = {
        {"file", file}, {"valid", valid}, {"problems", std::move(problems)}};
    if (valid) {
      std::vector<std::string> aliases;
      for (const RayAlias& a : checked.aliases) aliases.push_back(a.name);
      std::sort(aliases.begin(), aliases.end());
      // Aliases appear only for valid files, sorted by name.
      entry.emplace("rayAliases", json::Value::Array(aliases.begin(), aliases.end()));
    } else {
      allValid = false;
    }
    if (!checked.problems.empty())
      (void)app.Err->write(problemLines(app, file, std::move(checked.problems)));
    report.emplace_back(std::move(entry));
  }
  // An output failure takes precedence. After it, an invalid file yields an Error with no text,
  // since its lines were already printed.
  if (auto printed = app.output(json::Value(std::move(report))); !printed) return printed;
  if (!allValid) return Error();
  return {};
}

Result<void> lintCommand(App& app, const Call& call) {
  // --ray-cluster values become the bindings, and --parameter values are converted by
  // parameterValues.
  return lintFiles(app, {call.operands.begin(), call.operands.end()}, call.flags.rayCluster.values,
                   parameterValues(call.flags.parameters.values), call.flags.strict);
}

}  // namespace kovra
