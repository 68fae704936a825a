// BH archives: the header record, the writer TBlakHole and the reader TUnBh.
//
// TBlakHole stores files with deflate, bzip2 or store through the writer base's per-file
// compressor, or with its own LZH method ("Fuse", method 3) through the LZH encoder, and can
// protect entries with the traditional cipher. TUnBh extracts stored, LZH (methods 1 and 3),
// deflate (2 and 8) and bzip2 (12) entries, encrypted or not.
#pragma once

#include "engine/nbkFormatHooks.h"

#include "engine/nbkUnBase.h"
#include "formats/other/nbkHeadRecordWriter.h"
#include "formats/other/nbkLzh5.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class INorbeckWalker;

// One entry's header: 37 bytes on disk, then the name, the comment and the packed data.
struct TBh {
    static constexpr std::int32_t kSize = 37;
    static constexpr std::uint32_t kSign = 0x07054842; // "BH" 05 07
    // The version this system writes. Readers seed the cipher afresh after the encryption
    // header only for entries below 3 (as older writers left them); ours continue the keys.
    static constexpr std::uint8_t kVersion = 3;

    std::uint32_t SignAtr = kSign;
    std::uint16_t HdrSize = kSize; // HeadSize + FileNameLen + CommentLen
    std::uint8_t HeadSize = kSize;
    std::uint8_t VerNum = 0;
    std::uint8_t MinVerNum = 0;
    std::uint8_t BitFlag = 0; // bit 0 encrypted, bits 1-2 the deflate option
    std::uint8_t CompressType = 0;
    std::uint32_t FileDate = 0;   // DOS
    std::uint32_t PackedSize = 0; // with the 12-byte encryption header
    std::uint32_t UnpackedSize = 0;
    std::uint32_t CRC32 = 0;
    std::uint16_t ExternalAttr = 0;
    std::uint32_t HeadCrc32 = 0;
    std::uint16_t FileNameLen = 0;
    std::uint16_t CommentLen = 0;

    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
    bool Encrypted() const { return BitFlag & 1; }
};

class TBlakHole : public THeadRecordWriter<TBh> {
public:
    TBlakHole();

    void SetArcType(TArcType value) override;
    // Every encrypting method becomes the traditional cipher.
    void SetEncryptionMethod(TEncryptionMethod value) override;
    std::int32_t GetLocalHeaderSize() override { return TBh::kSize; }
    void InitializeHeader(TCompressFileInfo* pCBFI) override;
    void FillHeaderData(std::int64_t Packed, std::int64_t Unpacked) override;
    void GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) override;
    std::int64_t GetTotalRecordSize(TMStream32* ArcFile, TMStream32* TempFile, const void* pHeader) override;
    void doOnEnd() override;
    // A BH archive has no trailer.
    bool doCleanUp(TMStream32*, TMStream32*, TCompressHeaderObj*) override { return true; }
    void PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                  TCompressHeaderObj* pHeaderObj) override;
    using TCompBase::AddFileProc;
    bool AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) override;
    bool ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) override;
    void doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                 std::int32_t Index) override;

    TBh BhHeader;
    bool Packable = false;

protected:
    TBh& Record() override { return BhHeader; }
    std::int64_t ListedSize() override {
        return static_cast<std::int64_t>(TBh::kSize) + BhHeader.FileNameLen + BhHeader.PackedSize;
    }

private:
    // The LZH method: compressed, or stored when that is not smaller.
    bool PackFuse(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj);
    std::string StoredName() const;

    TLzhEncoder fEncoder;
};

class TUnBh : public TUnBase {
public:
    TUnBh();

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;
    bool VerifyPassword(std::uint8_t* Buffer) override;

    // Walks the headers from the archive's start; answers the entries selected.
    std::int32_t BuildHeadArray(TMStream32* Infile);
    void ProcessHeaders(TMStream32* Infile, TMStream32* Outfile);
    bool OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr);
    // Raw deflate (max_wbits -15) through the codec bridge.
    bool ExtractInflate(TMStream32* Instream, TMStream32* Outfile, std::int32_t max_wbits);

    TBh BhHeader;
    TInflateRec InflateRec;
    std::int32_t FileProgressPos = 0;

private:
    struct TEntry {
        std::int64_t Offset = 0;
        std::uint32_t Attr = 0;
    };
    std::vector<TEntry> fEntries;
    std::int64_t fDataPos = 0;
};

// The lister's walker of BH archives.
std::unique_ptr<INorbeckWalker> MakeBhNorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& BhEngineFormat();

// The header editor's part for BH (formats/nbkHeaderEdit.h).
struct THeaderEditPart;
const THeaderEditPart& BhHeaderEdit();

} // namespace kv
