#include "cli/run_output.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

const Redactor redact("s3cret-token");

TEST(RunView, FindsTheRunRecordsOfListAndSingleAnswers) {
  RunAnswer list = findRuns(
      R"({"runs":[{"runId":"r-2","workflowName":"train","status":"Running","createdAt":7},)"
      R"(null,5,{"RUNID":"r-1","Status":"","createdAt":true}],"nextToken":"p2"})");
  ASSERT_TRUE(list.found);
  ASSERT_EQ(list.runs.size(), 2u);
  EXPECT_EQ(list.runs[0].runID, "r-2");
  EXPECT_EQ(list.runs[0].name, "train");
  EXPECT_EQ(list.runs[0].status, "Running");
  EXPECT_EQ(list.runs[0].createdAt, "7");  // a number keeps its text
  EXPECT_FALSE(list.runs[0].finishedAt);
  EXPECT_EQ(list.runs[1].runID, "r-1");  // found without regard to case
  EXPECT_FALSE(list.runs[1].status);     // empty
  EXPECT_FALSE(list.runs[1].createdAt);  // of another kind
  EXPECT_EQ(list.nextToken, "p2");

  RunAnswer empty = findRuns(R"({"runs":[],"nextToken":""})");
  EXPECT_TRUE(empty.found);
  EXPECT_TRUE(empty.runs.empty());
  EXPECT_FALSE(empty.nextToken);

  RunAnswer single = findRuns(R"({"runId":"run-0001","status":"Succeeded","runs":{}})");
  ASSERT_TRUE(single.found);
  ASSERT_EQ(single.runs.size(), 1u);
  EXPECT_EQ(single.runs[0].status, "Succeeded");

  for (const char* none : {R"({"runId":"","status":"Running"})", R"({"runId":7})",
                           R"({"deleted":true})", R"([{"runId":"r"}])", R"("r")", "", "{"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(findRuns(none).found);
  }
}

TEST(RunView, ParsesTimestamps) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-17T04:19:52.123Z", 1797481192123},
      {"2026-12-17T04:19:52.1234567z", 1797481192123},
      {"2026-12-17 12:19:52+08:00", 1797481192000},
      {"2026-12-16T23:19:52-05:00", 1797481192000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1797481192123", 1797481192123},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T04:19:52", std::nullopt},
      {"2026-12-17T04:19:52.Z", std::nullopt},
      {"2026-12-17T04:19:52Zx", std::nullopt},
      {"2026-12-17T04:19:52+0800", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTimestamp(text), want);
  }
}

TEST(RunView, DurationsAreShortAndEndAtFinishOrNow) {
  const std::pair<std::int64_t, const char*> forms[] = {
      {0, "0s"},           {999, "0s"},         {42'000, "42s"},       {192'000, "3m12s"},
      {3'600'000, "1h0m"}, {7'500'000, "2h5m"}, {273'600'000, "3d4h"},
  };
  for (const auto& [ms, want] : forms) EXPECT_EQ(shortDuration(ms), want) << ms;

  const std::int64_t now = 1'000'000;
  struct Case {
    RunRecord run;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"r", {}, "Succeeded", "1970-01-01T00:00:10Z", "1970-01-01T00:03:22Z"}, "3m12s"},
      {{"r", {}, "Running", "1970-01-01T00:00:10Z", {}}, "16m30s"},
      {{"r", {}, {}, "10000", {}}, "16m30s"},
      {{"r", {}, "Failed", "1970-01-01T00:00:10Z", {}}, std::nullopt},  // end unknown
      {{"r", {}, "Running", {}, {}}, std::nullopt},
      {{"r", {}, "Running", "yesterday", {}}, std::nullopt},
      {{"r", {}, "Succeeded", "1970-01-01T00:00:10Z", "soon"}, std::nullopt},
      {{"r", {}, "Running", "1970-01-01T01:00:00Z", {}}, std::nullopt},  // starts after now
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run.createdAt.value_or("-") + " " + c.run.status.value_or("-"));
    EXPECT_EQ(runDuration(c.run, now), c.want);
  }
}

const std::vector<RunRecord> kRuns = {
    {"run-0002", "训练-任务", "Running", "1970-01-01T00:00:10Z", {}},
    {std::string(KOVRA_TOKEN_PREFIX) + "s3cret", {}, "\x1b[2Jhidden\nline", {}, {}},
    {"run-1", "eval", "Succeeded", "1970-01-01T00:00:00Z", "1970-01-01T00:00:42Z"},
};

TEST(RunView, TableAlignsByDisplayWidthMasksAndEscapesEveryCell) {
  EXPECT_EQ(renderTable(kRuns, redact, false, 1'000'000),
            "RUN ID      NAME       STATUS                     CREATED               DURATION\n"
            "run-0002    训练-任务  Running                    1970-01-01T00:00:10Z  16m30s\n"
            "[REDACTED]  -          \\u001b[2Jhidden\\u000aline  -                     -\n"
            "run-1       eval       Succeeded                  1970-01-01T00:00:00Z  42s\n");
  EXPECT_EQ(renderTable({}, redact, false, 0), "RUN ID  NAME  STATUS  CREATED  DURATION\n");
}

TEST(RunView, TableColoursOnlyKnownStatusesAndPadsOutsideTheColour) {
  std::vector<RunRecord> runs = {{"a", "n", "Succeeded", {}, {}}, {"b", "n", "Failed", {}, {}},
                                 {"c", "n", "Running", {}, {}},   {"d", "n", "Error", {}, {}},
                                 {"e", "n", "Pending", {}, {}},   {"f", "n", {}, {}, {}}};
  EXPECT_EQ(renderTable(runs, redact, true, 0),
            "RUN ID  NAME  STATUS     CREATED  DURATION\n"
            "a       n     \x1b[32mSucceeded\x1b[0m  -        -\n"
            "b       n     \x1b[31mFailed\x1b[0m     -        -\n"
            "c       n     \x1b[33mRunning\x1b[0m    -        -\n"
            "d       n     \x1b[31mError\x1b[0m      -        -\n"
            "e       n     Pending    -        -\n"
            "f       n     -          -        -\n");
  // A status that only starts like a known one, escape bytes included, stays plain.
  std::string plain = renderTable({{"a", {}, "Running\x1b[0m", {}, {}}}, redact, true, 0);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
}

TEST(RunView, NamesAreOneMaskedIdentifierPerLine) {
  std::vector<RunRecord> runs = kRuns;
  runs.push_back({{}, "no id", {}, {}, {}});
  runs.push_back({"a\tb", {}, {}, {}, {}});
  runs.push_back({"x-s3cret-token", {}, {}, {}, {}});
  EXPECT_EQ(renderNames(runs, redact), "run-0002\n[REDACTED]\nrun-1\na\\u0009b\nx-[REDACTED]\n");
  EXPECT_EQ(renderNames({}, redact), "");
}

TEST(RunView, ColourConditions) {
  EXPECT_TRUE(statusColour(true, "", "xterm-256color"));
  EXPECT_TRUE(statusColour(true, "", ""));
  EXPECT_FALSE(statusColour(false, "", "xterm"));
  EXPECT_FALSE(statusColour(true, "1", "xterm"));
  EXPECT_FALSE(statusColour(true, "", "dumb"));
}

TEST(RunView, ShellWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"p000123", "p000123"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"/home/u/my config.json", "'/home/u/my config.json'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellWord(in), want) << in;
}

}  // namespace
}  // namespace kovra
