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

struct TFormatView {
    std::string_view Name;                      // the display name, as the format table has it
    std::array<std::string_view, 6> Extensions; // lower case with the dot; the first is the usual one
    std::uint16_t Abilities;
    bool Stream = false; // a compressed single file (gzip, bzip2, xz, zstd, compress, lzma)

    constexpr bool Can(TFormatAbility a) const { return (Abilities & a) != 0; }
    constexpr std::size_t ExtensionCount() const {
        std::size_t n = 0;
        while (n < Extensions.size() && !Extensions[n].empty())
            ++n;
        return n;
    }
    constexpr std::string_view UsualExtension() const { return Extensions[0]; }
    // Whether Ext (".zip", any case) is one of the type's extensions.
    constexpr bool HasExtension(std::string_view Ext) const;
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

} // namespace format_view_detail

constexpr bool TFormatView::HasExtension(std::string_view Ext) const {
    if (Ext.empty()) return false;
    for (std::string_view e : Extensions)
        if (!e.empty() && format_view_detail::SameNoCase(e, Ext)) return true;
    return false;
}

namespace format_view_detail {

// clang-format off
inline constexpr TFormatView kRows[] = {
    {"ZIP",   {".zip", ".zipx"}, kReads | faCreate | faAdd | faDelete | faRename | faComment | faPassword | faVolumes},
    {"JAR",   {".jar"}, kReads | faCreate | faAdd | faDelete | faRename | faComment},
    {"ARC",   {".arc", ".pak"}, kReads},
    {"ARJ",   {".arj"}, kReads | faVolumes},
    {"ACE",   {".ace"}, kReads},
    {"BH",    {".bh"}, kReads | faCreate | faAdd | faDelete | faRename},
    {"ZOO",   {".zoo"}, kReads},
    {"UUE",   {".uue", ".uu", ".xxe", ".enc", ".b64"}, kReads},
    {"RAR",   {".rar"}, kReads | faCreate | faPassword | faVolumes | faSolid},
    {"HA",    {".ha"}, kListsOnly},
    {"MsGZ",  {}, kListsOnly},
    {"7z",    {".7z"}, kReads | faCreate | faAdd | faDelete | faRename | faPassword | faVolumes | faSolid},
    {"TAR",   {".tar"}, kReads | faCreate | faAdd | faDelete | faRename},
    {"GZip",  {".gz", ".tgz"}, kReads | faCreate, true},
    {"bzip2", {".bz2", ".bz", ".tbz", ".tbz2"}, kReads | faCreate, true},
    {"XZ",    {".xz", ".txz"}, kReads | faCreate, true},
    {"zstd",  {".zst", ".tzst"}, kReads, true},
    {"LZMA",  {".lzma"}, kReads, true},
    {"Z",     {".z", ".taz"}, kReads, true},
    {"WIM",   {".wim", ".swm"}, kReads},
    {"CPIO",  {".cpio"}, kReads},
    {"RPM",   {".rpm"}, kReads},
    {"DEB",   {".deb", ".idk", ".ipk"}, kReads},
    {"ISO",   {".iso", ".img", ".bin"}, kReads},
    {"FAT",   {".fat"}, kReads},
    {"LHA",   {".lzh", ".lha"}, kReads | faCreate | faAdd | faDelete | faRename},
    {"CHM",   {".chm", ".chw", ".hxs"}, kReads},
    {"DMG",   {".dmg"}, kReads},
    {"XAR",   {".xar"}, kReads},
    {"HFS",   {".hfs"}, kReads},
    {"NTFS",  {".ntfs"}, kReads},
    {"VHD",   {".vhd"}, kReads},
    {"MBR",   {".mbr"}, kReads},
    {"MSI",   {".msi"}, kReads},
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

} // namespace kv
