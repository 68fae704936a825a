// Name conversions between the UTF-8 names the engine works with and the 8-bit forms
// archives store, over the code pages of platform/CodePages.h (included here).
//
// The name routines exist in two variants that differ slightly: nrTools serves the LHA, TAR,
// header editor, ZIP reader, BH, ZOO and lister code; nrBase the engine base and the ZIP
// writer.
#pragma once

#include <string>

#include "engine/nbkConsts.h"
#include "platform/CodePages.h"

namespace kv {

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
