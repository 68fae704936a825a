// The CAB writer, TMakeCab, and the cabinet file-I/O layer it shares with the CAB reader.
//
// TMakeCab drives the cabinet-creation interface of the platform layer (platform/Cabinet.h):
// it opens a context for the archive, adds each scanned file with the compression type word
// of the chosen method, flushes and closes. The interface calls back for every file it reads
// or writes; those calls go through a TCabinetFileHandler, and the writer adds three things
// around them:
//   - the cabinets are written as new temporary files beside their targets and renamed over
//     them only when the whole set was written, so a failed or cancelled run leaves the old
//     cabinet as it was;
//   - the interface's spool files are exclusive files in the private temporary folder, deleted
//     with the context;
//   - every call's result is checked (CabCheck): a failure is reported with a numbered error
//     and the run counts nothing written.
// Names are stored in the ANSI code page when that is exact, else as UTF-8 with the CFFILE
// UTF flag; '/' is stored as '\'.
//
// A cabinet cannot be changed in place, so adding to, freshening, moving into or deleting from
// an existing one rebuilds it: its records are listed (ArcToList), its entries decoded by the
// CAB reader into a private temporary folder, and every entry the run keeps is packed again
// from there, in its old place, with its stored name, date, time and attributes and the run's
// method. The new cabinet replaces the old one only when whole; a damaged old cabinet, a
// cancel or a failure leave it as it was. A cabinet of a set is refused (it would lose the
// other parts). Deleting every entry removes the cabinet: a cabinet cannot be empty.
#pragma once

#include "engine/nbkCompBase.h"
#include "formats/other/cab/CabFiles.h"
#include "platform/Cabinet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

class TCabInterface : public TCompBase {
public:
    TCabInterface();
    platform::ERF FErrorBuffer;
    std::unique_ptr<TCabinetFileHandler> FFileHandler;
    // Reports a failed interface call once with its number; answers Result.
    virtual bool CabCheck(bool Result);

protected:
    bool fReported = false;
    bool fOpenReported = false; // a source that could not be opened was reported already
    bool fNoNextHandler = false;
};

enum TCompressionType : std::uint8_t { ctStore, ctMsZip, ctLzx };

using TGetNextCabinetEvent =
    std::function<void(TObject* Sender, platform::CCAB& CabParameters, std::string& NewCabFileName,
                       std::int32_t PreviousCabEstimatedSize, bool& AbortCreation)>;

class TMakeCab : public TCabInterface {
public:
    TMakeCab();
    ~TMakeCab() override;

    // --- properties ----------------------------------------------------------------
    std::int32_t LzxLevel() const { return fLzxLevel; }
    void SetLzxLevel(std::int32_t Value); // clamped to 15..21
    TCompressionType QuantumType() const { return fQuantumType; }
    void SetQuantumType(TCompressionType Value) { fQuantumType = Value; }
    std::int32_t QuantumLevel() const { return fQuantumLevel; }
    void SetQuantumLevel(std::int32_t Value); // <= 0 -> 1, > 7 -> 7
    std::int32_t QuantumMemory() const { return fQuantumMemory; }
    void SetQuantumMemory(std::int32_t Value); // clamped to 10..21
    bool FailOnIncompressible = true;
    TGetNextCabinetEvent OnGetNextCabinet;

    // --- values of a run ---------------------------------------------------------------
    std::int32_t CabUncompressedSize = 0;
    bool NewArchive = false;

    // The compression type word for Method (0 for a method outside the allowed set; the
    // method name and number are then left as they are).
    std::uint16_t CompressionTypeWord(TCompressMethod Method);

    // --- the cabinet, step by step ---------------------------------------------------------
    // Each answers whether the interface call succeeded (a failure is reported).
    bool Open(const std::string& CabinetFileName, const std::string& DiskName, std::int32_t setID,
              std::int32_t FolderThreshold, std::int32_t MaximumCabSize);
    bool AddFile(const std::string& SourceFileName, const std::string& DestFileName, std::int32_t Options);
    // Puts the written cabinets in place of their targets when the call succeeded.
    bool FlushCabinet(bool GetNextCabinet);
    bool FlushFolder();
    // Ends the context; cabinets not yet in place are dropped.
    void Close();

    // --- the interface's requests ---------------------------------------------------------
    virtual void doGetNextCabinet(platform::CCAB& CabParameters, std::string& NewCabFileName,
                                  bool& AbortCreation, std::int32_t PreviousCabEstimatedSize);
    virtual void doGetTempFile(std::string& TempFilename, bool& Success);
    virtual TCabHandle doGetOpenInfo(const std::string& FileName, std::uint16_t& Date, std::uint16_t& Time,
                                     std::uint16_t& Attribs, int& Error);

    // --- the writer's hooks ------------------------------------------------------------------
    void SetArcType(TArcType) override { fArcType = atCab; }
    void _Compress(TCompressHeaderObj* pHeaderObj) override;
    // Packs a kept entry of the old cabinet again from its decoded copy.
    void doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                 std::int32_t Index) override;
    // The old cabinet's records as kept entries (marked for deletion by the masks for swDelete).
    void ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) override;
    void ExecuteCompression(TMStream32* ArcFile, TMStream32* TempFile,
                            TCompressHeaderObj* pHeaderObj) override;
    void SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) override;
    std::int32_t GetHeadSize() override { return 36; }
    void PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                  TCompressHeaderObj* pHeaderObj) override;
    void doFinish(TCompressHeaderObj*) override {}
    std::int32_t GetLocalHeaderSize() override { return 36; }
    bool doCleanUp(TMStream32*, TMStream32*, TCompressHeaderObj*) override { return true; }
    std::uint8_t* GetHeadPtr() override { return CFHeader; }
    void GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) override;
    bool CabCheck(bool Result) override;
    // Listing (swRead): the cabinet's CFFILE records one by one (name, sizes, date, attributes).
    bool ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) override;

    // Callback plumbing (used by the interface's callbacks).
    TCabHandle CabOpen(const char* Name, int OpenFlag, int Mode, int* Err);
    std::uint32_t CabRead(TCabHandle Handle, void* Buffer, std::uint32_t Count, int* Err);
    std::uint32_t CabWrite(TCabHandle Handle, const void* Buffer, std::uint32_t Count, int* Err);
    long CabSeek(TCabHandle Handle, long Distance, int SeekType, int* Err);
    int CabClose(TCabHandle Handle, int* Err);
    int CabDelete(const char* Name, int* Err);
    int CabNextCabinet(platform::CCAB* Cab, unsigned long PrevSize);

private:
    // An entry of the old cabinet: its decoded copy and the record values it is packed with.
    struct TOldEntry {
        std::string Source;
        std::uint32_t Size = 0;
        std::uint16_t Date = 0;
        std::uint16_t Time = 0;
        std::uint16_t Attribs = 0;
    };
    // Lists the existing cabinet and decodes the entries the run keeps; false (reported) when
    // it is a cabinet of a set, damaged or cannot be decoded whole.
    bool LoadOldCabinet(TCompressHeaderObj* pHeaderObj);
    void DropOldEntries();
    void DropPendingCabinets();
    bool CommitPendingCabinets();

    std::uint8_t CFHeader[36] = {};
    struct TContextDeleter {
        void operator()(platform::TFciContext* c) const { platform::FCIDestroy(c); }
    };
    std::unique_ptr<platform::TFciContext, TContextDeleter> fContext;
    std::int32_t fLzxLevel = 21;
    TCompressionType fQuantumType = ctMsZip;
    std::int32_t fQuantumLevel = 7;
    std::int32_t fQuantumMemory = 21;
    bool fNameUtf8 = false;
    std::set<std::string> fSpoolFiles;
    struct TPendingCabinet {
        std::string Temp;
        std::string Target;
    };
    std::vector<TPendingCabinet> fPendingCabinets;
    std::string fCabinetFolder;
    std::int32_t fListLeft = -1; // records still to list (-1: the header is next)
    std::vector<TOldEntry> fOldEntries;
    const TOldEntry* fOldEntry = nullptr; // the old entry being packed again
    std::string fOldFolder;               // the decoded old entries
};

} // namespace kv
