#pragma once

// libfyaml, loaded with dlopen when the first Workflow file is read, so that every other command
// starts without it and a system without it fails only the commands that read YAML.

#include <libfyaml.h>

#include <optional>

namespace kovra::yaml {

// The shared object that holds libfyaml's stable ABI (Debian package libfyaml0).
inline constexpr const char* kLibFyamlName = "libfyaml.so.0";

// The libfyaml functions the reader calls: the event parser, the marks and texts of its events
// and tokens, and a diagnostic object of the reader's own.
struct LibFyaml {
  decltype(&::fy_library_version) libraryVersion = nullptr;
  decltype(&::fy_parser_create) parserCreate = nullptr;
  decltype(&::fy_parser_set_string) parserSetString = nullptr;
  decltype(&::fy_parser_parse) parserParse = nullptr;
  decltype(&::fy_parser_event_free) eventFree = nullptr;
  decltype(&::fy_parser_destroy) parserDestroy = nullptr;
  decltype(&::fy_parser_get_stream_error) streamError = nullptr;
  decltype(&::fy_event_start_mark) eventStartMark = nullptr;
  decltype(&::fy_event_end_mark) eventEndMark = nullptr;
  decltype(&::fy_event_get_anchor_token) eventAnchor = nullptr;
  decltype(&::fy_event_get_tag_token) eventTag = nullptr;
  decltype(&::fy_token_get_text) tokenText = nullptr;
  decltype(&::fy_token_start_mark) tokenStartMark = nullptr;
  decltype(&::fy_token_scalar_style) scalarStyle = nullptr;
  decltype(&::fy_diag_cfg_default) diagDefaults = nullptr;
  decltype(&::fy_diag_create) diagCreate = nullptr;
  decltype(&::fy_diag_destroy) diagDestroy = nullptr;
  decltype(&::fy_diag_set_collect_errors) diagCollectErrors = nullptr;
  decltype(&::fy_diag_errors_iterate) diagErrors = nullptr;
};

// Loads `library` and resolves every function; std::nullopt when it cannot be loaded or lacks
// one of them. A library that was loaded stays loaded for the life of the process.
std::optional<LibFyaml> loadLibFyaml(const char* library);

// libfyaml as kLibFyamlName, loaded on the first call; nullptr, on this and every later call,
// when it could not be loaded.
const LibFyaml* libFyaml();

// The version of the YAML library the reader uses ("0.7.12"), loading it if need be; nullptr
// when it cannot be loaded.
const char* readerLibraryVersion();

}  // namespace kovra::yaml
