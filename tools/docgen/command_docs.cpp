#include "command_docs.hpp"

#include <algorithm>
#include <set>

namespace kovra::docgen {
namespace {

struct CommandText {
  std::string_view name;
  Text description;
};

// One line each; the help text and the man page's notes carry the details.
const CommandText kCommands[] = {
    {"version",
     {"Show the version and whether a local configuration and a token are present.",
      "显示版本，以及是否存在本地配置和 Token。"}},
    {"login",
     {"Verify the token with the platform and save the endpoint, workspace and instance.",
      "向平台校验 Token，并保存平台入口、工作空间和实例。"}},
    {"workflow submit",
     {"Submit a Workflow YAML file as a new run.", "将 Workflow YAML 文件提交为新运行。"}},
    {"workflow resubmit",
     {"Create a new run from a finished run, with the same configuration.",
      "以相同配置从已结束的运行创建新运行。"}},
    {"workflow get", {"Show a run.", "查看运行。"}},
    {"workflow stop", {"Stop a run.", "停止运行。"}},
    {"workflow delete", {"Delete a run; requires --yes.", "删除运行，需要 --yes。"}},
    {"workflow list", {"List runs, one page at a time.", "分页列出运行。"}},
    {"workflow logs",
     {"Show a run's logs grouped by node and attempt, or stream new logs with --follow.",
      "按节点和执行分组显示运行日志，或用 --follow 流式显示新日志。"}},
};

const CommandText kGroups[] = {
    {"workflow",
     {"Submit, inspect, stop, delete and list runs, and read their logs.",
      "提交、查看、停止、删除和列出运行，并读取其日志。"}},
};

struct FlagText {
  std::string_view name;
  std::string_view shortName;
  std::string_view placeholder;
  Text description;
  std::vector<std::string> values;
  bool takesFile;
};

const FlagText kFlags[] = {
    {"config",
     "",
     "<path>",
     {"The configuration file; ARGO_CONFIG, then ~/.config/kovra/config.json by default.",
      "配置文件；默认依次为 ARGO_CONFIG 和 ~/.config/kovra/config.json。"},
     {},
     true},
    {"workspace",
     "",
     "<id>",
     {"The workspace identifier, in place of the configured one.",
      "工作空间标识，替代配置中的值。"},
     {},
     false},
    {"instance",
     "",
     "<id>",
     {"The Argo instance identifier, in place of the configured one.",
      "Argo 实例标识，替代配置中的值。"},
     {},
     false},
    {"endpoint",
     "",
     "<url>",
     {"The platform endpoint: HTTPS, or HTTP for a literal loopback IP only.",
      "平台入口：HTTPS，仅字面回环 IP 允许 HTTP。"},
     {},
     false},
    {"lang",
     "",
     "en|zh",
     {"The language of the messages; English by default, ARGO_LANG=zh selects Chinese.",
      "消息语言；默认英文，ARGO_LANG=zh 选择中文。"},
     {"en", "zh"},
     false},
    {"request-key",
     "",
     "<key>",
     {"The request key of the submission; reuse the printed key when retrying.",
      "提交的 requestKey；重试时请复用已输出的值。"},
     {},
     false},
    {"file",
     "f",
     "<workflow.yaml>",
     {"The Workflow YAML file to submit, at most 1 MiB.",
      "要提交的 Workflow YAML 文件，不超过 1 MiB。"},
     {},
     true},
    {"working-dir",
     "",
     "<resource>",
     {"The working directory of every node: an ixu://bucket/code.zip URI or an ART-... resource.",
      "所有节点的工作目录：ixu://bucket/code.zip 地址或 ART-... 资源。"},
     {},
     false},
    {"ray-cluster",
     "",
     "<alias=cluster-id>",
     {"Binds a Ray alias of the file to a cluster; repeat it for each alias.",
      "将文件中的 Ray 别名绑定到集群；每个别名各提供一次。"},
     {},
     false},
    {"max-results",
     "",
     "<1-100>",
     {"Runs per page; 20 by default.", "每页运行数；默认 20。"},
     {},
     false},
    {"next-token",
     "",
     "<cursor>",
     {"The cursor of the page to show, from the previous page.", "要显示的页的游标，取自上一页。"},
     {},
     false},
    {"follow",
     "f",
     "",
     {"Stream new logs as they arrive; cannot be combined with --tail.",
      "流式显示新日志；不能与 --tail 组合。"},
     {},
     false},
    {"node",
     "",
     "<name>",
     {"Only the node with this logical or retry node name.",
      "仅显示该逻辑节点名或重试节点名的节点。"},
     {},
     false},
    {"attempt",
     "",
     "latest|all|<n>",
     {"Which attempts to show: latest (the default), all, or the attempt counted from 1.",
      "显示哪些执行：latest（默认）、all 或从 1 开始的执行序号。"},
     {"latest", "all"},
     false},
    {"tail",
     "",
     "<n>",
     {"Keep the last n lines of each execution; -1, the default, keeps them all.",
      "保留每次执行末尾的 n 行；默认 -1 保留全部。"},
     {},
     false},
    {"yes", "", "", {"Confirm the deletion.", "确认删除。"}, {}, false},
    {"output",
     "o",
     "json|table|name",
     {"How to print the runs: json (the default, the platform's data), table, or name (only the "
      "run identifiers, one a line).",
      "运行的显示方式：json（默认，平台返回的数据）、table（表格）或 "
      "name（仅运行标识，每行一个）。"},
     {"json", "table", "name"},
     false},
};

const Text kHelp = {"Print the help.", "显示帮助。"};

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
  return "?";
}

bool plainWord(std::string_view word) {
  if (word.empty() || word[0] == '-') return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

const FlagText* findFlagText(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// Documents the flags of one command (or the common ones, `where` being "common flags").
Result<std::vector<FlagDoc>> describeFlags(const std::vector<FlagInfo>& flags,
                                           std::string_view where,
                                           std::set<std::string_view>* used) {
  auto find = [&](std::string_view name) -> const FlagInfo* {
    for (const auto& f : flags)
      if (f.name == name) return &f;
    return nullptr;
  };
  std::vector<FlagDoc> out;
  for (const auto& flag : flags) {
    if (!plainWord(flag.name))
      return Error("the flag name \"" + std::string(flag.name) + "\" of " + std::string(where) +
                   " is not a plain word");
    const FlagText* text = findFlagText(flag.name);
    if (text == nullptr) {
      // A one-letter form documented with its long partner.
      bool isShortForm = false;
      for (const auto& other : flags) {
        const FlagText* otherText = findFlagText(other.name);
        if (otherText != nullptr && otherText->shortName == flag.name) {
          if (other.kind != flag.kind)
            return Error("-" + std::string(flag.name) + " and --" + std::string(other.name) +
                         " of " + std::string(where) + " differ in kind");
          isShortForm = true;
        }
      }
      if (isShortForm) continue;
      return Error("no description for flag " + dashed(flag.name) + " of " + std::string(where));
    }
    used->insert(text->name);
    for (const auto& value : text->values)
      if (!plainWord(value))
        return Error("a value of " + dashed(flag.name) + " is not a plain word");
    if (text->placeholder.empty() != (flag.kind == FlagKind::boolean))
      return Error("the placeholder of " + dashed(flag.name) + " does not fit its kind " +
                   std::string(kindName(flag.kind)));
    FlagDoc doc;
    doc.name = flag.name;
    if (!text->shortName.empty() && find(text->shortName) != nullptr)
      doc.shortName = text->shortName;
    doc.kind = flag.kind;
    doc.placeholder = text->placeholder;
    doc.description = text->description;
    doc.values = text->values;
    doc.takesFile = text->takesFile;
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

std::string dashed(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

Result<Docs> describe(const std::vector<CommandInfo>& commands,
                      const std::vector<FlagInfo>& common) {
  Docs docs;
  docs.help = kHelp;
  std::set<std::string_view> usedFlags;
  auto commonDocs = describeFlags(common, "common flags", &usedFlags);
  if (!commonDocs) return commonDocs.error();
  docs.common = std::move(*commonDocs);

  std::set<std::string_view> usedCommands;
  for (const auto& command : commands) {
    auto space = command.name.find(' ');
    bool plain = plainWord(command.name.substr(0, space));
    if (space != std::string_view::npos) plain = plain && plainWord(command.name.substr(space + 1));
    if (!plain)
      return Error("the command name \"" + std::string(command.name) + "\" is not plain words");
    auto text = std::find_if(std::begin(kCommands), std::end(kCommands),
                             [&](const CommandText& t) { return t.name == command.name; });
    if (text == std::end(kCommands))
      return Error("no description for command " + std::string(command.name));
    usedCommands.insert(text->name);
    auto flags = describeFlags(command.flags, command.name, &usedFlags);
    if (!flags) return flags.error();
    docs.commands.push_back(
        {std::string(command.name), command.takesRunID, text->description, std::move(*flags)});

    if (space == std::string_view::npos) continue;
    std::string group(command.name.substr(0, space));
    std::string subcommand(command.name.substr(space + 1));
    auto known = std::find_if(docs.groups.begin(), docs.groups.end(),
                              [&](const GroupDoc& g) { return g.name == group; });
    if (known == docs.groups.end()) {
      auto groupText = std::find_if(std::begin(kGroups), std::end(kGroups),
                                    [&](const CommandText& t) { return t.name == group; });
      if (groupText == std::end(kGroups)) return Error("no description for command " + group);
      docs.groups.push_back({group, groupText->description, {}});
      known = docs.groups.end() - 1;
    }
    known->subcommands.push_back(subcommand);
  }

  for (const auto& t : kCommands)
    if (!usedCommands.contains(t.name))
      return Error("a description names the unknown command " + std::string(t.name));
  for (const auto& t : kFlags)
    if (!usedFlags.contains(t.name))
      return Error("a description names the unknown flag " + dashed(t.name));
  return docs;
}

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
