#pragma once

// Every problem of one Workflow text, each at the node at fault.
//
// Rules of checkWorkflowText:
//  1. Reading: a text the YAML reader refuses ("syntax") or that holds no document ("empty")
//     ends the checks. A second document ("single-document") does not: the first is still
//     checked. A repeated key ("duplicate-key") is reported as the reader reports it, and the
//     checks go on over the first of the repeated keys. A root that is not a mapping, or whose
//     keys are not all scalars ("root"), and a document beyond the reader's alias bounds
//     ("syntax"), end them.
//  2. Errors, what a submission refuses: "api-version", "kind", "spec" (missing or no mapping),
//     "entrypoint", "templates", "template" (an item that is no mapping), "template-name",
//     "template-name-duplicate", "entrypoint-unknown", "ray-cluster-missing",
//     "ray-cluster-invalid". A missing member is reported at its parent mapping; any other at
//     the value at fault. Each error carries the failure a submission gives when it is the first
//     (the root member at fault located as the submission locates it), so that the first error of
//     the list is the submission's failure.
//  3. Warnings, what the platform may accept but Argo's own validation refuses: "template-ref-
//     unknown" (a step's or task's `template`, or `spec.onExit`, naming no template; a
//     `templateRef` is not followed), "dag-dependency-unknown" (`dependencies` or a task named
//     in `depends`), "dag-cycle", "step-name-duplicate" and "task-name-duplicate" (within one
//     template), "template-kind" (not exactly one of container, containerSet, script, dag, steps,
//     resource, suspend, data, http, plugin present and not null), "input-parameter-undeclared"
//     (`{{inputs.parameters.X}}` written exactly so, in a template that declares no input X:
//     anywhere in a leaf template, in the steps or tasks of a steps or DAG template),
//     "workflow-template-ref" (`spec.workflowTemplateRef` with templates).
//  4. The problems come in the order the checks meet them: reading, then the errors in the
//     submission's order, then the warnings template by template. The work is linear in the
//     document as its aliases expand it (bounded by the reader).

#include <string>
#include <string_view>
#include <vector>

#include "workflow/problem.hpp"
#include "workflow/yaml.hpp"

namespace kovra {

// A Ray cluster alias and where a template first names it.
struct RayAlias {
  std::string name;
  yaml::Mark at;     // of the `cluster` value
  std::string path;  // "spec.templates[3].plugin.ray.cluster"
};

struct WorkflowReport {
  std::vector<Problem> problems;
  std::vector<RayAlias> aliases;  // distinct, in order of first appearance; none after an error
};

// Checks `text`; names the reader quotes in its messages pass through `mask` before they are cut.
WorkflowReport checkWorkflowText(std::string_view text, const yaml::Mask& mask = {});

}  // namespace kovra
