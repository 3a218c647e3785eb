// One configuration file under concurrent logins, concurrent readers and processes killed at
// random moments: every reader sees a whole file, and a save leaves no temporary file behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using std::chrono::milliseconds;
using test::Gateway;
using test::RecordedRequest;
using test::Reply;

constexpr const char* kSessionPath = "/api/v1/workspaces/ws-1/argoCliSession";

// The file a login saves when the platform reports `instance`.
std::string saved(const std::string& endpoint, const std::string& instance) {
  return "{\n"
         "  \"endpoint\": \"" +
         endpoint +
         "\",\n"
         "  \"workspaceId\": \"ws-1\",\n"
         "  \"instanceId\": \"" +
         instance +
         "\",\n"
         "  \"operatorId\": \"op-7\",\n"
         "  \"expiresAt\": 4102444800000\n"
         "}";
}

// A gateway whose every session answer reports another instance: inst-0, inst-1, ...
class Logins : public testing::Test {
 protected:
  void SetUp() override {
    gw_.on("GET", kSessionPath, [this](const RecordedRequest&) {
      std::string instance = "inst-" + std::to_string(next_++);
      return Reply::json(200, e2e::envelope(R"({"workspaceId":"ws-1","instanceId":")" + instance +
                                            R"(","operatorId":"op-7","expiresAt":4102444800000})"));
    });
    e2e::writeFile(kovra_.configPath(), saved(gw_.url(), "inst-initial"));
  }

  // Every content the file may have had: the first one and one per answered session.
  std::set<std::string> wholeFiles() const {
    std::set<std::string> files = {saved(gw_.url(), "inst-initial")};
    for (int i = 0; i < next_; ++i) files.insert(saved(gw_.url(), "inst-" + std::to_string(i)));
    return files;
  }

  std::unique_ptr<test::Process> startLogin() const {
    return kovra_.start({"login", "--workspace", "ws-1", "--endpoint", gw_.url()});
  }
  std::unique_ptr<test::Process> startVersion() const { return kovra_.start({"version"}); }

  // Reads the file over and over until `stop`, keeping each distinct content seen.
  std::thread readContinuously(std::atomic<bool>& stop, std::set<std::string>& seen) const {
    return std::thread([this, &stop, &seen] {
      while (!stop) seen.insert(e2e::readFile(kovra_.configPath()));
    });
  }

  // Checks that `result` of `kovra version` reports one of the instances that were saved.
  void expectWholeVersion(const test::ProcessResult& result) const {
    static const std::regex report(
        "\\{\n  \"apiVersion\": \"v1\",\n  \"instanceId\": \"(inst-[0-9a-z]+)\",\n"
        "  \"loginStatus\": \"configured-unverified\",\n  \"version\": \"0.1.0\",\n"
        "  \"workspaceId\": \"ws-1\"\n\\}\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.out, m, report)) << result.out;
    EXPECT_TRUE(wholeFiles().count(saved(gw_.url(), m[1]))) << m[1];
  }

  Gateway gw_;
  Kovra kovra_;
  std::atomic<int> next_{0};
};

TEST_F(Logins, ConcurrentSavesAndReadsSeeOnlyWholeFiles) {
  std::atomic<bool> stop{false};
  std::set<std::string> seen;
  std::thread reader = readContinuously(stop, seen);

  constexpr int kRounds = 2;
  constexpr int kWriters = 24;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<test::Process>> writers, readers;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(startLogin());
      readers.push_back(startVersion());
    }
    for (auto& w : writers) {
      auto result = kovra_.finish(*w);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
    }
    for (auto& r : readers) expectWholeVersion(kovra_.finish(*r));
  }
  stop = true;
  reader.join();

  EXPECT_EQ(next_, kRounds * kWriters);
  auto whole = wholeFiles();
  for (const auto& content : seen) EXPECT_TRUE(whole.count(content)) << content;
  EXPECT_NE(e2e::readFile(kovra_.configPath()), saved(gw_.url(), "inst-initial"));
  EXPECT_TRUE(whole.count(e2e::readFile(kovra_.configPath())));
  EXPECT_EQ(e2e::temporaryFiles(kovra_.home()), std::vector<std::string>{});
}

// Logins killed with SIGKILL at random moments of their run, some inside a save: the file stays
// whole and readable, and only a killed process can have left a temporary file.
TEST_F(Logins, KilledSavesLeaveTheFileWhole) {
  std::atomic<bool> stop{false};
  std::set<std::string> seen;
  std::thread reader = readContinuously(stop, seen);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(0, 25);
  int killed = 0, survived = 0;
  for (int round = 0; round < 3; ++round) {
    struct Writer {
      std::unique_ptr<test::Process> process;
      milliseconds killAt;
    };
    std::vector<Writer> writers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) writers.push_back({startLogin(), milliseconds(delayMs(random))});
    std::sort(writers.begin(), writers.end(),
              [](const Writer& a, const Writer& b) { return a.killAt < b.killAt; });
    // Three in four are killed; the others run to their end.
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (i % 4 == 3) continue;
      std::this_thread::sleep_until(start + writers[i].killAt);
      writers[i].process->kill(SIGKILL);
    }
    for (auto& w : writers) {
      auto result = kovra_.finish(*w.process);
      if (result.exited) {
        ++survived;
        EXPECT_EQ(result.exitCode, 0) << result.err;
      } else {
        ++killed;
        EXPECT_EQ(result.termSignal, SIGKILL);
      }
    }
  }
  stop = true;
  reader.join();

  EXPECT_GE(survived, 3);  // a quarter are never killed
  auto whole = wholeFiles();
  for (const auto& content : seen) EXPECT_TRUE(whole.count(content)) << content;
  EXPECT_TRUE(whole.count(e2e::readFile(kovra_.configPath())));
  expectWholeVersion(kovra_.run({"version"}));
  // A killed save may leave its temporary file, at most one per killed process.
  auto leftovers = e2e::temporaryFiles(kovra_.home());
  EXPECT_LE(leftovers.size(), static_cast<std::size_t>(killed));

  // Saves that run to their end add none, beside those left by killed ones.
  std::vector<std::unique_ptr<test::Process>> more;
  for (int i = 0; i < 8; ++i) more.push_back(startLogin());
  for (auto& w : more) EXPECT_EQ(kovra_.finish(*w).exitCode, 0);
  auto after = e2e::temporaryFiles(kovra_.home());
  std::sort(leftovers.begin(), leftovers.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, leftovers);
}

}  // namespace
}  // namespace kovra
