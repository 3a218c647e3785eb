#include "cli/lint.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "logs/terminal_text.hpp"
#include "workflow/bindings.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {

namespace {

struct Failure {
  std::string message;
  int line = 0, column = 0;  // 0: no position
};

// A failure's message and its trailing " (LINE:COLUMN)", taken apart.
Failure located(const std::string& message) {
  Failure f{message};
  if (message.empty() || message.back() != ')') return f;
  std::size_t open = message.rfind(" (");
  if (open == std::string::npos) return f;
  std::string_view inside(message.data() + open + 2, message.size() - open - 3);
  std::size_t colon = inside.find(':');
  auto number = [](std::string_view digits) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return 0;
    return std::stoi(std::string(digits));
  };
  if (colon == std::string_view::npos) return f;
  int line = number(inside.substr(0, colon)), column = number(inside.substr(colon + 1));
  if (line == 0 || column == 0) return f;
  return Failure{message.substr(0, open), line, column};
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
      if (!standardInput) standardInput = workflow(app, "/dev/stdin");
      checked = *standardInput;
    } else {
      checked = workflow(app, file);
    }

    std::optional<Failure> failure;
    if (!checked) {
      failure = located(checked.error().message());
    } else if (!bindings.empty() && !resolveTargets(bindings, checked->aliases)) {
      failure = Failure{app.text("cli.rayBindings")};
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
