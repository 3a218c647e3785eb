/*
 * Checks submissionKey through a fake app's error stream and redactor: generated keys, given keys,
 * the hex order of random bytes and a failing random source.
 */
#include "platform/submission_key.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using TestApp = test::FakeApp;

TEST(SubmissionKey, GeneratesDistinctHexKeysAndPrintsThem) {
  TestApp t;
  auto a = submissionKey(t.err, t.app.redactor(), "");
  auto b = submissionKey(t.err, t.app.redactor(), "");
  ASSERT_TRUE(a && b);
  // Each call draws fresh random bytes, so the two keys differ.
  EXPECT_NE(*a, *b);
  for (const std::string& k : {*a, *b}) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(t.err.data, "requestKey=" + *a + "\nrequestKey=" + *b + "\n");
}

TEST(SubmissionKey, HexIsHighNibbleFirst) {
  TestApp t;
  // Fills the buffer with 0xa0, 0xa1 and so on; each byte shows as its high nibble then its low,
  // so 0xa0 gives "a0".
  auto fixed = [](unsigned char* buf, std::size_t n) -> Result<void> {
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(0xa0 + i);
    return {};
  };
  auto k = submissionKey(t.err, t.app.redactor(), "", fixed);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(SubmissionKey, GivenKeysAreUsedAsGivenAndMaskedWhenPrinted) {
  // 128 characters is the longest key accepted; a leading "-" or "_", a space at either end
  // (nothing is trimmed) or a dot is rejected.
  struct Case {
    std::string given;
    bool ok;
  } cases[] = {{std::string(128, 'k'), true},
               {std::string(129, 'k'), false},
               {"-k", false},
               {"_k", false},
               {"k ", false},
               {" k", false},
               {"k.1", false},
               {"kvr_pat_abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    TestApp t;
    auto k = submissionKey(t.err, t.app.redactor(), c.given);
    ASSERT_EQ(k.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(k.error().key(), "cli.requestKey");
      // A rejected key writes nothing to err.
      EXPECT_EQ(t.err.data, "");
      continue;
    }
    EXPECT_EQ(*k, c.given);
    // A valid given key comes back unchanged and is printed through the same redactor the app
    // uses.
    EXPECT_EQ(t.err.data, "requestKey=" + t.app.Redact(c.given) + "\n");
  }
}

TEST(SubmissionKey, ARandomSourceFailureIsReturnedAndNothingPrinted) {
  TestApp t;
  // The random source's error is returned with its message unchanged.
  auto k = submissionKey(
      t.err, t.app.redactor(), "",
      [](unsigned char*, std::size_t) -> Result<void> { return Error("getrandom: no entropy"); });
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "getrandom: no entropy");
  EXPECT_EQ(t.err.data, "");
}

}  // namespace
}  // namespace kovra
