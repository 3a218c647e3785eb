#pragma once

// libyaml, loaded with dlopen when the first Workflow file is read, so that every other command
// starts without it and a system without it fails only the commands that read YAML.

#include <yaml.h>

#include <optional>

namespace kovra::yaml {

// The shared object that holds libyaml's stable ABI (Debian package libyaml-0-2).
inline constexpr const char* kLibYamlName = "libyaml-0.so.2";

// The libyaml functions the reader calls.
struct LibYaml {
  decltype(&::yaml_parser_initialize) parserInitialize = nullptr;
  decltype(&::yaml_parser_set_input_string) parserSetInputString = nullptr;
  decltype(&::yaml_parser_parse) parserParse = nullptr;
  decltype(&::yaml_parser_delete) parserDelete = nullptr;
  decltype(&::yaml_event_delete) eventDelete = nullptr;
};

// Loads `library` and resolves every function; std::nullopt when it cannot be loaded or lacks
// one of them. A library that was loaded stays loaded for the life of the process.
std::optional<LibYaml> loadLibYaml(const char* library);

// libyaml as kLibYamlName, loaded on the first call; nullptr, on this and every later call, when
// it could not be loaded.
const LibYaml* libYaml();

}  // namespace kovra::yaml
