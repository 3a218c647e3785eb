/*
 * Turns one YAML Workflow text into a report of problems and Ray cluster aliases. `Checker::run`
 * reads the text, reports reading and root problems, then `checkRoot` and `checkSpec` walk the
 * root, `spec` and each template, adding errors in the submission's order. After that, `checkSpec`
 * points `templateNames_` at its local name map for the warning pass (`templateRef`,
 * `warnTemplate`, `warnSteps`, `warnTasks`, `warnCycle`, `undeclaredInputs`) and clears it again.
 * Every problem goes into `report_` through `add` or a direct push. `located_` keeps one
 * submission failure per root member, and `finish` drops the aliases once any problem is an error.
 */
#include "workflow/checks.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.hpp"
#include "text/ids.hpp"

namespace kovra {

namespace {

using yaml::Mark;
using yaml::Value;
using Opt = std::optional<Value>;

// Missing when there is no value; otherwise the value's type and text, with the empty flag set
// only for a sequence of zero items.
Found foundOf(const Opt& v) {
  if (!v) return {Found::Kind::missing};
  const Value::Type type = v->type();
  return {Found::Kind::value, type, type == Value::Type::sequence && v->size() == 0,
          std::string(v->text())};
}

std::string at(const Mark& m) { return std::to_string(m.line) + ":" + std::to_string(m.column); }

// Edit distance of two short texts, or a large number when it is clearly above `limit`.
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit) {
  // The length difference is a lower bound on the edit distance, so a difference above `limit`
  // returns `limit + 1` without building a row. For example, "ab" against "abcde" with limit 2
  // gives 3.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  // One row of the classic table: after pass i, `row[j]` is the distance between the first i
  // characters of `a` and the first j of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous pass's `row[j - 1]` before it is overwritten, which is the
    // substitution cell.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // Deletion, insertion, or substitution (free when the characters match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // Past the early exit the exact distance is returned, which may still exceed `limit`; callers
  // compare it with `<= limit`.
  return row[b.size()];
}

// A key of `parent` that looks like a misspelling of the missing member `name` (same letters
// in other case, or a small edit away), or "".
std::string misspelling(const Value& parent, std::string_view name) {
  // Scans the mapping's keys in document order and returns the first one that folds equal to
  // `name` or is within the edit limit.
  const yaml::Document& doc = parent.document();
  auto kids = doc.children(parent.id());
  // Short names allow one edit and longer ones two; "spec" allows 1 and "entrypoint" allows 2.
  const std::size_t limit = name.size() <= 4 ? 1 : 2;
  // Children alternate key and value, so even indexes are the keys; `i + 1 < size` ignores an
  // unpaired last child.
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    yaml::NodeID key = doc.resolve(kids[i]);
    if (doc.node(key).kind != yaml::NodeKind::scalar) continue;
    std::string_view k = doc.text(key);
    // Long keys are skipped so the quadratic distance stays bounded.
    if (k.size() > 64) continue;
    // "entryPoint" against "entrypoint" matches by case folding before any distance is computed.
    if (ascii::equalFold(k, name) || distance(k, name, limit) <= limit) return std::string(k);
  }
  return {};
}

// Single-use checker: `run` moves `report_` out, so each instance serves one call.
class Checker {
 public:
  // Only a view of `text` and a reference to `mask` are kept, so both must outlive the checker.
  Checker(std::string_view text, const yaml::Mask& mask) : text_(text), mask_(mask) {}

  WorkflowReport run() {
    yaml::Reader reader(text_, mask_);
    // Yields an error when the reader refuses the text, and a value that tests false when the text
    // holds no document.
    auto first = reader.next();
    if (!first) {
      readingProblem("syntax", "cli.lint.syntax", first.error());
      return std::move(report_);
    }
    // A text with no document ends the checks with "empty" at 1:1.
    if (!*first) {
      Problem p;
      p.at = {1, 1};
      p.check = "empty";
      p.message = "cli.lint.empty";
      p.failure = Error::domain("cli.yaml", "EOF");
      report_.problems.push_back(std::move(p));
      return std::move(report_);
    }
    const yaml::Document& doc = **first;

    // The second document is read only to detect it. A reader error at this point is reported as
    // "single-document" at the error's position, and the first document is still checked.
    auto second = reader.next();
    if (!second || *second) {
      Problem p;
      if (!second)
        p.at = {static_cast<std::uint32_t>(second.error().line()),
                static_cast<std::uint32_t>(second.error().column())};
      else
        p.at = (*second)->node((*second)->root()).mark;
      p.check = "single-document";
      p.message = "cli.lint.singleDocument";
      p.failure = Error::domain("cli.singleDocument");
      report_.problems.push_back(std::move(p));
    }

    // `toValue`'s report in `fault` selects the case below. Any fault other than duplicate key and
    // root, bounds included, is reported as "syntax".
    yaml::Fault fault = yaml::Fault::bounds;
    auto converted = yaml::toValue(doc, mask_, &fault);
    const yaml::Node& rootNode = doc.node(doc.root());
    if (!converted) {
      // A repeated key is reported but does not return, so control reaches the mapping test and
      // the root checks below.
      if (fault == yaml::Fault::duplicateKey) {
        duplicateKey(doc, converted.error());
      } else if (fault == yaml::Fault::root) {
        Problem p;
        p.at = rootNode.mark;
        p.check = "root";
        p.message = "cli.lint.root";
        // A mapping root that failed conversion is reported as `otherMapping`, not as an ordinary
        // mapping value.
        p.found = rootNode.kind == yaml::NodeKind::mapping
                      ? Found{Found::Kind::value, Value::Type::otherMapping}
                      : foundOf(Value(doc, doc.root()));
        p.failure = converted.error();
        report_.problems.push_back(std::move(p));
        return finish();
      } else {
        readingProblem("syntax", "cli.lint.syntax", converted.error());
        return finish();
      }
    }
    // Reached after a successful conversion or a duplicate key. A scalar or sequence root such as
    // "~" or "- a" is reported here with a plain cli.yaml failure.
    if (rootNode.kind != yaml::NodeKind::mapping) {
      Problem p;
      p.at = rootNode.mark;
      p.check = "root";
      p.message = "cli.lint.root";
      p.found = foundOf(Value(doc, doc.root()));
      p.failure = Error::domain("cli.yaml");
      report_.problems.push_back(std::move(p));
      return finish();
    }
    // `root_` must be set before `checkRoot`, because `located` reads the root members through it.
    root_.emplace(doc, doc.root());
    checkRoot();
    return finish();
  }

 private:
  WorkflowReport finish() {
    // Aliases are returned only for files whose problems are all warnings.
    if (firstError(report_.problems) != nullptr) report_.aliases.clear();
    return std::move(report_);
  }

  // Position, detail and failure all come from the reader's error, so `detail` always equals
  // `failure.detail()`.
  void readingProblem(std::string_view check, std::string_view message, const Error& e) {
    Problem p;
    p.at = {static_cast<std::uint32_t>(e.line()), static_cast<std::uint32_t>(e.column())};
    p.check = check;
    p.message = message;
    p.detail = e.detail();
    p.failure = e;
    report_.problems.push_back(std::move(p));
  }

  // The reader's repeated key, named by the key written at the place it reports.
  void duplicateKey(const yaml::Document& doc, const Error& e) {
    Problem p;
    p.at = {static_cast<std::uint32_t>(e.line()), static_cast<std::uint32_t>(e.column())};
    p.check = "duplicate-key";
    p.message = "cli.lint.duplicateKey";
    // Looks through every mapping for a key written exactly at the reported position. The outer
    // loop stops once a scalar key has filled `found`; a non-scalar key at that position leaves
    // `found` unset and the scan goes on.
    for (yaml::NodeID id = 0; id < doc.nodeCount() && p.found.kind == Found::Kind::none; ++id) {
      if (doc.node(id).kind != yaml::NodeKind::mapping) continue;
      auto kids = doc.children(id);
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        const yaml::Node& k = doc.node(kids[i]);
        if (k.mark.line != p.at.line || k.mark.column != p.at.column) continue;
        yaml::NodeID key = doc.resolve(kids[i]);
        if (doc.node(key).kind == yaml::NodeKind::scalar)
          p.found = Found::string(std::string(doc.text(key)));
        break;
      }
    }
    p.failure = e;
    report_.problems.push_back(std::move(p));
  }

  // The submission's failure for a problem under the root member `name`: the position of its
  // value, or of the root mapping when it is missing.
  // Found once per member, as a file may have many problems under one root member.
  const Error& located(std::string_view name) {
    // A linear search suffices: only "apiVersion", "kind" and "spec" are ever passed.
    for (const Error& e : located_)
      if (e.detail() == name) return e;
    auto member = root_->member(name);
    // The member's value when present, else the root mapping. For "kind: x\napiVersion: v1",
    // apiVersion gives 2:13.
    Mark m = member ? member->mark() : root_->mark();
    // The returned reference points into `located_`, so a later `emplace_back` may invalidate it;
    // callers copy it at once.
    return located_.emplace_back(Error::domain("cli.yaml", std::string(name),
                                               static_cast<int>(m.line), static_cast<int>(m.column),
                                               Error::Detail::member));
  }

  // Returns a reference to the last problem, valid only until the next push into `problems`, so
  // callers fill its fields before adding another.
  Problem& add(Severity severity, std::string_view check, std::string_view message, Mark where,
               std::string path) {
    Problem p;
    p.at = where;
    p.severity = severity;
    p.check = check;
    p.message = message;
    p.path = std::move(path);
    report_.problems.push_back(std::move(p));
    return report_.problems.back();
  }

  // An error under the root member `rootMember`: `v` (the member `name` of `parent`) is not what
  // `expected` says.
  Problem& wrong(std::string_view check, std::string_view expected, const Value& parent,
                 std::string_view name, const Opt& v, std::string path,
                 std::string_view rootMember) {
    // A missing member is placed at its parent mapping, and a present one at the value at fault.
    Problem& p = add(Severity::error, check, "cli.lint.expected", v ? v->mark() : parent.mark(),
                     std::move(path));
    p.expected = expected;
    p.found = foundOf(v);
    if (!v) {
      // A close key is looked for only when the member is missing; finding one switches the
      // message.
      p.name = misspelling(parent, name);
      if (!p.name.empty()) p.message = "cli.lint.expectedMisspelt";
    }
    // Every error built here carries the failure of its root member, so the first error in the
    // list matches the submission's failure.
    p.failure = located(rootMember);
    return p;
  }

  static bool isString(const Opt& v, std::string_view want) {
    return v && v->isString() && v->text() == want;
  }
  static bool isNonEmptyString(const Opt& v) { return v && v->isString() && !v->text().empty(); }

  void checkRoot() {
    const Value& root = *root_;
    auto apiVersion = root.member("apiVersion");
    // Exact, case-sensitive comparisons, so "workflow" in lower case fails the kind check.
    if (!isString(apiVersion, "argoproj.io/v1alpha1"))
      wrong("api-version", "cli.lint.expect.apiVersion", root, "apiVersion", apiVersion,
            "apiVersion", "apiVersion");
    auto kind = root.member("kind");
    if (!isString(kind, "Workflow"))
      wrong("kind", "cli.lint.expect.kind", root, "kind", kind, "kind", "kind");
    auto spec = root.member("spec");
    // Without a `spec` mapping there is nothing further to check.
    if (!spec || !spec->isMapping()) {
      wrong("spec", "cli.lint.expect.mapping", root, "spec", spec, "spec", "spec");
      return;
    }
    checkSpec(*spec);
  }

  void checkSpec(const Value& spec) {
    auto entrypoint = spec.member("entrypoint");
    // Kept so the entrypoint is matched against the template names only when it is a non-empty
    // string.
    const bool entrypointOK = isNonEmptyString(entrypoint);
    if (!entrypointOK)
      wrong("entrypoint", "cli.lint.expect.entrypoint", spec, "entrypoint", entrypoint,
            "spec.entrypoint", "spec");

    auto templates = spec.member("templates");
    auto workflowTemplateRef = spec.member("workflowTemplateRef");
    // `templates` must be a non-empty sequence. When it is not and `workflowTemplateRef` is
    // present, the expectation changes and `other` points at that reference.
    if (!templates || templates->type() != Value::Type::sequence || templates->size() == 0) {
      Problem& p = wrong("templates", "cli.lint.expect.templates", spec, "templates", templates,
                         "spec.templates", "spec");
      if (workflowTemplateRef) {
        p.expected = "cli.lint.expect.templatesInline";
        p.other = "spec.workflowTemplateRef (" + at(workflowTemplateRef->mark()) + ")";
      }
      return;
    }
    // Both present is only a warning.
    if (workflowTemplateRef) {
      Problem& p = add(Severity::warning, "workflow-template-ref", "cli.lint.workflowTemplateRef",
                       workflowTemplateRef->mark(), "spec.workflowTemplateRef");
      p.other = "spec.templates (" + at(templates->mark()) + ")";
    }

    // Template names and where each is first written.
    std::unordered_map<std::string_view, std::pair<std::size_t, Mark>> names;
    names.reserve(templates->size());
    // Only mapping templates get the warning pass later.
    std::vector<std::size_t> mappings;  // the indexes of the templates that are mappings
    for (std::size_t i = 0; i < templates->size(); ++i) {
      const Value t = templates->item(i);
      // An item that is not a mapping gets an error and skips the name and Ray checks.
      if (!t.isMapping()) {
        Problem& p = add(Severity::error, "template", "cli.lint.expected", t.mark(), templatePath(i));
        p.expected = "cli.lint.expect.template";
        p.found = foundOf(t);
        p.failure = located("spec");
        continue;
      }
      mappings.push_back(i);
      auto name = t.member("name");
      if (!isNonEmptyString(name)) {
        wrong("template-name", "cli.lint.expect.name", t, "name", name, templatePath(i) + ".name",
              "spec");
      } else if (auto [earlier, fresh] = names.try_emplace(name->text(), i, name->mark()); !fresh) {
        Problem& p = add(Severity::error, "template-name-duplicate",
                         "cli.lint.templateNameDuplicate", name->mark(), templatePath(i) + ".name");
        p.found = foundOf(name);
        p.other = templatePath(earlier->second.first) + ".name (" + at(earlier->second.second) + ")";
        p.failure = located("spec");
      }
      // Ray checks run even when the template's name is invalid.
      checkRay(t, i);
    }
    // Runs after all templates are named, so an entrypoint may name a template listed later.
    if (entrypointOK && !names.contains(entrypoint->text())) {
      Problem& p = add(Severity::error, "entrypoint-unknown", "cli.lint.expected",
                       entrypoint->mark(), "spec.entrypoint");
      p.expected = "cli.lint.expect.templateName";
      p.found = foundOf(entrypoint);
      p.failure = located("spec");
    }

    // The map is local to this call, so the pointer is valid only during the warning pass below
    // and is reset to null afterwards. Warnings therefore follow all errors.
    templateNames_ = &names;
    if (auto onExit = spec.member("onExit"); onExit && onExit->isString())
      templateRef(*onExit, [] { return std::string("spec.onExit"); });
    for (std::size_t i : mappings) warnTemplate(templates->item(i), i);
    templateNames_ = nullptr;
  }

  // Paths are put together only for a problem: a large file has thousands of steps and none.
  static std::string templatePath(std::size_t i) {
    return "spec.templates[" + std::to_string(i) + "]";
  }

  void checkRay(const Value& t, std::size_t index) {
    auto plugin = t.member("plugin");
    // Only templates whose `plugin.ray` is a mapping are checked; anything else is silently
    // skipped.
    if (!plugin || !plugin->isMapping()) return;
    auto ray = plugin->member("ray");
    if (!ray || !ray->isMapping()) return;
    auto cluster = ray->member("cluster");
    auto clusterPath = [index] { return templatePath(index) + ".plugin.ray.cluster"; };
    if (!cluster) {
      wrong("ray-cluster-missing", "cli.lint.expect.cluster", *ray, "cluster", cluster,
            clusterPath(), "spec");
      return;
    }
    // A non-string value, or one that `validID` refuses such as "{{workflow.parameters.c}}", is
    // invalid.
    if (!cluster->isString() || !validID(cluster->text())) {
      wrong("ray-cluster-invalid", "cli.lint.expect.cluster", *ray, "cluster", cluster,
            clusterPath(), "spec");
      return;
    }
    // The first naming of each alias wins, so gpu, cpu, gpu yields two aliases in that order. The
    // set holds views into the document's text.
    if (aliasesSeen_.insert(cluster->text()).second)
      report_.aliases.push_back({std::string(cluster->text()), cluster->mark(), clusterPath()});
  }

  // ---- warnings ----

  // `path` gives the path of `v`.
  template <typename Path>
  void templateRef(const Value& v, const Path& path) {
    // Non-strings and empty strings are ignored. This needs `templateNames_`, so it runs only
    // inside `checkSpec`'s warning pass.
    if (!v.isString() || v.text().empty() || templateNames_->contains(v.text())) return;
    // The path is built only here, once a problem exists.
    Problem& p =
        add(Severity::warning, "template-ref-unknown", "cli.lint.expected", v.mark(), path());
    p.expected = "cli.lint.expect.templateName";
    p.found = foundOf(v);
  }

  // The members `names` of mapping `m` in one pass over its keys, each as member() finds it.
  template <std::size_t N>
  static void membersOf(const Value& m, const std::string_view (&names)[N], Opt (&found)[N]) {
    const yaml::Document& doc = m.document();
    // A non-mapping leaves every entry of `found` empty, so callers pass fresh arrays.
    if (doc.node(m.id()).kind != yaml::NodeKind::mapping) return;
    auto kids = doc.children(m.id());
    for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
      const yaml::NodeID key = doc.resolve(kids[i]);
      if (doc.node(key).kind != yaml::NodeKind::scalar) continue;
      const std::string_view k = doc.text(key);
      for (std::size_t j = 0; j < N; ++j) {
        if (k == names[j]) {
          // Non-scalar keys are skipped. The first key with a given name is kept and a later
          // repeat is ignored.
          if (!found[j]) found[j] = Value(doc, kids[i + 1]);
          break;
        }
      }
    }
  }

  void warnTemplate(const Value& t, std::size_t index) {
    // The ten kinds of template, then `inputs`.
    static constexpr std::size_t kKindCount = 10;
    // Indexes into `kMembers`: `dag` at 3, `steps` at 4, `inputs` at 10.
    static constexpr std::size_t kDag = 3, kSteps = 4, kInputs = 10;
    static constexpr std::string_view kMembers[] = {
        "container", "containerSet", "script", "dag",  "steps", "resource",
        "suspend",   "data",         "http",   "plugin", "inputs"};
    Opt members[std::size(kMembers)];
    membersOf(t, kMembers, members);
    std::string present;
    int count = 0;
    for (std::size_t k = 0; k < kKindCount; ++k) {
      const Opt& v = members[k];
      // A null value does not count as a kind, so `suspend: null` beside `container` still makes
      // one.
      if (!v || v->type() == Value::Type::null) continue;
      if (count++ > 0) present += ", ";
      present += kMembers[k];
    }
    // With `container` and `script` present, count is 2 and `other` is "container, script"; with
    // neither, count is 0 and `other` is empty.
    if (count != 1) {
      Problem& p = add(Severity::warning, "template-kind",
                       count == 0 ? "cli.lint.templateKindNone" : "cli.lint.templateKindMany",
                       t.mark(), templatePath(index));
      p.other = present;
    }

    // The names of the inputs it declares, sorted.
    std::vector<std::string_view>& inputs = inputs_;
    inputs.clear();
    if (const Opt& in = members[kInputs]; in && in->isMapping()) {
      if (auto params = in->member("parameters"); params) {
        for (std::size_t i = 0; i < params->size(); ++i) {
          auto name = params->item(i).member("name");
          // Parameters without a string `name` declare nothing.
          if (name && name->isString()) inputs.push_back(name->text());
        }
      }
    }
    // Sorted so that `undeclaredInputs` can use a binary search.
    std::sort(inputs.begin(), inputs.end());

    const Opt& steps = members[kSteps];
    const Opt& dag = members[kDag];
    // `steps` wins over `dag` when both are present. A steps or DAG template is scanned only under
    // its steps or tasks, and a `dag` without a `tasks` sequence is not scanned at all. Any other
    // template is scanned whole.
    if (steps && steps->type() == Value::Type::sequence) {
      warnSteps(*steps, index);
      undeclaredInputs(*steps, inputs, [index] { return templatePath(index) + ".steps"; });
    } else if (dag && dag->isMapping()) {
      if (auto tasks = dag->member("tasks"); tasks && tasks->type() == Value::Type::sequence) {
        warnTasks(*tasks, index);
        undeclaredInputs(*tasks, inputs, [index] { return templatePath(index) + ".dag.tasks"; });
      }
    } else {
      undeclaredInputs(t, inputs, [index] { return templatePath(index); });
    }
  }

  void warnSteps(const Value& steps, std::size_t index) {
    auto stepPath = [index](std::size_t g, std::size_t s) {
      return templatePath(index) + ".steps[" + std::to_string(g) + "][" + std::to_string(s) + "]";
    };
    struct Written {
      std::size_t group, step;
      Mark at;
    };
    // One map across all groups of the template, so the same name in two groups is a duplicate.
    std::unordered_map<std::string_view, Written> seen;  // name: where first written
    seen.reserve(steps.size());
    for (std::size_t g = 0; g < steps.size(); ++g) {
      const Value group = steps.item(g);
      for (std::size_t s = 0; s < group.size(); ++s) {
        static constexpr std::string_view kMembers[] = {"name", "template"};
        Opt members[std::size(kMembers)];
        membersOf(group.item(s), kMembers, members);
        if (const Opt& name = members[0]; name && name->isString()) {
          auto [earlier, fresh] = seen.try_emplace(name->text(), Written{g, s, name->mark()});
          if (!fresh) {
            Problem& p = add(Severity::warning, "step-name-duplicate", "cli.lint.stepNameDuplicate",
                             name->mark(), stepPath(g, s) + ".name");
            p.found = foundOf(name);
            const Written& first = earlier->second;
            p.other = stepPath(first.group, first.step) + ".name (" + at(first.at) + ")";
          }
        }
        // Any value is passed on; `templateRef` ignores what is not a string.
        if (const Opt& ref = members[1])
          templateRef(*ref, [&] { return stepPath(g, s) + ".template"; });
      }
    }
  }

  void warnTasks(const Value& tasks, std::size_t index) {
    auto taskPath = [index](std::size_t i) {
      return templatePath(index) + ".dag.tasks[" + std::to_string(i) + "]";
    };
    const std::size_t n = tasks.size();
    std::unordered_map<std::string_view, std::size_t> byName;  // name: first task of that name
    // Empty for tasks without a string name; used only to print a cycle.
    std::vector<std::string_view> names(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value task = tasks.item(i);
      auto name = task.member("name");
      if (name && name->isString()) {
        names[i] = name->text();
        // Later tasks of a repeated name are not entered, so dependencies on that name resolve to
        // the first task.
        auto [earlier, fresh] = byName.try_emplace(name->text(), i);
        if (!fresh) {
          Problem& p = add(Severity::warning, "task-name-duplicate", "cli.lint.taskNameDuplicate",
                           name->mark(), taskPath(i) + ".name");
          p.found = foundOf(name);
          // The first task is in `byName` only because it had a string name, so `first` is
          // present.
          auto first = tasks.item(earlier->second).member("name");
          p.other = taskPath(earlier->second) + ".name (" + at(first->mark()) + ")";
        }
      }
      if (auto ref = task.member("template"))
        templateRef(*ref, [&] { return taskPath(i) + ".template"; });
    }

    // Dependencies: each names a task of this DAG; together they form no cycle.
    std::vector<std::vector<std::size_t>> edges(n);
    // Adds an edge to the first task of the named name, or warns at `where` with the unknown name
    // as found. For `depends` that position is the whole expression.
    auto depend = [&](std::size_t from, std::string_view on, const Value& where,
                      const auto& wherePath) {
      auto found = byName.find(on);
      if (found != byName.end()) {
        edges[from].push_back(found->second);
        return;
      }
      Problem& p = add(Severity::warning, "dag-dependency-unknown", "cli.lint.expected",
                       where.mark(), wherePath());
      p.expected = "cli.lint.expect.taskName";
      p.found = Found::string(std::string(on));
    };
    for (std::size_t i = 0; i < n; ++i) {
      const Value task = tasks.item(i);
      if (auto deps = task.member("dependencies"); deps && deps->type() == Value::Type::sequence) {
        for (std::size_t d = 0; d < deps->size(); ++d) {
          const Value dep = deps->item(d);
          if (dep.isString())
            depend(i, dep.text(), dep,
                   [&] { return taskPath(i) + ".dependencies[" + std::to_string(d) + "]"; });
        }
      }
      if (auto depends = task.member("depends"); depends && depends->isString()) {
        // `depends: "a.Succeeded || c"` yields "a" and "c"; only "c" is unknown.
        for (std::string_view on : dependsNames(depends->text()))
          depend(i, on, *depends, [&] { return taskPath(i) + ".depends"; });
      }
    }
    warnCycle(tasks, names, edges, taskPath);
  }

  // The task names of a `depends` expression: each run of letters, digits and "-" that starts
  // with a letter or digit, with a ".Result" after it left out.
  static std::vector<std::string_view> dependsNames(std::string_view s) {
    // "(a.Succeeded || a.Skipped) && !a.Failed" gives "a" three times, and "b-1" stays whole. In
    // "a.b" the lowercase part is not dropped, so "a" and "b" come out separately.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
      if (!ascii::isAlnum(s[i])) {
        ++i;
        continue;
      }
      std::size_t from = i;
      while (i < s.size() && (ascii::isAlnum(s[i]) || s[i] == '-')) ++i;
      out.push_back(s.substr(from, i - from));
      // Drops a dot that is followed by an uppercase letter and then another letter, skipping the
      // dot, the capital and the letters after it.
      if (i + 2 < s.size() && s[i] == '.' && s[i + 1] >= 'A' && s[i + 1] <= 'Z' &&
          ascii::isAlpha(s[i + 2])) {
        i += 2;
        while (i < s.size() && ascii::isAlpha(s[i])) ++i;
      }
    }
    return out;
  }

  // `taskPath(i)` gives the path of task i.
  template <typename TaskPath>
  void warnCycle(const Value& tasks, const std::vector<std::string_view>& names,
                 const std::vector<std::vector<std::size_t>>& edges, const TaskPath& taskPath) {
    // Iterative depth-first search with three states. Each stack entry holds a task and its next
    // edge index. An edge to an open task closes a cycle.
    const std::size_t n = edges.size();
    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(n, unseen);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // task, next edge
    for (std::size_t start = 0; start < n; ++start) {
      if (state[start] != unseen) continue;
      stack.push_back({start, 0});
      state[start] = open;
      while (!stack.empty()) {
        // These references into `stack` are not used after the `push_back` below, which may
        // reallocate.
        auto& [task, next] = stack.back();
        if (next == edges[task].size()) {
          state[task] = done;
          stack.pop_back();
          continue;
        }
        std::size_t to = edges[task][next++];
        if (state[to] == unseen) {
          state[to] = open;
          stack.push_back({to, 0});
        } else if (state[to] == open) {
          // The cycle: from `to` along the stack back to `to`.
          std::size_t from = 0;
          while (stack[from].first != to) ++from;
          // The cycle is reported at its task with the lowest index. For b→c and c→b (indexes 1
          // and 2), the detail is "b -> c -> b" at task 1.
          std::size_t firstTask = to;
          std::string cycle;
          for (std::size_t k = from; k < stack.size(); ++k) {
            cycle += names[stack[k].first];
            cycle += " -> ";
            firstTask = std::min(firstTask, stack[k].first);
          }
          cycle += names[to];
          Problem& p = add(Severity::warning, "dag-cycle", "cli.lint.dagCycle",
                           tasks.item(firstTask).mark(), taskPath(firstTask));
          p.detail = std::move(cycle);
          return;  // one cycle a DAG, as Argo reports it
        }
      }
    }
  }

  // `{{inputs.parameters.X}}` in the scalars under `v` (keys left out) for an X the template does
  // not declare (`inputs`, sorted); `path` gives the path of `v`.
  template <typename Path>
  void undeclaredInputs(const Value& v, const std::vector<std::string_view>& inputs,
                        const Path& path) {
    static constexpr std::string_view kOpen = "{{inputs.parameters.";
    const yaml::Document& doc = v.document();
    auto scalar = [&](yaml::NodeID id) {
      std::string_view s = doc.text(id);
      // A scalar shorter than the opening cannot contain it.
      if (s.size() < kOpen.size()) return;
      for (std::size_t from = s.find(kOpen); from != std::string_view::npos;
           from = s.find(kOpen, from + 2)) {
        // The opening holds no "}" after its second character, so `close` always lies past the
        // name's start. For "{{inputs.parameters.b}}", the name is "b".
        std::size_t close = s.find("}}", from + 2);
        if (close == std::string_view::npos) break;
        std::string_view name = s.substr(from + kOpen.size(), close - from - kOpen.size());
        // Needs `inputs` sorted. The tag must be written exactly, so "{{ inputs.parameters.r }}",
        // "{{=inputs.parameters.q}}" and "{{inputs.parameters}}" never match.
        if (!std::binary_search(inputs.begin(), inputs.end(), name)) {
          Problem& p = add(Severity::warning, "input-parameter-undeclared", "cli.lint.expected",
                           doc.node(id).mark, path());
          p.expected = "cli.lint.expect.input";
          p.found = Found::string(std::string(s.substr(from, close + 2 - from)));
        }
      }
    };
    if (!doc.hasAliases()) {
      // The tree under `v` is stored in one run, its scalars in document order; `v` itself is
      // no key, nor inside one, as it is reached through values only.
      for (yaml::NodeID id = doc.treeStart(v.id()); id <= v.id(); ++id) {
        const yaml::Node& node = doc.node(id);
        if (node.kind == yaml::NodeKind::scalar && !node.inKey) scalar(id);
      }
      return;
    }
    // With aliases the tree is not one run. An explicit stack resolves each ID, so aliased content
    // is walked at each use, and mapping keys (even indexes) are skipped.
    std::vector<yaml::NodeID>& todo = todo_;
    todo.assign(1, v.id());
    while (!todo.empty()) {
      const yaml::NodeID id = doc.resolve(todo.back());
      todo.pop_back();
      const yaml::Node& node = doc.node(id);
      if (node.kind == yaml::NodeKind::scalar) {
        scalar(id);
        continue;
      }
      auto kids = doc.children(id);
      const bool mapping = node.kind == yaml::NodeKind::mapping;
      // Pushed in reverse, so that they are taken in document order.
      for (std::size_t i = kids.size(); i-- > 0;) {
        if (mapping && i % 2 == 0) continue;
        todo.push_back(kids[i]);
      }
    }
  }

  // Must outlive the checker, and the views kept in `report_` and `aliasesSeen_` point into the
  // document read from it.
  std::string_view text_;
  const yaml::Mask& mask_;
  std::optional<Value> root_;
  // Non-null only during `checkSpec`'s warning pass.
  const std::unordered_map<std::string_view, std::pair<std::size_t, Mark>>* templateNames_ =
      nullptr;
  std::vector<Error> located_;  // the located failures of root members, at most three
  std::unordered_set<std::string_view> aliasesSeen_;  // views of the document's texts
  std::vector<yaml::NodeID> todo_;  // the walk of undeclaredInputs, kept for its memory
  std::vector<std::string_view> inputs_;  // a template's inputs, kept for its memory
  WorkflowReport report_;
};

}  // namespace

WorkflowReport checkWorkflowText(std::string_view text, const yaml::Mask& mask) {
  // Each call checks with a fresh checker.
  return Checker(text, mask).run();
}

}  // namespace kovra
