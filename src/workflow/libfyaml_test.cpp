/*
 * Checks that libFyaml hands back the same table on every call, that its version string is not
 * empty and that its parser yields a stream-start first event. It also checks that a missing
 * library, or one without libfyaml's functions, is refused.
 */
#include "workflow/libfyaml.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kovra::yaml {
namespace {

TEST(LibFyaml, LoadsOnceAndParses) {
  const LibFyaml* lib = libFyaml();
  ASSERT_NE(lib, nullptr) << "install libfyaml0";
  EXPECT_EQ(libFyaml(), lib);
  ASSERT_NE(readerLibraryVersion(), nullptr);
  EXPECT_FALSE(std::string_view(readerLibraryVersion()).empty());

  fy_parse_cfg config{};
  config.flags = FYPCF_QUIET;
  fy_parser* parser = lib->parserCreate(&config);
  ASSERT_NE(parser, nullptr);
  const char text[] = "a: 1\n";
  // sizeof counts the closing NUL, so minus one passes just the five characters of the text.
  ASSERT_EQ(lib->parserSetString(parser, text, sizeof text - 1), 0);
  fy_event* event = lib->parserParse(parser);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type, FYET_STREAM_START);
  lib->eventFree(parser, event);
  lib->parserDestroy(parser);
}

TEST(LibFyaml, MissingOrForeignLibraryIsRefused) {
  // A library that is not there, and one that loads but holds none of libfyaml's functions.
  for (const char* name : {"libkovra-absent.so.0", "libm.so.6"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(loadLibFyaml(name).has_value());
  }
}

}  // namespace
}  // namespace kovra::yaml
