#include "workflow/working_dir.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkingDir, AcceptedFormsComeBackTrimmedAndOtherwiseUnchanged) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string longPath = "/" + std::string(1023, 'p');
  const std::string wide = "ixu://bucket/" + std::string(1011, 'x');  // 1,024 characters
  const std::string multibyte = "ixu://bucket/" + repeat("\xE6\x97\xA5", 1011);
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f\xC2\x85\xC2\xA0\xE3\x80\x80", ""},
      {"  ixu://bucket/code.zip\n", "ixu://bucket/code.zip"},
      {"\xE2\x80\x83"
       "ART-abc_DEF-1\xE2\x80\x83",
       "ART-abc_DEF-1"},
      {"ART-" + std::string(124, 'a'), "ART-" + std::string(124, 'a')},
      {"ixu://my-bucket-01/dir/code.tar", "ixu://my-bucket-01/dir/code.tar"},
      {"ixu://abc/code", "ixu://abc/code"},
      {"ixu://" + std::string(63, 'b') + "/x", "ixu://" + std::string(63, 'b') + "/x"},
      {"ixu://bucket/My%20Code.ZIP", "ixu://bucket/My%20Code.ZIP"},
      {"ixu://bucket//", "ixu://bucket//"},
      {"file:///home/me/code.zip", "file:///home/me/code.zip"},
      {"file:/home/me/code", "file:/home/me/code"},
      {"/", "/"},
      {"/home/me/my code?.zip#1", "/home/me/my code?.zip#1"},
      {longPath, longPath},
      {wide, wide},
      {multibyte, multibyte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto got = normalizeWorkingDir(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WorkingDir, RejectedFormsGiveTheOneInternalError) {
  const std::string rejected[] = {
      // Length and control characters, in every form.
      "/" + std::string(1024, 'p'),
      "ixu://bucket/" + std::string(1012, 'x'),
      "ixu://bucket/" + repeat("\xE6\x97\xA5", 1012),
      "/home/me\tcode",
      "ixu://bucket/a\tb",
      "ART-ab\tc",
      "file:///a\tb",
      "/home/\x7f",
      "/home/\xC2\x9F",
      // Workspace resources.
      "ART-",
      "ART-" + std::string(125, 'a'),
      "ART-.zip",
      "ART-a/b",
      "ART-a.b",
      "art-abc",
      // Buckets.
      "ixu://Bucket/code.zip",
      "ixu://my.bucket/code.zip",
      "ixu://my_bucket/code.zip",
      "ixu://bucket:9000/code.zip",
      "ixu://ab/code.zip",
      "ixu://" + std::string(64, 'b') + "/code.zip",
      "ixu://-bucket/code.zip",
      "ixu://bucket-/code.zip",
      "ixu:///code.zip",
      "ixu:bucket/code.zip",
      // User information, queries, fragments and other forbidden characters.
      "ixu://user:secret@bucket/code.zip",
      "ixu://@bucket/code.zip",
      "ixu://bucket/code.zip?version=2",
      "ixu://bucket/code.zip#top",
      "ixu://bucket/my code.zip",
      "ixu://bucket/a<b",
      "ixu://bucket/a>b",
      "ixu://bucket/a\"b",
      "ixu://bucket/a{b",
      "ixu://bucket/a}b",
      "ixu://bucket/a|b",
      "ixu://bucket/a^b",
      "ixu://bucket/a`b",
      "ixu://bucket/a\\b",
      "ixu://bucket/a[b",
      "ixu://bucket/a]b",
      "file:///a?b",
      // Paths.
      "ixu://bucket",
      "ixu://bucket/",
      "ixu://bucket/a%2",
      "ixu://bucket/a%zz.zip",
      "ixu://bucket/a%0A.zip",
      "ixu://bucket/a%7F.zip",
      "ixu://bucket/a%C2%85.zip",
      // Schemes.
      "IXU://bucket/code.zip",
      "Ixu://bucket/code.zip",
      "FILE:///home/me/code.zip",
      "file://host/home/me/code.zip",
      "file://",
      "file:relative/code.zip",
      "file:",
      "https://example.com/code.zip",
      "s3://bucket/code.zip",
      "code.zip",
      "dir/code.zip",
      "./code.zip",
      "//host/code.zip",
      ":/code.zip",
      "1ixu://bucket/code.zip",
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text.substr(0, 80));
    auto got = normalizeWorkingDir(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().key(), "cli.workingDir");
  }
}

}  // namespace
}  // namespace kovra
