#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kovra::i18n {

// Checks that the two catalogues built into the program parse as objects of strings; lookup
// decodes a text on its first use, so this is never needed before it. Later calls do nothing.
// A catalogue that cannot be parsed is a defect of the build: the program aborts.
void load();

// The text of `key` in the catalogue of `lang` ("en" when `lang` has none). A key that the
// catalogue lacks is a defect of the program: aborts with "Unregistered CLI message: <key>".
const std::string& lookup(std::string_view lang, std::string_view key);

// A catalogue text with its holes filled: each "%s" of `pattern` replaced by the next of
// `values`, in order (the one placeholder of the catalogues). Holes beyond the values stay as
// they are; values beyond the holes are dropped.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// True when a catalogue exists for `lang`.
bool hasCatalogue(std::string_view lang);

}  // namespace kovra::i18n
