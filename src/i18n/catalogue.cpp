#include "i18n/catalogue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/json.hpp"

namespace kovra::i18n {

extern const std::string_view kCatalogue_en;
extern const std::string_view kCatalogue_zh;

namespace {

using Catalogue = std::map<std::string, std::string, std::less<>>;
std::map<std::string, Catalogue, std::less<>> catalogues;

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

}  // namespace

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    catalogues.emplace("zh", parseCatalogue("zh", kCatalogue_zh));
    catalogues.emplace("en", parseCatalogue("en", kCatalogue_en));
  });
}

bool hasCatalogue(std::string_view lang) {
  load();
  return catalogues.find(lang) != catalogues.end();
}

const std::string& lookup(std::string_view lang, std::string_view key) {
  load();
  auto catalogue = catalogues.find(lang);
  if (catalogue == catalogues.end()) catalogue = catalogues.find(std::string_view("en"));
  auto entry = catalogue->second.find(key);
  if (entry == catalogue->second.end())
    die("Unregistered CLI message: " + std::string(key));
  return entry->second;
}

}  // namespace kovra::i18n
