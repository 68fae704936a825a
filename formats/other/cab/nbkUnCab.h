// The CAB reader, TUnCab: extracts cabinets, cabinets behind a stub and sets that go on in
// further cabinets, through the cabinet-extraction interface of the platform layer
// (platform/Cabinet.h, over libmspack).
//
// One _Extract walks the set: the first cabinet is copied with FDICopy, whose notifications
// pick the entries by the masks, open each output through the reader base (a temporary name,
// put in place only when the entry is whole) and close it; a file that goes on in the next
// cabinet is followed there by the interface. Then the next cabinet the set names is copied,
// and so on. The next name is only ever taken as a file name beside the current cabinet, and
// a cabinet already read ends the walk.
//
// Failures: a damaged cabinet (bad checksum, bad data, cut short) reports 25146 "Corrupt input"
// and the entry being written is dropped; an output that cannot be opened cancels the run; a
// cabinet whose read or seek fails reports 25236 through OnError once the interface call has
// returned (the callbacks only record it: nothing unwinds through the library), the entry
// being written is dropped and the run ends; other interface failures end the walk quietly
// (ECabinetError inside). Names are taken as ANSI unless the entry carries the UTF
// flag; '\' separates folders; absolute names and names climbing out with ".." are refused.
#pragma once

#include "engine/nbkUnBase.h"
#include "formats/other/cab/CabFiles.h"
#include "platform/Cabinet.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class INorbeckWalker;

struct TCabStruct {
    std::string CabinetName;
    std::string CabinetDisk;
    std::string CabinetPath;
    std::int32_t setID = 0;
    std::int32_t CabinetNumber = 0;
};

enum TFileCopyAction : std::uint8_t { fcaAbort, fcaSkip, fcaCopy, fcaDefaultCopy };

class TUnCab : public TUnBase {
public:
    TUnCab();
    ~TUnCab() override;

    // --- values of a run -----------------------------------------------------------------
    std::string ActualFilename; // the current entry's name as the cabinet stores it
    TMStream32* oFile = nullptr;
    std::int32_t CabUncompressedSize = 0;
    bool SaveCabStruct = false;
    TCabStruct CabStruct;
    TFileCopyAction CabAction = fcaSkip;
    platform::ERF FErrorBuffer;
    std::int32_t iFolder = -1;
    std::unique_ptr<TCabinetFileHandler> FileHandler;

    // --- the interface's notifications --------------------------------------------------------
    virtual void DoCabinetInfo(const std::string& CabinetName, const std::string& CabinetDisk, bool& Abort,
                               std::int32_t CabinetNumber, std::int32_t setID,
                               const std::string& CabinetPath);
    virtual void DoExtractFile(std::string& CabFilename, std::int32_t UncompressedSize, TCabHandle& Handle,
                               TFileCopyAction& Action, std::uint16_t Attribs, std::uint16_t Time,
                               std::uint16_t Date);
    virtual void DoCloseOutFile(const std::string& CabFilename, TCabHandle FileHandle, bool& Abort,
                                bool Execute, std::int32_t Folder, std::uint16_t Attribs, std::uint16_t Time,
                                std::uint16_t Date);
    virtual void DoNextCabinet(std::string& NextCabinetName, std::string& CabinetPath, bool& Abort,
                               std::int32_t ErrorIndication);
    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;

    void ContextNeeded();
    // A failed call: a user abort is quiet, a corrupt cabinet reports 25146, anything else
    // raises ECabinetError. Answers Result.
    bool CabCheck(bool Result);
    bool IsCabinet(const std::string& FileName, platform::FDICABINETINFO& CabInfo);
    // Totals of the entries the masks select, and the newest date as the archive's date.
    void BuildRecoveryHeadArray(const std::string& ArcName);

    // Callback plumbing (used by the interface's callbacks).
    TCabHandle Notify(platform::FDINOTIFICATIONTYPE Type, platform::FDINOTIFICATION& N);
    TCabHandle Collect(platform::FDINOTIFICATIONTYPE Type, platform::FDINOTIFICATION& N);
    std::uint32_t WriteOut(const void* Buffer, std::uint32_t Count);
    bool fCollecting = false;

    // A read or seek of a cabinet that failed inside a callback: recorded there, reported by
    // ReportCallbackFault after the interface call (25236 with "StdFdiRead error" or
    // "StdFdiSeek error", once a run), and the run ends.
    enum TCallbackFault : std::uint8_t { cfNone, cfRead, cfSeek };
    void NoteCallbackFault(TCallbackFault Fault) noexcept;

private:
    bool Copy(const std::string& Cabinet, bool Collect);
    // The entry name in this system's form: the code page's or UTF-8 text, '/' separators.
    std::string EntryName(const std::string& Stored, std::uint16_t Attribs) const;
    void DropOutput();
    // Reports a recorded callback fault; true when there was one.
    bool ReportCallbackFault(const std::string& Cabinet);

    struct TContextDeleter {
        void operator()(platform::TFdiContext* c) const { platform::FDIDestroy(c); }
    };
    std::unique_ptr<platform::TFdiContext, TContextDeleter> fContext;
    std::string fEntryName;
    TCallbackFault fCallbackFault = cfNone;
    bool fFaultReported = false;
};

// The lister's walker of cabinets and cabinet sets.
std::unique_ptr<INorbeckWalker> MakeCabNorbeckWalker();

} // namespace kv
