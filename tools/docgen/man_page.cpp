/*
 * Renders kovra(1) as roff source from the described tables and a help text in one language.
 * manPage first checks that the help is one usage line per command in table order, then an empty
 * line, then notes, and fails with a message otherwise. It then writes the sections in a fixed
 * order, taking each fixed heading and paragraph from PageText, whose Text pairs hold an English
 * and a Chinese version chosen with in(lang). Every text line goes through roffText and every
 * macro argument through roffArg.
 */
#include "man_page.hpp"

#include <vector>

namespace kovra::docgen {
namespace {

// What the page says beyond the tables and the help text.
struct PageText {
  Text section = {"User Commands", "用户命令"};
  Text summary = {"command-line client for a hosted workflow platform",
                  "托管工作流平台的命令行客户端"};
  Text name = {"NAME", "名称"};
  Text synopsis = {"SYNOPSIS", "概要"};
  Text description = {"DESCRIPTION", "描述"};
  Text commands = {"COMMANDS", "命令"};
  Text options = {"OPTIONS", "选项"};
  Text commonOptions = {"Common options", "通用选项"};
  Text notes = {"NOTES", "说明"};
  Text environment = {"ENVIRONMENT", "环境变量"};
  Text files = {"FILES", "文件"};
  Text exitStatus = {"EXIT STATUS", "退出状态"};
  Text diagnosing = {"DIAGNOSING FAILURES", "诊断失败"};
  // The three paragraphs of DIAGNOSING FAILURES, each printed as its own .PP.
  std::vector<Text> diagnosingText = {
      {"The error line of a failure is short. With --verbose, anywhere after the command words, "
       "or KOVRA_VERBOSE=1, standard error also gets one line for each HTTP exchange when it "
       "ends (method, path and query, status, the platform's error code, bytes received, "
       "milliseconds; never the token) and, just before the error line, one line on the cause. "
       "Standard output and the error line do not change, and the error line stays the last "
       "line.",
       "失败时的错误行很简短。在命令词之后任意位置加 --verbose，或设置 "
       "KOVRA_VERBOSE=1，标准错误还会"
       "在每次 HTTP 交互结束时输出一行（方法、路径和查询、状态、平台错误代码、接收字节数、毫秒数；"
       "从不显示 Token），并在错误行之前输出一行原因。标准输出和错误行不变，错误行仍是最后一行。"},
      {"The cause names the word of the command line at fault and what was expected, with the "
       "nearest command or flag; or the HTTP status and the platform's code of a refusal, with "
       "what to do for TokenExpired, Unauthorized, AccessDenied, ResourceNotFound, "
       "CapacityExceeded and rate limiting (Retry-After); or, when no answer came, the "
       "endpoint's host and port and why: name resolution, connection refused, TLS "
       "verification with libcurl's reason, which time limit passed, a reset, or a proxy "
       "refusal. A refused live stream shows its status and code, so an unknown run reads as "
       "\"run not found\". A Workflow file that workflow submit refuses gets the lines workflow "
       "lint gives it, each problem with its place.",
       "原因一行会指出命令行中出错的词和期望的内容，并给出最接近的命令或参数；或给出平台拒绝请求时"
       "的 "
       "HTTP 状态和平台代码，并对 TokenExpired、 Unauthorized、 AccessDenied、 ResourceNotFound、 "
       "CapacityExceeded "
       "和限流（Retry-After）给出处理建议；或在没有应答时给出端点的主机和端口及原因："
       "域名解析、连接被拒绝、TLS 证书验证（附 libcurl 的原因）、哪个时限已过、连接重置或代理拒绝。"
       "日志流被拒绝时显示其状态和代码，因此未知的运行显示为“未找到运行”。"
       "workflow submit 拒绝的 Workflow 文件会先显示 workflow lint 给出的各行，每个问题附其位置。"},
      {"version --verbose adds the versions of libcurl and its TLS library, the YAML reader and "
       "the path of the configuration file.",
       "version --verbose 还会显示 libcurl 及其 TLS 库的版本、YAML 读取库和配置文件路径。"},
  };

  Text about = {
      "kovra submits Argo Workflow files, whose templates run on Ray clusters, to a hosted "
      "workflow platform as new runs; it resubmits, shows, stops, deletes and lists runs and "
      "reads their logs. It also checks Workflow files without sending them (workflow lint), waits "
      "for a run to finish (workflow wait, or --wait on a submission), and prints shell "
      "completion scripts (completion). Results go to standard output as indented JSON, or as "
      "log text, or in the view that --output asks for; error "
      "messages, log notices and the request key of a submission go to standard error. "
      "Everything it can check locally is checked before the first request, and the token is "
      "never stored.",
      "kovra 将 Argo Workflow 文件（其模板在 Ray 集群上运行）作为新运行提交到托管工作流平台，"
      "并重新提交、查看、停止、删除和列出运行，读取运行日志。它还能在不发送的情况下检查 Workflow "
      "文件"
      "（workflow lint），等待运行结束（workflow wait，或提交时加 --wait），并输出 shell 补全脚本"
      "（completion）。结果以缩进的 JSON、日志文本或 --output 指定的视图输出到"
      "标准输出；错误信息、日志提示和提交的 requestKey 输出到标准错误。所有能在本地检查的内容都在"
      "第一次请求之前检查，Token 从不保存。"};
  Text optionsIntro = {
      "Flags may stand before, between or after the positional arguments, but after the command "
      "words. Each may be written with one or two dashes, and takes its value from the next "
      "argument or after \"=\". \"--\" ends the flags.",
      "参数可以写在位置参数之前、之间或之后，但须在命令词之后；可用一个或两个连字符，值取自下一个"
      "参数或 \"=\" 之后。\"--\" 结束参数。"};
  Text repeatable = {"May be given more than once; each value is added in order.",
                     "可多次提供，各值按顺序加入。"};

  // A term and its text for a .TP list; the term is printed the same in both languages, and only
  // the text is translated.
  struct Entry {
    std::string_view term;
    Text text;
  };
  std::vector<Entry> environmentEntries = {
      {"ARGO_TOKEN",
       {"The user token, obtained in the platform's console. Required by every command that "
        "talks to the platform; never saved.",
        "用户 Token，在平台控制台领取。与平台通信的命令都需要它；从不保存。"}},
      {"ARGO_LANG",
       {"\"zh\" selects Chinese messages and \"en\" English, the default; any other value is "
        "ignored. --lang wins over it.",
        "\"zh\" 选择中文消息，\"en\" 选择英文（默认）；其他值被忽略。--lang 优先于它。"}},
      {"ARGO_CONFIG",
       {"The configuration file to use in place of ~/.config/kovra/config.json. --config wins "
        "over it.",
        "替代 ~/.config/kovra/config.json 的配置文件。--config 优先于它。"}},
      {"KOVRA_VERBOSE",
       {"\"1\" turns on the diagnostics of --verbose for every command; --verbose=false turns "
        "them off again.",
        "\"1\" 为所有命令开启 --verbose 的诊断输出；--verbose=false 可再次关闭。"}},
  };
  std::vector<Entry> fileEntries = {
      {"~/.config/kovra/config.json",
       {"The scope of the last successful login: endpoint, workspace, instance, operator and "
        "expiry, as JSON with mode 0600. It never holds the token.",
        "最近一次成功 login 的范围：平台入口、工作空间、实例、操作者和过期时间，以 JSON 保存，权限 "
        "0600。其中从不保存 Token。"}},
  };
  std::vector<Entry> exitEntries = {
      {"0", {"Success, the help included.", "成功，包括显示帮助。"}},
      {"1",
       {"Failure; one message on standard error says why.",
        "失败；标准错误上的一条消息说明原因。"}},
      {"130",
       {"Interrupted by SIGINT or SIGTERM; nothing is printed.",
        "被 SIGINT 或 SIGTERM 中断；不输出任何内容。"}},
  };
};

// Splits on every newline and keeps empty pieces, so "a\nb\n" gives {"a", "b", ""} and an empty
// text gives one empty line; manPage relies on this to see a trailing newline as an empty last
// note.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A macro argument: quoted, with any quote inside it escaped.
std::string roffArg(std::string_view text) {
  // Quoting keeps a term with spaces as one argument, and an inner double quote becomes \(dq
  // because a plain one would end the argument. Escaping runs first, so hyphens inside still come
  // out as \-.
  std::string out = "\"";
  for (char c : roffText(text)) {
    if (c == '"')
      out += "\\(dq";
    else
      out += c;
  }
  return out + "\"";
}

// Builds the term shown in the test, e.g. "\fB\-f\fR, \fB\-\-file\fR \fI<workflow.yaml>\fR"; a
// flag without a short name or a placeholder simply leaves that part out.
std::string flagTerm(const FlagDoc& flag) {
  std::string term;
  if (!flag.shortName.empty()) term = "\\fB" + roffText(dashed(flag.shortName)) + "\\fR, ";
  term += "\\fB" + roffText(dashed(flag.name)) + "\\fR";
  if (!flag.placeholder.empty()) term += " \\fI" + roffText(flag.placeholder) + "\\fR";
  return term;
}

void addFlag(std::string& page, const FlagDoc& flag, std::string_view lang, const PageText& words) {
  page += ".TP\n" + flagTerm(flag) + "\n" + roffText(flag.description.in(lang)) + "\n";
  // A list flag gets the repeatable sentence as a second line of the same paragraph.
  if (flag.kind == FlagKind::list) page += roffText(words.repeatable.in(lang)) + "\n";
}

}  // namespace

// Works in one pass, so the backslashes it adds are never escaped again. Only the first character
// is checked for "." or "'", because roff reads a control character only at the start of a line,
// and "\&" is a zero-width character that moves it off that position.
std::string roffText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

Result<std::string> manPage(const Docs& docs, std::string_view lang, std::string_view help,
                            std::string_view version) {
  const std::vector<std::string_view> lines = splitLines(help);
  // One usage line per command: with 13 commands the help needs at least 15 lines, and the 14th
  // must be empty.
  const std::size_t usageCount = docs.commands.size();
  if (lines.size() < usageCount + 2 || !lines[usageCount].empty())
    return Error("the " + std::string(lang) + " help is not " + std::to_string(usageCount) +
                 " usage lines, an empty line and the notes");
  for (std::size_t i = 0; i < usageCount; ++i) {
    const std::string prefix = "kovra " + docs.commands[i].name;
    std::string_view line = lines[i];
    // The prefix must be followed by a space or the end of the line, so "kovra versions" does not
    // pass for "kovra version".
    if (line.substr(0, prefix.size()) != prefix ||
        (line.size() > prefix.size() && line[prefix.size()] != ' '))
      return Error("usage line " + std::to_string(i + 1) + " of the " + std::string(lang) +
                   " help does not begin with \"" + prefix + "\"");
  }
  // Every line after the empty one is a note and must have text; a help that ends in a newline
  // fails here too, since splitLines gives it an empty last line.
  for (std::size_t i = usageCount + 1; i < lines.size(); ++i)
    if (lines[i].empty()) return Error("the " + std::string(lang) + " help has an empty note line");

  const PageText words;
  std::string page =
      ".\\\" Generated by kovra-docgen from kovra's command tables and message catalogues; do "
      "not edit.\n";
  // The date field is left empty, so the page carries no date; the version and the section name
  // are quoted arguments.
  page += ".TH KOVRA 1 \"\" " + roffArg("kovra " + std::string(version)) + " " +
          roffArg(words.section.in(lang)) + "\n";
  // Flags and identifiers must survive copying: no hyphenation, no stretched spaces.
  page += ".nh\n.ad l\n";

  page += ".SH " + roffArg(words.name.in(lang)) + "\n";
  // The NAME line is the program name, an escaped dash and the one-line summary.
  page += "kovra \\- " + roffText(words.summary.in(lang)) + "\n";

  page += ".SH " + roffArg(words.synopsis.in(lang)) + "\n";
  for (std::size_t i = 0; i < usageCount; ++i) {
    const std::string command = "kovra " + docs.commands[i].name;
    // The checks above guarantee that each usage line starts with the command, so substr cuts off
    // exactly the command words; those are set in bold and the arguments after them stay in roman.
    page +=
        ".PP\n\\fB" + roffText(command) + "\\fR" + roffText(lines[i].substr(command.size())) + "\n";
  }

  page += ".SH " + roffArg(words.description.in(lang)) + "\n";
  page += roffText(words.about.in(lang)) + "\n";

  page += ".SH " + roffArg(words.commands.in(lang)) + "\n";
  for (const auto& command : docs.commands)
    page += ".TP\n.B " + roffArg("kovra " + command.name) + "\n" +
            roffText(command.description.in(lang)) + "\n";

  page += ".SH " + roffArg(words.options.in(lang)) + "\n";
  page += roffText(words.optionsIntro.in(lang)) + "\n";
  // Common flags come first under their own subsection, followed by -h/--help, whose names are
  // written here directly and whose text comes from docs.help rather than a flag row.
  page += ".SS " + roffArg(words.commonOptions.in(lang)) + "\n";
  for (const auto& flag : docs.common) addFlag(page, flag, lang, words);
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n" + roffText(docs.help.in(lang)) + "\n";
  for (const auto& command : docs.commands) {
    // A command without flags of its own gets no subsection.
    if (command.flags.empty()) continue;
    page += ".SS " + roffArg("kovra " + command.name) + "\n";
    for (const auto& flag : command.flags) addFlag(page, flag, lang, words);
  }

  page += ".SH " + roffArg(words.notes.in(lang)) + "\n";
  // Each note line becomes its own paragraph, in the order of the help.
  for (std::size_t i = usageCount + 1; i < lines.size(); ++i)
    page += ".PP\n" + roffText(lines[i]) + "\n";

  auto addEntries = [&](const Text& heading, const std::vector<PageText::Entry>& entries,
                        std::string_view font) {
    page += ".SH " + roffArg(heading.in(lang)) + "\n";
    for (const auto& e : entries)
      page += ".TP\n." + std::string(font) + " " + roffArg(e.term) + "\n" +
              roffText(e.text.in(lang)) + "\n";
  };
  page += ".SH " + roffArg(words.diagnosing.in(lang)) + "\n";
  for (const Text& paragraph : words.diagnosingText)
    page += ".PP\n" + roffText(paragraph.in(lang)) + "\n";
  // Environment variables and exit codes are set in bold, the file path in italics.
  addEntries(words.environment, words.environmentEntries, "B");
  addEntries(words.files, words.fileEntries, "I");
  addEntries(words.exitStatus, words.exitEntries, "B");
  return page;
}

}  // namespace kovra::docgen
