#pragma once

#include <string>
#include <string_view>

namespace kovra::i18n {

// Parses the two catalogues built into the program; lookup parses each on its first use, so this
// is never needed before it. Later calls do nothing. A catalogue that cannot be parsed is a
// defect of the build: the program aborts.
void load();

// The text of `key` in the catalogue of `lang` ("en" when `lang` has none). A key that the
// catalogue lacks is a defect of the program: aborts with "Unregistered CLI message: <key>".
const std::string& lookup(std::string_view lang, std::string_view key);

// True when a catalogue exists for `lang`.
bool hasCatalogue(std::string_view lang);

}  // namespace kovra::i18n
