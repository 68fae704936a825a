// The callback objects TSevenZip hands to the library, and the guard that lets one
// operation run at a time. Each callback holds the component it works for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "formats/other/FileStreams.h"
#include "platform/SafePath.h"

namespace kv {

class TSevenZip;

// Marks Component as the running one (ME) for its lifetime. A component may nest its own
// operations; another component's operation meanwhile is Busy.
class TOperationGuard {
public:
    explicit TOperationGuard(TSevenZip* component);
    ~TOperationGuard();
    TOperationGuard(const TOperationGuard&) = delete;
    TOperationGuard& operator=(const TOperationGuard&) = delete;
    bool Busy() const { return fBusy; }

private:
    TSevenZip* fComponent;
    bool fOwner = false;
    bool fBusy = false;
};

std::int64_t FileTimeToUnixNs(const sz::FILETIME& ft);
sz::FILETIME UnixNsToFileTime(std::int64_t ns);

class TArchiveOpenCallback final : public sz::TComObject,
                                   public sz::IArchiveOpenCallback,
                                   public sz::ICryptoGetTextPassword {
public:
    explicit TArchiveOpenCallback(TSevenZip* owner) : fOwner(owner) {}
    sz::HRESULT QueryInterface(const sz::GUID& iid, void** object) noexcept override;
    KV_SZ_REFCOUNT
    sz::HRESULT SetTotal(const std::uint64_t*, const std::uint64_t*) noexcept override { return sz::S_OK; }
    sz::HRESULT SetCompleted(const std::uint64_t*, const std::uint64_t*) noexcept override {
        return fOwner->FCancel ? sz::E_ABORT : sz::S_OK;
    }
    sz::HRESULT CryptoGetTextPassword(sz::BSTR* password) noexcept override;

private:
    TSevenZip* fOwner;
};

class TArchiveExtractCallback final : public sz::TComObject,
                                      public sz::IArchiveExtractCallback,
                                      public sz::ICryptoGetTextPassword {
public:
    TArchiveExtractCallback(TSevenZip* owner, bool testMode) : fOwner(owner), fTestMode(testMode) {}
    sz::HRESULT QueryInterface(const sz::GUID& iid, void** object) noexcept override;
    KV_SZ_REFCOUNT
    sz::HRESULT SetTotal(std::uint64_t total) noexcept override;
    sz::HRESULT SetCompleted(const std::uint64_t* completeValue) noexcept override;
    sz::HRESULT GetStream(std::uint32_t index, sz::ISequentialOutStream** outStream,
                          std::int32_t askExtractMode) noexcept override;
    sz::HRESULT PrepareOperation(std::int32_t) noexcept override { return sz::S_OK; }
    sz::HRESULT SetOperationResult(std::int32_t opRes) noexcept override;
    sz::HRESULT CryptoGetTextPassword(sz::BSTR* password) noexcept override;
    // Closes the file of the current item, if one is open; an item not committed is removed.
    void CloseOutput();
    // Sets the stored times of the folders extracted, deepest first (after their contents).
    void SetFolderTimes();
    // Reports a failed item whose result the library did not ask for (it asks only for items
    // that got a stream, in some formats).
    void ReportPendingFailure();

private:
    // Completes the current item's file (link data, mode, time) and puts it in place; false
    // when it could not be.
    bool FinishOutput();

    TSevenZip* fOwner;
    bool fTestMode;
    std::string fLastName;
    sz::TComPtr<TOutFileStream> fOutput;
    TSafeOutputFile fSafe;                         // the current item's file, under a temporary name
    std::string fBase;                             // the target folder
    std::string fEntry;                            // the current item's name below fBase
    std::string fPath;                             // the current item's path in the archive
    std::string fSymLink;                          // the current item's link target (a symbolic link)
    std::string fHardLink;                         // the archive path the current item is a hard link of
    bool fItemFailed = false;                      // the current item's output failed (already counted)
    bool fFailurePending = false;                  // ... and OnEnd has not reported it yet
    std::map<std::string, std::string> fExtracted; // archive path -> name below fBase
    std::vector<std::pair<std::string, std::int64_t>> fFolders; // folders and their stored times
};

class TArchiveUpdateCallback final : public sz::TComObject,
                                     public sz::IArchiveUpdateCallback,
                                     public sz::ICryptoGetTextPassword2 {
public:
    explicit TArchiveUpdateCallback(TSevenZip* owner) : fOwner(owner) {}
    sz::HRESULT QueryInterface(const sz::GUID& iid, void** object) noexcept override;
    KV_SZ_REFCOUNT
    sz::HRESULT SetTotal(std::uint64_t total) noexcept override;
    sz::HRESULT SetCompleted(const std::uint64_t* completeValue) noexcept override;
    sz::HRESULT GetUpdateItemInfo(std::uint32_t index, std::int32_t* newData, std::int32_t* newProps,
                                  std::uint32_t* indexInArchive) noexcept override;
    sz::HRESULT GetProperty(std::uint32_t index, sz::PROPID propID, sz::PROPVARIANT* value) noexcept override;
    sz::HRESULT GetStream(std::uint32_t index, sz::ISequentialInStream** inStream) noexcept override;
    sz::HRESULT SetOperationResult(std::int32_t operationResult) noexcept override;
    sz::HRESULT CryptoGetTextPassword2(std::int32_t* passwordIsDefined, sz::BSTR* password) noexcept override;

private:
    TSevenZip* fOwner;
    sz::TComPtr<TInFileStream> fInput;
};

} // namespace kv
