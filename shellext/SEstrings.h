// The texts of the shell menus: the language chosen when the library starts, the language
// files "kvzse-<code>.kavlang" of the program's lang folder, and the filter every looked-up
// text passes (years and product names).
#pragma once

#include <string>

namespace kv::shellext {

// The English texts of the menus; each is looked up under "pas.resourcestring." + the text.
inline constexpr const char* sCompressTo = "Compress To \"";
inline constexpr const char* sCompressToMenu = "Co&mpress To...";
inline constexpr const char* sExtractHere = "Extract H&ere";
inline constexpr const char* sExtractToFolder = "Extr&act To ";
inline constexpr const char* sExtractTo = "Extract &To...";
inline constexpr const char* sOpenWith = "Open with &Tamberlin";
inline constexpr const char* sBatchZip = "B&atch-Zip...";
inline constexpr const char* sConvert = "Conve&rt...";
inline constexpr const char* sCompressEmailOptions = "Compress && Email With Options...";
inline constexpr const char* sCompressEmail = "Compress && E-Ma&il \"";
inline constexpr const char* sEncrypt = "&Encrypt";
inline constexpr const char* sSendToCloud = "Send to Cloud";
inline constexpr const char* sAddToBackup = "Add to Backup &Script...";
inline constexpr const char* sConfigureClouds = "Configure Clouds...";
inline constexpr const char* sCompressWithOptions = "&Compress With Options...";
inline constexpr const char* sNewBackup = "&New...";
// The product caption of the submenu is no resource text: it is never translated.
inline constexpr const char* sProductSubmenu = "&Kavelin ZIP";

// The filter: works on Text, or on DefaultText when Text is empty; the years 2009, 2007,
// 2006, 2011, 2013 and 2012 become 2014, then "Tamberlin 2014", "Tamberlin" and "%APPNAME%"
// become "Kavelin ZIP".
std::string TranslationInterceptor(const std::string& key, const std::string& defaultText,
                                   const std::string& text, int userData);

// What the language choice found.
struct TLanguageChoice {
    std::string Code;       // the code handed to the language library ("-": automatic)
    std::string BaseFolder; // the folder whose "lang/" holds the files, ending in '/'
    bool Found = false;     // whether language files are registered at all
};

// The choice for a library in ModuleFolder (ending in '/'): General\Language and
// General\DirectoryEZ of the user's hive, then of the machine's (which win), then the setup's
// ReferSetupLanguage; "-" chooses by the user's locale. Registry errors count as missing
// values.
TLanguageChoice ChooseLanguage(const std::string& moduleFolder);
// The language locale table of the shell extension: the code for a four-digit language
// identifier ("0c0a" gives "es-es"), "-" for a row without a code; false when no row matches.
bool LanguageForLocale(const std::string& localeId, std::string& code);

// Chooses the language and, when one is found, registers the "kvzse" files and installs the
// filter. Runs once when the library starts (tests may run it again).
void SelectLanguage(const std::string& moduleFolder);

// The text of English in the chosen language, through the filter when it is installed.
std::string LoadResString(const std::string& english);

// The caption of the open entry: the text of sOpenWith with "Tamberlin" replaced by
// "Kavelin ZIP".
std::string BuildOpenWithCaption();

} // namespace kv::shellext
