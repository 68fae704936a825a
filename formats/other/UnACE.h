// TUnACE: the engine reader of ACE archives. It drives the ACE library (platform/unacev2)
// for one extraction and turns the library's callbacks into the engine's events: begin,
// progress, overwrite, password, next volume, end.
//
// The library is bound anew for each extraction and reports through four callbacks that
// reach this reader through the library's object pointer. The reader walks the archive's
// headers itself first (GetArchiveTotals) for the totals and the folders to create.
//
// Entries the reader refuses at their start (not selected, excluded, skipped by OnBegin or by
// the overwrite rules, a name the safe-path routine refuses) are answered "no": the library
// then writes nothing for them. A renamed entry is written straight under its new name.
#pragma once

#include "engine/nbkFormatHooks.h"
#include "engine/nbkUnBase.h"
#include "platform/unacev2/UnAceV2.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class INorbeckWalker;

// The fixed part of an ACE file block as the totals walk reads it (35 bytes).
struct TAceFHead {
    static constexpr std::size_t kSize = 35;
    std::uint16_t HEAD_CRC = 0;
    std::uint16_t HEAD_SIZE = 0;
    std::uint8_t HEAD_TYPE = 0;
    std::uint16_t HEAD_FLAGS = 0;
    std::uint32_t pSize = 0;
    std::uint32_t Size = 0;
    std::uint32_t FTIME = 0;
    std::uint32_t Attr = 0;
    std::uint32_t CRC32 = 0;
    std::uint32_t TECH = 0;
    std::uint16_t RESERVED = 0;
    std::uint16_t FNAME_SIZE = 0;
    void Read(const unsigned char* p);
};

// The ACE archive (main) header as the totals walk reads it (38 bytes are read).
struct TAceMHead {
    static constexpr std::size_t kSize = 38;
    std::uint16_t HEAD_CRC = 0;
    std::uint16_t HEAD_SIZE = 0;
    std::uint8_t HEAD_TYPE = 0;
    std::uint16_t HEAD_FLAGS = 0;
    void Read(const unsigned char* p);
};

class TUnACE : public TUnBase {
public:
    TUnACE();
    ~TUnACE() override;

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;

    bool LoadAceDll();
    void UnLoadAceDll();
    bool GetArchiveTotals(const std::string& ArcName);

    // The file list handed to the library: each mask followed by a carriage return, "*"
    // when FileSpec is empty.
    const std::string& FileSpecList() const { return fFileSpecList; }
    void BuildFileSpecList();

    // The current entry's header values.
    struct TAceEntry {
        std::uint64_t Size = 0;
        std::uint64_t pSize = 0;
        std::uint32_t FTIME = 0;
    } AceFHeader;

    // The callbacks the library calls (Obj of its global data is the reader).
    static int InfoProc(TAceCallback* Info);
    static int ErrorProc(TAceCallback* Error);
    static int RequestProc(TAceCallback* Request);
    static int StateProc(TAceCallback* State);

private:
    bool Selected(const std::string& Name);
    int CallAceInitDll();
    int CallACEExtract(const std::string& ArchiveName, const std::string& DestinationDir,
                       const std::string& DecryptPassword, int DoExcludePath);
    int CallACEVerify(const std::string& ArchiveName);

    int doInfo(TAceCallback* Info);
    int doRequestArchive(TAceCallback* Request);
    int doRequestArchivedFile(TAceCallback* Request);
    int doState(TAceCallback* State);
    int doTypeArchivedFile(TAceCallback* State);
    void doTypeProgress(TAceCallback* State);
    void doTypeCrc(TAceCallback* State);
    void RemoveCreatedDirs(const std::string& Dir);
    void doOnEnd_Local(bool CrcPass, std::uint32_t FileAttr);

    TAceInitDllProc AceInitDllProc = nullptr;
    TAceReadArchiveDataProc AceReadArchiveDataProc = nullptr;
    TAceListProc AceListProc = nullptr;
    TAceTestProc AceTestProc = nullptr;
    TAceExtractProc AceExtractProc = nullptr;
    bool fDllLoaded = false;

    std::vector<char> CommentBuf = std::vector<char>(8192);
    std::uint32_t LocalDate = 0;
    std::string fFileSpecList;
    bool IsRenamedFile = false;
    bool IsValidFilespec = false;
    std::int32_t fFileCount = 0;
    std::string fExtractFilename;
    std::int64_t fFileBytesProcessed = 0;
    bool fExtractDirExists = false;
    std::uint32_t fEntryAttr = 0;
    std::string fDecryptPassword;
    TMStream32* fTestOut = nullptr;
};

// The lister's walker of ACE archives and volume sets.
std::unique_ptr<INorbeckWalker> MakeAceNorbeckWalker();

// What the engine asks of ACE: the names of its methods and its volume names (".c01").
const TEngineFormat& AceEngineFormat();

} // namespace kv
