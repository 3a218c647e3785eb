// kovra on a system whose libfyaml cannot be used: only the commands that read a Workflow file
// fail, each with one line; everything else runs as before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using Args = std::vector<std::string>;

const Args kSubmit = {
    "workflow",      "submit",        "-f",          KOVRA_SOURCE_DIR "/examples/ray_plugin.yaml",
    "--ray-cluster", "ray-main=rc-1", "--workspace", "ws-1",
    "--instance",    "inst-1",        "--endpoint",  "http://127.0.0.1:9"};

TEST(MissingLibfyaml, FailsOnlyTheCommandsThatReadAWorkflowFile) {
  for (std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    Kovra kovra;
    kovra.setEnv("ARGO_LANG", lang);
    // A libfyaml.so.0 without libfyaml's functions is found before the system's own.
    kovra.setEnv("LD_LIBRARY_PATH", KOVRA_EMPTY_LIBS_DIR);

    auto submit = kovra.run(kSubmit);
    EXPECT_EQ(submit.exitCode, 1);
    EXPECT_EQ(submit.out, "");
    EXPECT_EQ(submit.err, e2e::catalogueText(lang, "cli.yamlLibrary") + "\n");

    auto version = kovra.run({"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_NE(version.out.find("\"version\": \"0.1.0\""), std::string::npos) << version.out;

    auto invalid = kovra.run({"workflow", "get", "not/an/id"});
    EXPECT_EQ(invalid.exitCode, 1);
    EXPECT_EQ(invalid.err, e2e::catalogueText(lang, "cli.invalidID") + "\n");
  }
}

TEST(MissingLibfyaml, TheSameSubmissionGetsPastTheFileWithLibfyaml) {
  Kovra kovra;
  auto submit = kovra.run(kSubmit);
  EXPECT_EQ(submit.exitCode, 1);
  // The file passed its checks: the request key was printed and only the request failed.
  EXPECT_NE(submit.err.find(e2e::catalogueText("en", "cli.transport")), std::string::npos)
      << submit.err;
  EXPECT_EQ(submit.err.find("libfyaml"), std::string::npos) << submit.err;
}

}  // namespace
}  // namespace kovra
