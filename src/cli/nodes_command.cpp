// workflow nodes: which executions a run has, from the log query.

#include <array>
#include <set>
#include <vector>

#include "base/utf8.hpp"
#include "cli/handlers.hpp"
#include "cli/run_output.hpp"
#include "logs/log_nodes.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// Rows padded by display width, two spaces apart; the last column is not padded.
template <std::size_t N>
std::string columns(const std::vector<std::array<std::string, N>>& rows) {
  // Each width is the widest display width in its column, header included, so wide characters line
  // up.
  std::array<std::size_t, N> width{};
  for (const auto& row : rows)
    for (std::size_t c = 0; c < N; ++c) width[c] = std::max(width[c], utf8::displayWidth(row[c]));
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < N; ++c) {
      out += row[c];
      // The pad is the column width minus the cell's width plus two spaces: with a width of 4,
      // "NODE" gets 2 spaces and a 3-wide name gets 3.
      if (c + 1 < N) out.append(width[c] - utf8::displayWidth(row[c]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

Result<void> nodesCommand(App& app, const Call& call) {
  const std::string runID(call.runID);
  const FetchPage fetch = [&app, &call](const std::string& pathAndQuery, const json::Record& data) {
    return request(app, call.token, "GET", pathAndQuery, std::nullopt, call.scope, data);
  };
  std::vector<LoggedNode> nodes;
  // logNodes pages through the run's log query. Each notice key becomes one line of catalogue text
  // on standard error, and a failed write there is ignored. Each node is collected in the order it
  // is given.
  auto listed = logNodes(
      fetch, routes::runLogs(call.scope.WorkspaceID, call.scope.InstanceID, runID), runID,
      [&app](std::string_view key) { (void)app.Err->write(app.text(key) + "\n"); },
      [&nodes](const LoggedNode& n) { nodes.push_back(n); });
  if (!listed) return listed;

  const Redactor redact = app.redactor();
  auto cell = [&redact](std::string_view text) {
    // An empty value shows as "-"; any other value is masked and escaped onto one line.
    return text.empty() ? std::string("-") : safeText(text, redact, /*multiline=*/false);
  };
  if (call.flags.output == "name") {
    std::string out;
    // The name view prints each name once, in first-seen order. The set holds views into `nodes`,
    // which outlives it.
    std::set<std::string_view> seen;
    for (const LoggedNode& n : nodes)
      if (seen.insert(n.name).second) out += cell(n.name) + "\n";
    return app.Out->write(out);
  }
  if (call.flags.output == "table" || call.flags.output == "wide") {
    std::vector<std::array<std::string, 4>> rows = {{"NODE", "NODE KEY", "ATTEMPT", "LOGS"}};
    for (const LoggedNode& n : nodes)
      rows.push_back({cell(n.name), cell(n.key), std::to_string(n.attempt), cell(n.status)});
    return app.Out->write(columns(rows));
  }
  // Every other --output value gets the JSON view, whose fields are given as they are, without the
  // "-" placeholder or safeText.
  json::Value::Array list;
  for (const LoggedNode& n : nodes)
    list.emplace_back(json::Value::Object{{"attempt", json::Value::integer(n.attempt)},
                                          {"executionId", n.executionID},
                                          {"logs", n.status},
                                          {"nodeKey", n.key},
                                          {"nodeName", n.name}});
  return app.output(json::Value::Object{{"nodes", std::move(list)}, {"runId", runID}});
}

}  // namespace kovra
