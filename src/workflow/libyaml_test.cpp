#include "workflow/libyaml.hpp"

#include <gtest/gtest.h>

namespace kovra::yaml {
namespace {

TEST(LibYaml, LoadsOnceAndParses) {
  const LibYaml* lib = libYaml();
  ASSERT_NE(lib, nullptr) << "install libyaml-0-2";
  EXPECT_EQ(libYaml(), lib);

  yaml_parser_t parser;
  ASSERT_EQ(lib->parserInitialize(&parser), 1);
  const unsigned char text[] = "a: 1\n";
  lib->parserSetInputString(&parser, text, sizeof text - 1);
  yaml_event_t event;
  ASSERT_EQ(lib->parserParse(&parser, &event), 1);
  EXPECT_EQ(event.type, YAML_STREAM_START_EVENT);
  lib->eventDelete(&event);
  lib->parserDelete(&parser);
}

TEST(LibYaml, MissingOrForeignLibraryIsRefused) {
  // A library that is not there, and one that loads but holds none of libyaml's functions.
  for (const char* name : {"libkovra-absent.so.0", "libm.so.6"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(loadLibYaml(name).has_value());
  }
}

}  // namespace
}  // namespace kovra::yaml
