// What each archive type is called, which names it goes by and what the program can do with
// it: the part of the format table that the program's pages and the shell extension ask,
// readable without the engine (the shell extension links none of it). Header only.
//
// The rows here and the rows of the format table (formats/nbkFormatTable) are the same rows in
// the same order; a test holds them equal. A new format adds its row in both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

// The extension of a program: self-extracting archives of several types go by it.
inline constexpr std::string_view kSelfExtractorExtension = ".exe";

// What the program does with an archive of a type.
enum TFormatAbility : std::uint16_t {
    faOpen = 1 << 0,     // lists its entries in the window
    faExtract = 1 << 1,  // extracts its entries
    faTest = 1 << 2,     // tests its entries
    faCreate = 1 << 3,   // makes a new archive of it
    faAdd = 1 << 4,      // adds entries to an existing one
    faDelete = 1 << 5,   // deletes entries from it
    faRename = 1 << 6,   // renames an entry in place
    faComment = 1 << 7,  // keeps and edits comments
    faPassword = 1 << 8, // encrypts what it adds, with a password
    faVolumes = 1 << 9,  // an archive of it may span several volumes
    faSolid = 1 << 10,   // compresses solid
};

// How the parts of a volume set of a type are named.
struct TVolumeNaming {
    // Parts named by a stem and two digits in place of the extension (".z01"): the n-th stem
    // goes with the row's n-th extension and those after it (".z01" with ".zip" and ".zipx",
    // ".zx01" with ".zipx" only).
    std::array<std::string_view, 2> PartStems{};
    // Parts named by this word and a number in front of the extension ("x.part1.rar").
    std::string_view PartWord{};
    // Parts numbered with three digits behind the whole name ("x.7z.001").
    bool NumberedBehind = false;
    // The part readers are given: the last, which holds the directory and carries the whole
    // name, or else the first.
    bool ReadFromLast = false;
};

struct TFormatView {
    std::string_view Name;                      // the display name, as the format table has it
    std::array<std::string_view, 6> Extensions; // lower case with the dot; the first is the usual one
    std::uint16_t Abilities;
    bool Stream = false; // a compressed single file (gzip, bzip2, xz, zstd, compress, lzma)
    // A stream's extensions from this index on name a TAR inside (".tgz"); 0 when none does.
    std::uint8_t TarExtensionsFrom = 0;
    TVolumeNaming Volumes{};
    // Which of the type's extensions (bit n for Extensions[n]) name files that the program lists
    // and extracts through the 7-Zip library by the name alone, without asking the engine's
    // recognition first. Not the extensions that say a TAR inside a stream (".tgz"), whose outer
    // layer comes off first, nor CAB's, which the engine's lister lists.
    std::uint8_t SevenZipByName = 0;

    constexpr bool Can(TFormatAbility a) const { return (Abilities & a) != 0; }
    constexpr std::size_t ExtensionCount() const {
        std::size_t n = 0;
        while (n < Extensions.size() && !Extensions[n].empty())
            ++n;
        return n;
    }
    constexpr std::string_view UsualExtension() const { return Extensions[0]; }
    // The index of Ext (".zip", any case) among the type's extensions, or -1.
    constexpr int ExtensionIndex(std::string_view Ext) const;
    // The stem of the parts that go with the type's extension number Index (".z" for ".zip",
    // ".zx" for ".zipx"); empty when its volumes have no such parts.
    constexpr std::string_view PartStemFor(std::size_t Index) const {
        std::string_view stem;
        for (std::size_t i = 0; i < Volumes.PartStems.size() && i <= Index; ++i)
            if (!Volumes.PartStems[i].empty()) stem = Volumes.PartStems[i];
        return stem;
    }
    // Whether Ext (".zip", any case) is one of the type's extensions.
    constexpr bool HasExtension(std::string_view Ext) const;
    // Whether Ext (".zip", any case) is one of the type's extensions that SevenZipByName holds.
    constexpr bool SevenZipOpensByName(std::string_view Ext) const {
        const int index = ExtensionIndex(Ext);
        return index >= 0 && ((SevenZipByName >> index) & 1) != 0;
    }
};

namespace format_view_detail {

constexpr char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

constexpr std::uint16_t kReads = faOpen | faExtract | faTest;
constexpr std::uint16_t kListsOnly = faOpen;
// SevenZipByName: every extension of the row, or only its first one or two.
constexpr std::uint8_t kAllNames = 0x3F;
constexpr std::uint8_t kFirstName = 0x01;
constexpr std::uint8_t kFirstTwoNames = 0x03;

} // namespace format_view_detail

constexpr int TFormatView::ExtensionIndex(std::string_view Ext) const {
    if (Ext.empty()) return -1;
    for (std::size_t i = 0; i < Extensions.size(); ++i)
        if (!Extensions[i].empty() && format_view_detail::SameNoCase(Extensions[i], Ext))
            return static_cast<int>(i);
    return -1;
}

constexpr bool TFormatView::HasExtension(std::string_view Ext) const {
    return ExtensionIndex(Ext) >= 0;
}

namespace format_view_detail {

// Split ZIP: x.z01, x.z02 ... and last x.zip (x.zx01 ... x.zipx), or x.zip.001, x.zip.002 ...
constexpr TVolumeNaming kZipVolumes{{".z", ".zx"}, {}, true, true};
// RAR: x.part1.rar, x.part2.rar ..., or the older x.rar, x.r00, x.r01 ...
constexpr TVolumeNaming kRarVolumes{{".r"}, ".part", false, false};
// 7z: x.7z.001, x.7z.002 ...
constexpr TVolumeNaming kNumberedVolumes{{}, {}, true, false};

// clang-format off
inline constexpr TFormatView kRows[] = {
    {"ZIP",   {".zip", ".zipx"}, kReads | faCreate | faAdd | faDelete | faRename | faComment | faPassword | faVolumes, false, 0, kZipVolumes},
    {"JAR",   {".jar"}, kReads | faCreate | faAdd | faDelete | faRename | faComment},
    {"ARC",   {".arc", ".pak"}, kReads},
    {"ARJ",   {".arj"}, kReads | faVolumes},
    {"ACE",   {".ace"}, kReads},
    {"BH",    {".bh"}, kReads | faCreate | faAdd | faDelete | faRename},
    {"ZOO",   {".zoo"}, kReads},
    // A Base64 text without a "begin" line is the 7-Zip library's to decode.
    {"UUE",   {".uue", ".uu", ".xxe", ".enc", ".b64"}, kReads, false, 0, {}, 1 << 4},
    {"RAR",   {".rar"}, kReads | faCreate | faPassword | faVolumes | faSolid, false, 0, kRarVolumes},
    {"HA",    {".ha"}, kListsOnly},
    {"MsGZ",  {}, kListsOnly},
    {"7z",    {".7z"}, kReads | faCreate | faAdd | faDelete | faRename | faPassword | faVolumes | faSolid, false, 0, kNumberedVolumes, kAllNames},
    {"TAR",   {".tar"}, kReads | faCreate | faAdd | faDelete | faRename, false, 0, {}, kAllNames},
    {"GZip",  {".gz", ".tgz"}, kReads | faCreate, true, 1, {}, kFirstName},
    {"bzip2", {".bz2", ".bz", ".tbz", ".tbz2"}, kReads | faCreate, true, 2, {}, kFirstTwoNames},
    {"XZ",    {".xz", ".txz"}, kReads | faCreate, true, 1, {}, kFirstName},
    {"zstd",  {".zst", ".tzst"}, kReads, true, 1, {}, kAllNames},
    {"LZMA",  {".lzma"}, kReads, true, 0, {}, kAllNames},
    {"Z",     {".z", ".taz"}, kReads, true, 1, {}, kFirstName},
    {"WIM",   {".wim", ".swm"}, kReads, false, 0, {}, kAllNames},
    {"CPIO",  {".cpio"}, kReads, false, 0, {}, kAllNames},
    {"RPM",   {".rpm"}, kReads, false, 0, {}, kAllNames},
    {"DEB",   {".deb", ".idk", ".ipk"}, kReads, false, 0, {}, kAllNames},
    {"AR",    {".a"}, kReads, false, 0, {}, kAllNames},
    {"ISO",   {".iso", ".img", ".bin"}, kReads, false, 0, {}, kAllNames},
    {"FAT",   {".fat"}, kReads, false, 0, {}, kAllNames},
    {"LHA",   {".lzh", ".lha"}, kReads | faCreate | faAdd | faDelete | faRename, false, 0, {}, kAllNames},
    {"CHM",   {".chm", ".chw", ".hxs"}, kReads, false, 0, {}, kAllNames},
    {"DMG",   {".dmg"}, kReads, false, 0, {}, kAllNames},
    {"XAR",   {".xar"}, kReads, false, 0, {}, kAllNames},
    {"HFS",   {".hfs"}, kReads, false, 0, {}, kAllNames},
    {"NTFS",  {".ntfs"}, kReads, false, 0, {}, kAllNames},
    {"VHD",   {".vhd"}, kReads, false, 0, {}, kAllNames},
    {"MBR",   {".mbr"}, kReads, false, 0, {}, kAllNames},
    {"MSI",   {".msi"}, kReads, false, 0, {}, kAllNames},
    {"CAB",   {".cab"}, kReads | faCreate | faAdd | faDelete},
};
// clang-format on

} // namespace format_view_detail

// Every row, in the format table's order.
constexpr const auto& FormatViews() {
    return format_view_detail::kRows;
}

// The row named Name (the display name, exactly), or null.
constexpr const TFormatView* FormatViewNamed(std::string_view Name) {
    for (const TFormatView& row : FormatViews())
        if (row.Name == Name) return &row;
    return nullptr;
}

// The row owning an extension given alone (".zip", any case), or null.
constexpr const TFormatView* FormatViewOfExt(std::string_view Ext) {
    for (const TFormatView& row : FormatViews())
        if (row.HasExtension(Ext)) return &row;
    return nullptr;
}

// Whether files named with Ext (".7z", any case) are listed and extracted through the 7-Zip
// library by their name, as the row owning Ext says.
constexpr bool SevenZipOpensByName(std::string_view Ext) {
    const TFormatView* row = FormatViewOfExt(Ext);
    return row && row->SevenZipOpensByName(Ext);
}

// The extension of a file name, dot included ("" when it has none): what follows the last dot
// of the last path component, never a leading dot alone.
constexpr std::string_view ExtensionOfName(std::string_view FileName) {
    const std::size_t slash = FileName.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? FileName : FileName.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return base.substr(dot);
}

// The row whose extensions hold the file name's, or null.
constexpr const TFormatView* FormatViewOfName(std::string_view FileName) {
    return FormatViewOfExt(ExtensionOfName(FileName));
}

// Whether a file name's extension (any case) belongs to the row named Name.
constexpr bool NameIsFormat(std::string_view FileName, std::string_view Name) {
    const TFormatView* row = FormatViewOfName(FileName);
    return row && row->Name == Name;
}

// Whether Ext (".zip", any case) belongs to the row named Name.
constexpr bool ExtIsFormat(std::string_view Ext, std::string_view Name) {
    const TFormatView* row = FormatViewOfExt(Ext);
    return row && row->Name == Name;
}

// ---- volume sets --------------------------------------------------------------------------

namespace format_view_detail {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether Text ends with Tail, compared without case.
constexpr bool EndsWithNoCase(std::string_view Text, std::string_view Tail) {
    return Text.size() >= Tail.size() && SameNoCase(Text.substr(Text.size() - Tail.size()), Tail);
}

} // namespace format_view_detail

// The index of the part stem of Row that Ext (".z01", any case) is made of, followed by exactly
// two digits; -1 when it is none.
constexpr int PartStemIndex(const TFormatView& Row, std::string_view Ext) {
    using format_view_detail::IsDigit;
    for (std::size_t i = 0; i < Row.Volumes.PartStems.size(); ++i) {
        const std::string_view stem = Row.Volumes.PartStems[i];
        if (stem.empty() || Ext.size() != stem.size() + 2) continue;
        if (format_view_detail::SameNoCase(Ext.substr(0, stem.size()), stem) && IsDigit(Ext[stem.size()]) &&
            IsDigit(Ext[stem.size() + 1]))
            return static_cast<int>(i);
    }
    return -1;
}

// The row whose volume sets have parts named by a stem and two digits (ZIP's ".z01", RAR's
// ".r00") when Ext is one of those parts' extensions or one of the row's own; null otherwise.
constexpr const TFormatView* VolumeSetOfExt(std::string_view Ext) {
    for (const TFormatView& row : FormatViews())
        if (!row.Volumes.PartStems[0].empty() && (row.HasExtension(Ext) || PartStemIndex(row, Ext) >= 0))
            return &row;
    return nullptr;
}

// The row of a set numbered behind its whole name ("x.7z.003": 7z), or null. The number is a
// dot and exactly three digits; Number, when given, receives it.
constexpr const TFormatView* NumberedSetOf(std::string_view FileName, int* Number = nullptr) {
    using format_view_detail::IsDigit;
    const std::string_view ext = ExtensionOfName(FileName);
    if (ext.size() != 4 || !IsDigit(ext[1]) || !IsDigit(ext[2]) || !IsDigit(ext[3])) return nullptr;
    const TFormatView* row = FormatViewOfName(FileName.substr(0, FileName.size() - ext.size()));
    if (!row || !row->Volumes.NumberedBehind) return nullptr;
    if (Number) *Number = (ext[1] - '0') * 100 + (ext[2] - '0') * 10 + (ext[3] - '0');
    return row;
}

// ---- a TAR inside a compressed file -------------------------------------------------------

// What a file name says of a TAR inside a compressed file.
struct TTarInName {
    const TFormatView* Outer = nullptr; // the compressed file's row; null: the name says no TAR
    bool SingleSuffix = false;          // one extension says both (".tgz"), not two ("x.tar.gz")
};

// A name of a TAR inside a compressed file: an extension of a stream row that names a TAR
// (".tgz"), or one of its other extensions behind the TAR's ("x.tar.gz", any case), also with
// a counter a download put behind the TAR's extension ("x.tar[1].gz", "x.tar(2).gz").
constexpr TTarInName TarInName(std::string_view FileName) {
    const std::size_t slash = FileName.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? FileName : FileName.substr(slash + 1);
    const std::string_view ext = ExtensionOfName(name);
    const TFormatView* outer = FormatViewOfExt(ext);
    const TFormatView* tar = FormatViewNamed("TAR");
    if (!outer || !outer->Stream || !tar) return {};
    const int index = outer->ExtensionIndex(ext);
    if (outer->TarExtensionsFrom > 0 && index >= outer->TarExtensionsFrom) return {outer, true};
    const std::string_view base = name.substr(0, name.size() - ext.size());
    for (std::size_t e = 0; e < tar->ExtensionCount(); ++e) {
        const std::string_view t = tar->Extensions[e];
        if ((base.size() > t.size() && format_view_detail::EndsWithNoCase(base, t))) return {outer, false};
        for (const char counter : {'[', '('})
            for (std::size_t i = 0; i + t.size() < name.size(); ++i)
                if (format_view_detail::SameNoCase(name.substr(i, t.size()), t) &&
                    name[i + t.size()] == counter)
                    return {outer, false};
    }
    return {};
}

} // namespace kv
