// Conversions between UTF-8 and the 8-bit code pages of the user's language: the ANSI and OEM
// code pages, and UTF-8 itself.
//
// The code pages follow the locale (LC_ALL, LC_CTYPE, LANG, the first one set): English 437
// and 1252; German, French, Spanish, Italian, Portuguese, Dutch 850 and 1252; Russian,
// Ukrainian, Bulgarian 866 and 1251; Polish, Czech, Hungarian, Slovak, Croatian 852 and 1250;
// Greek 737 and 1253; Turkish 857 and 1254; Hebrew 862 and 1255; Arabic 720 and 1256; Baltic
// languages 775 and 1257; Japanese 932; Chinese 936 (simplified) and 950 (traditional);
// Korean 949; Thai 874; anything else 437 and 1252. SetCodePages overrides them (a setting of
// the program). Conversions go through iconv (CP720, which iconv lacks, through a table of
// ours) and each tells whether it was lossless. Bytes that have no character, and characters
// that have no byte form, are replaced (U+FFFD when reading, '?' when writing), so an invalid
// byte never passes through unconverted.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

struct TCodePages {
    int oem;
    int ansi;
};

// The code pages of a locale name such as "ru_RU.UTF-8".
TCodePages CodePagesForLocale(const std::string& localeName);
// The code pages in use: the override, else those of the current locale environment.
TCodePages CurrentCodePages();
int OemCodePage();
int AnsiCodePage();
// Overrides the code pages; 0 keeps the locale's choice for that one.
void SetCodePages(int oem, int ansi);

struct TConverted {
    std::string text;
    bool lossless = true;
};

// 8-bit text in CodePage to UTF-8, and back. CodePage 65001 is UTF-8 itself (validated).
TConverted CodePageToUtf8(const std::string& bytes, int codePage);
TConverted Utf8ToCodePage(const std::string& text, int codePage);

// Decodes one UTF-8 sequence at Text[Pos]; answers its length, or 0 when it is invalid (cut,
// overlong, a surrogate or above U+10FFFF).
std::size_t DecodeUtf8(const std::string& text, std::size_t pos, char32_t& cp);
// True when Text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF). *MultiByte tells whether it holds at least one multi-byte sequence.
bool IsValidUtf8(const std::string& text, bool* multiByte = nullptr);
// Text with every invalid byte replaced by U+FFFD.
TConverted SanitizeUtf8(const std::string& text);

std::string UnicodeToAnsi(const std::string& text, bool* lossless = nullptr);
std::string AnsiToUnicode(const std::string& text, bool* lossless = nullptr);
std::string UnicodeToOem(const std::string& text, bool* lossless = nullptr);
std::string OemToUnicode(const std::string& text, bool* lossless = nullptr);
// Between the two 8-bit code pages (what CharToOemA and OemToCharA do).
std::string AnsiToOem(const std::string& text, bool* lossless = nullptr);
std::string OemToAnsi(const std::string& text, bool* lossless = nullptr);

} // namespace kv
