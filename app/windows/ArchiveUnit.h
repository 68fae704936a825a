// The archive window's entry table: reading every entry of the open archive (the engine's
// lister, the 7-Zip library, the RAR layer, and the encrypted single files shown as one
// entry), the rows of the folder shown with their folder and up-folder rows, and their order.
//
// A listing is one TArchiveLister: it works on a table of its own, so it can run on a worker
// thread while the window keeps the table it shows; the window takes the new table only when
// the listing is complete. Messages the listing has for the user are collected and shown by
// the window afterwards, on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/Utils.h"

class QWidget;

namespace kv {

class TSevenZip;

// The current entry of the engine's lister when it reports one, as texts it keeps: the row
// takes what it needs from them without copying the entry.
struct TListedEntry {
    std::string_view fFileName; // folders separated by '/'
    std::uint16_t fExternalAttr = 0;
    std::uint32_t fCRC = 0;
    std::string_view fsCompressType;
    bool fEncrypted = false;
    std::int64_t fPackedSize = 0, fUnpackedSize = 0;
    TDateTime GlobalDate = 0;
    std::int64_t Count = 0;
};

// The same entry holding its texts.
struct TListerEntry {
    std::string fFileName; // folders separated by '/'
    std::uint16_t fExternalAttr = 0;
    std::uint32_t fCRC = 0;
    std::string fsCompressType;
    bool fEncrypted = false;
    std::int64_t fPackedSize = 0, fUnpackedSize = 0;
    TDateTime GlobalDate = 0;
    std::int64_t Count = 0;
};

// The message texts of the listing (looked up through the translation layer when shown).
inline constexpr const char* kMsgPassword = "Error: The password is incorrect.";
inline constexpr const char* kMsgFirstVolume = "Please open first volume of this spanned set.";
inline constexpr const char* kMsgCannotOpen =
    "%APPNAME% cannot open this file. It does not appear to be a valid archive.\r\rNote:\rCheck if the "
    "file is not in use.\rIf you are trying to open an EXE file, it may be corrupt or is not in the proper "
    "format.\rIf you are trying to open a multi-volume ZIP archive, please open the last file of the set.";

// One message for the user: its English text and whether it is information (else an error).
struct TListMessage {
    std::string text;
    bool information = false;
    std::string detail; // shown below the text as it is (an engine error and its number)
};

class TArchiveLister {
public:
    // Lists with Sz (the window's 7-Zip binding); the inputs are copied from the shared
    // state by the caller.
    explicit TArchiveLister(TSevenZip& sz);

    // Inputs.
    std::string ZipFileW, Ext, RealArchive, lastpass, curdir = "/";
    int sortorder = 1;
    TDateTime Now = 0;
    // Lists with the engine's own lister: calls Norbeck1Read for each entry; throws the
    // engine's exception when the archive cannot be read. Unset: nothing is listed.
    std::function<void(TArchiveLister& self)> RunNorbeck;

    // The table being made, and the outputs: ZipFileW and lastpass as the listing left
    // them (cleared when the archive cannot be opened), the messages to show.
    std::shared_ptr<TEntryTable> table = std::make_shared<TEntryTable>();
    std::vector<TListMessage> messages;

    // Progress in percent and the running flag, read and cleared from another thread.
    std::atomic<int> progress{0};
    // Entries read so far (every reader adds its rows through NewEntry), read from another
    // thread while the listing runs.
    std::atomic<int> entries{0};
    // Set from another thread: the reading stops at its next entry and the listing leaves an
    // empty table (no archive open, nothing said).
    std::atomic<bool> cancelled{false};
    TFile& NewEntry() {
        entries.store(entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return table->AddEntry();
    }
    // Set while the engine's lister or the RAR layer reads: they cannot say how far they are
    // (the window's bar runs as a marquee meanwhile).
    std::atomic<bool> running{false};
    std::atomic<bool> arc_working{false};

    // CreateFileList's table steps: 4 (read every entry), 5 and 6 (the rows of curdir and
    // the up-folder row, folders first) and 8 (the order).
    void ReadEntries();
    void BuildRows();
    void sortfiles();

    bool sevenziplistarchive(bool full);
    bool rarlistarchive(const std::string& ARCNAME);
    void Norbeck1Read(const TListerEntry& e, std::int64_t Offset, int Filenum);
    void Norbeck1Read(const TListedEntry& e);
    // One folder row for Filename ("name/") unless the folder has its row already; S2
    // receives the folder's path.
    void QXAddDirectory(const std::string& filename, std::string& S2, TDateTime Date);

    // The code the last sortfiles set down in the Sort menu, and the swaps it made.
    int sortchanges = 0;

private:
    void AddPseudoRow();
    void AddUpFolderRow();
    void FoldersFirst();
    // For the entries stored in the folder Path: adds the folder row of curdir they lie in
    // (S2 receives its path) and answers whether they are rows of curdir themselves.
    bool LookAtFolder(std::string_view path, std::string& S2);
    void Fail(const char* text, bool information = false);

    // The text of Text in the table, asked of the table only when it differs from the last
    // one asked for (entries of one folder and one method mostly follow one another).
    struct TLastText {
        const TEntryTable* table = nullptr;
        TTextId id = 0;
    };
    TTextId InternNear(TLastText& last, std::string_view text);
    // What the format of Ext changes in the lister's rows, found once per Ext.
    struct TListedFormat {
        std::string ext;
        bool known = false, encoded = false, noPacked = false, gzip = false;
    };
    const TListedFormat& ListedFormat();

    TSevenZip& fSz;
    std::unordered_set<std::string> afold;
    TLastText fLastPath, fLastMethod;
    TListedFormat fFormat;
};

// Whether archives of Ext are read by the engine's lister: the ZIP family (a self-extracting
// program too), ACE, ARJ, CAB, ZOO, ARC, UUE, BH and GZip.
bool ReadsByEngineLister(const std::string& Ext);

// The engine's lister as a listing runs it: every entry of the lister's ZipFileW reaches
// Norbeck1Read; the engine's exception ends the listing.
std::function<void(TArchiveLister&)> NorbeckListing();

// Runs Work on a worker thread while the calling (window) thread waits in a local event loop
// that keeps the window painting; OnTick runs on the calling thread about every 30 ms while
// Work runs. An exception of Work is thrown again on the calling thread.
void RunOffUiThread(const std::function<void()>& Work, const std::function<void()>& OnTick);

// CreateFileList's table steps for the open archive of the shared state, off the window's
// thread: with Full every entry is read anew; the rows of curdir are built (unless GoJustSort)
// and sorted. The shared table is replaced only when the new one is complete; messages are
// shown afterwards, ZipFileW and lastpass take what the listing left. OnProgress gets, about
// every 30 ms, the percentage, whether a reader that cannot say how far it is runs (running)
// and the entries read so far; it answers false to cancel the reading (a full listing then
// leaves an empty table and no archive open). Answers false when another operation runs
// (arc_working). An engine exception of the listing leaves an empty table and is thrown again.
struct TListProgress {
    int percent = 0;
    bool running = false;
    int entries = 0;
};
bool ListArchiveTable(TSevenZip& sz, const std::function<void(TArchiveLister&)>& RunNorbeck, bool Full,
                      bool GoJustSort, QWidget* Parent,
                      const std::function<bool(const TListProgress&)>& OnProgress = {});

// The order of rows: less answers whether T2 belongs before T1 under Code; quicksort orders
// rows [L, R] of Table's files by it, rows equal under it by name and then in the archive's
// order (both the other way round when Reversed: the caller reverses the rows afterwards).
bool less(const TEntryTable& table, int code, const TFile& t1, const TFile& t2);
void quicksort(TEntryTable& table, int code, int l, int r, int& sortchanges, bool reversed = false);
// Sorts files by Sortorder: folders first by name, file rows by the code, reversed codes
// by reversal. Answers the code the caller keeps (Sortorder itself).
void sortfiles(TEntryTable& table, int sortorder, int& sortchanges);

// A local date-time (days since 1899-12-30) of seconds since 1970 UTC.
TDateTime UnixToLocalDateTime(std::int64_t seconds);

} // namespace kv
