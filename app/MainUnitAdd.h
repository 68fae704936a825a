// Adding and deleting at the top level: the helpers around TMainForm::AddFiles and
// TMainForm::DeleteFiles (both in MainUnitAddFiles.cpp; these helpers in MainUnitAdd.cpp), the
// folder walk that fills a writer's list, the rebuild of solid 7z archives, and the small name
// routines of the main window (NewArchiveName in MainUnit.cpp).
//
// Roads: the format table's row of the name says who writes it. 7z, the compressed single
// files (and so compressed TARs) and RAR go to the main window's TSevenZip; ZIP, ZIPX and
// ".exe" to TZip (TZipSplitter for a new archive cut into volumes), JAR to TJar; LHA, CAB, BH
// and plain TAR to the engine's writers. A name no road writes is refused with 25244 before
// anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kv {

class TSevenZip;
struct TFormatRow;

// The archive name's road, by its lower-case extension (with its dot).
enum class TAddRoad { None, SevenZip, Writer };
TAddRoad AddRoadOf(const std::string& ext);
// The format table's row whose writer the Writer road uses for the extension: ".exe" is a
// self-extracting ZIP. Null for an extension no row owns.
const TFormatRow* WriterRowOf(const std::string& ext);

// The compressed TAR a name stands for, as the format rows say (TarInName): the usual
// extension of the compressor's row (".gz", ".bz2", ".xz", ".z") and the name of the TAR
// inside it (file name only). Empty Outer when the name is no compressed TAR. Double suffixes
// (x.tar.gz, x.tar[1].gz) and the single ones (".tgz", ".tbz", ".tbz2", ".txz", ".taz") are
// both known.
struct TCompressedTarName {
    std::string Outer;
    std::string InnerTar;
};
TCompressedTarName CompressedTarOf(const std::string& filename);

// ZIP method indexes of AddFiles beyond the add page's 0 (deflate) and 1 (store): the ZIPX
// methods the batch and convert pages offer. Indexes 2 to 5 keep the writer's default deflate.
inline constexpr int kAddZipLZMA = 6, kAddZipBz2 = 7, kAddZipPPMd = 8, kAddZipWavPack = 9;

// For its life, AddFiles leaves the files Names out of what it adds (besides the archive it
// writes, which it always leaves out): the final archive of a two-step write.
class TAddLeaveOut {
public:
    explicit TAddLeaveOut(std::vector<std::string> names);
    ~TAddLeaveOut();
    TAddLeaveOut(const TAddLeaveOut&) = delete;
    TAddLeaveOut& operator=(const TAddLeaveOut&) = delete;

private:
    std::size_t fCount;
};
// The archives AddFiles leaves out now: those of the running AddFiles and of every live
// TAddLeaveOut.
const std::vector<std::string>& AddLeftOut();

// Volume sizes of the add page's spanning box. 7z and RAR: index 0..7 of their table (7 is the
// custom size in kB); ZIP: index 1..8 of its own (8 custom). 0 when the index or the custom size
// makes no volumes; -1 when the custom size is not a whole number.
std::int64_t SevenZipSpanSize(int spanningmode, const std::string& spanningsize);
std::int64_t ZipPartSize(int spanningmode, const std::string& spanningsize);

// The folder walk of AddFiles: Dir (ending in '/') and what lies in it go into List. The root
// adds nothing. With Recurse subfolders are walked; without it they are added as names.
// Links are added as names and never followed; errors of the walk are ignored.
void SelectDir(std::vector<std::string>& list, const std::string& dir, bool inchidden, bool recurse);
// Dir and everything below it into the component's list.
void SevenZipSelectDirectory2(TSevenZip& sz, const std::string& dir);

// Rebuilds a solid 7z archive before new items are added (see MainUnitAdd.cpp): an empty
// string when no rebuild is needed, "-1" when the rebuild failed (nothing is to be written),
// else the folder the rebuilt contents lie in; the component then writes the rebuilt archive
// and the caller puts it in the place of oldsolidname.
std::string preparesolid(TSevenZip& sz, bool checksize);

// The RAR packer: an executable "rar" on the search path or in the usual program folders;
// empty when there is none.
std::string getrarpath();
// Whether a touch screen is attached (the default of the touch-mode option).
bool gettouchmode();
// The name of a new archive chosen in the save dialog with the filter FilterIndex (1-based):
// the format's extension is added where the name lacks it.
std::string NewArchiveName(const std::string& name, int filterIndex);
// The default archive name for a list of items: the first item's folder + its name without
// extension, or with several items that folder's own name. Result unchanged for no items.
void getfilename(const std::vector<std::string>& items, std::string& result);
// A file's size as "12 bytes", "3 KB", "5 MB", "2 GB" (rounded half to even, thousands
// separators).
std::string mygetfilesize(const std::string& path);

// A new private folder (mode 0700) under the program's temporary folder, ending in '/'; empty
// when none could be made.
std::string MakePrivateFolder(const std::string& prefix);
// Runs one engine call on the operation runner's worker while this thread waits; false when
// another operation runs.
bool RunEngine(const std::function<void()>& work);

// Hooks that tests set.
struct TAddHooks {
    // Progress of the running add or delete (by file, by archive; 0-100).
    std::function<void(int byFile, int byArchive)> OnProgress;
    // Asked for a new password when encryption is chosen and none is remembered, in place of
    // the password page; false when the user declined.
    std::function<bool(std::string& password)> AskNewPassword;
};
TAddHooks& AddHooks();

// Asks for a new password (through the hook, else the password page over Host, typed twice)
// and keeps it in lastpass; false when none was given.
bool AskForNewPassword(QWidget* host);

// Says an engine error of a writing command: its number, its text (a path that is no file
// named by what it is) and Detail (MainUnitAddFiles.cpp).
void ShowError(int code, const std::string& detail);

} // namespace kv
