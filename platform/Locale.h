// The user's locale as the program and the shell extension see it: the locale name from the
// environment and the Windows language identifier that stands for it in their language tables.
#pragma once

#include <string>

namespace kv {

// The user's locale (LC_ALL, else LC_MESSAGES, else LANG), for example "de_AT.UTF-8"; "C"
// when none is set.
std::string UserLocaleName();
// The four-digit lower-case hexadecimal language identifier of a locale name ("de_AT" gives
// "0c07"); "0409" for a locale that is not known.
std::string LocaleLanguageId(const std::string& localeName);

} // namespace kv
