#include "i18n/catalogue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "base/json.hpp"

namespace kovra::i18n {

extern const std::string_view kCatalogue_en;
extern const std::string_view kCatalogue_zh;

namespace {

using Catalogue = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void die(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

Catalogue parseCatalogue(std::string_view code, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Value::Kind::object)
    die("Cannot load the message catalogue " + std::string(code));
  Catalogue out;
  for (const auto& [key, value] : parsed->object()) {
    if (value.kind() != json::Value::Kind::string)
      die("Cannot load the message catalogue " + std::string(code));
    out.emplace(key, value.text());
  }
  return out;
}

// Each catalogue is parsed on its first use: most runs of a command need one message or none.
// A function-local static rather than std::call_once: running out of memory while parsing must
// unwind to main, and an exception can leave call_once (glibc's pthread_once, C code) only by
// loading libgcc_s, which fails when memory is short and aborts the process. A failed
// initialisation is tried again on the next lookup.
const Catalogue& catalogue(std::string_view code) {
  if (code == "zh") {
    static const Catalogue zh = parseCatalogue("zh", kCatalogue_zh);
    return zh;
  }
  static const Catalogue en = parseCatalogue("en", kCatalogue_en);
  return en;
}

}  // namespace

void load() {
  catalogue("en");
  catalogue("zh");
}

bool hasCatalogue(std::string_view lang) { return lang == "en" || lang == "zh"; }

const std::string& lookup(std::string_view lang, std::string_view key) {
  const Catalogue& entries = catalogue(hasCatalogue(lang) ? lang : "en");
  auto entry = entries.find(key);
  if (entry == entries.end()) die("Unregistered CLI message: " + std::string(key));
  return entry->second;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0;;) {
    std::size_t hole = pattern.find("%s", at);
    if (hole == std::string_view::npos || value == values.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, hole - at));
    out.append(*value++);
    at = hole + 2;
  }
}

}  // namespace kovra::i18n
