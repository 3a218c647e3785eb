/*
 * Exercises readConfig, writeConfig and encodeConfig against real files. The ConfigFile fixture
 * gives each test its own temporary directory, a fixed umask and a restored working directory,
 * plus helpers that write, read and stat files and list leftover ".kovra-" temporaries. Reading is
 * checked against a table of JSON texts and the 65,536-byte limit. Writing is checked for exact
 * bytes, read-back equality, file and directory modes and symlink replacement, and for refused or
 * failed saves that must keep the old file and leave no temporary.
 */
#include "platform/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory of its own, with umask 022 so modes are predictable.
class ConfigFile : public testing::Test {
 protected:
  // The working directory is saved because one test changes it. The umask is pinned to 022 so that
  // the modes of created files do not depend on the mask the process inherited.
  void SetUp() override {
    cwd_ = fs::current_path().string();
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  static void writeFile(const std::string& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << p;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // lstat examines a symbolic link itself, not its target. Masking with 07777 keeps the permission
  // and set-id/sticky bits and drops the file type.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in `d` that look like our temporary files.
  static std::vector<std::string> temporaries(const std::string& d) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(d)) {
      std::string name = entry.path().filename().string();
      // rfind starting at position 0 can only match at the start, so this is a prefix test.
      if (name.rfind(".kovra-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  test::TempDir dir_{"kovra-config"};
  std::string cwd_;
  mode_t oldMask_ = 0;
};

// A full Config whose JSON form is the "all members" case below; most writes use it.
const Config kSample{"https://gw.example.com", "ws-1", "inst_2", "user@example.com", 1767225600000};

TEST_F(ConfigFile, NothingToReadGivesTheZeroConfig) {
  for (const std::string& p :
       {path("absent.json"), path("no/such/dir/config.json"), std::string()}) {
    SCOPED_TRACE(p);
    auto config = readConfig(p);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(*config, Config{});
  }
}

TEST_F(ConfigFile, ReadsByTheCommonReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Config want;
  };
  // Expected results of readConfig. A JSON null, an empty object and null members give zero
  // fields, while an empty or blank file is an error. Member names match in any letter case, but
  // an exact match beats the others. A repeated member keeps its last value, and unknown members
  // are skipped. expiresAt must be an integer within int64, so 2^63 (one past the maximum) fails
  // while -2^63 is accepted.
  const Case cases[] = {
      {"all members",
       R"({"endpoint":"https://gw.example.com","workspaceId":"ws-1","instanceId":"inst_2",)"
       R"("operatorId":"user@example.com","expiresAt":1767225600000})",
       true, kSample},
      {"null", "null", true, {}},
      {"null in white space", " \t\r\n null \n", true, {}},
      {"empty object", "{}", true, {}},
      {"other letter case",
       R"({"ENDPOINT":"e","WorkspaceID":"w","instanceid":"i","OperatorId":"o","EXPIRESAT":7})",
       true,
       {"e", "w", "i", "o", 7}},
      {"exact name wins over other case",
       R"({"WORKSPACEID":"upper","workspaceId":"exact"})",
       true,
       {"", "exact", "", "", 0}},
      {"unknown members ignored",
       R"({"token":"kvr_pat_secret","workspaceId":"w","extra":{"a":[1,2]}})",
       true,
       {"", "w", "", "", 0}},
      {"member null keeps zero", R"({"endpoint":null,"expiresAt":null})", true, {}},
      {"repeated member takes the last",
       R"({"instanceId":"a","instanceId":"b"})",
       true,
       {"", "", "b", "", 0}},
      {"negative and extreme expiry",
       R"({"expiresAt":-9223372036854775808})",
       true,
       {"", "", "", "", std::numeric_limits<std::int64_t>::min()}},
      {"empty file", "", false, {}},
      {"only white space", " \n\t ", false, {}},
      {"expiresAt as a string", R"({"expiresAt":"1767225600000"})", false, {}},
      {"expiresAt as a fraction", R"({"expiresAt":1.5})", false, {}},
      {"expiresAt beyond 64 bits", R"({"expiresAt":9223372036854775808})", false, {}},
      {"string member as a number", R"({"endpoint":42})", false, {}},
      {"not an object", R"(["endpoint"])", false, {}},
      {"two values", R"({} {})", false, {}},
      {"truncated", R"({"endpoint":"https://gw)", false, {}},
  };
  // Every case rewrites the same file, truncated first. The value is compared only when the read
  // is expected to succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("config.json");
    writeFile(p, c.text);
    auto config = readConfig(p);
    ASSERT_EQ(config.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*config, c.want);
    }
  }
}

TEST_F(ConfigFile, SizeLimitIs65536Bytes) {
  const std::string object = R"({"workspaceId":"w"})";
  std::string p = path("config.json");

  // The 19-byte object padded with 65,517 spaces makes exactly 65,536 bytes, which still reads.
  // One more space gives 65,537 bytes, which is refused. So the limit is inclusive, and trailing
  // white space counts toward it.
  writeFile(p, object + std::string(kMaxConfigBytes - object.size(), ' '));
  ASSERT_EQ(fs::file_size(p), 65536u);
  auto atLimit = readConfig(p);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  EXPECT_EQ(atLimit->WorkspaceID, "w");

  writeFile(p, object + std::string(kMaxConfigBytes + 1 - object.size(), ' '));
  ASSERT_EQ(fs::file_size(p), 65537u);
  EXPECT_FALSE(readConfig(p).ok());
}

// Unlike a missing file, a directory at the path does not count as nothing to read.
TEST_F(ConfigFile, ADirectoryAtThePathIsAnError) { EXPECT_FALSE(readConfig(dir_.path()).ok()); }

TEST_F(ConfigFile, EncodesTheWrittenFormatByteForByte) {
  // The written format has two-space indentation, members in a fixed order one per line, and no
  // newline after the closing brace.
  EXPECT_EQ(encodeConfig(Config{}),
            "{\n"
            "  \"endpoint\": \"\",\n"
            "  \"workspaceId\": \"\",\n"
            "  \"instanceId\": \"\",\n"
            "  \"operatorId\": \"\",\n"
            "  \"expiresAt\": 0\n"
            "}");
  Config odd{"http://127.0.0.1:8080/?a=1&b=<2>", "w\"s\\", "caf\xc3\xa9", "op\xe2\x80\xa8\n", -42};
  EXPECT_EQ(encodeConfig(odd),
            "{\n"
            "  \"endpoint\": \"http://127.0.0.1:8080/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"workspaceId\": \"w\\\"s\\\\\",\n"
            "  \"instanceId\": \"caf\xc3\xa9\",\n"
            "  \"operatorId\": \"op\\u2028\\n\",\n"
            "  \"expiresAt\": -42\n"
            "}");
}

TEST_F(ConfigFile, WrittenFileReadsBackTheSameValues) {
  // Round trips cover escaped characters, non-ASCII text and both int64 extremes. Each write
  // replaces the previous file, whose bytes must equal encodeConfig.
  const Config cases[] = {
      kSample,
      {},
      {"https://h/p?q=<&>", "\"quoted\"", "back\\slash", "\xe4\xb8\xad\xe6\x96\x87\xe2\x80\xa9",
       std::numeric_limits<std::int64_t>::max()},
      {"", "", "", "", std::numeric_limits<std::int64_t>::min()},
  };
  std::string p = path("config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(encodeConfig(c));
    ASSERT_TRUE(writeConfig(p, c).ok());
    EXPECT_EQ(readFile(p), encodeConfig(c));
    auto back = readConfig(p);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c);
  }
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(ConfigFile, CreatesMissingDirectoriesWithMode0700) {
  // The existing directory is given 0755 so the test can show that writeConfig leaves it alone and
  // applies 0700 only to the two directories it creates.
  fs::create_directory(path("kept"));
  fs::permissions(path("kept"), fs::perms(0755));
  std::string p = path("kept/a/b/config.json");

  auto saved = writeConfig(p, kSample);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(modeOf(path("kept")), 0755u);
  EXPECT_EQ(modeOf(path("kept/a")), 0700u);
  EXPECT_EQ(modeOf(path("kept/a/b")), 0700u);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(readFile(p), encodeConfig(kSample));
}

TEST_F(ConfigFile, ReplacesAnExistingFileWithMode0600) {
  std::string p = path("config.json");
  writeFile(p, "{}");
  // The old file is 0644. After the save it must be 0600, because the saved file is the renamed
  // temporary, not the old file rewritten.
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(writeConfig(p, kSample).ok());
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(readFile(p), encodeConfig(kSample));
}

TEST_F(ConfigFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  std::string target = path("target.json");
  std::string link = path("config.json");
  writeFile(target, "untouched");
  // writeConfig is given the link path. The rename must put a regular file in the link's place,
  // and the target must keep its contents.
  fs::create_symlink(target, link);

  ASSERT_TRUE(writeConfig(link, kSample).ok());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(modeOf(link), 0600u);
  EXPECT_EQ(readFile(link), encodeConfig(kSample));
  EXPECT_EQ(readFile(target), "untouched");
}

TEST_F(ConfigFile, FailedSavesLeaveTheOldFileAndNoTemporary) {
  // The parent "directory" is a regular file: the directory cannot be created.
  writeFile(path("plain"), "old");
  EXPECT_FALSE(writeConfig(path("plain/config.json"), kSample).ok());
  EXPECT_EQ(readFile(path("plain")), "old");

  // A non-empty directory at the path: the temporary file is written, the rename fails.
  fs::create_directory(path("occupied"));
  writeFile(path("occupied/keep"), "old");
  EXPECT_FALSE(writeConfig(path("occupied"), kSample).ok());
  EXPECT_EQ(readFile(path("occupied/keep")), "old");

  // The write itself fails: the file size limit turns it into EFBIG.
  std::string p = path("config.json");
  writeFile(p, "previous contents");
  // A 16-byte RLIMIT_FSIZE makes the save's write fail. SIGXFSZ is ignored first, or exceeding the
  // limit would end the test process with that signal.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Only this call runs under the lowered limit. The limit and the handler are put back before any
  // check runs or prints.
  auto result = writeConfig(p, kSample);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(readFile(p), "previous contents");

  // None of the three failures may leave a temporary in the test directory.
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(ConfigFile, NothingIsSavedThatCouldNotBeReadBack) {
  std::string p = path("config.json");
  writeFile(p, "previous contents");
  // The fixed part of the encoding, so that the operator fills the file to the byte.
  const std::size_t frame = encodeConfig(kSample).size() - kSample.OperatorID.size();
  Config atLimit = kSample;
  atLimit.OperatorID.assign(kMaxConfigBytes - frame, 'o');
  Config over = atLimit;
  over.OperatorID += 'o';
  Config escaped = kSample;  // 70,000 bytes become 420,000 once escaped
  escaped.OperatorID.assign(70000, '<');

  // Both over-limit configs are refused before anything is written, so the earlier contents
  // survive.
  EXPECT_FALSE(writeConfig(p, over).ok());
  EXPECT_FALSE(writeConfig(p, escaped).ok());
  EXPECT_EQ(readFile(p), "previous contents");
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // An encoding of exactly kMaxConfigBytes is the largest that saves and reads back.
  ASSERT_TRUE(writeConfig(p, atLimit).ok());
  EXPECT_EQ(readFile(p).size(), kMaxConfigBytes);
  auto back = readConfig(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, atLimit);
}

// The empty path and a bare file name both mean the current directory.
TEST_F(ConfigFile, EmptyPathFailsAtTheRenameInTheCurrentDirectory) {
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // TearDown goes back

  // The empty path leaves the directory untouched. A bare file name lands in the current directory
  // with mode 0600 and reads back.
  EXPECT_FALSE(writeConfig("", kSample).ok());
  EXPECT_TRUE(temporaries(".").empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  auto saved = writeConfig("config.json", kSample);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(modeOf(path("config.json")), 0600u);
  auto back = readConfig("config.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kSample);
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

}  // namespace
}  // namespace kovra
