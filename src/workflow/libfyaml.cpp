/*
 * Opens libfyaml at run time and gathers the functions the reader calls into one LibFyaml table,
 * which libFyaml builds once and hands out. loadLibFyaml returns either a table with every pointer
 * set or nothing, so callers only need to test the table pointer.
 */
#include "workflow/libfyaml.hpp"

#include <dlfcn.h>

namespace kovra::yaml {

namespace {

template <typename F>
bool resolve(void* library, const char* name, F& fn) {
  // dlsym gives nullptr for a missing name, so fn is overwritten either way and the return says
  // whether the name was found.
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

}  // namespace

std::optional<LibFyaml> loadLibFyaml(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  LibFyaml api;
  bool complete = resolve(handle, "fy_library_version", api.libraryVersion) &&
                  resolve(handle, "fy_parser_create", api.parserCreate) &&
                  resolve(handle, "fy_parser_set_string", api.parserSetString) &&
                  resolve(handle, "fy_parser_parse", api.parserParse) &&
                  resolve(handle, "fy_parser_event_free", api.eventFree) &&
                  resolve(handle, "fy_parser_destroy", api.parserDestroy) &&
                  resolve(handle, "fy_parser_get_stream_error", api.streamError) &&
                  resolve(handle, "fy_event_start_mark", api.eventStartMark) &&
                  resolve(handle, "fy_event_end_mark", api.eventEndMark) &&
                  resolve(handle, "fy_event_get_anchor_token", api.eventAnchor) &&
                  resolve(handle, "fy_event_get_tag_token", api.eventTag) &&
                  resolve(handle, "fy_token_get_text", api.tokenText) &&
                  resolve(handle, "fy_token_start_mark", api.tokenStartMark) &&
                  resolve(handle, "fy_token_scalar_style", api.scalarStyle) &&
                  resolve(handle, "fy_diag_cfg_default", api.diagDefaults) &&
                  resolve(handle, "fy_diag_create", api.diagCreate) &&
                  resolve(handle, "fy_diag_destroy", api.diagDestroy) &&
                  resolve(handle, "fy_diag_set_collect_errors", api.diagCollectErrors) &&
                  resolve(handle, "fy_diag_errors_iterate", api.diagErrors);
  // The && chain stops at the first missing name and leaves the table partly filled, so both the
  // table and the handle are dropped.
  if (!complete) {
    dlclose(handle);
    return std::nullopt;
  }
  // The handle stays open on success because each pointer in api points into the library.
  return api;
}

const LibFyaml* libFyaml() {
  // A function-local static is initialised once, even if the first calls are concurrent, so a
  // failed load is never retried.
  static const std::optional<LibFyaml> loaded = loadLibFyaml(kLibFyamlName);
  return loaded ? &*loaded : nullptr;
}

const char* readerLibraryVersion() {
  const LibFyaml* lib = libFyaml();
  return lib != nullptr ? lib->libraryVersion() : nullptr;
}

}  // namespace kovra::yaml
