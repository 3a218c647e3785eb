// kovra-docgen: writes kovra's man pages and shell completions from the command and flag tables
// and the message catalogues that kovra itself is built from, with the descriptions of its
// documentation catalogues (tools/docgen/locales).
//   kovra-docgen <output-dir> <version>
// writes <output-dir>/kovra.1, zh_CN/kovra.1, kovra.bash, _kovra and kovra.fish.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/command_table.hpp"
#include "command_docs.hpp"
#include "completions.hpp"
#include "i18n/catalogue.hpp"
#include "man_page.hpp"

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kovra-docgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kovra-docgen <output-dir> <version>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string version = argv[2];

  kovra::i18n::load();
  auto texts = kovra::docgen::builtInDocTexts();
  if (!texts) {
    std::fprintf(stderr, "kovra-docgen: %s\n", texts.error().message().c_str());
    return 1;
  }
  auto docs = kovra::docgen::describe(kovra::commandRows(), kovra::commonFlags(), kovra::flagRows(),
                                      *texts);
  if (!docs) {
    std::fprintf(stderr, "kovra-docgen: %s\n", docs.error().message().c_str());
    return 1;
  }
  auto english =
      kovra::docgen::manPage(*docs, "en", kovra::i18n::lookup("en", "cli.help"), version);
  auto chinese =
      kovra::docgen::manPage(*docs, "zh", kovra::i18n::lookup("zh", "cli.help"), version);
  for (const auto* page : {&english, &chinese})
    if (!*page) {
      std::fprintf(stderr, "kovra-docgen: %s\n", page->error().message().c_str());
      return 1;
    }

  bool ok = writeFile(dir / "kovra.1", *english) &&
            writeFile(dir / "zh_CN" / "kovra.1", *chinese) &&
            writeFile(dir / "kovra.bash", kovra::docgen::bashCompletion(*docs)) &&
            writeFile(dir / "_kovra", kovra::docgen::zshCompletion(*docs)) &&
            writeFile(dir / "kovra.fish", kovra::docgen::fishCompletion(*docs));
  return ok ? 0 : 1;
}
