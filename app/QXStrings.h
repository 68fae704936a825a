// The texts of the interface: every text a window shows is looked up by its English text
// under "pas.resourcestring." + that text, in the language chosen once at start-up, and
// passed through the post-filter (years, product names).
#pragma once

#include <QString>
#include <set>
#include <string>

#include "platform/Locale.h"

namespace kv {

inline constexpr const char* BrandName = "KVZIP";
inline constexpr const char* BrandNameLong = "Kavelin ZIP";
// The product key in the registry hives.
inline constexpr const char* kProductKey = "\\Software\\Kavelin\\Kavelin ZIP Pro";

// The text of the interface for the English text English.
QString LoadResString(const char* english);
QString LoadResString(const QString& english);

// While Into is set, every English text looked up is added to it (the tests' record of the
// texts the windows asked for); null stops the record.
void RecordAskedTexts(std::set<QString>* into);

// "Kavelin ZIP Pro": the caption of the program's message boxes and window.
QString ProductCaption();

// The post-filter of every looked-up text.
QString interceptor(const QString& key, const QString& defaultText, const QString& text, int userData);

// Starts the layer: clears the post-filter, makes the program's language files known and
// builds the language list. Runs once per process before any window exists.
void InitTranslationLayer();

// The language choice at start: "-" when made automatically, else the stored code. Sets the
// library's language, kvlang and usedlanguage, and installs the post-filter.
std::string GetQXLanguage();

// Whether Code has the form of a language code ("de-de"); only such codes (and "-") are
// taken from the registry.
bool IsLanguageCode(const std::string& code);

} // namespace kv
