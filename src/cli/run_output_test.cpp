/*
 * Tests the run views of the CLI: timestamp parsing, short durations and ages, the colour and
 * shell-quoting rules, reading run records from an answer's JSON, and the two RunRows sinks, the
 * table and the bare names. Rows reach a sink through add, may be dropped with discard when a page
 * is read again, are written by flush and closed by finish; the tests drive that order directly.
 * The table tests pin down the layout: display-width padding, masking and escaping of every cell,
 * a width cap, cutting to a terminal, widths kept across pages, and stopping on cancellation or a
 * failed write.
 */
#include "cli/run_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

// Every table built below masks with this one redactor.
const Redactor redact("s3cret-token");

TEST(RunView, ParsesTimestamps) {
  // Each text pairs with its milliseconds or with nothing. The two offset forms name the same
  // instant, so they expect equal values; fraction digits past three are dropped (.1234567 gives
  // .123), and a lower-case z and a space instead of T are accepted. Rejected: a leap day in a
  // non-leap year, month 13, hour 24, no zone, an empty fraction, trailing text, an offset without
  // its colon, a negative integer and the empty string.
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
  // Below an hour the form is minutes and seconds, from an hour hours and minutes, from a day days
  // and hours; parts are truncated, so 999 ms is 0s and 7,500,000 ms (125 minutes) is 2h5m.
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
  // With now at 1,000,000 ms and a start 10 s after the epoch, a run still going has lasted 990 s,
  // 16m30s; a finish at 3:22 gives 202 − 10 = 192 s, 3m12s. A finished status without finishedAt,
  // a missing or unreadable time, or a start after now gives nothing.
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
    // Each case is traced by its start and status, "-" marking a missing one.
    SCOPED_TRACE(c.run.createdAt.value_or("-") + " " + c.run.status.value_or("-"));
    EXPECT_EQ(runDuration(c.run, now), c.want);
  }
}

TEST(RunView, ColourConditions) {
  // An empty TERM still allows colour; only a non-terminal, a non-empty NO_COLOR or TERM "dumb"
  // forbids it.
  EXPECT_TRUE(statusColour(true, "", "xterm-256color"));
  EXPECT_TRUE(statusColour(true, "", ""));
  EXPECT_FALSE(statusColour(false, "", "xterm"));
  EXPECT_FALSE(statusColour(true, "1", "xterm"));
  EXPECT_FALSE(statusColour(true, "", "dumb"));
}

TEST(RunView, ShellWords) {
  // The ':', '/' and '.' of the URL pass bare. A space, a dollar sign or parentheses force single
  // quotes. An inner quote is closed, escaped and reopened. The empty string becomes two quotes so
  // it stays one word.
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

// Keeps the runs it is given, and what happened to them.
class Collected : public RunRows {
 public:
  // Stores a copy of every run and never fails, so a test sees exactly what readRuns passed on.
  Result<void> add(const RunRecord& run) override {
    held.push_back(run);
    return {};
  }
  // Empties the held runs and counts the call, as a sink does when a page is read again.
  void discard() override {
    held.clear();
    ++discards;
  }
  Result<void> flush() override { return {}; }
  Result<void> finish() override { return {}; }
  // When this is false, readRuns leaves rayClusters missing, as the narrow case below checks.
  bool showsClusters() const override { return clusters; }
  std::vector<RunRecord> held;
  int discards = 0;
  bool clusters = true;
};

TEST(ReadRuns, FindsTheRunRecordsOfListAndSingleAnswers) {
  Collected list;
  // The list holds two objects and three non-objects; only the objects become rows, in order. The
  // first has a numeric createdAt and a rayClusters object listing b before a. The second spells
  // runId in capitals and has an empty status, a boolean createdAt and an empty rayClusters.
  auto page = readRuns(
      R"({"runs":[{"runId":"r-2","workflowName":"train","status":"Running","createdAt":7,)"
      R"("submittedBy":"alice","rayClusters":{"b":"rc-2","a":"rc-1"},"spec":{"big":[1,2]}},)"
      R"(null,5,"x",{"RUNID":"r-1","Status":"","createdAt":true,"rayClusters":{}}],)"
      R"("nextToken":"p2"})",
      list);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->found);
  EXPECT_EQ(page->nextToken, "p2");
  ASSERT_EQ(list.held.size(), 2u);
  const RunRecord& a = list.held[0];
  EXPECT_EQ(a.runID, "r-2");
  EXPECT_EQ(a.name, "train");
  EXPECT_EQ(a.status, "Running");
  EXPECT_EQ(a.createdAt, "7");  // a number keeps its text
  EXPECT_FALSE(a.finishedAt);
  EXPECT_EQ(a.submittedBy, "alice");
  // Cluster pairs are joined as key=value with commas and sorted by key, whatever their order in
  // the JSON.
  EXPECT_EQ(a.rayClusters, "a=rc-1,b=rc-2");
  const RunRecord& b = list.held[1];
  EXPECT_EQ(b.runID, "r-1");  // found without regard to case
  EXPECT_FALSE(b.status);     // empty
  EXPECT_FALSE(b.createdAt);  // of another kind
  EXPECT_FALSE(b.rayClusters);

  // Only the wide table reads rayClusters.
  Collected narrow;
  narrow.clusters = false;
  ASSERT_TRUE(readRuns(R"({"runs":[{"runId":"r","rayClusters":{"a":"b"}}]})", narrow));
  ASSERT_EQ(narrow.held.size(), 1u);
  EXPECT_FALSE(narrow.held[0].rayClusters);

  Collected empty;
  page = readRuns(R"({"runs":[],"nextToken":""})", empty);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->found);
  EXPECT_TRUE(empty.held.empty());
  EXPECT_FALSE(page->nextToken);

  // A repeated runs member takes its last value.
  Collected repeated;
  ASSERT_TRUE(readRuns(R"({"runs":[{"runId":"old"}],"runs":[{"runId":"new"}]})", repeated));
  ASSERT_EQ(repeated.held.size(), 1u);
  EXPECT_EQ(repeated.held[0].runID, "new");

  // Without a runs array, or with a runs member that is an object or null, an object with a
  // non-empty string runId is read as a single run record.
  for (const char* one : {R"({"runId":"run-0001","status":"Succeeded","runs":{}})",
                          R"({"runId":"run-0001","status":"Succeeded","runs":null})",
                          R"({"runId":"run-0001","status":"Succeeded"})"}) {
    SCOPED_TRACE(one);
    Collected single;
    page = readRuns(one, single);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->found);
    ASSERT_EQ(single.held.size(), 1u);
    EXPECT_EQ(single.held[0].status, "Succeeded");
  }

  // None of these is a list or a single record: an empty or numeric runId, no runId, a top-level
  // array or string, empty text and cut-off JSON. Each still yields a page, with found false, and
  // not an error.
  for (const char* none : {R"({"runId":"","status":"Running"})", R"({"runId":7})",
                           R"({"deleted":true})", R"([{"runId":"r"}])", R"("r")", "", "{"}) {
    SCOPED_TRACE(none);
    Collected nothing;
    page = readRuns(none, nothing);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->found);
    EXPECT_TRUE(nothing.held.empty());
  }
}

TEST(RunAge, TheLargestUnitLikeKubectl) {
  // now is 1,200 days after the epoch; before(s) gives the millisecond text of s seconds earlier.
  const std::int64_t now = 400LL * 86400 * 1000 * 3;  // about 3.3 years after the epoch
  auto before = [&](std::int64_t seconds) { return std::to_string(now - seconds * 1000); };
  // Only the largest unit shows, truncated: 12m59s is 12m and 3h2m is 3h. 729 days still show as
  // days, three 365-day years as 3y, and the epoch, 1,200 days back, also as 3y. A time ahead of
  // now is 0s; unreadable or missing text gives nothing.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {before(45), "45s"},
      {before(59), "59s"},
      {before(12 * 60 + 59), "12m"},
      {before(3 * 3600 + 120), "3h"},
      {before(5 * 86400 + 7200), "5d"},
      {before(729LL * 86400), "729d"},
      {before(3LL * 365 * 86400), "3y"},
      {std::to_string(now + 5000), "0s"},  // ahead of the clock
      {"1970-01-01T00:00:00Z", "3y"},
      {"1970-01-01T00:00:00.5+00:00", "3y"},
      {"yesterday", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [created, want] : cases) {
    SCOPED_TRACE(created.value_or("(missing)"));
    EXPECT_EQ(runAge(created, now), want);
  }
}

TEST(CutToWidth, CutsByDisplayWidthAndEndsWithAnEllipsis) {
  // The ellipsis takes one column: at width 6, five letters fit before it. Each Chinese character
  // takes two, so at 5 two fit (4 + 1), and at 4 only one, since a second would need 5. Width 1
  // holds only the ellipsis and width 0 nothing.
  EXPECT_EQ(cutToWidth("training-job", 12), "training-job");
  EXPECT_EQ(cutToWidth("training-job", 6), "train…");
  EXPECT_EQ(cutToWidth("训练任务", 5), "训练…");  // a wide character never straddles the cut
  EXPECT_EQ(cutToWidth("训练任务", 4), "训…");
  EXPECT_EQ(cutToWidth("ab", 1), "…");
  EXPECT_EQ(cutToWidth("ab", 0), "");
}

// A table over a string writer, fed runs and flushed as one page.
std::string table(const std::vector<RunRecord>& runs, TableLayout layout = {}) {
  StringWriter out;
  CancelContext ctx;
  // The context is never cancelled, and add, flush and finish are called in the order a command
  // uses them, each expected to succeed.
  auto rows = runTable(out, ctx, redact, layout);
  for (const RunRecord& run : runs) EXPECT_TRUE(rows->add(run));
  EXPECT_TRUE(rows->flush());
  EXPECT_TRUE(rows->finish());
  return out.data;
}

// Three runs for the layout tests: a running one with a Chinese name and every member but
// finishedAt, one whose identifier is masked and whose status carries an escape sequence and a
// newline, and one that finished 42 s after it started.
const std::vector<RunRecord> kRuns = {
    {"run-0002", "训练-任务", "Running", "1970-01-01T00:00:10Z", {}, "alice", "a=rc-1"},
    {std::string(KOVRA_TOKEN_PREFIX) + "s3cret", {}, "\x1b[2Jhidden\nline", {}, {}, {}, {}},
    {"run-1", "eval", "Succeeded", "1970-01-01T00:00:00Z", "1970-01-01T00:00:42Z", {}, {}},
};

TEST(RunTable, AlignsByDisplayWidthMasksAndEscapesEveryCell) {
  TableLayout layout;
  layout.nowMs = 1'000'000;
  // RUN ID is ten columns because "[REDACTED]" is. NAME is nine because each of the four Chinese
  // characters takes two. STATUS fits the 25-character escaped text. AGE counts from now: 990 s
  // and 1,000 s both show as 16m.
  EXPECT_EQ(table(kRuns, layout),
            "RUN ID      NAME       STATUS                     AGE  DURATION\n"
            "run-0002    训练-任务  Running                    16m  16m30s\n"
            "[REDACTED]  -          \\u001b[2Jhidden\\u000aline  -    -\n"
            "run-1       eval       Succeeded                  16m  42s\n");
  // With no runs only the header is printed, each column as wide as its title.
  EXPECT_EQ(table({}), "RUN ID  NAME  STATUS  AGE  DURATION\n");

  // wide adds CREATED, FINISHED, SUBMITTED BY and RAY CLUSTERS; with headers off and no runs
  // nothing at all is written.
  layout.wide = true;
  layout.headers = false;
  EXPECT_EQ(table(kRuns, layout),
            "run-0002    训练-任务  Running                    16m  16m30s    "
            "1970-01-01T00:00:10Z  -                     alice         a=rc-1\n"
            "[REDACTED]  -          \\u001b[2Jhidden\\u000aline  -    -         "
            "-                     -                     -             -\n"
            "run-1       eval       Succeeded                  16m  42s       "
            "1970-01-01T00:00:00Z  1970-01-01T00:00:42Z  -             -\n");
  EXPECT_EQ(table({}, layout), "");
}

TEST(RunTable, ColoursOnlyKnownStatusesAndPadsOutsideTheColour) {
  std::vector<RunRecord> runs = {{"a", "n", "Succeeded"},    {"b", "n", "Failed"},
                                 {"c", "n", "Running"},      {"d", "n", "Error"},
                                 {"e", "n", "Pending"},      {"f", "n", {}},
                                 {"g", {}, "Running\x1b[0m"}};
  TableLayout layout;
  layout.colour = true;
  // STATUS is 16 wide, the width of the escaped last status. The colour codes wrap only the text,
  // so "Succeeded" is followed by 7 + 2 plain spaces. Pending and a missing status stay plain. A
  // status with a trailing escape is not a known one, so it is escaped instead of coloured.
  EXPECT_EQ(table(runs, layout),
            "RUN ID  NAME  STATUS            AGE  DURATION\n"
            "a       n     \x1b[32mSucceeded\x1b[0m         -    -\n"
            "b       n     \x1b[31mFailed\x1b[0m            -    -\n"
            "c       n     \x1b[33mRunning\x1b[0m           -    -\n"
            "d       n     \x1b[31mError\x1b[0m             -    -\n"
            "e       n     Pending           -    -\n"
            "f       n     -                 -    -\n"
            "g       -     Running\\u001b[0m  -    -\n");  // only a known status is coloured
}

TEST(RunTable, AHugeCellIsWrittenWholeAndPadsNoOtherRow) {
  // One name of 1 MiB among 2,000 runs: the column stops at 128, the long cell shifts only its
  // own row, and the output stays close to the size of its cells.
  const std::string huge(1 << 20, 'n');
  std::vector<RunRecord> runs;
  for (int i = 0; i < 2000; ++i)
    runs.push_back({"run-" + std::to_string(i), i == 7 ? huge : "short", "Running"});
  std::string out = table(runs);
  // The bound holds only because no other row is padded out to the huge cell's width.
  EXPECT_LT(out.size(), huge.size() + 2000 * 200);
  // "short" is five columns, so it is padded to the cap of 128 plus the two-space gap. RUN ID is
  // eight wide ("run-1999"), which gives "run-6" five spaces.
  const std::string pad(128 - 5 + 2, ' ');
  EXPECT_NE(out.find("\nrun-6     short" + pad + "Running  -    -\n"), std::string::npos);
  EXPECT_NE(out.find("\nrun-7     " + huge + "  Running  -    -\n"), std::string::npos);

  // Below the cap, the column is as wide as its widest cell.
  std::string wide = table({{"a", std::string(100, 'x')}, {"b", "y"}});
  // The widest NAME is 100, so "y" gets 99 spaces plus the gap.
  EXPECT_NE(wide.find("\nb       y" + std::string(99 + 2, ' ') + "-"), std::string::npos);
}

TEST(RunTable, OnATerminalCellsAreCutToFitNameFirst) {
  std::vector<RunRecord> runs = {
      {"run-0001", "a-rather-long-workflow-name", "Succeeded", {}, {}, "someone@example.com"},
      {"run-0002", "短", "Running"}};
  TableLayout layout;
  // terminal is the display width the rows must fit; the table built without it, as for a pipe,
  // cuts nothing.
  layout.terminal = 50;
  // 8 + 27 + 9 + 3 + 8 and four gaps make 63: NAME gives up 13 columns.
  EXPECT_EQ(table(runs, layout),
            "RUN ID    NAME            STATUS     AGE  DURATION\n"
            "run-0001  a-rather-long…  Succeeded  -    -\n"
            "run-0002  短              Running    -    -\n");
  // In a pipe the same rows are never cut.
  EXPECT_NE(table(runs).find("a-rather-long-workflow-name"), std::string::npos);

  // Narrower still: NAME down to its header, then the next columns in turn; the header is
  // never cut.
  layout.terminal = 30;
  layout.wide = true;
  std::string narrow = table(runs, layout);
  // At width 30 even the titles need more, so the cuttable columns shrink only to their titles:
  // NAME to 4 (a-r…), STATUS to 6 (Succe…), SUBMITTED BY to 12 (someone@exa…); "短" already fits in
  // 4.
  EXPECT_EQ(narrow,
            "RUN ID    NAME  STATUS  AGE  DURATION  CREATED  FINISHED  SUBMITTED BY  RAY CLUSTERS\n"
            "run-0001  a-r…  Succe…  -    -         -        -         someone@exa…  -\n"
            "run-0002  短    Runni…  -    -         -        -         -             -\n");
}

TEST(RunTable, PagesShareWidthsThatOnlyGrow) {
  StringWriter out;
  CancelContext ctx;
  auto rows = runTable(out, ctx, redact, {});
  ASSERT_TRUE(rows->add({"run-1", "a-long-name", "Running"}));
  ASSERT_TRUE(rows->flush());
  ASSERT_TRUE(rows->add({"run-2", "x", "Succeeded"}));
  ASSERT_TRUE(rows->add({"run-3", "y", "Pending"}));
  rows->discard();  // a page read again from the start
  ASSERT_TRUE(rows->add({"run-2", "x", "Succeeded"}));
  ASSERT_TRUE(rows->flush());
  ASSERT_TRUE(rows->finish());
  // The header and run-1 were written at the first flush with STATUS 7 wide. "Succeeded" is wider,
  // so it is written whole with the two-space gap. NAME keeps its 11 columns although page two's
  // widest name is 1. run-3's "Pending" counts for nothing after discard.
  EXPECT_EQ(out.data,
            "RUN ID  NAME         STATUS   AGE  DURATION\n"
            "run-1   a-long-name  Running  -    -\n"
            "run-2   x            Succeeded  -    -\n");
}

// Cancels the context when it is first written to.
class CancellingWriter : public Writer {
 public:
  explicit CancellingWriter(CancelContext& ctx) : ctx_(ctx) {}
  // Keeps the bytes and then cancels, so the table faces cancellation right after its first write.
  Result<void> write(std::string_view bytes) override {
    data.append(bytes);
    ++writes;
    ctx_.cancel();
    return {};
  }
  std::string data;
  int writes = 0;

 private:
  CancelContext& ctx_;
};

TEST(RunTable, AnInterruptIsNoticedBetweenRows) {
  CancelContext ctx;
  CancellingWriter out(ctx);
  auto rows = runTable(out, ctx, redact, {});
  const std::string name(70 * 1024, 'n');  // each row is a piece of its own
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rows->add({"run-" + std::to_string(i), name}));
  // The first row's write cancels the context and flush checks it before the next row, so there is
  // only one write and run-1 never appears.
  EXPECT_FALSE(rows->flush());
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(out.data.find("run-1"), std::string::npos);
  EXPECT_FALSE(rows->add({"run-9"}));  // and before a run is taken

  // A failed write ends the table too.
  test::RecordingWriter failing;
  // This writer is set to fail from failAfter 0, and flush reports that failure.
  failing.failAfter = 0;
  CancelContext calm;
  auto broken = runTable(failing, calm, redact, {});
  ASSERT_TRUE(broken->add({"run-0"}));
  EXPECT_FALSE(broken->flush());
}

TEST(RunNames, OnlyIdentifiersThatShowNoSecretWithACountOfTheRest) {
  for (const char* lang : {"en", "zh"}) {
    test::FakeApp t("s3cret-token");
    t.app.lang = lang;
    auto names = runNames(t.app);
    // Of these seven, only run-0002 and run-1 print. Five are left out and counted for the closing
    // notice: the masked identifier, the one with spaces and '=', the one with a tab, the one
    // containing the token and the one with no identifier.
    for (RunRecord run : std::vector<RunRecord>{
             {"run-0002"},
             {std::string(KOVRA_TOKEN_PREFIX) + "abc"},  // an identifier, but masked
             {"--endpoint=http://127.0.0.1:9 r1"},
             {"a\tb"},
             {"x-s3cret-token"},
             {{}, "no id"},
             {"run-1"}})
      ASSERT_TRUE(names->add(run));
    ASSERT_TRUE(names->flush());
    ASSERT_TRUE(names->add({"../r"}));
    ASSERT_TRUE(names->add({"run-9"}));
    names->discard();  // neither is counted nor printed
    ASSERT_TRUE(names->add({"run-3"}));
    ASSERT_TRUE(names->flush());
    ASSERT_TRUE(names->finish());
    EXPECT_EQ(t.out.data, "run-0002\nrun-1\nrun-3\n");
    // The notice follows the App's language and counts only rows that were not discarded.
    EXPECT_EQ(t.err.data, std::string(lang) == "en"
                              ? "Left out 5 runs whose identifier is missing or is not a valid "
                                "run identifier.\n"
                              : "已略去 5 个运行：其标识符缺失或不是有效的运行标识符。\n");
  }
  // With nothing left out, finish writes no notice at all.
  test::FakeApp quiet;
  auto names = runNames(quiet.app);
  ASSERT_TRUE(names->add({"r1"}));
  ASSERT_TRUE(names->flush());
  ASSERT_TRUE(names->finish());
  EXPECT_EQ(quiet.err.data, "");
}

}  // namespace
}  // namespace kovra
