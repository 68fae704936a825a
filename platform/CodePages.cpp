/*
 * Converts text between UTF-8 and the OEM and ANSI code pages that suit the user's locale. The
 * pair comes from the locale variables through a table of languages, unless SetCodePages has put
 * numbers of its own in two process-wide atomics. Conversions go through iconv descriptors cached
 * per thread, except for page 720, which has a table here, and 65001, which is UTF-8 itself and is
 * only cleaned up. Bad or unmappable input does not stop a conversion: a replacement is written
 * and the lossless flag cleared. OEM to ANSI and back goes through UTF-8 in two steps.
 */
#include "platform/CodePages.h"

#include "platform/Utf8Text.h"

#include <iconv.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

namespace kv {

namespace {

// Zero means no override, so the locale decides.
std::atomic<int> gOemOverride{0};
std::atomic<int> gAnsiOverride{0};

// The upper half of code page 720 (Arabic DOS), which iconv does not know.
constexpr char16_t kCp720High[128] = {
    0x0080, 0x0081, 0x00E9, 0x00E2, 0x0084, 0x00E0, 0x0086, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x008D, 0x008E, 0x008F, 0x0090, 0x0651, 0x0652, 0x00F4, 0x00A4, 0x0640, 0x00FB, 0x00F9, 0x0621, 0x0622,
    0x0623, 0x0624, 0x00A3, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E,
    0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0636, 0x0637, 0x0638, 0x0639, 0x063A, 0x0641, 0x00B5, 0x0642,
    0x0643, 0x0644, 0x0645, 0x0646, 0x0647, 0x0648, 0x0649, 0x064A, 0x2261, 0x064B, 0x064C, 0x064D, 0x064E,
    0x064F, 0x0650, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// ---------------------------------------------------------------------------
// iconv, one descriptor per direction and thread, kept for reuse

struct TIconvCache {
    // Keyed by page number and direction, true meaning towards UTF-8. Failed opens are stored too,
    // so an unknown page costs one attempt per thread.
    std::map<std::pair<int, bool>, iconv_t> handles;
    ~TIconvCache() {
        for (auto& [key, h] : handles)
            if (h != reinterpret_cast<iconv_t>(-1)) iconv_close(h);
    }
};

iconv_t IconvFor(int codePage, bool toUtf8) {
    // A descriptor carries conversion state and must not be used by two threads at once, hence one
    // cache per thread. It owns the descriptors, so callers must not close them.
    thread_local TIconvCache cache;
    const auto key = std::make_pair(codePage, toUtf8);
    auto it = cache.handles.find(key);
    if (it != cache.handles.end()) return it->second;
    const std::string name = "CP" + std::to_string(codePage);
    // iconv_open takes the target encoding first and the source second.
    iconv_t h = toUtf8 ? iconv_open("UTF-8", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
    cache.handles.emplace(key, h);
    return h;
}

bool IconvUsable(iconv_t h) {
    return h != reinterpret_cast<iconv_t>(-1);
}

// Runs the whole input through H. On a byte sequence it cannot take, Skip(in) tells how many
// input bytes to drop and Replacement is written instead.
TConverted RunIconv(iconv_t h, const std::string& input, const std::string& replacement,
                    std::size_t (*skip)(const std::string&, std::size_t)) {
    TConverted result;
    // The descriptor is reused, so state left over from an earlier text is cleared first.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    std::size_t pos = 0;
    char outBuf[1024];
    while (pos < input.size()) {
        char* in = const_cast<char*>(input.data()) + pos;
        std::size_t inLeft = input.size() - pos;
        char* out = outBuf;
        std::size_t outLeft = sizeof outBuf;
        const std::size_t r = iconv(h, &in, &inLeft, &out, &outLeft);
        // Output is collected before the result is examined, because iconv may have converted a
        // good part of the input before it stopped.
        result.text.append(outBuf, static_cast<std::size_t>(out - outBuf));
        // iconv has moved past whatever it accepted, so after an error pos stands at the first
        // byte it refused.
        pos = input.size() - inLeft;
        if (r != static_cast<std::size_t>(-1)) {
            if (r > 0) result.lossless = false; // irreversible conversions were made
            continue;
        }
        // Only the output buffer was full; it has just been emptied, so the loop carries on from
        // pos.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: an unusable sequence at pos.
        result.lossless = false;
        // Appended as it is, so the replacement must already be in the target encoding.
        result.text += replacement;
        pos += skip(input, pos);
        iconv(h, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a pending shift state.
    char* out = outBuf;
    std::size_t outLeft = sizeof outBuf;
    // Without input, iconv writes the bytes that bring a stateful encoding back to its initial
    // state.
    iconv(h, nullptr, nullptr, &out, &outLeft);
    result.text.append(outBuf, static_cast<std::size_t>(out - outBuf));
    return result;
}

std::size_t SkipOneByte(const std::string&, std::size_t) {
    return 1;
}

// A valid character that the target page lacks is dropped whole, so a refused euro sign gives one
// replacement and not three. A malformed byte counts as one.
std::size_t SkipOneUtf8(const std::string& text, std::size_t pos) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(text, pos, cp);
    return n == 0 ? 1 : n;
}

// Splits a locale name into lower-case language and upper-case territory: "de_AT.UTF-8" gives "de"
// and "AT". Without an underscore the territory is empty; encoding and modifier are ignored.
std::string LanguageOf(const std::string& locale, std::string& territory) {
    std::string lang;
    std::size_t i = 0;
    while (i < locale.size() && locale[i] != '_' && locale[i] != '.' && locale[i] != '@')
        lang += static_cast<char>(std::tolower(static_cast<unsigned char>(locale[i++])));
    territory.clear();
    if (i < locale.size() && locale[i] == '_') {
        ++i;
        while (i < locale.size() && locale[i] != '.' && locale[i] != '@')
            territory += static_cast<char>(std::toupper(static_cast<unsigned char>(locale[i++])));
    }
    return lang;
}

} // namespace

// ---------------------------------------------------------------------------
// UTF-8 coding

std::size_t DecodeUtf8(const std::string& text, std::size_t pos, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[pos] unchecked, so pos must be below the size. The result is the length of the
    // sequence, or 0 for a malformed one, and cp means something only when it is not 0.
    const unsigned char c = b(pos);
    const std::size_t left = text.size() - pos;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // C0 and C1 could only begin overlong forms and are left out; likewise F5 and above would
    // exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char t = b(pos + i);
        if ((t & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // Turns away overlong forms, surrogates and values past the end of Unicode. E0 80 AF, for one,
    // decodes to 0x2F, below the 0x800 that three bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// ---------------------------------------------------------------------------

TCodePages CodePagesForLocale(const std::string& localeName) {
    std::string territory;
    const std::string lang = LanguageOf(localeName, territory);
    struct TRow {
        const char* lang;
        int oem;
        int ansi;
    };
    static const TRow rows[] = {
        {"en", 437, 1252}, {"de", 850, 1252}, {"fr", 850, 1252}, {"es", 850, 1252}, {"it", 850, 1252},
        {"pt", 850, 1252}, {"nl", 850, 1252}, {"ru", 866, 1251}, {"uk", 866, 1251}, {"bg", 866, 1251},
        {"pl", 852, 1250}, {"cs", 852, 1250}, {"hu", 852, 1250}, {"sk", 852, 1250}, {"hr", 852, 1250},
        {"el", 737, 1253}, {"tr", 857, 1254}, {"he", 862, 1255}, {"iw", 862, 1255}, {"ar", 720, 1256},
        {"lt", 775, 1257}, {"lv", 775, 1257}, {"et", 775, 1257}, {"ja", 932, 932},  {"ko", 949, 949},
        {"th", 874, 874},
    };
    // Chinese is the one language whose pages depend on the territory: "zh_TW" gives 950, while
    // "zh" alone gives 936.
    if (lang == "zh") {
        const bool traditional = territory == "TW" || territory == "HK" || territory == "MO";
        return traditional ? TCodePages{950, 950} : TCodePages{936, 936};
    }
    for (const TRow& row : rows)
        if (lang == row.lang) return {row.oem, row.ansi};
    // Also reached for an empty locale, "C" and "POSIX".
    return {437, 1252};
}

TCodePages CurrentCodePages() {
    std::string locale;
    // The usual precedence of the locale variables. An empty value counts as unset, so LC_ALL=""
    // with LANG=ru_RU.UTF-8 gives 866 and 1251. The environment is read again on each call.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    TCodePages pages = CodePagesForLocale(locale);
    // The two overrides are independent: setting one leaves the other page to the locale.
    if (const int oem = gOemOverride.load(); oem > 0) pages.oem = oem;
    if (const int ansi = gAnsiOverride.load(); ansi > 0) pages.ansi = ansi;
    return pages;
}

int OemCodePage() {
    return CurrentCodePages().oem;
}

int AnsiCodePage() {
    return CurrentCodePages().ansi;
}

// Zero or a negative number removes that override.
void SetCodePages(int oem, int ansi) {
    gOemOverride.store(oem > 0 ? oem : 0);
    gAnsiOverride.store(ansi > 0 ? ansi : 0);
}

bool IsValidUtf8(const std::string& text, bool* multiByte) {
    bool multi = false;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        const std::size_t n = DecodeUtf8(text, pos, cp);
        if (n == 0) {
            // For invalid text the flag covers only the part before the first bad byte.
            if (multiByte) *multiByte = multi;
            return false;
        }
        if (n > 1) multi = true;
        pos += n;
    }
    if (multiByte) *multiByte = multi;
    return true;
}

TConverted SanitizeUtf8(const std::string& text) {
    TConverted result;
    result.text.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        const std::size_t n = DecodeUtf8(text, pos, cp);
        if (n == 0) {
            result.lossless = false;
            AppendUtf8(result.text, 0xFFFD);
            // Moves one byte at a time, so a sequence cut short gives one U+FFFD for each of its
            // bytes and decoding resumes at the next valid character.
            ++pos;
        } else {
            result.text.append(text, pos, n);
            pos += n;
        }
    }
    return result;
}

TConverted CodePageToUtf8(const std::string& bytes, int codePage) {
    if (codePage == 65001) return SanitizeUtf8(bytes);
    if (codePage == 720) {
        TConverted result;
        // Each upper byte has an entry, so nothing is replaced on this path: 0x82 takes entry 2,
        // U+00E9.
        for (unsigned char c : bytes)
            AppendUtf8(result.text, c < 0x80 ? c : kCp720High[c - 0x80]);
        return result;
    }
    iconv_t h = IconvFor(codePage, true);
    if (!IconvUsable(h)) {
        // An unknown code page: keep 7-bit text, replace the rest.
        TConverted result;
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                result.text += static_cast<char>(c);
            } else {
                AppendUtf8(result.text, 0xFFFD);
                result.lossless = false;
            }
        }
        return result;
    }
    // The replacement is U+FFFD written in UTF-8.
    return RunIconv(h, bytes, "\xEF\xBF\xBD", SkipOneByte);
}

TConverted Utf8ToCodePage(const std::string& text, int codePage) {
    if (codePage == 65001) return SanitizeUtf8(text);
    if (codePage == 720) {
        TConverted result;
        for (std::size_t pos = 0; pos < text.size();) {
            char32_t cp;
            std::size_t n = DecodeUtf8(text, pos, cp);
            if (n == 0) {
                n = 1;
                // A malformed byte becomes U+FFFD, which is not in the table, so it ends as '?'
                // with the lossless flag cleared like any unmappable character.
                cp = 0xFFFD;
            }
            pos += n;
            if (cp < 0x80) {
                result.text += static_cast<char>(cp);
                continue;
            }
            int found = -1;
            // The table is searched backwards from character to byte: U+00E9 is found at entry 2
            // and written as 0x82.
            for (int i = 0; i < 128; ++i)
                if (kCp720High[i] == cp) found = i;
            if (found < 0) {
                result.text += '?';
                result.lossless = false;
            } else {
                result.text += static_cast<char>(0x80 + found);
            }
        }
        return result;
    }
    iconv_t h = IconvFor(codePage, false);
    // For a page iconv does not know, ASCII is kept and each other character becomes a single '?',
    // however many bytes it had.
    if (!IconvUsable(h)) {
        TConverted result;
        for (std::size_t pos = 0; pos < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[pos]);
            if (c < 0x80) {
                result.text += static_cast<char>(c);
                ++pos;
            } else {
                result.text += '?';
                result.lossless = false;
                pos += SkipOneUtf8(text, pos);
            }
        }
        return result;
    }
    return RunIconv(h, text, "?", SkipOneUtf8);
}

namespace {
// The flag is optional: with a null pointer the caller gets the text and no word of any
// replacements.
std::string Take(TConverted converted, bool* lossless) {
    if (lossless) *lossless = converted.lossless;
    return std::move(converted.text);
}
} // namespace

std::string UnicodeToAnsi(const std::string& text, bool* lossless) {
    return Take(Utf8ToCodePage(text, AnsiCodePage()), lossless);
}

std::string AnsiToUnicode(const std::string& text, bool* lossless) {
    return Take(CodePageToUtf8(text, AnsiCodePage()), lossless);
}

std::string UnicodeToOem(const std::string& text, bool* lossless) {
    return Take(Utf8ToCodePage(text, OemCodePage()), lossless);
}

std::string OemToUnicode(const std::string& text, bool* lossless) {
    return Take(CodePageToUtf8(text, OemCodePage()), lossless);
}

std::string AnsiToOem(const std::string& text, bool* lossless) {
    const TConverted wide = CodePageToUtf8(text, AnsiCodePage());
    TConverted oem = Utf8ToCodePage(wide.text, OemCodePage());
    // A loss in either step counts. A byte that the first step could not read is already U+FFFD
    // when the second step sees it.
    oem.lossless = oem.lossless && wide.lossless;
    return Take(std::move(oem), lossless);
}

// Box-drawing characters show a typical loss: with pages 437 and 1252, byte 0xB3 becomes U+2502,
// which 1252 does not have.
std::string OemToAnsi(const std::string& text, bool* lossless) {
    const TConverted wide = CodePageToUtf8(text, OemCodePage());
    TConverted ansi = Utf8ToCodePage(wide.text, AnsiCodePage());
    ansi.lossless = ansi.lossless && wide.lossless;
    return Take(std::move(ansi), lossless);
}

} // namespace kv
