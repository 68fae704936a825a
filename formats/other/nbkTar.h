// The TAR writer and header reader: uncompressed archives with ustar-style headers in the GNU
// form (long names in "././@LongLink" entries). See nbkTar.cpp for the record layout.
#pragma once

#include "engine/nbkFormatHooks.h"

#include "engine/nbkCompBase.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kv {

class INorbeckWalker;

inline constexpr std::int32_t kTarBlock = 512;
inline constexpr std::int64_t kTarRecord = 10240;
// The longest name a long-name entry may carry when read.
inline constexpr std::int64_t kTarMaxLongName = 65536;

using TTarHeader = std::array<std::uint8_t, kTarBlock>;

// Offsets and sizes of the header fields.
namespace tar {
inline constexpr int kName = 0, kNameLen = 100;
inline constexpr int kMode = 100, kUID = 108, kGID = 116, kIdLen = 8;
inline constexpr int kSize = 124, kMTime = 136, kNumLen = 12;
inline constexpr int kChkSum = 148, kChkSumLen = 8;
inline constexpr int kLinkFlag = 156;
inline constexpr int kLinkName = 157;
inline constexpr int kMagic = 257;
inline constexpr int kUName = 265, kGName = 297, kOwnerLen = 32;
inline constexpr int kPrefix = 345;
} // namespace tar

// The value of an octal numeric field (digits after leading spaces, up to a NUL or space).
std::uint64_t TarNumber(const std::uint8_t* field, int len);
// The entry's size from its header, or -1 when the field is not a number.
std::int64_t TarSize(const TTarHeader& h);
// The zero-terminated name in the 100-byte name field.
std::string TarName(const TTarHeader& h);
// Writes the checksum of the header into its field.
void TarSetCheckSum(TTarHeader& h);
// Bytes from N up to the next multiple of 512.
inline std::int64_t TarPadded(std::int64_t n) {
    return (n + kTarBlock - 1) / kTarBlock * kTarBlock;
}

class TTar : public TCompBase {
public:
    TTar();

    // --- properties ---------------------------------------------------------------
    std::uint8_t UnixUID = 2;
    std::uint8_t UnixGID = 2;
    std::string UnixUName = "root";
    std::string UnixGName = "root";

    // --- the writer's hooks ---------------------------------------------------------
    // A TAR header holds the name's bytes as they are.
    bool NamesAreBytes() const override { return true; }
    std::int32_t Compress() override;
    void SetArcType(TArcType value) override;
    void doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                 std::int32_t Index) override;
    void RefreshHeader(std::int32_t Index, std::uint32_t ExtAttr, TCompressHeaderObj* pHeaderObj) override;
    void SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) override;
    std::int32_t GetHeadSize() override { return kTarBlock; }
    void PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                  TCompressHeaderObj* pHeaderObj) override;
    void ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) override;
    void doFinish(TCompressHeaderObj*) override {}
    std::int32_t GetLocalHeaderSize() override { return kTarBlock; }
    bool doCleanUp(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) override;
    std::uint8_t* GetHeadPtr() override { return TarHeader.data(); }
    void GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) override;
    // The whole record at the archive's position: a long-name entry in front of the entry
    // is part of it. The archive is left where it was.
    std::int64_t GetTotalRecordSize(TMStream32* ArcFile, TMStream32* TempFile, const void* pHeader) override;
    bool ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) override;

    // Writes the long-name entry of Name (8-bit) from the header in TarHeader.
    void WriteGnuLongHeader(TMStream32* OutFile, const std::string& Name);
    // Writes a header (and the long-name entry a name over 100 bytes needs) for Name from
    // Header; answers the bytes written.
    std::int64_t WriteHeaderWithName(TMStream32* OutFile, TTarHeader Header, const std::string& Name);
    // Reads the record at the stream's position: the entry's header and its full name (from a
    // long-name entry when there is one), and where the entry's header lies. False when no
    // valid header is there.
    bool ReadRecord(TMStream32* Stream, TTarHeader& Header, std::string& Name, std::int64_t& HeaderPos);

    TTarHeader TarHeader{};
    TTarHeader LongTarHeader{};
    std::int64_t LastPos = 0;

private:
    // Fills the fixed fields of a new header.
    void FillCommon(TTarHeader& h, bool folder, std::uint32_t mode, std::uint32_t unixDate,
                    std::int64_t size);
    // The long-name entry of Name, and a header with its long-name entry, added to Out.
    // Flag 'L' carries a long name, 'K' a long link target; Link is a link entry's target.
    void AppendGnuLongHeader(std::string& Out, const std::string& Name, char Flag);
    void AppendHeaderWithName(std::string& Out, TTarHeader Header, const std::string& Name,
                              const std::string& Link = {});
    // The Unix time of a DOS date (local time), remembered for the next entry.
    std::uint32_t UnixDateOf(std::uint32_t DosDate);

    // Files of this run with more than one name: the name each was first stored under.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> fFirstNames;
    std::uint32_t fLastDosDate = 0;
    std::uint32_t fLastUnixDate = 0;
    bool fHaveLastDate = false;
};

// The lister's walker of TAR archives: one header block per step; GNU long names ('L') name
// the header that follows them.
std::unique_ptr<INorbeckWalker> MakeTarNorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& TarEngineFormat();

// The header editor's part for TAR (formats/nbkHeaderEdit.h).
struct THeaderEditPart;
const THeaderEditPart& TarHeaderEdit();

} // namespace kv
