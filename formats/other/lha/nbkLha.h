// TLha: the LHA writer. It writes level-0 entries ("-lh5-", "-lh6-", "-lh0-" stored, "-lhd-"
// folders) and reads the headers of an existing archive (levels 0, 1 and 2) so that the
// writer pipeline can add to it, refresh it, delete from it and rename its entries. Listing and
// extracting LHA archives for the user goes through the 7-Zip binding, not through this class.
#pragma once

#include "engine/nbkFormatHooks.h"
#include "formats/other/nbkHeadRecordWriter.h"
#include "formats/other/nbkLzh5.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class INorbeckWalker;

// The header of one entry as the writer keeps it in memory (37 bytes in the entry list, see
// TLzh::Read/Write). FileDate is always a DOS date and time here (level-2 headers hold a Unix
// time, converted when read).
struct TLzh {
    static constexpr std::int32_t kSize = 37;

    std::uint8_t HeadLen = 0;
    std::uint8_t Headchk = 0;
    char Method[5] = {'-', 'l', 'h', '0', '-'}; // SignBegin, l, h, CompressType, SignEnd
    std::uint32_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t FileDate = 0;
    std::uint8_t ExternalAttr = 0;
    std::uint8_t level = 0;
    std::uint8_t FileNameLen = 0;
    std::uint16_t CRC16 = 0;
    std::uint8_t Confirm = 0; // operating-system byte of level-1 and level-2 headers
    std::uint16_t ExtHeaderSize = 0;
    std::uint16_t OffsetToCompressed = 0; // bytes from the entry's start to its data
    std::uint8_t OS = 0;
    std::uint16_t HeadSize = 0; // a level-2 header's whole size (16 bits)

    char CompressType() const { return Method[3]; }
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

class TLha : public THeadRecordWriter<TLzh> {
public:
    // The longest name a level-0 header holds.
    static constexpr std::size_t kMaxNameLen = 233;

    TLha();

    void SetArcType(TArcType value) override;
    std::int32_t GetLocalHeaderSize() override { return 24; }
    void GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) override;
    std::int64_t GetTotalRecordSize(TMStream32* ArcFile, TMStream32* TempFile, const void* pHeader) override;
    void doOnEnd() override;
    // Writes the archive's terminating zero byte.
    bool doCleanUp(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) override;

    // One new entry: a file as "-lh5-", "-lh6-" or stored "-lh0-", an empty folder as "-lhd-".
    using TCompBase::AddFileProc;
    bool AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) override;
    // The entry at the stream's cursor (LastPos); false at the terminating zero, at the end of
    // the data and at a header that does not hold together.
    bool ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) override;
    // Copies an old entry under its new name as a level-0 entry.
    void doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                 std::int32_t Index) override;

    TLzh LzhHeader;

    // 8-bit sum of the header bytes from offset 2 through the CRC-16.
    static std::uint8_t CalcSum(const std::string& header);
    // The level-0 header bytes for LzhHeader and the 8-bit name Name.
    std::string Level0Header(const std::string& Name) const;

protected:
    TLzh& Record() override { return LzhHeader; }
    std::int64_t ListedSize() override;

private:
    // The stored 8-bit form of a name: its code-page bytes, with '\' as the separator.
    std::string EncodeName(const std::string& Name) const;
    void WriteHeader(TMStream32* Stream, const std::string& Name);

    TLzhEncoder fEncoder;
};

// The lister's walker of LHA and LZH archives (header levels 0, 1 and 2).
std::unique_ptr<INorbeckWalker> MakeLhaNorbeckWalker();

// What the engine asks of LHA: the names of its methods.
const TEngineFormat& LhaEngineFormat();

// The header editor's part for LHA and LZH (formats/nbkHeaderEdit.h).
struct THeaderEditPart;
const THeaderEditPart& LhaHeaderEdit();

} // namespace kv
