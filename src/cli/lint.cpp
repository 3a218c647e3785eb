#include "cli/lint.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "cli/render.hpp"
#include "logs/terminal_text.hpp"
#include "workflow/bindings.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {

namespace {

struct Failure {
  std::string message;
  int line = 0, column = 0;  // 0: no position
};

// A number of one to nine digits, or 0.
int positionNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  return std::stoi(std::string(digits));
}

// `failure` in words, with its position apart. A failure of the YAML reader carries its
// position at the end of its own message, " (LINE:COLUMN)", which is taken off there.
Failure failureOf(const App& app, const Error& failure) {
  if (!failure.isDomain()) return {failure.message()};
  if (failure.line() > 0)
    return {errorText(app, failure, PositionIn::none), failure.line(), failure.column()};
  const std::string& detail = failure.detail();
  const std::size_t open = detail.rfind(" (");
  if (failure.key() == "cli.yaml" && !detail.empty() && detail.back() == ')' &&
      open != std::string::npos) {
    std::string_view inside(detail.data() + open + 2, detail.size() - open - 3);
    const std::size_t colon = inside.find(':');
    if (colon != std::string_view::npos) {
      int line = positionNumber(inside.substr(0, colon));
      int column = positionNumber(inside.substr(colon + 1));
      if (line > 0 && column > 0)
        return {errorText(app, Error::domain("cli.yaml", detail.substr(0, open))), line, column};
    }
  }
  return {errorText(app, failure)};
}

}  // namespace

Result<void> lintFiles(App& app, const std::vector<std::string>& files,
                       const std::vector<std::string>& bindings) {
  std::optional<Result<WorkflowFile>> standardInput;
  json::Value::Array report;
  bool allValid = true;
  for (const std::string& file : files) {
    Result<WorkflowFile> checked = Error();
    if (file == "-") {
      if (!standardInput) standardInput = workflow("/dev/stdin", app.redactor(), app.Context);
      checked = *standardInput;
    } else {
      checked = workflow(file, app.redactor(), app.Context);
    }
    // A read ended by a signal ends the command: nothing more is read or printed.
    if (app.Context && app.Context->cancelled()) return Error();

    std::optional<Failure> failure;
    if (!checked) {
      failure = failureOf(app, checked.error());
    } else if (!bindings.empty()) {
      if (auto bound = resolveTargets(bindings, checked->aliases); !bound)
        failure = failureOf(app, bound.error());
    }

    json::Value::Object entry = {{"file", file}, {"valid", !failure}};
    if (failure) {
      allValid = false;
      std::string line = file;
      if (failure->line > 0)
        line += ":" + std::to_string(failure->line) + ":" + std::to_string(failure->column);
      line += ": " + failure->message;
      (void)app.Err->write(terminalText(app.Redact(line), false) + "\n");
    } else {
      std::vector<std::string> aliases = checked->aliases;
      std::sort(aliases.begin(), aliases.end());
      json::Value::Array list(aliases.begin(), aliases.end());
      entry.emplace("rayAliases", std::move(list));
    }
    report.emplace_back(std::move(entry));
  }
  if (auto printed = app.output(json::Value(std::move(report))); !printed) return printed;
  if (!allValid) return Error();
  return {};
}

Result<void> lintCommand(App& app, const Call& call) {
  return lintFiles(app, {call.operands.begin(), call.operands.end()}, call.flags.rayCluster.values);
}

}  // namespace kovra
