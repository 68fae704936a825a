// Names of multi-part sets: the part the readers must be given.
#include "app/MainUnitSets.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "app/Utils.h"
#include "engine/nbkBaseUtils.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"
#include "formats/nbkFormatView.h"

namespace kv {

namespace {

bool Exists(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool LowerEndsWith(const std::string& s, const std::string& tail) {
    return down(s).ends_with(tail);
}

// The name with its extension (Ext, with its dot) replaced by NewExt.
std::string ChangeExt(const std::string& name, const std::string& ext, const std::string& newExt) {
    return name.substr(0, name.size() - ext.size()) + newExt;
}

} // namespace

std::string getlastzip(const std::string& name) {
    const std::string ext = _ExtractFileExt(_ExtractFileName(name));
    if (ext.empty()) return name;
    if (ext.size() == 4 && ext[0] == '.' && IsDigit(ext[1]) && IsDigit(ext[2]) && IsDigit(ext[3])) {
        for (int n = 999; n >= 1; --n) {
            char digits[4];
            std::snprintf(digits, sizeof digits, "%03d", n);
            const std::string candidate = name.substr(0, name.size() - 3) + digits;
            if (Exists(candidate)) return candidate;
        }
    }
    // A part before the last (".z01"): the last carries the whole name, with one of the
    // extensions its stem goes with, in place of the part's (x.z01: x.zip) or behind the
    // whole name (x.zip.z01: x.zip).
    std::string result = name;
    const TFormatView* set = VolumeSetOfExt(ext);
    const int stem = set && set->Volumes.ReadFromLast ? PartStemIndex(*set, ext) : -1;
    if (stem < 0) return result;
    const std::string shorter = name.substr(0, name.size() - ext.size());
    for (std::size_t i = static_cast<std::size_t>(stem); i < set->ExtensionCount(); ++i) {
        const std::string whole(set->Extensions[i]);
        const std::string last = ChangeExt(name, ext, whole);
        if (Exists(last)) return last;
        if (LowerEndsWith(shorter, whole)) result = shorter;
    }
    return result;
}

std::string getfirstrar(const std::string& name) {
    const std::string ext = _ExtractFileExt(_ExtractFileName(name));
    // An older part (".r00"): the first carries the whole name.
    const TFormatView* set = VolumeSetOfExt(ext);
    if (const int stem = set && !set->Volumes.ReadFromLast ? PartStemIndex(*set, ext) : -1; stem >= 0) {
        const std::string first = ChangeExt(name, ext, std::string(set->Extensions[stem]));
        if (Exists(first)) return first;
    }
    // A numbered part ("x.part3.rar"): the first is number 1, with or without leading zeros,
    // or a self-extracting program.
    for (const TFormatView& row : FormatViews()) {
        const std::string word(row.Volumes.PartWord);
        if (word.empty()) continue;
        const std::string file = _ExtractFileName(name);
        const std::string lower = down(file);
        if (lower.size() < word.size()) continue;
        const std::size_t part = lower.rfind(word, lower.size() - word.size());
        if (part == std::string::npos) continue;
        const std::size_t behind = part + word.size();
        if (behind < lower.size() && !IsDigit(lower[behind])) return name;
        const std::string base = name.substr(0, name.size() - file.size()) + file.substr(0, part);
        const std::string whole(row.UsualExtension());
        for (int n = 1; n <= 99; ++n) {
            const std::string num = std::to_string(n);
            for (const std::string& candidate :
                 {base + word + num + whole, base + word + num + kSelfExtractingKey,
                  base + word + "0" + num + whole, base + word + "00" + num + whole,
                  base + word + "000" + num + whole})
                if (Exists(candidate)) return candidate;
        }
    }
    return name;
}

bool HasTarHeader(const std::string& file) {
    std::uint8_t block[512];
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    const std::size_t n = std::fread(block, 1, sizeof block, f);
    std::fclose(f);
    return n == sizeof block && ValidateTarHeader(block);
}

std::string getfirstnumeric(const std::string& name) {
    // A set numbered .NN starts at .01: the dot stays.
    const std::string ext = _ExtractFileExt(_ExtractFileName(name));
    if (ext.size() == 3 && isnumericext(ext)) return name.substr(0, name.size() - 2) + "01";
    if (name.size() < 3) return "001";
    return name.substr(0, name.size() - 3) + "001";
}

} // namespace kv
