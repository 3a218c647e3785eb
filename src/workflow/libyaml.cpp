/*
 * Opens libyaml at run time and fills a LibYaml table with its five parser functions, which
 * libYaml builds once. A table is returned only when every function resolved.
 */
#include "workflow/libyaml.hpp"

#include <dlfcn.h>

namespace kovra::yaml {

namespace {

template <typename F>
bool resolve(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

}  // namespace

std::optional<LibYaml> loadLibYaml(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  LibYaml api;
  bool complete = resolve(handle, "yaml_parser_initialize", api.parserInitialize) &&
                  resolve(handle, "yaml_parser_set_input_string", api.parserSetInputString) &&
                  resolve(handle, "yaml_parser_parse", api.parserParse) &&
                  resolve(handle, "yaml_parser_delete", api.parserDelete) &&
                  resolve(handle, "yaml_event_delete", api.eventDelete);
  // The first missing name ends the chain, and the handle is closed because no table will use it.
  if (!complete) {
    dlclose(handle);
    return std::nullopt;
  }
  return api;
}

const LibYaml* libYaml() {
  // Initialised once, so a failed load stays nullptr on every later call.
  static const std::optional<LibYaml> loaded = loadLibYaml(kLibYamlName);
  return loaded ? &*loaded : nullptr;
}

}  // namespace kovra::yaml
