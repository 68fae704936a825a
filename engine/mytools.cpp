#include "engine/mytools.h"
#include "platform/Utf8Text.h"

#include <cctype>

namespace kv {

namespace {

std::string ReplaceAll(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

} // namespace

bool MyEncodeUTF8Str(bool /*textOnly*/, TUnicodeFilenames /*uf*/, bool forceOemEncoding, std::string& utf8Str,
                     const std::string& fileName, TNameRoutines variant) {
    const TConverted valid = SanitizeUtf8(fileName);
    bool lossless = false;
    const std::string ansi = UnicodeToAnsi(valid.text, &lossless);
    bool roundTrip = lossless && AnsiToUnicode(ansi) == valid.text;
    if (variant == nrBase) {
        // The base variant keeps the ANSI form only for a one-character name below U+0100.
        char32_t cp = 0;
        const std::size_t n = valid.text.empty() ? 0 : DecodeUtf8(valid.text, 0, cp);
        roundTrip = roundTrip && n != 0 && n == valid.text.size() && cp < 0x100;
    }
    if (!roundTrip) {
        utf8Str = valid.text;
        return valid.lossless;
    }
    if (forceOemEncoding) {
        bool oemLossless = false;
        utf8Str = UnicodeToOem(valid.text, &oemLossless);
        return valid.lossless && oemLossless;
    }
    utf8Str = ansi;
    return valid.lossless;
}

bool mYDecodeUTF8Str(TArcType arcType, bool hasHeader, bool /*textOnly*/, std::string& returnFilename,
                     const std::string& fileName, bool forceOemEncoding, TUnicodeFilenames uf,
                     TNameRoutines variant) {
    TUnicodeFilenames mode = uf;
    if (hasHeader && Zip_ArcType.Contains(arcType)) mode = ufNone;

    TConverted name;
    bool multi = false;
    if (IsValidUtf8(fileName, &multi) && multi)
        name.text = fileName;
    else if (mode == ufUTF8)
        name = SanitizeUtf8(fileName);
    else if (mode == ufOEM || forceOemEncoding)
        name = CodePageToUtf8(fileName, OemCodePage());
    else
        name = CodePageToUtf8(fileName, AnsiCodePage());

    if (name.text.empty() && !fileName.empty()) {
        // Nothing came out: take the bytes as Latin-1.
        for (unsigned char c : fileName)
            AppendUtf8(name.text, c);
    }
    std::string text = ReplaceAll(ReplaceAll(name.text, '\\', '/'), ':', '_');
    if (variant == nrTools) {
        for (std::size_t p; (p = text.find(" /")) != std::string::npos;)
            text.erase(p, 1);
    }
    returnFilename = std::move(text);
    return name.lossless;
}

std::string Trim(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return text.substr(b, e - b);
}

std::string AnsiExtractFilePath(const std::string& fileName) {
    const std::size_t p = fileName.find_last_of("/\\");
    return p == std::string::npos ? std::string() : fileName.substr(0, p + 1);
}

std::string AnsiExtractFileName(const std::string& fileName) {
    const std::size_t p = fileName.find_last_of("/\\");
    return p == std::string::npos ? fileName : fileName.substr(p + 1);
}

} // namespace kv
