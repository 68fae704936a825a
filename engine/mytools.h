// Text conversions between the UTF-8 names the engine works with and the 8-bit forms
// archives store: the ANSI and OEM code pages of the user's language, and UTF-8.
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
//
// The name routines exist in two variants that differ slightly: nrTools serves the LHA, TAR,
// header editor, ZIP reader, BH, ZOO and lister code; nrBase the engine base and the ZIP
// writer.
#pragma once

#include <string>

#include "engine/nbkConsts.h"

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

enum TNameRoutines { nrTools, nrBase };

// The 8-bit form to store for the name FileName: its ANSI form when that converts back to
// the same name (then in OEM with ForceOemEncoding), else the name in UTF-8. TextOnly and UF
// are not used. Answers whether the stored form holds the name exactly.
bool MyEncodeUTF8Str(bool textOnly, TUnicodeFilenames uf, bool forceOemEncoding, std::string& utf8Str,
                     const std::string& fileName, TNameRoutines variant = nrTools);

// The name for the stored 8-bit name FileName. HasHeader: the bytes come from an archive
// header (ZIP types then decide by their own flag, so UF counts as ufNone). Valid UTF-8 with a
// multi-byte sequence is read as UTF-8; otherwise by UF (ufUTF8, ufOEM), else in OEM with
// ForceOemEncoding, else in ANSI. A '\' becomes '/', a ':' becomes '_'; nrTools also drops
// blanks that stand before a '/'. Answers whether the bytes converted without loss.
bool mYDecodeUTF8Str(TArcType arcType, bool hasHeader, bool textOnly, std::string& returnFilename,
                     const std::string& fileName, bool forceOemEncoding, TUnicodeFilenames uf,
                     TNameRoutines variant = nrTools);

// The text without the blanks and control characters at either end.
std::string Trim(const std::string& text);

// The 8-bit text up to and including the last '/' or '\', and the rest after it.
std::string AnsiExtractFilePath(const std::string& fileName);
std::string AnsiExtractFileName(const std::string& fileName);

} // namespace kv
