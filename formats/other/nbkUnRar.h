// RAR archives (plain, self-extracting, volume sets, format 5 included) read through the
// unrar library layer (platform/unrar/UnRarLib.h).
//
// The library's functions are reached through the function variables below, bound at start
// to the layer, or to placeholders when the library is missing (a test switch). TUnRar is
// the reader the extract command creates; RarGetList lists an archive for the lister.
//
// The library calls back into the reader that runs (Me): one RAR operation at a time.
//
// Where this reader differs from a plain walk of the library: entries that are not selected
// or that OnBegin refuses are passed over without decoding (no password is asked for them);
// an entry the library cannot open fails alone and the walk goes on; listing reports its
// errors through the lister's OnError. The library layer decrypts nothing: an encrypted entry
// (or an archive with encrypted names) fails with 25327 and the reason, not as a wrong
// password, and the password is asked at most once per operation.
#pragma once

#include "engine/nbkFormatHooks.h"
#include "engine/nbkUnBase.h"
#include "platform/unrar/UnRarLib.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class INorbeckWalker;

// The library's functions, as the engine calls them.
using TRAROpenArchiveEx = unrar::RARHANDLE (*)(unrar::RAROpenArchiveDataEx*);
using TRARCloseArchive = int (*)(unrar::RARHANDLE);
using TRARReadHeaderEx = int (*)(unrar::RARHANDLE, unrar::RARHeaderDataEx*);
using TRARProcessFileW = int (*)(unrar::RARHANDLE, int, const wchar_t*, const wchar_t*);
using TRarSetCallback = void (*)(unrar::RARHANDLE, unrar::UNRARCALLBACK, std::intptr_t);

extern TRAROpenArchiveEx RAROpenArchiveEx;
extern TRARCloseArchive RARCloseArchive;
extern TRARReadHeaderEx RARReadHeaderEx;
extern TRARProcessFileW RARProcessFileW;
extern TRarSetCallback RarSetCallback;
extern bool IsUNRARDLLAvailable;

// Binds the function variables to the layer, or (Missing) to the placeholders: the open
// fails with 15, header reads answer 12, processing 13, close 0.
void SetUnRarLibraryMissing(bool Missing);

class TUnRar : public TUnBase {
public:
    TUnRar();
    ~TUnRar() override;

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;

    // The library's interface version; -1 when the library is missing.
    std::int32_t RARGetDllVersion() const;
    // The engine error of an unrar code (0 for codes without one).
    static std::int32_t OutProcessFileError(int Error);
    // Processes the current entry: op 0 and 1 test it (data through the callback), op 2
    // writes it to FileName. A failure is reported with ActualFileName; answers the code.
    int ProcessOp(unrar::RARHANDLE Handle, int Op);
    // Lists the archive (open mode 2): answers the number of selected entries.
    std::int32_t CalcVolumeSize(const std::string& ArchiveName);
    void ExtractFile(const std::string& ArchiveName);
    // The callback handed to the library.
    static int CallbackProc(unsigned Msg, std::intptr_t UserData, std::intptr_t P1, std::intptr_t P2);

    std::int64_t fNextVolSize = 0;
    std::uint8_t FileMode = 0;
    std::uint8_t ArchiveMode = 0; // 0 files, 1 stream output, 3 listing
    std::int64_t RarPackedSize = 0;
    std::int64_t RarTotalSize = 0;
    std::int64_t Offset = 0;
    std::int64_t OffsetStart = 0;
    std::int32_t FileIndex = 0;
    // Names collected by a listing with nbkOps opFileOnly (borrowed).
    TStringList* NameList = nullptr;
    // The header of the current entry.
    unrar::RARHeaderDataEx& RarHeaderDataEx() { return *fHeader; }

private:
    std::unique_ptr<unrar::RARHeaderDataEx> fHeader;
    bool fPasswordAsked = false;
    TMStream32* fOut = nullptr;
};

// The reader running a RAR operation (the callback reaches it through this).
extern TUnRar* Me;

// Lists a RAR archive for Lister: its Count, TotalUnpackedSize and TotalPackedSize are set,
// its OnRead raised per entry (the sender is the reader), names collected into NameList for
// opFileOnly. Without the library 25260 is reported and nothing is listed.
void RarGetList(TZipCommon& Lister, TStringList* NameList = nullptr);

// The lister's walker of RAR archives: the whole listing is RarGetList's, run in Setup.
std::unique_ptr<INorbeckWalker> MakeRarNorbeckWalker();

// What the engine asks of RAR: the names of its methods and its volume names (".r01").
const TEngineFormat& RarEngineFormat();

} // namespace kv
