// The state the main window, the archive window and the pages share, and the small helpers
// used all over the program.
//
// The state is one object (App()); only the user-interface thread touches it. Tests start
// from a fresh one with ResetAppState().
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/nbkBase.h"
#include "formats/nbkFormatView.h"

class QWidget;

namespace kv {

// A shell-menu option (the shell extension's menu rows).
struct tqxshellext {
    bool active = false;
    std::string name;
    bool submenu = false;
    std::uint8_t mode = 0;
};

// A cloud account.
struct tcloud {
    int cloudtype = 0;
    std::string cloudname, account, key;
};

// ---------------------------------------------------------------------------
// The entry table of the archive window.
//
// A row keeps its sizes, CRC, ratio and attributes as numbers and its path, method and type
// name as numbers of texts the table stores once; the texts the window shows are made from
// them (SizeText, RatioText, CRCText, AttrText). Names live in the table's text store, so a
// row is a small plain record and a million of them are one block of memory.

// Sizes that are no number.
inline constexpr std::int64_t kSizeUnknown = -1; // "?"
inline constexpr std::int64_t kSizeSubDir = -2;  // "SUB-DIR"
inline constexpr std::int64_t kSizeUpDir = -3;   // "UP---DIR"
// Ratios that are no percentage.
inline constexpr std::int8_t kRatioUnknown = -1; // "?"
inline constexpr std::int8_t kRatioNone = -2;    // empty (folder rows)

using TTextId = std::uint32_t; // a text of the table; 0 is the empty text

// 64 bytes: a million rows are a million cache lines.
struct TFile {
    std::string_view name; // in the table's store; folder rows end in '/', the up row is "../"
    TDateTime Date = 0;
    std::int64_t size = 0;   // unpacked size, or kSizeUnknown, kSizeSubDir, kSizeUpDir
    std::int64_t p_size = 0; // packed size, likewise
    std::uint32_t CRC = 0;
    TTextId path = 0;   // folder of the entry, no leading '/', with a trailing '/' (empty at the root)
    TTextId Method = 0; // compression method as the engine reports it
    TTextId FType = 0;  // type name (computed lazily)
    std::int16_t imageindex = 0;    // the window's icon of the row (with has_picture)
    std::int8_t ratio = kRatioNone; // 0..100, kRatioUnknown or kRatioNone
    std::uint8_t Attr = 0;          // the engine's kAttr* bits; kAttrDirectory shows "D"
    // Flags in bytes of their own: the window sets the selection while a worker reads others.
    bool hasCRC = false;
    bool enc = false;
    bool selected = false;
    bool has_picture = false;
};
static_assert(sizeof(TFile) == 64);

// Rows that stay where they are while more are added: blocks of 4,096 rows.
class TRowStore {
public:
    std::size_t size() const { return fSize; }
    TFile& operator[](std::size_t i) { return fBlocks[i >> kShift][i & kMask]; }
    const TFile& operator[](std::size_t i) const { return fBlocks[i >> kShift][i & kMask]; }
    TFile& emplace_back() {
        if ((fSize & kMask) == 0 && (fSize >> kShift) == fBlocks.size())
            fBlocks.push_back(std::make_unique<TFile[]>(kMask + 1));
        TFile& f = (*this)[fSize++];
        f = TFile{};
        return f;
    }
    // Keeps the blocks for the next rows.
    void clear() { fSize = 0; }

private:
    static constexpr std::size_t kShift = 12, kMask = (std::size_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<TFile[]>> fBlocks;
    std::size_t fSize = 0;
};

// Texts of a row's numbers, as the window shows them.
std::string SizeText(std::int64_t size);  // digits, "?", "SUB-DIR", "UP---DIR"
std::string RatioText(std::int8_t ratio); // "0%" .. "100%", "?" or empty
std::string CRCText(const TFile& f);      // 8 upper-case hex digits, or empty
std::string AttrText(std::uint8_t attr);  // "HSAR" letters, or "D" for folders
// The ratio rule: the saving in percent rounded half to even, 0 when nothing was saved,
// 0 for an empty entry.
std::int8_t RatioOf(std::int64_t packed, std::int64_t unpacked);

// An append-only store of texts: names stay where they are stored for the table's life.
class TTextStore {
public:
    std::string_view Store(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> fBlocks;
    std::size_t fUsed = 0, fSize = 0;
};

// The rows of one open archive: every entry (ffiles) and the rows of the folder shown (files).
// Rows of files are numbers of ffiles rows, or of the table's own folder and up rows; both
// arrays count from 1 as the window addresses them.
class TEntryTable {
public:
    TEntryTable();

    int NrFFiles() const { return static_cast<int>(fEntries.size()); }
    TFile& ffiles(int i) { return fEntries[static_cast<std::size_t>(i - 1)]; }
    const TFile& ffiles(int i) const { return fEntries[static_cast<std::size_t>(i - 1)]; }
    TFile& AddEntry();

    int NrFiles() const { return static_cast<int>(fRows.size()); }
    TFile& files(int r) { return Row(fRows[static_cast<std::size_t>(r - 1)]); }
    const TFile& files(int r) const { return Row(fRows[static_cast<std::size_t>(r - 1)]); }
    // The rows of the folder shown, as row references (see Row).
    std::vector<std::uint32_t>& FileRows() { return fRows; }
    // A row reference: an ffiles row, or with the high bit one of the table's own rows.
    TFile& Row(std::uint32_t ref) { return ref & kOwn ? fOwn[ref & ~kOwn] : fEntries[ref]; }
    const TFile& Row(std::uint32_t ref) const { return ref & kOwn ? fOwn[ref & ~kOwn] : fEntries[ref]; }
    bool HasRow(std::uint32_t ref) const {
        return ref & kOwn ? (ref & ~kOwn) < fOwn.size() : ref < fEntries.size();
    }
    void ClearFiles();
    void AddFileRow(int ffilesIndex) { fRows.push_back(static_cast<std::uint32_t>(ffilesIndex - 1)); }
    // A new row of the table's own (folder or up row), appended to files.
    TFile& AddOwnRow();

    std::string_view StoreName(std::string_view name) { return fStore.Store(name); }
    TTextId Intern(std::string_view text);
    std::string_view Text(TTextId id) const { return fTexts[id]; }
    std::string PathOf(const TFile& f) const { return std::string(Text(f.path)); }

    static constexpr std::uint32_t kOwn = 0x80000000u;

private:
    TRowStore fEntries;
    TRowStore fOwn;
    std::vector<std::uint32_t> fRows;
    TTextStore fStore;
    std::vector<std::string_view> fTexts;
    std::unordered_map<std::string_view, TTextId> fTextIds;
};

inline constexpr int kMaxTempFiles = 10000;
inline constexpr int nraarchives = 61;   // rows of the association table
inline constexpr int kShellExtRows = 37; // slots of the shell-menu table
inline constexpr int kDefaultShellExtRows = 16;

struct TAppState {
    // The archive being worked on.
    std::string FileToOpen, ZipFileW, RealArchive, Ext, curdir = "/";
    // The entry table (ffiles and files); never null while the program runs.
    std::shared_ptr<TEntryTable> table = std::make_shared<TEntryTable>();
    std::string lastpass, defaultpassword;

    // Operation state.
    bool arc_working = false;
    bool comp_working = false;
    bool canceled = false;
    int error = 0;
    int extractall = 1;
    bool confirmoe = true;
    std::string oldsolidname;

    // Temporary files: the private folder and the files and folders (ending in '/') to delete
    // when the main window closes.
    std::string tempw;
    // The folder the option "Temp" names: kept and saved, but temporary files always go to
    // the process's private folder tempw.
    std::string temppath;
    std::vector<std::string> tempfilew;
    // Archives opened from inside archives: the nesting depth and, per depth, the archive to
    // return to when it is closed (lastarchivew[level - 1]).
    int level = 0;
    std::vector<std::string> lastarchivew;

    // Recent lists and folders; index 0 stands for the first entry.
    std::array<std::string, 10> AFile;
    std::array<std::string, 5> EDir;
    std::string lastaddfolder, operdir;

    // Options (their registry names and defaults are in the options table).
    int sortorder = 0, aviewstyle = 0, viewstyle = 0, tsortorder = 0;
    std::array<int, 100> lvcolor = MakeFilled<100>(-1);
    int maxviewersize = 0, maxviewersize2 = 0, smartviewer = 0, viewviewer = 1, viewwidth = 0;
    std::string currentskin, curicons;
    // The skin's frame choice (1: every form gets the skin's look) and the forms' background
    // colour (-1: none); skinroot is the SKINS folder the current skin came from.
    int disableaero2 = 1, formcolor = -1;
    std::string skinroot;
    std::string Language, QXLAnguage3;
    int touchmode = 0;
    int askassociate = 0, assoc = 1, useshellext = 0;
    int OOverwrite = 0, OOpenFolders = 1, OUseFolders = 1;
    int OMethod = 0, OFormat = 0, OCompLevel = 0;
    bool addsolid = true;
    int maxsolidsize = 100;
    bool uacenabled = true;
    std::uint8_t mvssmode = 1;
    std::string mvssext;
    std::string rarpath;
    std::array<std::string, 6> crarparam; // crarparam1 .. crarparam6
    bool canrar = false;
    std::array<int, 12> cwidth{}, cindex{};
    std::array<int, 6> cmethod{}, ccompression{};
    std::string VFONTNAME, VFONTSIZE;
    int WORDWRAP = 0;
    std::string aarchives;

    // Tables.
    std::array<tqxshellext, kShellExtRows> qxshellext{};
    int nrqxshellext = kDefaultShellExtRows;
    std::vector<tcloud> clouds;
    std::string qxclouddirectory;
    bool qxclouds = true, disableclouds = false;

    // Language (chosen at start-up).
    std::string QXLAnguage2 = "-", kvlang = "-", usedlanguage;

    // The first activation of the main window is still to run.
    bool Once = true;
    // Help page of what is shown now.
    std::string myhelpfile = "introduction.html";

private:
    template <std::size_t N>
    static std::array<int, N> MakeFilled(int v) {
        std::array<int, N> a;
        a.fill(v);
        return a;
    }
};

TAppState& App();
void ResetAppState();

// Records a temporary file (or a folder, with a trailing '/') to delete at close. The list
// keeps at most 10,000 names; further names are refused (false).
bool AddTempFile(const std::string& name);

// A menu caption as plain text: every '&' removed.
std::string removeand(const std::string& s);
std::string down(const std::string& s);
std::string upper(const std::string& s);

// The user's short date and the time without seconds; empty for a date out of range.
std::string fdatetime(TDateTime d);
// Digits with the locale's thousands separator every three digits from the right.
std::string frmt(const std::string& digits);
std::string frmt(const std::string& digits, const std::string& separator);

// The subfolder name for extracting an archive into a folder of its own (ExtractSubfolderName).
std::string getsubdir(const std::string& filename);
// Whether Folder, named to extract an archive into a folder of its own, lies inside the folder
// its name stands in ("/d/x/" inside "/d/"; "/d/../" does not). Where it does not, the
// extraction stops with SubfolderOutsideMessage.
bool SubfolderLiesInside(const std::string& folder);
std::string SubfolderOutsideMessage(const std::string& folder);
// Whether Path names something other than a regular file or a folder (a FIFO, a device, a
// socket). Reading one may wait forever, so none is ever opened as an archive: it is refused
// with SpecialFileMessage before anything opens it.
bool IsSpecialFile(const std::string& path);
std::string SpecialFileMessage(const std::string& path);

// A dot and exactly two digits, or a dot, a zero and two digits.
bool isnumericext(const std::string& ext);
// The key (App().Ext) of a self-extracting ZIP or JAR program: the engine lists and writes it
// as a ZIP. Every other key is an extension of a format row.
inline const std::string kSelfExtractingKey(kSelfExtractorExtension);
// Files of the encryption tools, each shown as one encrypted file: the two header forms of the
// encryption tool's own files and OpenPGP's.
enum class TEncryptedFile { None, ToolText, ToolBinary, OpenPgp };
// What Ext (with the dot, any case) names: ".qxe", ".qxe2", ".pgp", ".gpg" (one table).
TEncryptedFile EncryptedFileOf(const std::string& ext);
// Whether Ext names a file of the encryption tools.
bool IsEncryptedFileExt(const std::string& ext);
// Whether Ext names a file of the encryption tool's own (either header form).
bool IsEncryptionToolExt(const std::string& ext);

// The stored name of the file an encrypted single file (".qxe", ".qxe2") holds; for other
// names the file's own name without its last four characters.
std::string GetEncryptedFileName(const std::string& FileName);

// Whether the name's extension (no look at the contents) is one of an archive the program opens.
bool isarc(const std::string& name);

// Deletes Dir with everything in it. Links are removed, never followed. Nothing happens for
// an empty name, "/", the home folder, or a name that is not a folder. Failures are ignored.
void DeleteDir(const std::string& dir);

// Always true: the elevation-era behaviour is the one this system follows.
bool IsWindowsVista();
// The user's documents folder, made when missing.
std::string getprogramfilesdirw();

// Opens the help page Page in the language of the interface.
void show_help(const std::string& page);
// The file show_help opens for Page.
std::string HelpFileFor(const std::string& page);

// Starts AppPath with the argument vector AppParams in CurDir and, with MustWait, waits and
// answers its exit code (-1 when it cannot start).
int RunProcess(const std::string& appPath, const std::vector<std::string>& appParams,
               const std::string& curdir, const std::string& operation, bool mustWait);
// Starts AFile with AParameters without waiting. There is no elevation here: the program
// starts with the user's rights. Raises std::system_error when it cannot start.
void RunAsAdmin(QWidget* hWnd, const std::string& aFile, const std::vector<std::string>& aParameters);

} // namespace kv
