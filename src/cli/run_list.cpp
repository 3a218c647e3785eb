/*
 * Walks the pages of `workflow list` and hands each kept run to a sink. walkRuns fetches one page
 * at a time and reads its `runs` elements with RunReader. It applies the filter and the limit,
 * confirms or drops the page in the sink, and then follows nextToken, refusing a cursor already
 * sent. JsonRunSink queues confirmed pages, under mutex_, to one indenting thread that it joins
 * before printing. RowsRunSink rebuilds each page as a list answer for the row writer.
 */
#include "cli/run_list.hpp"

#include <pthread.h>
#include <signal.h>

#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "cli/command_table.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// A member's text as the views show it, and whether it is a string.
std::optional<std::string> memberText(const std::optional<std::string_view>& raw,
                                      bool* isString = nullptr) {
  std::optional<std::string> text = shownText(raw);
  // A string member's raw text starts with a quote, which tells a string status from a number.
  if (text && isString) *isString = raw->front() == '"';
  return text;
}

// Reads the members of run elements, one element after the other.
class RunReader {
 public:
  RunReader() {
    record_.raw("runId", &runID_)
        .raw("workflowName", &name_)
        .raw("status", &status_)
        .raw("createdAt", &createdAt_)
        .raw("finishedAt", &finishedAt_);
  }

  Result<void> read(json::Element& e, bool members, ListedRun& run) {
    run = ListedRun{.raw = e.raw()};
    // A non-object element, or one whose members neither the sink nor the filter reads, keeps only
    // its raw text and an empty record.
    if (!members || run.raw.empty() || run.raw.front() != '{') return {};
    // record_ is reused for each element, so without this reset a member missing here would keep
    // the previous run's value.
    runID_ = name_ = status_ = createdAt_ = finishedAt_ = std::nullopt;
    if (auto ok = e.decode(record_); !ok) return ok;
    run.record = {memberText(runID_), memberText(name_), memberText(status_, &run.statusIsText),
                  memberText(createdAt_), memberText(finishedAt_)};
    return {};
  }

 private:
  json::Record record_;
  std::optional<std::string_view> runID_, name_, status_, createdAt_, finishedAt_;
};

std::string listQuery(std::int64_t pageSize, std::string_view cursor) {
  std::string query = "?maxResults=" + std::to_string(pageSize);
  if (!cursor.empty()) query.append("&nextToken=").append(cursor);
  return query;
}

}  // namespace

bool RunFilter::keeps(const ListedRun& run) const {
  if (!statuses.empty()) {
    // With a status filter, a number or a missing status never matches, even when its text equals
    // a wanted status.
    if (!run.statusIsText || !run.record.status) return false;
    bool any = false;
    for (const std::string& s : statuses) any = any || ascii::equalFold(s, *run.record.status);
    if (!any) return false;
  }
  if (createdAfter && run.record.createdAt) {
    // The bound is exclusive: a run created exactly at createdAfter is dropped, while an
    // unparsable createdAt is kept.
    if (auto created = parseTimestamp(*run.record.createdAt); created && *created <= *createdAfter)
      return false;
  }
  return true;
}

std::optional<std::vector<std::string>> statusList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view value : values) {
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      // One empty part rejects the whole list: "a,,b" or a trailing comma gives nullopt, while
      // "Running, failed" gives Running and failed.
      if (part.empty()) return std::nullopt;
      out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<std::string> walkRuns(const FetchList& fetch, const std::string& path, const ListWalk& walk,
                             RunSink& sink) {
  const bool members = sink.readsRecord() || walk.filter.active();
  std::set<std::string, std::less<>> sent;
  std::string cursor = walk.cursor;
  std::int64_t kept = 0;
  RunReader reader;
  ListedRun run;
  for (;;) {
    std::int64_t keptInPage = 0;
    std::string nextToken;
    bool runsPresent = false;
    json::Record page;
    page.field("nextToken", &nextToken)
        .arrayAsRead(
            "runs",
            [&](json::Element& e) -> Result<void> {
              // Once the limit is reached, the page's remaining elements are skipped without being
              // read or filtered.
              if (walk.limit > 0 && kept + keptInPage >= walk.limit) return {};
              if (auto ok = reader.read(e, members, run); !ok) return ok;
              if (!walk.filter.keeps(run)) return {};
              ++keptInPage;
              sink.add(run);
              return {};
            },
            [&] {
              // `runs` started again on this page: the page's count and the sink's page restart,
              // so no run is counted twice.
              keptInPage = 0;
              sink.dropPage();
            },
            &runsPresent);
    // The cursor is recorded before the fetch, so a nextToken equal to any cursor already sent,
    // the first included, is a loop.
    sent.insert(cursor);
    auto answer = fetch(path + listQuery(walk.pageSize, cursor), page);
    // A failed fetch or a page without `runs` drops whatever the sink got from that page.
    if (!answer || !runsPresent) {
      sink.dropPage();
      if (!answer) return std::move(answer).error();
      return Error::domain("cli.response");
    }
    kept += keptInPage;
    if (auto ok = sink.endPage(); !ok) return std::move(ok).error();
    // With a limit of 25 and a page size of 20, where all runs are kept: 20 are kept, then 5 on
    // the next page, and "" is returned instead of that page's nextToken.
    if (walk.limit > 0 && kept >= walk.limit) return std::string();
    // A single-page read returns the page's nextToken as it came, without the cursor checks below.
    if (!walk.allPages && walk.limit == 0) return nextToken;
    if (nextToken.empty()) return std::string();
    if (!validCursor(nextToken)) return Error::domain("cli.response");
    if (sent.contains(nextToken)) return Error::domain("cli.list.cursorLoop");
    cursor = std::move(nextToken);
  }
}

JsonRunSink::~JsonRunSink() {
  // Not printed: what still waits is of no use.
  {
    std::lock_guard lock(mutex_);
    waiting_.clear();
  }
  finishIndenting();
}

void JsonRunSink::add(const ListedRun& run) {
  // The first kept run opens the array with '['; each later one adds ','.
  pageRaw_ += pageRuns_ == 0 ? '[' : ',';
  pageRaw_ += run.raw;
  ++pageRuns_;
}

void JsonRunSink::dropPage() {
  pageRaw_.clear();
  pageRuns_ = 0;
}

Result<void> JsonRunSink::endPage() {
  if (pageRuns_ == 0) return {};
  pageRaw_ += ']';
  runs_ += pageRuns_;
  std::string page = std::move(pageRaw_);
  dropPage();
  // The thread starts on the first non-empty page. If starting it throws, noThread_ makes this
  // page and every later one indent inline.
  if (!indenter_.joinable() && !noThread_) {
    // Signals stay with the thread that handles them: the new thread starts with all blocked.
    sigset_t all, before;
    sigfillset(&all);
    // The new thread inherits the full mask, so it takes no signals; the caller's mask is restored
    // whether or not the thread started.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      indenter_ = std::thread(&JsonRunSink::indentPages, this);
    } catch (const std::system_error&) {
      noThread_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (noThread_) {
    // After the first indenting failure, later pages are skipped; print returns that error.
    if (indenting_) indenting_ = indentPage(page);
    return {};
  }
  std::unique_lock lock(mutex_);
  // The walk waits while 8 pages are queued, which bounds the memory held by pages not yet
  // indented.
  changed_.wait(lock, [this] { return waiting_.size() < kMaxWaiting; });
  waiting_.push_back(std::move(page));
  changed_.notify_all();
  return {};
}

void JsonRunSink::indentPages() {
  for (;;) {
    std::string page;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !waiting_.empty() || closed_; });
      // The queue is empty here only once closed_ is set, so the thread ends after every queued
      // page.
      if (waiting_.empty()) return;
      page = std::move(waiting_.front());
      waiting_.pop_front();
      changed_.notify_all();
    }
    if (indenting_) indenting_ = indentPage(page);
  }
}

Result<void> JsonRunSink::indentPage(std::string_view page) {
  // Each run is an element of the result's "runs", two levels in; the page's array is written
  // there as "[\n    RUN,\n    RUN\n  ]" and its brackets left out. Its runs were read whole
  // without error, so they are not checked again. A page with nothing to mask (nearly every one)
  // is indented without the masker, which would decode every string to look into it.
  indented_.clear();
  json::appendReindented(indented_, page, 1, redact_.cleanJSON(page) ? nullptr : &redact_);
  constexpr std::string_view kClose = "\n  ]";
  // The reindented page must have the "[ … \n  ]" shape before its brackets are cut off; otherwise
  // it is cli.response.
  if (indented_.size() < 1 + kClose.size() || indented_.front() != '[' ||
      !indented_.ends_with(kClose))
    return Error::domain("cli.response");
  if (pagesIndented_++ > 0) spool_.append(",");
  spool_.append(std::string_view(indented_).substr(1, indented_.size() - 1 - kClose.size()));
  return {};
}

void JsonRunSink::finishIndenting() {
  if (!indenter_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  indenter_.join();
}

Result<void> JsonRunSink::print(Writer& out, std::string_view nextToken) {
  finishIndenting();
  if (!indenting_) return indenting_;
  std::string head = "{\n";
  if (!nextToken.empty()) {
    head += "  \"nextToken\": ";
    head += json::write(json::Value(std::string(nextToken)), json::Layout::compact, &redact_);
    head += ",\n";
  }
  head += "  \"runs\": [";
  if (auto ok = out.write(head); !ok) return ok;
  if (auto ok = spool_.copyTo(out); !ok) return ok;
  return out.write(runs_ == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

void RowsRunSink::add(const ListedRun& run) {
  page_.append(page_.empty() ? "{\"runs\":[" : ",").append(run.raw);
}

Result<void> RowsRunSink::endPage() {
  if (page_.empty()) return {};
  // The page's runs are read as one list answer, so that their members are found and shown
  // exactly as on a single page.
  page_.append("]}");
  // The page is read as if the platform had sent it; its rows are flushed only when that read
  // succeeds.
  auto read = readRuns(page_, rows_);
  page_.clear();
  if (!read) return std::move(read).error();
  return rows_.flush();
}

}  // namespace kovra
