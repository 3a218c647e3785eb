/*
 * Generates the benchmark inputs: log text in three styles, platform JSON answers for the log
 * query and for run lists, live-stream bodies in server-sent-event form, and a Workflow YAML file.
 * Each public function builds its own Random from a fixed seed, so every call returns the same
 * bytes. The line helpers append into a caller's string through appendf, and logText strings them
 * together. The size-limited builders come in two kinds: logPageAnswer, runListAnswer and
 * workflowYaml add a record only while the result stays within the limit, while logText,
 * streamBody and bigRunsAnswer stop only after reaching it, so they overshoot by one line, frame
 * or node.
 */
#include "data.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/json.hpp"

namespace bench {

namespace {

// A small deterministic generator; the figures must not depend on the seed of the day.
class Random {
 public:
  // The state is the seed itself, so equal seeds give equal sequences.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^64, so the multiply-add never overflows.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Shifting by 33 keeps the top 31 bits of the state, so results lie below 2^31.
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // `n` must be nonzero. Each call advances the state once, so the order of draws in the callers
  // fixes every generated byte.
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Appends printf-style output through a 512-byte buffer. snprintf returns the length it would have
// written, so a 600-byte result is cut to 511 bytes, and a formatting error (negative return)
// appends nothing.
template <typename... Args>
void appendf(std::string& out, const char* format, Args... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  out.append(buf, static_cast<std::size_t>(n < 0 ? 0 : std::min<int>(n, sizeof buf - 1)));
}

// Levels are padded to five characters so the columns after them line up. INFO takes three of the
// five entries, so below(5) picks it three times in five.
constexpr const char* kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN "};
// Indexed in step with kLevels, so each level gets its own colour code.
constexpr const char* kColours[] = {"\x1b[32m", "\x1b[32m", "\x1b[32m", "\x1b[36m", "\x1b[33m"};
constexpr const char* kCjkMessages[] = {
    "第 %u 轮训练完成，损失 0.%06u，准确率 %u.%u%%，用时 %u.%u 秒",
    "正在加载数据分片 %u/%u，已缓存 %u MiB，预计剩余 %u 秒",
    "检查点已保存到 /mnt/checkpoints/模型-%u/权重.pt（%u MiB）",
    "警告：显存占用 %u%%，批大小从 %u 调整为 %u",
    "评估集 %u 条样本：精确率 0.%04u，召回率 0.%04u，F1 0.%04u",
};

void timestamp(std::string& out, std::size_t line) {
  appendf(out, "2024-05-01T%02zu:%02zu:%02zu.%03zuZ", (line / 3600000) % 24, (line / 60000) % 60,
          (line / 1000) % 60, line % 1000);
}

void tokenLine(std::string& out, std::size_t line) {
  timestamp(out, line);
  // logText calls this only when line % 3000 == 2999, and 3000k - 1 is always odd, so this branch
  // is the one it reaches.
  if (line % 2) {
    out += " DEBUG [http] retrying with header Authorization: Bearer ";
    out += kToken;
  } else {
    out += " WARN  [env] found stale credential " KOVRA_TOKEN_PREFIX "Old_0ld-t0ken9aQ in ~/.netrc";
  }
}

void asciiLine(std::string& out, Random& r, std::size_t line) {
  // One draw in twenty (kind 0) makes a traceback. It is drawn before the timestamp so both
  // branches take the same first draw.
  const std::uint32_t kind = r.below(20);
  timestamp(out, line);
  if (kind == 0) {
    // A traceback frame, indented with a tab.
    appendf(out,
            " ERROR [worker-%u] Traceback (most recent call last):\n\tFile \"/app/train.py\", line "
            "%u, in <module>\n\t  loss = model(batch)",
            r.below(8), 10 + r.below(900));
    // The traceback holds two embedded LFs, so this one "line" becomes three lines of text once
    // logText adds its LF.
    return;
  }
  appendf(out,
          " %s [worker-%u] epoch=%u step=%u loss=0.%06u acc=0.%04u lr=0.000%03u "
          "throughput=%u.%u samples/s mem=%u.%uGiB",
          kLevels[r.below(5)], r.below(8), static_cast<unsigned>(line / 5000),
          static_cast<unsigned>(line), r.below(1000000), r.below(10000), r.below(1000),
          500 + r.below(3000), r.below(10), r.below(80), r.below(10));
}

void ansiLine(std::string& out, Random& r, std::size_t line) {
  const std::uint32_t kind = r.below(10);
  // Three draws in ten give a progress bar; the rest give a coloured log line.
  if (kind < 3) {
    // A progress bar redrawn in place, then its last state with a Windows line end.
    const unsigned total = 1000, done = r.below(total);
    for (unsigned step = 0; step < 3; ++step) {
      // Each redraw moves 7 ahead, capped at the total. With done = 995 the three states are 995,
      // 1000 and 1000, giving 19, 20 and 20 filled cells and 99%, 100% and 100%.
      const unsigned at = done + step * 7 > total ? total : done + step * 7;
      const unsigned cells = at * 20 / total;
      out += '\r';
      appendf(out, "\x1b[1mEpoch %u\x1b[0m: %3u%%|", static_cast<unsigned>(line / 5000),
              at * 100 / total);
      // Each filled cell is three UTF-8 bytes and each empty cell one byte, so the bar's byte
      // length depends on its progress.
      for (unsigned c = 0; c < 20; ++c) out += c < cells ? "\xe2\x96\x88" : " ";  // U+2588
      appendf(out, "| %u/%u [00:%02u<00:%02u, %u.%uit/s]", at, total, r.below(60), r.below(60),
              10 + r.below(90), r.below(10));
    }
    // The trailing CR makes logText skip its extra CR, so this line ends CR LF through the newline
    // alone.
    out += '\r';
    return;
  }
  const unsigned level = r.below(5);
  // The timestamp is wrapped in its own escape pair, so each coloured field resets before the next
  // one begins.
  out += "\x1b[2m";
  timestamp(out, line);
  out += "\x1b[0m ";
  out += kColours[level];
  out += kLevels[level];
  out += "\x1b[0m";
  appendf(out,
          " \x1b[35m[worker-%u]\x1b[0m epoch=\x1b[1m%u\x1b[0m step=%u loss=\x1b[31m0.%06u\x1b[0m "
          "acc=\x1b[32m0.%04u\x1b[0m lr=0.000%03u",
          r.below(8), static_cast<unsigned>(line / 5000), static_cast<unsigned>(line),
          r.below(1000000), r.below(10000), r.below(1000));
}

void cjkLine(std::string& out, Random& r, std::size_t line) {
  timestamp(out, line);
  out += " [信息] ";
  const std::uint32_t kind = r.below(5);
  // All four values are drawn before the template is used, so every kind of message takes the same
  // five draws in the same order.
  const unsigned a = r.below(100), b = r.below(10000), c = r.below(10000), d = r.below(10000);
  appendf(out, kCjkMessages[kind], a, b, c, d, a + 1);
}

// Returns `s` as a JSON string literal, quotes and escapes included.
std::string quoted(std::string_view s) {
  std::string out;
  kovra::json::appendQuoted(out, s);
  return out;
}

}  // namespace

// The reserve covers the usual overshoot: the loop checks the size only before a line, so the text
// can run past `bytes` by one line. With `bytes` = 0 it returns an empty string, and out.back() is
// never reached on an empty string.
std::string logText(LogKind kind, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 1024);
  // Each kind has its own seed, so two kinds never share a line sequence, while the same kind
  // always repeats its own.
  Random r(static_cast<std::uint64_t>(kind) + 17);
  for (std::size_t line = 0; out.size() < bytes; ++line) {
    if (line % 3000 == 2999) {
      tokenLine(out, line);
    } else if (kind == LogKind::ascii) {
      asciiLine(out, r, line);
    } else if (kind == LogKind::ansi) {
      ansiLine(out, r, line);
    } else {
      cjkLine(out, r, line);
    }
    // Adds CR to every fourth ANSI line that lacks one, giving some CR LF line ends among plain LF
    // ones.
    if (kind == LogKind::ansi && out.back() != '\r' && line % 4 == 0) out += '\r';
    out += '\n';
  }
  return out;
}

std::string logPageAnswer(std::size_t bytes, std::string_view nextToken, bool asciiOnly) {
  const std::string head = "{\"success\":true,\"code\":\"\",\"data\":{\"runId\":" + quoted(kRunID) +
                           ",\"status\":\"Ready\",\"items\":[";
  const std::string foot = "],\"nextToken\":" + quoted(nextToken) + "}}";
  // The log text is three quarters of a twelfth of the budget, which leaves room for JSON escaping
  // and the item's fields. With `bytes` = 4 MiB, perItem is 349525 and each log is about 262143
  // bytes.
  const std::size_t perItem = bytes / 12;
  std::string items;
  for (unsigned n = 0;; ++n) {
    // Without asciiOnly the kinds rotate ascii, ansi, cjk by item index.
    const LogKind kind = asciiOnly || n % 3 == 0 ? LogKind::ascii
                         : n % 3 == 1             ? LogKind::ansi
                                                  : LogKind::cjk;
    // Items n and n+1 (n even) share the node train-(n/2) as attempts 1 and 2.
    std::string item =
        "{\"executionId\":" + quoted(std::string(kRunID) + "-exec-" + std::to_string(n)) +
        ",\"nodeKey\":" + quoted("train-" + std::to_string(n / 2)) +
        ",\"nodeName\":" + quoted("train-" + std::to_string(n / 2)) +
        ",\"attempt\":" + std::to_string(n % 2 + 1) +
        ",\"status\":\"Available\",\"truncated\":false,\"logs\":" +
        quoted(logText(kind, perItem * 3 / 4)) + "}";
    // The +1 is the comma. The item that would pass `bytes` is built and then dropped, so the
    // answer stays within the limit. If even the first item does not fit, the page has no items.
    if (head.size() + items.size() + 1 + item.size() + foot.size() > bytes) break;
    if (!items.empty()) items += ',';
    items += item;
  }
  return head + items + foot;
}

std::string manyExecutionsAnswer(std::size_t executions) {
  Random r(11);
  std::string out = "{\"success\":true,\"code\":\"\",\"data\":{\"runId\":" + quoted(kRunID) +
                    ",\"status\":\"Ready\",\"items\":[";
  // The line counter runs across all executions, so timestamps and step numbers keep rising
  // through the whole page.
  std::size_t line = 0;
  for (std::size_t n = 0; n < executions; ++n) {
    std::string logs;
    for (int k = 0; k < 2; ++k, ++line) {
      asciiLine(logs, r, line);
      logs += '\n';
    }
    if (n) out += ',';
    out += "{\"executionId\":" + quoted("exec-" + std::to_string(n)) +
           ",\"nodeKey\":" + quoted("shard-" + std::to_string(n)) +
           ",\"nodeName\":" + quoted("shard-" + std::to_string(n)) +
           ",\"attempt\":1,\"status\":\"Available\",\"truncated\":false,\"logs\":" +
           quoted(logs) + "}";
  }
  // An empty nextToken marks this as the only page.
  return out + "],\"nextToken\":\"\"}}";
}

std::string runListAnswer(std::size_t bytes) {
  // Every entry is drawn with below(5), so each of the five phases can occur.
  static constexpr const char* kPhases[] = {"Pending", "Running", "Succeeded", "Failed", "Error"};
  Random r(7);
  const std::string head = "{\"success\":true,\"data\":{\"runs\":[";
  const std::string foot = "],\"nextToken\":\"run-99999999\"}}";
  std::string runs;
  for (unsigned n = 0;; ++n) {
    std::string run;
    // createdAt prints a fixed prefix followed by a nine-digit zero-padded draw, so every value
    // has the same number of digits.
    appendf(
        run,
        "{\"runId\":\"run-%08u\",\"workflowName\":\"train-resnet-%u\",\"phase\":\"%s\","
        "\"createdAt\":%u%09u,\"finishedAt\":null,\"progress\":\"%u/%u\",\"estimatedCost\":%u.%02u,"
        "\"labels\":{\"team\":\"vision\",\"priority\":\"high\",\"owner\":\"张伟\"},"
        "\"message\":\"step <train> exited & was retried\",\"nodes\":[",
        n, n % 97, kPhases[r.below(5)], 1714, r.below(1000000000), r.below(8), 8, r.below(500),
        r.below(100));
    // Each run has between 3 and 8 nodes.
    const unsigned nodes = 3 + r.below(6);
    for (unsigned k = 0; k < nodes; ++k) {
      if (k) run += ',';
      appendf(run,
              "{\"name\":\"step-%u\",\"type\":\"Pod\",\"phase\":\"%s\",\"startedAt\":"
              "\"2024-05-01T10:%02u:%02uZ\",\"durationSeconds\":%u.%u,\"retries\":%u,"
              "\"daemoned\":false,\"outputs\":{\"parameters\":[{\"name\":\"accuracy\","
              "\"value\":\"0.%04u\"},{\"name\":\"model\",\"value\":\"s3://bucket/models/%u\"}]}}",
              k, kPhases[r.below(5)], r.below(60), r.below(60), r.below(3600), r.below(10),
              r.below(3), r.below(10000), n);
    }
    run += "]}";
    // Same fit test as logPageAnswer: a run is kept only if the whole answer, comma and foot
    // included, stays within `bytes`.
    if (head.size() + runs.size() + 1 + run.size() + foot.size() > bytes) break;
    if (!runs.empty()) runs += ',';
    runs += run;
  }
  return head + runs + foot;
}

std::string bigRunsAnswer(std::size_t runs, std::size_t runBytes) {
  static constexpr const char* kStatuses[] = {"Pending", "Running", "Succeeded", "Failed"};
  Random r(11);
  std::string out = "{\"success\":true,\"data\":{\"runs\":[";
  for (std::size_t n = 0; n < runs; ++n) {
    // `start` is taken before the comma, so the comma counts toward this run's size.
    const std::size_t start = out.size();
    if (n) out += ',';
    appendf(out,
            "{\"runId\":\"run-%08zu\",\"workflowName\":\"train-resnet-%zu\",\"status\":\"%s\","
            "\"createdAt\":\"2024-05-01T10:%02u:%02u.%03uZ\",\"finishedAt\":null,"
            "\"submittedBy\":\"张伟\",\"rayClusters\":{\"gpu\":\"gpu-pool\"},\"spec\":{\"nodes\":[",
            n, n % 97, kStatuses[r.below(4)], r.below(60), r.below(60), r.below(1000));
    // Nodes are added until this run reaches `runBytes`, so each record passes it by less than one
    // node. With `runBytes` = 0 the node array is empty. The answer as a whole has no size limit.
    for (unsigned k = 0; out.size() - start < runBytes; ++k) {
      if (k) out += ',';
      appendf(out,
              "{\"name\":\"step-%u\",\"phase\":\"%s\",\"durationSeconds\":%u.%u,"
              "\"message\":\"step <train> exited & was retried\",\"outputs\":{\"parameters\":"
              "[{\"name\":\"accuracy\",\"value\":\"0.%04u\"}]}}",
              k, kStatuses[r.below(4)], r.below(3600), r.below(10), r.below(10000));
    }
    out += "]}}";
  }
  return out + "],\"nextToken\":\"\"}}";
}

std::string_view envelopeData(std::string_view answer) {
  std::optional<std::string_view> data;
  bool success = false;
  auto decoded = kovra::json::decode(
      answer, kovra::json::Record().field("success", &success).raw("data", &data));
  // Returns an empty view when decoding fails or `data` is absent. `success` is read but not
  // checked.
  return decoded && data ? *data : std::string_view();
}

std::string streamBody(std::size_t bytes, std::size_t textPerFrame) {
  const std::string runId = quoted(kRunID);
  std::string out =
      ": stream\nevent: hello\ndata: {\"type\":\"hello\",\"runId\":" + runId + "}\n\n";
  out.reserve(bytes + 64 * 1024);
  constexpr int kExecutions = 3;
  std::string texts[kExecutions];
  std::size_t used[kExecutions] = {};
  // The result lacks the closing brace, so the caller either appends ",\"text\":..." or closes it
  // at once.
  auto frameHead = [&](const char* type, int e) {
    return "event: " + std::string(type) + "\ndata: {\"type\":\"" + type + "\",\"runId\":" + runId +
           ",\"executionId\":\"" + std::string(kRunID) + "-exec-" + std::to_string(e) +
           "\",\"nodeName\":\"train-" + std::to_string(e) + "\",\"attempt\":1";
  };
  // Executions take turns frame by frame: 0, 1, 2, 0, and so on.
  for (std::size_t frame = 0; out.size() < bytes; ++frame) {
    const int e = static_cast<int>(frame % kExecutions);
    // When fewer than textPerFrame unread bytes remain, the unread tail is kept and 1 MiB of fresh
    // text is appended, so an execution's text runs on without a gap. logText is deterministic, so
    // every refill, for every execution, appends the same megabyte.
    if (used[e] + textPerFrame > texts[e].size()) {
      texts[e] = texts[e].substr(used[e]) + logText(LogKind::ascii, 1 << 20);
      used[e] = 0;
    }
    out += frameHead("log", e);
    out += ",\"text\":";
    // Slices are taken by bytes, not by lines, so a line can be split across two frames.
    kovra::json::appendQuoted(out, std::string_view(texts[e]).substr(used[e], textPerFrame));
    out += "}\n\n";
    used[e] += textPerFrame;
    // A heartbeat follows every 64th log frame.
    if (frame % 64 == 63)
      out += "event: heartbeat\ndata: {\"type\":\"heartbeat\",\"runId\":" + runId + "}\n\n";
  }
  // Each execution gets one nodeEnd frame, after all the log frames.
  for (int e = 0; e < kExecutions; ++e) out += frameHead("nodeEnd", e) + "}\n\n";
  out += "event: end\ndata: {\"type\":\"end\",\"runId\":" + runId + "}\n\n";
  return out;
}

std::string longLineStreamBody(std::size_t lineBytes, std::size_t textPerFrame) {
  const std::string runId = quoted(kRunID);
  const std::string head = "event: log\ndata: {\"type\":\"log\",\"runId\":" + runId +
                           ",\"executionId\":\"" + std::string(kRunID) +
                           "-exec-0\",\"nodeName\":\"train-0\",\"attempt\":1,\"text\":";
  std::string line;
  // Fills lineBytes - 1 letters cycling a to z, then the LF, so the line is exactly `lineBytes`
  // bytes long; with 0 or 1 it is just the LF.
  for (std::size_t i = 0; line.size() + 1 < lineBytes; ++i)
    line.push_back(static_cast<char>('a' + i % 26));
  line.push_back('\n');
  std::string out =
      ": stream\nevent: hello\ndata: {\"type\":\"hello\",\"runId\":" + runId + "}\n\n";
  // With lineBytes = 40000 and textPerFrame = 16384 the frames carry 16384, 16384 and 7232 bytes,
  // and only the last holds the LF.
  for (std::size_t at = 0; at < line.size(); at += textPerFrame) {
    out += head;
    kovra::json::appendQuoted(out, std::string_view(line).substr(at, textPerFrame));
    out += "}\n\n";
  }
  out += "event: nodeEnd\ndata: {\"type\":\"nodeEnd\",\"runId\":" + runId +
         ",\"executionId\":\"" + std::string(kRunID) +
         "-exec-0\",\"nodeName\":\"train-0\",\"attempt\":1}\n\n";
  out += "event: end\ndata: {\"type\":\"end\",\"runId\":" + runId + "}\n\n";
  return out;
}

std::string workflowYaml(std::size_t bytes) {
  std::string head =
      "apiVersion: argoproj.io/v1alpha1\n"
      "kind: Workflow\n"
      "metadata:\n"
      "  generateName: train-pipeline-\n"
      "  labels: {team: vision, stage: \"nightly\"}\n"
      "spec:\n"
      "  entrypoint: main\n"
      "  arguments:\n"
      "    parameters:\n"
      "      - name: dataset\n"
      "        value: s3://datasets/imagenet-1k\n"
      "  templates:\n";
  static constexpr const char* kAliases[] = {"gpu-pool", "cpu-pool", "a100-large", "eval"};
  std::string steps = "    - name: main\n      steps:\n";
  std::string templates;
  Random r(3);
  // Each template adds a step to main and a definition; stop before the file would pass `bytes`.
  for (unsigned n = 0;; ++n) {
    std::string step, t;
    appendf(step, "        - - name: step-%05u\n            template: task-%05u\n", n, n);
    if (n % 3 == 0) {
      appendf(t,
              "    - name: task-%05u\n"
              "      plugin:\n"
              "        ray:\n"
              "          cluster: %s\n"
              "          entrypoint: python -m trainer.run --shard %u --epochs %u\n"
              "          runtimeEnv:\n"
              "            pip: [torch==2.2.1, \"ray[train]==2.9.3\"]\n"
              "            env_vars: {NCCL_DEBUG: WARN, SHARD: \"%u\"}\n",
              n, kAliases[r.below(4)], n, 1 + r.below(90), n);
    } else if (n % 3 == 1) {
      appendf(t,
              "    - name: task-%05u\n"
              "      inputs:\n"
              "        parameters:\n"
              "          - name: shard\n"
              "            value: '%u'\n"
              "      script:\n"
              "        image: python:3.11-slim\n"
              "        command: [python]\n"
              "        source: |\n"
              "          import json, os\n"
              "          shard = int(\"{{inputs.parameters.shard}}\")\n"
              "          print(json.dumps({\"shard\": shard, \"rows\": %u}))\n",
              n, n, r.below(100000));
    } else {
      appendf(t,
              "    - name: task-%05u\n"
              "      container:\n"
              "        image: registry.example.com/ml/preprocess:1.%u.%u\n"
              "        command: [\"/bin/sh\", \"-c\"]\n"
              "        args: [\"preprocess --input {{workflow.parameters.dataset}} --part %u\"]\n"
              "        resources:\n"
              "          limits: {cpu: \"%u\", memory: %uGi}\n"
              "      retryStrategy: {limit: %u, retryPolicy: OnFailure}\n",
              n, r.below(20), r.below(20), n, 1 + r.below(16), 1 + r.below(64), r.below(4));
    }
    // Both the new step and its template must fit before either is kept. If the first pair does
    // not fit, the file has the header and an empty steps list.
    if (head.size() + steps.size() + step.size() + templates.size() + t.size() > bytes) break;
    steps += step;
    templates += t;
  }
  return head + steps + templates;
}

kovra::App benchApp(kovra::Writer& out, kovra::Writer& err) {
  kovra::App app;
  app.Out = &out;
  app.Err = &err;
  // Only ARGO_TOKEN has a value; every other name reads as empty.
  app.Getenv = [](std::string_view name) {
    return name == "ARGO_TOKEN" ? std::string(kToken) : std::string();
  };
  app.Now = kovra::systemMillis;
  return app;
}

}  // namespace bench
