#pragma once

// `workflow list` beyond one page: the walk over the list's pages, its filters and what it does
// with each run it keeps.
//
// Rules of walkRuns:
//  1. Pages are fetched one at a time: the collection route + "?maxResults=N", then
//     "&nextToken=" and the cursor when there is one (the designed list query).
//  2. A page's `data` must be an object with a `runs` array (else cli.response). Its elements
//     are runs, in order; an element that is no object is a run without members.
//  3. A run is kept when the filter keeps it (RunFilter); kept runs go to the sink while the page
//     is read, and the page is confirmed (RunSink::endPage) only once it has passed its checks,
//     or dropped (RunSink::dropPage) when it fails or its `runs` member starts again.
//  4. With a limit, the walk ends once that many runs were kept (the rest of that page is not).
//  5. Without `allPages` (and without a limit) one page is read. Otherwise the walk follows the
//     page's `nextToken` until a page has none (or an empty one). A cursor that is not 1 to 64
//     letters, digits, "_" and "-" is cli.response; one already sent is a loop of the platform:
//     cli.list.cursorLoop. A page that fails ends the walk with its error; the confirmed pages
//     stay confirmed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/large_string.hpp"
#include "base/result.hpp"
#include "base/spool.hpp"
#include "cli/run_output.hpp"
#include "text/redactor.hpp"

namespace kovra {

inline constexpr std::int64_t kMaxListLimit = 100000;

// One run of a page: its JSON text and the members the views and filters read (a string
// member's text, a number's text as written; absent, null, empty or another kind is missing).
struct ListedRun {
  std::string_view raw;
  RunRecord record;
  bool statusIsText = false;  // `status` was a string (only a string matches --status)
};

// Which runs the list keeps.
struct RunFilter {
  // Any of these, compared without regard to ASCII letter case; empty: every status. A run
  // without a string `status` is dropped when there are some.
  std::vector<std::string> statuses;
  // Runs created after this time (milliseconds since the epoch); a run whose `createdAt` is
  // missing or unreadable is kept.
  std::optional<std::int64_t> createdAfter;

  bool active() const { return !statuses.empty() || createdAfter.has_value(); }
  bool keeps(const ListedRun& run) const;
};

// The values of --status: each split at ",", with surrounding spaces removed; nothing when a
// part is empty.
std::optional<std::vector<std::string>> statusList(const std::vector<std::string>& values);

// Where the kept runs go.
class RunSink {
 public:
  virtual ~RunSink() = default;
  // A kept run of the page being read. Its texts are valid only during the call.
  virtual void add(const ListedRun& run) = 0;
  // The page being read is given up: forget what add() got since the last endPage().
  virtual void dropPage() = 0;
  // The page passed its checks: what it added may be printed now.
  virtual Result<void> endPage() = 0;
  // Whether add() reads ListedRun::record (else only `raw` is set, unless a filter needs more).
  virtual bool readsRecord() const { return true; }
};

struct ListWalk {
  std::int64_t pageSize = 20;  // maxResults
  std::string cursor;          // the first page's nextToken; "" for the first page
  bool allPages = false;
  std::int64_t limit = 0;  // 0: none
  RunFilter filter;
};

// One page: a GET of `pathAndQuery` whose `data` is decoded into `data` in the same pass (as
// request() with a record does; a data that does not decode is Error::domain("cli.response")).
using FetchList =
    std::function<Result<LargeString>(const std::string& pathAndQuery, const json::Record& data)>;

// Walks the pages of the collection route `path` by the rules above. Returns the cursor of the
// page after the last one read ("" when the list ended there, or when the limit was reached).
Result<std::string> walkRuns(const FetchList& fetch, const std::string& path, const ListWalk& walk,
                             RunSink& sink);

// The JSON view: {"runs": [...]} with every kept run as the platform wrote it, indented and
// masked as App::output prints, and "nextToken" before it when `nextToken` is not empty.
// Confirmed pages are indented by a thread of their own while the walk goes on (the walk mostly
// waits for the platform) and held in a Spool, so that nothing is printed before print(). That
// thread takes no signals; where no thread can be started, pages are indented as they come.
class JsonRunSink final : public RunSink {
 public:
  explicit JsonRunSink(const Redactor& redact, std::string spoolDirectory = {},
                       std::size_t memoryLimit = Spool::kMemoryLimit)
      : redact_(redact), spool_(std::move(spoolDirectory), memoryLimit) {}
  ~JsonRunSink() override;
  JsonRunSink(const JsonRunSink&) = delete;
  JsonRunSink& operator=(const JsonRunSink&) = delete;
  void add(const ListedRun& run) override;
  void dropPage() override;
  Result<void> endPage() override;
  bool readsRecord() const override { return false; }
  // Writes the whole result to `out`.
  Result<void> print(Writer& out, std::string_view nextToken);

 private:
  static constexpr std::size_t kMaxWaiting = 8;  // confirmed pages not indented yet
  void indentPages();
  Result<void> indentPage(std::string_view page);
  // Lets the indenting thread finish what it has, and waits for it.
  void finishIndenting();

  const Redactor& redact_;
  std::string pageRaw_;  // the kept runs of the page being read, as a JSON array
  std::size_t runs_ = 0, pageRuns_ = 0;

  // Shared with the indenting thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;  // confirmed pages, in order
  bool closed_ = false;              // no more pages come
  std::thread indenter_;
  bool noThread_ = false;

  // The indenting thread's own until it has ended.
  Spool spool_;           // the runs, indented
  std::string indented_;  // the page being indented
  std::size_t pagesIndented_ = 0;
  Result<void> indenting_;
};

// The table and name views: each kept run goes to a row writer of the run output (RunRows),
// read by the same rules as a single answer's runs; a page's rows are written once the page is
// confirmed (flush), a dropped page's forgotten (discard).
class RowsRunSink final : public RunSink {
 public:
  explicit RowsRunSink(RunRows& rows) : rows_(rows) {}
  void add(const ListedRun& run) override;
  void dropPage() override { page_.clear(); }
  Result<void> endPage() override;
  bool readsRecord() const override { return false; }

 private:
  RunRows& rows_;
  std::string page_;  // the page's kept runs, as a list answer being put together
};

}  // namespace kovra
