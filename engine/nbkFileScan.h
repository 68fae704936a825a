// The directory scanner and the engine's wildcard matcher.
//
// Matcher: '*' stands for any run of characters, '?' for exactly one; letters a to z match
// their upper-case form, every other character only itself. Masks and names are matched on
// Unicode code points, so a character of any script is one character and matches only itself.
//
// Scanner: turns folder + mask lines (FileSpec) or one folder with a comma-separated mask list
// (FileMask) into the files found below them, handing each to an update-list callback (by
// default: the sorted result list FilesList).
//
// How the file system maps onto the scan:
// - An item's attribute word: 0x10 folder, 0x20 regular file, 0x01 when no write permission
//   bit is set, 0x02 for a name starting with '.', 0x400 (reparse point) for a symbolic link,
//   and only 0x04 (system) for a device, pipe or socket. The default sets thus take regular
//   files (hidden ones too) and reject links, devices, pipes and sockets.
// - A link to a folder is never descended into, whatever the sets say, and no folder is
//   entered twice in one pass (a bind mount over an ancestor cannot loop). Folders are opened
//   without following links.
// - A folder's items are visited in byte order of their names.
// - FileSpec lines group by their folder compared case-sensitively, like every path here.
// - There are no drives: soScanDrvs scans the root folder "/".
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"

namespace kv {

// Raised for a mask with more than 30 wildcards: "'%s' is an invalid mask at (%d)".
class EMaskException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One compiled mask.
class TInternalMask {
public:
    // Compiles Mask (UTF-8); raises EMaskException when it is invalid.
    explicit TInternalMask(const std::string& mask);
    // A name without '.' gets one appended when the mask ends with '.', so "*." matches
    // names without an extension.
    bool Matches(const std::string& fileName) const;

    // The longest mask has this many wildcards.
    static constexpr int kMaxWildCards = 30;

private:
    enum TMaskStateKind : std::uint8_t { msLiteral, msAny };
    struct TMaskState {
        bool SkipTo;
        TMaskStateKind Kind;
        char32_t Literal;
    };

    void InitMaskStates(const std::string& mask);
    bool MatchesMaskStates(const std::u32string& name) const;

    std::vector<TMaskState> fMaskStates;
    bool CheckExts = false;
};

// Whether FileName matches Mask: an empty mask matches every name; a mask without '*' and
// '?' matches a name equal to it ignoring case; Name + "*" and Name + "*.*" match Name;
// otherwise the compiled mask decides, and an invalid mask matches nothing.
bool MatchesMask(const std::string& fileName, const std::string& mask);

// One compiled mask of a scan's mask collection.
class TMultiMask {
public:
    explicit TMultiMask(const std::string& mask) : Mask(mask) {}
    TInternalMask Mask;
};
using TMaskCollection = std::vector<TMultiMask>;

// Five characters A, D, H, R, S for the bits 0x20, 0x10, 0x02, 0x01 and 0x04; '-' for a clear bit.
std::string GetFileAttrStr(std::uint32_t attr);

// ---------------------------------------------------------------------------
// Result list

// One found file, or a folder (empty FileName, FullPath its own path with a trailing '/').
struct TFileObject {
    std::string FileName;
    std::string FullPath; // the folder with a trailing '/'
    std::uint32_t FileSizeLow = 0;
    std::uint32_t FileSizeHigh = 0;
    std::uint32_t FileAttr = 0;
    std::uint32_t FileTime = 0; // local DOS date-time, date in the high 16 bits

    std::uint64_t FileSize() const { return (std::uint64_t{FileSizeHigh} << 32) | FileSizeLow; }
};

class TBaseFilesList {
public:
    virtual ~TBaseFilesList() = default;
    virtual int Add(std::unique_ptr<TFileObject> item) = 0;
    virtual void DeleteItem(int index) = 0;
    virtual void ClearList() = 0;
    virtual void Sort() = 0;
};

// Owns its items. Unsorted it keeps them in the order added; sorted it inserts each new item
// before the items equal to it.
class TFilesList : public TBaseFilesList {
public:
    int Add(std::unique_ptr<TFileObject> item) override;
    // Ignored when Index is out of range.
    void DeleteItem(int index) override;
    void ClearList() override;
    void Sort() override;
    // Negative, 0 or positive by the current order; soUnsort finds every pair equal.
    int Compare(const TFileObject& item1, const TFileObject& item2) const;
    // Index receives the lowest position whose item is not less than Item; the answer tells
    // whether an equal item exists.
    bool Find(const TFileObject& item, int& index) const;

    int Count() const { return static_cast<int>(fItems.size()); }
    const TFileObject& Items(int index) const { return *fItems.at(static_cast<std::size_t>(index)); }

    bool SortCaseSensitive() const { return fSortCaseSensitive; }
    void SetSortCaseSensitive(bool value);
    TnbkSortOptions Sorted() const { return fSorted; }
    // Re-sorts the whole list when the order changes.
    void SetSorted(TnbkSortOptions value);

private:
    std::vector<std::unique_ptr<TFileObject>> fItems;
    bool fSortCaseSensitive = false;
    TnbkSortOptions fSorted = soUnsort;
};

// ---------------------------------------------------------------------------
// Scanner

enum TfsScanOptions : std::uint8_t { soScanDir, soScanDrvs };

// What the scan found about one item, handed to the update-list callback.
struct TFindData {
    std::string Name;          // the bare name
    std::uint32_t Attr = 0;    // the attribute word (see the top of this file)
    std::uint64_t Size = 0;    // 0 for a folder
    std::time_t LastWrite = 0; // modification time, seconds since 1970 (UTC)
};

class TnbkFileScan;
using TOnScanFileEvent = std::function<void(TObject* Sender, const std::string& Name, std::int32_t FilesCount,
                                            std::int64_t FilesSize)>;
using TOnFinishedEvent =
    std::function<void(TObject* Sender, std::int32_t FilesCount, std::int64_t FilesSize)>;
using TOnRootDirChange = std::function<void(TObject* Sender, const std::string& Dir)>;
using TOnRecurseDir = std::function<void(TObject* Sender, const std::string& Dir)>;
// True: the item was taken and is counted. Dir ends with '/'.
using TUpdateFilesList =
    std::function<bool(TObject* Sender, const std::string& Dir, void* pHeaderObj, const TFindData& FindData)>;
using TScanMaskCollection =
    std::function<void(const std::string& Dir, std::uint32_t Attr, const TMaskCollection& Masks)>;

class TnbkFileScan : public TObject {
public:
    TnbkFileScan();
    ~TnbkFileScan() override;
    TnbkFileScan(const TnbkFileScan&) = delete;
    TnbkFileScan& operator=(const TnbkFileScan&) = delete;

    // Runs one scan from an empty list and zero counters; OnFinished is raised at its end, also
    // when an invalid mask (EMaskException) ends it.
    virtual void Scan();
    // Sets the flag behind pCancel: the scan ends after the current item.
    virtual void Stop();
    const std::string& RootDir() const { return fRootDir; }
    // Appends '/' to a non-empty folder.
    virtual void SetRootDir(const std::string& dir);

    TnbkSortOptions Sorted() const { return fFilesList.Sorted(); }
    // Re-sorts the list; raises OnFinished again when the list is not empty.
    void SetSorted(TnbkSortOptions value);
    const std::vector<std::string>& FileSpec() const { return fFileSpec; }
    // Copies the lines and clears FileMask.
    void SetFileSpec(const std::vector<std::string>& lines);
    const std::string& FileMask() const { return fFileMask; }
    // Clears FileSpec.
    void SetFileMask(const std::string& mask);
    const TnbkFileAttributes& Attributes() const { return fAttributes; }
    void SetAttributes(const TnbkFileAttributes& value) { fAttributes = value; }
    void SetAttribute(TnbkFileAttribute attr, bool value);
    const TnbkFileAttributes& AttributesEx() const { return fAttributesEx; }
    void SetAttributesEx(const TnbkFileAttributes& value) { fAttributesEx = value; }
    void SetAttributeEx(TnbkFileAttribute attr, bool value);

    // Whether an item with attribute word Attr passes the sets.
    bool AttributesAdmit(std::uint32_t attr) const;

    bool IncludeHiddenDirs = false;
    bool UpdateList = true;
    TfsScanOptions ScanOptions = soScanDir;
    bool RecurseDirs = true;
    bool StoreEmptySubDirs = false;
    TRelativeDir RelativeDir = byList; // carried for the writer
    std::int32_t FilesCount() const { return fFilesCount; }
    std::int64_t FilesSize() const { return fFilesSize; }
    TFilesList& FilesList() { return fFilesList; }
    void* pHeaderObj = nullptr; // handed to the callback untouched
    bool* pCancel = &fCancel;

    TOnScanFileEvent OnScanFile;
    TOnFinishedEvent OnFinished;
    TOnRootDirChange OnRootDirChange;
    TOnRecurseDir OnRecurseDir;

    // Filled at construction with the scanner's own operations; a writer replaces them.
    TScanMaskCollection ScanMaskCollection;
    TUpdateFilesList UpdateFilesList;

protected:
    virtual void DoScanMaskCollection(const std::string& dir, std::uint32_t attr,
                                      const TMaskCollection& masks);
    virtual bool DoUpdateFilesList(TObject* sender, const std::string& dir, void* headerObj,
                                   const TFindData& findData);

private:
    using TFolderId = std::pair<std::uint64_t, std::uint64_t>; // device, inode
    bool Cancelled() const { return pCancel != nullptr && *pCancel; }
    void ScanDir(int dirFd, const std::string& dir, const TMaskCollection& masks,
                 std::set<TFolderId>& visited);
    void ProcessItem(const std::string& dir, const TFindData& item, const TMaskCollection& masks);
    void ScanFileSpec();

    TFilesList fFilesList;
    std::vector<std::string> fFileSpec;
    std::string fFileMask = "*";
    std::string fRootDir = "/";
    TnbkFileAttributes fAttributes{fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted};
    TnbkFileAttributes fAttributesEx{fsReparsePoints};
    std::int32_t fFilesCount = 0;
    std::int64_t fFilesSize = 0;
    bool fCancel = false;
};

// Splits a FileMask text at ',': spaces before a mask and after it are dropped; text between
// two adjacent commas is an empty mask; a trailing comma adds nothing.
std::vector<std::string> SplitMaskText(const std::string& text);

} // namespace kv
