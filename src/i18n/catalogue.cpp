#include "i18n/catalogue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/json.hpp"

namespace kovra::i18n {

extern const std::string_view kCatalogue_en;
extern const std::string_view kCatalogue_zh;

namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void die(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

std::string_view source(std::string_view code) {
  return code == "zh" ? kCatalogue_zh : kCatalogue_en;
}

// The text of `key` in the catalogue `code`, decoded from the built-in JSON on its first use:
// most runs of a command need one message or none, and building a map of every text of the
// catalogue cost more than the rest of a failing command's start. A key is taken only where it
// stands in the catalogue exactly as asked (the reader would also match other letter case).
std::optional<std::string> decodeText(std::string_view code, std::string_view key) {
  std::optional<std::string_view> raw;
  json::Record record;
  record.raw(key, &raw);
  if (!json::decode(source(code), record))
    die("Cannot load the message catalogue " + std::string(code));
  std::string quoted = "\"";
  quoted.append(key);
  quoted += "\":";
  if (!raw || source(code).find(quoted) == std::string_view::npos) return std::nullopt;
  auto value = json::parse(*raw);
  if (!value || value->kind() != json::Value::Kind::string)
    die("Cannot load the message catalogue " + std::string(code));
  return std::string(value->text());
}

// The texts looked up so far, a map per catalogue. Function-local statics rather than
// std::call_once: running out of memory must unwind to main, and an exception can leave
// call_once (glibc's pthread_once, C code) only by loading libgcc_s, which fails when memory is
// short and aborts the process.
Texts& looked(std::string_view code) {
  if (code == "zh") {
    static Texts zh;
    return zh;
  }
  static Texts en;
  return en;
}

}  // namespace

void load() {
  static const bool checked = [] {
    for (std::string_view code : {"en", "zh"}) {
      auto parsed = json::parse(source(code));
      if (!parsed || parsed->kind() != json::Value::Kind::object)
        die("Cannot load the message catalogue " + std::string(code));
      for (const auto& [key, value] : parsed->object())
        if (value.kind() != json::Value::Kind::string)
          die("Cannot load the message catalogue " + std::string(code));
    }
    return true;
  }();
  (void)checked;
}

bool hasCatalogue(std::string_view lang) { return lang == "en" || lang == "zh"; }

const std::string& lookup(std::string_view lang, std::string_view key) {
  const std::string_view code = hasCatalogue(lang) ? lang : "en";
  Texts& texts = looked(code);
  if (auto entry = texts.find(key); entry != texts.end()) return entry->second;
  auto text = decodeText(code, key);
  if (!text) die("Unregistered CLI message: " + std::string(key));
  return texts.emplace(std::string(key), std::move(*text)).first->second;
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
