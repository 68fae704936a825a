// BH archives.
//
// An entry, little-endian; entries follow each other from the archive's start (or from the
// end of a self-extracting stub); a header whose signature differs or whose HdrSize is 0 ends
// the list:
//
//   +---------+---------+----------+--------+--------+---------+----------+----------+
//   | SignAtr | HdrSize | HeadSize | VerNum | MinVer | BitFlag | CompType | FileDate |
//   | 4       | 2       | 1 (37)   | 1      | 1      | 1       | 1        | 4 (DOS)  |
//   +---------+---------+----------+--------+--------+---------+----------+----------+
//   | PackedSize | UnpackedSize | CRC32 | ExternalAttr | HeadCrc32 | FileNameLen | CommentLen |
//   | 4          | 4            | 4     | 2            | 4 (0)     | 2           | 2          |
//   +------------+--------------+-------+--------------+-----------+-------------+------------+
//   then the name ('/' separators), the comment and PackedSize bytes of data.
//
//   SignAtr 42 48 05 07; HdrSize = 37 + name + comment; BitFlag bit 0: encrypted, bits 1-2:
//   the deflate option (11 super fast, 10 fast, 00 normal, 01 maximum); CompType 0 stored,
//   1 LZH with 13-bit dictionary, 2 or 8 deflate, 3 LZH with a larger dictionary, 12 bzip2.
//
// An encrypted entry's data starts with the traditional cipher's 12-byte encryption header
// (ten random bytes, then bits 16-23 and 24-31 of the CRC-32); PackedSize counts it. Entries
// of version 3 and later continue the cipher's keys after that header; below 3 the keys are
// seeded afresh from the password for the data, and stored data is not enciphered at all.
#include "formats/other/nbkBlakHole.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkHeaderEdit.h"
#include "formats/nbkNorbeck.h"
#include "formats/nbkUnBZip.h"
#include "formats/other/nbkLzh3.h"
#include "platform/SafePath.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// Writes, copies, lists, extracts and edits BH archives, with one 37-byte header image, TBh, as
// the record that these parts share. TBlakHole writes each header twice: first with provisional
// values, then again at the same place once sizes, method and CRC are known. TUnBh works in two
// passes, first collecting entry offsets and totals, then rereading each header and unpacking its
// data. Its decoders draw packed bytes through ReadBlock, and Bytes_To_Go bounds what an entry may
// consume. The walker and the BhCommit editor step through headers on their own, but use the same
// layout arithmetic: 37 + name + comment + packed data.
constexpr std::int32_t kCopyBufSize = 32768;
constexpr std::size_t kMaxNameLen = 32767;

// The deflate option of BitFlag for a deflate type.
std::uint8_t DeflateBits(TDeflateType type) {
    // Bits 1-2 hold the option, so the values are already shifted: "super fast" 11 becomes 0x06,
    // "fast" 10 becomes 0x04 and "maximum" 01 becomes 0x02. Normal deflate and other types give 0,
    // and the result can be ORed onto bit 0, the encryption flag, without touching it.
    switch (type) {
    case dtDeflateS: return 0x06;
    case dtDeflateF: return 0x04;
    case dtDeflateX:
    case dtDeflateU: return 0x02;
    default: return 0;
    }
}

// A name counts as a folder by its trailing separator, in either style. The empty test comes first
// because back() on an empty string is undefined.
bool IsFolderName(const std::string& name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The entry's packed data, read through a reader's read procedure (deciphered when asked),
// as the input stream of a codec stream.
class TEntryInput : public TMStream32 {
public:
    // Borrows both the reader and the stream, so they must outlive this object. With decipher set,
    // the reader's cipher keys must already stand at the first data byte.
    TEntryInput(TZipCommon& reader, TMStream32* in, bool decipher)
        : fReader(reader), fIn(in), fDecipher(decipher) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override {
        // The request is cut to the smallest of three limits: what the codec asks, what is left of
        // the entry, and the 32 KB block. A codec that asks for 32768 bytes with 500 left gets
        // 500, so it can't run into the next entry's header.
        const std::int64_t want = std::min<std::int64_t>({Count, fReader.Bytes_To_Go, kCopyBufSize});
        if (want <= 0) return 0;
        const std::int32_t got = fReader.ReadBlock(fIn, nullptr, static_cast<std::uint8_t*>(Buffer),
                                                   fDecipher, 0, static_cast<std::int32_t>(want), dtData);
        if (got <= 0) return 0;
        // Bytes_To_Go belongs to the reader and is shared with its other read loops. It has to
        // fall by the bytes really read, not by those wanted, or a short read would end the entry
        // too early.
        fReader.Bytes_To_Go -= got;
        fPos += got;
        return got;
    }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    // Moves nothing and ignores its arguments. It reports how many packed bytes have been handed
    // out, so the stream serves sequential reading only.
    std::int64_t Seek(std::int64_t, int) override { return fPos; }

private:
    TZipCommon& fReader;
    TMStream32* fIn;
    bool fDecipher;
    std::int64_t fPos = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// TBh

void TBh::Read(const unsigned char* p) {
    // Fields are taken one by one from fixed offsets because the layout is unaligned (FileDate
    // starts at byte 11). The caller must supply all 37 bytes: the last field covers bytes 35 and
    // 36.
    SignAtr = GetLE32(p);
    HdrSize = GetLE16(p + 4);
    HeadSize = p[6];
    VerNum = p[7];
    MinVerNum = p[8];
    BitFlag = p[9];
    CompressType = p[10];
    FileDate = GetLE32(p + 11);
    PackedSize = GetLE32(p + 15);
    UnpackedSize = GetLE32(p + 19);
    CRC32 = GetLE32(p + 23);
    ExternalAttr = GetLE16(p + 27);
    HeadCrc32 = GetLE32(p + 29);
    FileNameLen = GetLE16(p + 33);
    CommentLen = GetLE16(p + 35);
}

void TBh::Write(unsigned char* p) const {
    // Mirrors Read offset for offset; a change to one must be made in the other. It stores the
    // fields as they are, so HdrSize and the lengths must already agree.
    PutLE32(p, SignAtr);
    PutLE16(p + 4, HdrSize);
    p[6] = HeadSize;
    p[7] = VerNum;
    p[8] = MinVerNum;
    p[9] = BitFlag;
    p[10] = CompressType;
    PutLE32(p + 11, FileDate);
    PutLE32(p + 15, PackedSize);
    PutLE32(p + 19, UnpackedSize);
    PutLE32(p + 23, CRC32);
    PutLE16(p + 27, ExternalAttr);
    PutLE32(p + 29, HeadCrc32);
    PutLE16(p + 33, FileNameLen);
    PutLE16(p + 35, CommentLen);
}

// ===========================================================================
// The writer

TBlakHole::TBlakHole() {
    MasterExt = ".BH";
    SetDefaultExt(".BH");
    CompressMethodState = TCompressMethodState{cmStore, cmDeflate, cmFuse, cmBz2};
    SetCompressMethod(cmDeflate);
    DeflateType = dtDeflateN;
    fArcType = atBh;
}

void TBlakHole::SetArcType(TArcType) {
    // The argument is ignored: the writer stays at atBh whichever type is asked for.
    TCompBase::SetArcType(atBh);
}

void TBlakHole::SetEncryptionMethod(TEncryptionMethod value) {
    // The header has just one encryption flag and the format one cipher, so every encrypted method
    // is reduced to emZip_V2.
    TCompBase::SetEncryptionMethod(IsEncrypted(value) ? emZip_V2 : emNone);
}

void TBlakHole::InitializeHeader(TCompressFileInfo*) {
    // Starts from a fresh header so that nothing of the previous entry is left in it. Versions,
    // date and attributes get their final values here, since FillHeaderData leaves them alone; the
    // size and CompressType 8 are provisional and are replaced there. It must therefore run before
    // FillHeaderData.
    BhHeader = TBh{};
    BhHeader.VerNum = TBh::kVersion;
    BhHeader.MinVerNum = TBh::kVersion;
    BhHeader.FileDate = GetDateTime(HeadInfo.Date);
    BhHeader.ExternalAttr = static_cast<std::uint16_t>(HeadInfo.Attr);
    BhHeader.UnpackedSize = static_cast<std::uint32_t>(MyPackedFileSize);
    BhHeader.CompressType = 8;
    BhHeader.Write(fHead);
}

void TBlakHole::FillHeaderData(std::int64_t Packed, std::int64_t Unpacked) {
    TBh& h = BhHeader;
    // The flag comes from the current file's record, not from a writer-wide setting. A caller that
    // decides to leave an entry plain must change that record first, as PackFuse does for an empty
    // file.
    const bool encrypted = pCBFI && IsEncrypted(pCBFI->EncryptionMethodRec);
    h.FileNameLen = static_cast<std::uint16_t>(UTF8Name.size());
    h.UnpackedSize = static_cast<std::uint32_t>(Unpacked);
    h.CommentLen = 0;
    // An entry without data leaves the running CRC at its start value, CRC_MASK, and gets 0 as its
    // stored CRC.
    h.CRC32 = Crc32Val == CRC_MASK ? 0 : Crc32Val ^ CRC_MASK;
    h.BitFlag = encrypted ? 1 : 0;
    // Example: an 8-byte name gives 37 + 8 = 45. UTF8Name must already hold the name in its stored
    // form, because its byte count is what goes into the header.
    h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + h.FileNameLen);
    h.PackedSize = static_cast<std::uint32_t>(Packed);
    switch (fGlobalCompressType) {
    case 0: h.CompressType = 0; break;
    case 3:
        h.CompressType = 3;
        // PackFuse measures LZH output from behind the encryption header, so its 12 bytes are
        // added here: 1000 bytes written become a PackedSize of 1012. For the other types Packed
        // has to include them already.
        if (encrypted) h.PackedSize += kEncryptHeadLen;
        break;
    case 12:
        h.CompressType = 12;
        h.BitFlag |= DeflateBits(DeflateType);
        break;
    default:
        h.CompressType = 8;
        h.BitFlag |= DeflateBits(DeflateType);
        break;
    }
    h.Write(fHead);
}

void TBlakHole::GetHeaderInfo(const void* pHeader, TCompressFileInfo*, THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    TBh h;
    h.Read(static_cast<const unsigned char*>(pHeader));
    HeaderInfo.Date = h.FileDate;
    HeaderInfo.Attr = h.ExternalAttr;
    HeaderInfo.PSize = h.PackedSize;
    HeaderInfo.uSize = h.UnpackedSize;
}

std::int64_t TBlakHole::GetTotalRecordSize(TMStream32*, TMStream32*, const void* pHeader) {
    if (!pHeader) return 0;
    TBh h;
    h.Read(static_cast<const unsigned char*>(pHeader));
    // The widening cast stands on the first term, so the sum is made in 64 bits. A PackedSize near
    // 4 GB plus name and comment would otherwise wrap.
    return static_cast<std::int64_t>(TBh::kSize) + h.PackedSize + h.FileNameLen + h.CommentLen;
}

void TBlakHole::doOnEnd() {
    // Applies the same final step to the running CRC as FillHeaderData and compares the result
    // with the header's value.
    if (OnEnd) OnEnd(this, fFileName, (Crc32Val == CRC_MASK ? 0 : Crc32Val ^ CRC_MASK) == BhHeader.CRC32);
}

void TBlakHole::PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                         TCompressHeaderObj* pHeaderObj) {
    // The base class is given the header buffer and its length through these two members, so they
    // are set before it is called.
    HPtr = fHead;
    HSize = TBh::kSize;
    if (fCompressMethod == cmStore) DeflateType = dtDeflateS;
    try {
        TCompBase::PackFile(OutStream, Index, Result, pHeaderObj);
    } catch (const E_RAISE&) {
        Result = false;
    }
}

bool TBlakHole::AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) {
    if (fCompressMethod == cmFuse && !(HeadInfo.Attr & kAttrDirectory))
        return PackFuse(OutStream, Index, pHeaderObj);
    // Store, deflate and bzip2 go through the per-file compressor; the LZH method's folders too.
    const TCompressMethod method = fCompressMethod;
    // The destructor puts the method back on every way out, exceptions included. Without it, one
    // folder would switch the files after it from LZH to stored.
    struct TRestore {
        TBlakHole& self;
        TCompressMethod method;
        ~TRestore() { self.fCompressMethod = method; }
    } restore{*this, method};
    // Only folders can arrive here with cmFuse, since files have already left for PackFuse. They
    // have no data to compress and are written as stored.
    if (fCompressMethod == cmFuse) fCompressMethod = cmStore;
    return TCompBase::AddFileProc(OutStream, Index, pHeaderObj);
}

// Builds the name as it goes into the archive: separators become '/', then the text is encoded
// unless ForceUnicode keeps it as it is. PackFuse and doPCopy both use it, so new and copied
// entries get their names by the same rule.
std::string TBlakHole::StoredName() const {
    std::string stored = fFileName;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    if (ForceUnicode) return stored;
    std::string bytes;
    MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, bytes, stored, nrBase);
    return bytes;
}

// Writes one LZH entry: provisional header and name, encryption header if needed, then the encoded
// data. If the result is no smaller than the source, it is cut off and the file is stored in the
// same place. Finally the header is rewritten with the real values. The output must allow seeking
// and truncation for this.
bool TBlakHole::PackFuse(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) {
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    pCBFI = &rec;
    const std::unique_ptr<TFileStream32> opened = OpenSource("the file is larger than a BH entry holds");
    if (!opened) return false;
    TFileStream32& source = *opened;
    const std::int64_t size = source.MyGetSize();
    MyPackedFileSize = size;
    InitializeHeader(&rec);
    UTF8Name = StoredName();
    // The reader shortens names to this same limit, so a longer one would not come back whole. The
    // limit also keeps 37 + name within the 16-bit HdrSize.
    if (UTF8Name.size() > kMaxNameLen) {
        RaiseErrorStr(fFileName, "the name is too long", fArchiveFile, kErrInvalidFileName);
        return false;
    }
    // Without a password the entry is written plain even if encryption was requested. The record
    // is updated to match, because FillHeaderData derives the flag bit from it.
    bool encrypt = IsEncrypted(rec.EncryptionMethodRec) && !fPassword.empty();
    rec.EncryptionMethodRec = encrypt ? emZip_V2 : emNone;
    Bytes_To_Go = size;
    Crc32Val = CRC_MASK;
    const std::int64_t progressStart = ProgressPosUnpacked;

    const std::int64_t headerPos = OutStream->Position();
    // Runs twice, before and after the data. UTF8Name must not change in between: the second run
    // has to cover exactly the same bytes, or it would overwrite the start of the data.
    auto writeHeader = [&]() {
        BhHeader.Write(fHead);
        OutStream->WriteBuffer(fHead, TBh::kSize);
        if (!UTF8Name.empty())
            OutStream->WriteBuffer(UTF8Name.data(), static_cast<std::int64_t>(UTF8Name.size()));
    };
    writeHeader();

    std::vector<std::uint8_t> buf(kCopyBufSize);
    std::string encryptHead;
    TSeedKeyRecord keysAfterHead;
    if (encrypt) {
        // The check bytes of the encryption header need the file's CRC before its data.
        std::uint32_t crc = CRC_MASK;
        // Encryption costs an additional full read of the source, which leaves it at its end. The
        // local crc is separate from Crc32Val, so the entry's own running CRC isn't disturbed.
        for (std::int64_t got; (got = source.Read(buf.data(), kCopyBufSize)) > 0;)
            Crc32_buf(buf.data(), static_cast<std::size_t>(got), crc);
        if (GetCancel()) return false;
        nbkEncryptHead(TraditionalPasswordBytes(fPassword), 0, crc ^ CRC_MASK, encryptHead);
        // These are the keys as they stand after the 12 header bytes. Encoding moves them on, and
        // the stored fallback needs this exact state again.
        keysAfterHead = WorkingDataKeys();
        OutStream->WriteBuffer(encryptHead.data(), kEncryptHeadLen);
        source.SetPosition(0);
    }
    // Taken after the encryption header, so the size measured from here leaves out those 12 bytes.
    const std::int64_t dataPos = OutStream->Position();

    fEncoder.BufferSize = 32768;
    // These must fit what OpenAndExtractFile gives the decoder for type 3, which is 15 and 5. PBIT
    // equals the 5, and a 14-bit dictionary stays inside the 15-bit one.
    fEncoder.PBIT = 5;
    fEncoder.DICBIT = 14;
    fEncoder.CrcBitSize = 32;
    if (!fEncoder.nbkEncode(this, &source, OutStream, encrypt)) return false;
    const std::int64_t written = OutStream->Position() - dataPos;
    // LZH is kept only if it saves at least one byte: 1000 bytes that encode to 1000 are stored.
    // An empty file ends up stored too, since nothing is smaller than 0.
    Packable = written < size && !fEncoder.Unpackable();
    if (Packable) {
        fGlobalCompressType = 3;
        FillHeaderData(written, size);
    } else {
        if (size > 0) {
            // Drops the encoded data but keeps the encryption header, which the stored copy goes
            // on using.
            OutStream->SetSize(dataPos);
            // The stored copy continues the cipher from the state right after the header.
            if (encrypt) WorkingDataKeys() = keysAfterHead;
        } else {
            // An empty file needs no encryption header, so that goes as well: with dataPos at 157
            // the stream is cut back to 145. Clearing the local flag and the record's method then
            // gives a header with bit 0 clear and PackedSize 0.
            OutStream->SetSize(encrypt ? dataPos - static_cast<std::int64_t>(kEncryptHeadLen) : dataPos);
            encrypt = false;
            rec.EncryptionMethodRec = emNone;
        }
        OutStream->SetPosition(OutStream->GetSize());
        source.SetPosition(0);
        // The source is read a second time, so CRC and progress return to their starting values.
        // Otherwise the same bytes would be counted twice.
        Crc32Val = CRC_MASK;
        ProgressPosUnpacked = progressStart;
        std::int64_t left = size;
        while (left > 0) {
            if (GetCancel()) return false;
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(left, kCopyBufSize));
            // The CRC is asked for here, on reading, and enciphering happens in the write below.
            // The stored CRC thus covers the plain bytes, as the check after extraction expects.
            const std::int32_t got = ReadBlock(&source, nullptr, buf.data(), false, 32, want, dtData);
            // The loop expects exactly the size measured at the start. A source that has become
            // shorter raises an error, since the header would otherwise promise more data than was
            // written.
            if (got <= 0) throw EReadError("Error reading file or unexpected end of file");
            TMStream32* out = OutStream;
            if (CompressWriteBlock(out, buf.data(), encrypt, 0, got, dtData) != got)
                throw EWriteError("Error writing to file");
            left -= got;
            ProgressPosUnpacked -= got;
            doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)),
                             static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size - left));
        }
        fGlobalCompressType = 0;
        // Here the 12 bytes are added by the caller, because FillHeaderData adds them only for
        // type 3. An encrypted file of 1000 bytes passes 1012 and 1000.
        FillHeaderData(size + (encrypt ? static_cast<std::int64_t>(kEncryptHeadLen) : 0), size);
    }
    LastEntryMethod = Packable ? cmFuse : cmStore;
    OutStream->SetPosition(headerPos);
    writeHeader();
    // The header rewrite left the position inside this entry; the next one has to be appended at
    // the end.
    OutStream->Seek(0, soFromEnd);
    RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
    return !GetCancel();
}

// Reads the entry at LastPos and moves LastPos past it, so repeated calls walk the archive. On
// failure LastPos, BhHeader and fHead keep their old values. fAtEnd becomes true only when no byte
// at all could be read; a partial or foreign header returns false with fAtEnd false.
bool TBlakHole::ReadHeader(TMStream32* Stream, std::string& FileName, int) {
    fAtEnd = false;
    const std::int64_t start = LastPos;
    const std::int64_t streamSize = Stream->GetSize();
    Stream->SetPosition(start);
    unsigned char b[TBh::kSize];
    const std::int64_t got = Stream->Read(b, TBh::kSize);
    if (got <= 0) {
        fAtEnd = true;
        return false;
    }
    if (got != TBh::kSize) return false;
    TBh h;
    h.Read(b);
    if (h.SignAtr != TBh::kSign || h.HdrSize == 0 || h.FileNameLen == 0) return false;
    const std::int64_t total =
        static_cast<std::int64_t>(TBh::kSize) + h.FileNameLen + h.CommentLen + h.PackedSize;
    // The whole entry, data included, must lie within the stream before its name is read or
    // LastPos moves.
    if (start + total > streamSize) return false;
    std::string raw(h.FileNameLen, '\0');
    if (Stream->Read(raw.data(), h.FileNameLen) != h.FileNameLen) return false;
    mYDecodeUTF8Str(atBh, true, false, FileName, raw, fForceOemEncoding, fUnicodeFilenames, nrBase);
    BhHeader = h;
    std::memcpy(fHead, b, TBh::kSize);
    LastPos = start + total;
    return true;
}

// Copies one entry from the old archive under the name in the list, without unpacking it. ArcFile
// must already stand at the entry's header, because reading starts at the current position.
void TBlakHole::doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                        std::int32_t Index) {
    if (!ArcFile) return;
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    unsigned char b[TBh::kSize];
    ArcFile->ReadBuffer(b, TBh::kSize);
    TBh h;
    h.Read(b);
    fFileName = pHeaderObj->FileList.at(static_cast<std::size_t>(Index));
    UTF8Name = StoredName();
    if (UTF8Name.empty() || UTF8Name.size() > kMaxNameLen)
        RaiseError(fFileName, "", fArchiveFile, kErrInvalidFileName);
    // The old name and comment are skipped; the copy carries no comment.
    ArcFile->Seek(static_cast<std::int64_t>(h.FileNameLen) + h.CommentLen, soFromCurrent);
    // Name length, comment length and HdrSize change together, since readers find the data by
    // adding them up. A name of 10 bytes gives HdrSize 47, whatever the old name and comment were.
    h.FileNameLen = static_cast<std::uint16_t>(UTF8Name.size());
    h.CommentLen = 0;
    h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + h.FileNameLen);
    BhHeader = h;
    h.Write(fHead);
    TempFile->SetPosition(TempFile->GetSize());
    // The record's offset now refers to the new archive. It is taken before the header is written,
    // so it points to the header and not to the data.
    rec.Offset = TempFile->Position();
    TempFile->WriteBuffer(fHead, TBh::kSize);
    TempFile->WriteBuffer(UTF8Name.data(), static_cast<std::int64_t>(UTF8Name.size()));
    // The packed bytes are moved unchanged, including an encryption header, so no password is
    // needed. The cast requires TempFile to be a THandleStream32.
    if (h.PackedSize > 0 &&
        static_cast<THandleStream32*>(TempFile)->CopyFrom(*ArcFile, h.PackedSize) != h.PackedSize)
        throw EWriteError("Error writing to file");
    RefreshHeader(Index, 0, pHeaderObj);
}

// ===========================================================================
// The reader

TUnBh::TUnBh() {
    fArcType = atBh;
}

bool TUnBh::VerifyPassword(std::uint8_t* Buffer) {
    // Uses flags, CRC and date of the current BhHeader, so the entry's header must be loaded
    // before a password is tested.
    return decrypt_pw(Buffer, BhHeader.BitFlag, BhHeader.CRC32, fPassword, BhHeader.FileDate);
}

void TUnBh::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    ListThenExtract(
        fEntries, [&] { return BuildHeadArray(InStream); }, [&] { ProcessHeaders(InStream, OutStream); });
}

// Walks the headers from the archive's start and records the selected entries, of which only
// offset and attributes are kept. It also sums the totals that progress needs before the first
// entry is unpacked. A header with another signature or HdrSize 0 ends the walk without an error.
std::int32_t TUnBh::BuildHeadArray(TMStream32* Infile) {
    if (!Infile) return 0;
    const std::int64_t size = Infile->GetSize();
    std::int64_t pos = std::max<std::int64_t>(fOffsetStart, 0);
    TotalUnpackedSize = TotalPackedSize = 0;
    unsigned char b[TBh::kSize];
    while (!GetCancel()) {
        Infile->SetPosition(pos);
        if (Infile->Read(b, TBh::kSize) != TBh::kSize) break;
        TBh h;
        h.Read(b);
        if (h.SignAtr != TBh::kSign || h.HdrSize == 0) break;
        // The position is 64-bit, so the sum can't wrap. Example: from 0, an 8-byte name, no
        // comment and 1000 packed bytes give 1045 as the next header.
        const std::int64_t next = pos + TBh::kSize + h.FileNameLen + h.CommentLen + h.PackedSize;
        std::string raw(h.FileNameLen, '\0');
        if (Infile->Read(raw.data(), h.FileNameLen) != h.FileNameLen) {
            RaiseErrorStr(fArchiveFile, "an entry runs past the end of the archive", "", kErrBadFileHeader);
            break;
        }
        if (raw.size() > kMaxNameLen) raw.resize(kMaxNameLen);
        std::string name;
        mYDecodeUTF8Str(atBh, true, false, name, raw, fForceOemEncoding, fUnicodeFilenames, nrBase);
        const bool selected = CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec());
        // A cut entry is not added, but those found before it stay listed and are still extracted.
        if (next > size) {
            // A cut archive: the entry whose data is cut off is named.
            if (selected)
                RaiseErrorStr(name, "the entry runs past the end of the archive", fArchiveFile,
                              kErrBadFileHeader);
            break;
        }
        if (selected) {
            fEntries.push_back(TEntry{pos, h.ExternalAttr});
            // DOS dates carry the year in the top bits and the seconds in the lowest, so comparing
            // them as plain numbers finds the newest.
            if (h.FileDate > fArchiveDate) fArchiveDate = h.FileDate;
            // The total leaves out encryption headers. The length test prevents an encrypted entry
            // with fewer than 12 bytes from taking the unsigned subtraction below zero.
            TotalPackedSize +=
                h.PackedSize - (h.Encrypted() && h.PackedSize >= kEncryptHeadLen ? kEncryptHeadLen : 0);
            TotalUnpackedSize += h.UnpackedSize;
        }
        pos = next;
    }
    return static_cast<std::int32_t>(fEntries.size());
}

void TUnBh::ProcessHeaders(TMStream32* Infile, TMStream32* Outfile) {
    // Progress counts down: it begins at the total and the unpacking loops subtract what they
    // deliver.
    ProgressPosUnpacked = TotalUnpackedSize;
    for (const TEntry& e : fEntries) {
        if (GetCancel()) break;
        unsigned char b[TBh::kSize];
        Infile->SetPosition(e.Offset);
        if (Infile->Read(b, TBh::kSize) != TBh::kSize) break;
        BhHeader.Read(b);
        std::string raw(BhHeader.FileNameLen, '\0');
        if (Infile->Read(raw.data(), BhHeader.FileNameLen) != BhHeader.FileNameLen) break;
        if (raw.size() > kMaxNameLen) raw.resize(kMaxNameLen);
        std::string name;
        mYDecodeUTF8Str(atBh, true, false, name, raw, fForceOemEncoding, fUnicodeFilenames, nrBase);
        // Calculated from the header's full name length, not from raw, which may have been
        // shortened just above.
        fDataPos = e.Offset + TBh::kSize + BhHeader.FileNameLen + BhHeader.CommentLen;
        // Types 2 and 8 are both deflate; folding them together lets the extraction switch handle
        // a single value.
        if (BhHeader.CompressType == 2) BhHeader.CompressType = 8;
        InflateRec = TInflateRec{};
        InflateRec.BitFlag = BhHeader.BitFlag;
        InflateRec.CompressType = BhHeader.CompressType;
        InflateRec.PackedSize = BhHeader.PackedSize;
        InflateRec.UnpackedSize = BhHeader.UnpackedSize;
        EntryDosDate = BhHeader.FileDate;
        ActualFileName = name;
        UnpackedSize = BhHeader.UnpackedSize;
        PackedSize = BhHeader.PackedSize;
        // The result is not used, so an entry that fails doesn't keep the following ones from
        // being extracted.
        OpenAndExtractFile(Infile, Outfile, e.Attr);
    }
}

// Extracts the entry that ProcessHeaders has loaded into BhHeader, ActualFileName and fDataPos.
// The password is settled first, then folders leave early, then the output is opened and the data
// goes to the decoder for its type. The closing CRC check decides the result, also after a
// decoding error.
bool TUnBh::OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr) {
    const bool folder = IsFolderName(ActualFileName);
    if (folder) FileAttr = kAttrDirectory;
    std::string name = ActualFileName;
    // All trailing separators go, so "dir//" becomes "dir". A name made only of separators ends up
    // empty and is skipped below.
    while (IsFolderName(name))
        name.pop_back();
    SetFilename(name);
    if (FileName().empty()) {
        // The early exits that skip an entry call this so that its share of the progress total is
        // accounted for.
        AdjustProgress(InflateRec);
        return false;
    }
    if (!doOnBegin(false)) {
        AdjustProgress(InflateRec);
        return false;
    }
    const bool encrypted = BhHeader.Encrypted();
    Encrypted = encrypted;
    // Once an attempt has failed, this flag stops further questions; later encrypted files are
    // then skipped while plain ones continue.
    if (encrypted && !PasswordAttemptFailed) {
        Infile->SetPosition(fDataPos);
        if (!RequestPassword(Infile)) {
            PasswordAttemptFailed = true;
            bool abort = false;
            if (OnPasswordFailed) OnPasswordFailed(this, ActualFileName, abort);
            if (abort) SetCancel(true);
        }
    }
    if (folder) {
        if (WriteToFile() && CreateStoredDirs) ForceSafeDirectories(ExtractDir(), name);
        CRC = 0;
        return true;
    }
    if (encrypted && PasswordAttemptFailed) {
        AdjustProgress(InflateRec);
        return false;
    }
    Bytes_To_Go = BhHeader.PackedSize;
    SetEncryptionMethod(encrypted ? emZip_V2 : emNone);
    TMStream32* out = Outfile;
    if (!Open_OutFile(out, FileName(), ActualFileName)) {
        AdjustProgress(InflateRec);
        return false;
    }
    Crc32Val = CRC_MASK;
    Infile->SetPosition(fDataPos);
    const bool older = BhHeader.VerNum < TBh::kVersion;
    if (encrypted) {
        // RequestPassword left the cipher right after the encryption header.
        if (older) seed_keys(TraditionalPasswordBytes(fPassword));
        Infile->SetPosition(fDataPos + static_cast<std::int64_t>(kEncryptHeadLen));
        // PackedSize counts the encryption header, the decoders must not: 1012 becomes 1000. The
        // lower bound of 0 covers an entry too short to hold one.
        Bytes_To_Go = std::max<std::int64_t>(Bytes_To_Go - static_cast<std::int64_t>(kEncryptHeadLen), 0);
    }
    try {
        switch (BhHeader.CompressType) {
        case 0: {
            // Stored data of older versions is plain even when the entry is flagged as encrypted;
            // deciphering it would garble it.
            const bool decipher = encrypted && !older;
            std::vector<std::uint8_t> buf(kCopyBufSize);
            while (Bytes_To_Go > 0 && !GetCancel()) {
                const auto want =
                    static_cast<std::int32_t>(std::min<std::int64_t>(Bytes_To_Go, kCopyBufSize));
                const std::int32_t got = ReadBlock(Infile, nullptr, buf.data(), decipher, 0, want, dtData);
                if (got <= 0) break;
                Bytes_To_Go -= got;
                // The CRC is taken here, over the unpacked bytes, and doOnEnd compares it at the
                // end. The reads of packed data pass 0 in that place.
                if (ExtractWriteBlock(out, buf.data(), false, 32, got, dtData) != got)
                    RaiseError(ActualFileName, "", VolumeName, kErrWrite);
                ProgressPosUnpacked -= got;
                doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)),
                                 BhHeader.UnpackedSize,
                                 BhHeader.UnpackedSize - static_cast<std::uint64_t>(Bytes_To_Go));
            }
            break;
        }
        case 1:
        case 3: {
            TLzhDecoder decoder;
            // The two types differ in dictionary bits and in the width that goes with them: 13 and
            // 4 for type 1, 15 and 5 for type 3. A wrong pair would misread the bit stream.
            if (BhHeader.CompressType == 1)
                decoder.lzh_initialize(32, 13, 4, encrypted ? 1 : 0);
            else
                decoder.lzh_initialize(32, 15, 5, encrypted ? 1 : 0);
            decoder.lzh_decode(this, Infile, out, InflateRec);
            break;
        }
        case 8:
            // ExtractInflate counts unpacked bytes down in this 32-bit signed member, so the
            // unsigned header size is capped at 0x7FFFFFFF to keep it from turning negative.
            FileProgressPos =
                static_cast<std::int32_t>(std::min<std::uint32_t>(BhHeader.UnpackedSize, 0x7FFFFFFF));
            // Negative window bits are zlib's way of asking for raw deflate, without zlib header
            // or trailer; 15 means a 32 KB window.
            ExtractInflate(Infile, out, -15);
            break;
        case 12: {
            TUnZipIO io;
            // Does the same work as TEntryInput::Read, for a decoder that takes callbacks instead
            // of a stream.
            io.Read = [this, Infile, encrypted](std::uint8_t* buf, std::int64_t n) -> std::int64_t {
                const std::int64_t want = std::min<std::int64_t>({n, Bytes_To_Go, kCopyBufSize});
                if (want <= 0) return 0;
                const std::int32_t got =
                    ReadBlock(Infile, nullptr, buf, encrypted, 0, static_cast<std::int32_t>(want), dtData);
                if (got <= 0) return 0;
                Bytes_To_Go -= got;
                return got;
            };
            io.Write = [this, &out](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
                return ExtractWriteBlock(out, const_cast<std::uint8_t*>(buf), false, 32,
                                         static_cast<std::int32_t>(n), dtData);
            };
            // Set after the encryption header has been deducted, so the decompressor sees the size
            // of the bzip2 data alone.
            io.PackedSize = Bytes_To_Go;
            io.UnpackedSize = BhHeader.UnpackedSize;
            BzDecompressFile(*this, io, DoProgress);
            break;
        }
        default: RaiseError(ActualFileName, "", VolumeName, kErrUnsupportedMethod);
        }
    } catch (const E_RAISE&) {
        // The entry ends here; its check below fails and its file is removed.
    } catch (const std::exception&) {
        // Other exceptions are reported as a read error of this entry and do not leave the method,
        // so the output is still closed below.
        RaiseErrorStr(ActualFileName, "", VolumeName, kErrRead);
    }
    CloseAndSetDate(out, FileName(), FileAttr, BhHeader.FileDate);
    return doOnEnd(32, BhHeader.CRC32);
}

// Inflates the current entry. It relies on OpenAndExtractFile having placed the stream at the data
// and set Bytes_To_Go and FileProgressPos. It stops when the announced number of bytes has been
// delivered, when the codec ends, or on cancel.
bool TUnBh::ExtractInflate(TMStream32* Instream, TMStream32* Outfile, std::int32_t max_wbits) {
    TEntryInput input(*this, Instream, BhHeader.Encrypted());
    TDecompressStream codec(&input, atBh, 8, max_wbits, emNone);
    codec.FZRec.cb.pCancel = pCancel;
    codec.UnpackedSize = BhHeader.UnpackedSize;
    // The buffer is no larger than the file needs: 100 bytes for a 100-byte file, at most 32 KB.
    // The lower bound of 1 keeps data() usable for an empty one.
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::clamp<std::int64_t>(FileProgressPos, 1, kCopyBufSize)));
    std::int64_t compressed = std::max<std::int64_t>(Bytes_To_Go, 0);
    const std::uint64_t fileTotal = BhHeader.UnpackedSize;
    while (FileProgressPos > 0 && !GetCancel()) {
        Application_ProcessMessages();
        const std::int64_t want =
            std::min<std::int64_t>(FileProgressPos, static_cast<std::int64_t>(buf.size()));
        const std::int64_t got = codec.Read(buf.data(), compressed, want, kCopyBufSize);
        if (got <= 0) {
            // A data error is not reported here; the method just returns false and the CRC check
            // decides about the entry.
            if (got < 0 && got != kZDataError)
                RaiseErrorStr(FileName(), "", VolumeName, kErrUnsupportedMethod);
            // Takes off the part that was never delivered, so that later entries start from the
            // right progress. If 600 of 1000 bytes came out, the other 400 are subtracted here.
            ProgressPosUnpacked -= FileProgressPos;
            return false;
        }
        const auto n = static_cast<std::int32_t>(got);
        if (ExtractWriteBlock(Outfile, buf.data(), false, 32, n, dtData) != n)
            RaiseError(FileName(), "", VolumeName, kErrWrite);
        FileProgressPos -= n;
        ProgressPosUnpacked -= n;
        doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)), fileTotal,
                         fileTotal - static_cast<std::uint64_t>(FileProgressPos));
        // The codec may end before the announced size is reached; the bytes still owed then make
        // the return value false.
        if (codec.FZRec.cb.IsEof) break;
    }
    return FileProgressPos == 0;
}

// ---------------------------------------------------------------------------
// The lister's walker: one 37-byte header per step, then its name, comment and data.

namespace {

class TBhNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override { L.fRecordSize = TBh::kSize; }

    // Handles one header already read into ABuffer and moves the walk to the next. The header
    // stays in fHead for FillEntry, which must therefore run before the next record.
    void doProcRecord(TNorbeck& L) override {
        fHead.Read(L.ABuffer.data());
        if (fHead.SignAtr != TBh::kSign || fHead.HdrSize == 0) {
            L.Stop();
            return;
        }
        const std::int64_t at = L.fOffsetStart;
        const std::int64_t next = at + TBh::kSize + fHead.FileNameLen + fHead.CommentLen + fHead.PackedSize;
        // Only the header and name must lie inside the file here. An entry whose data is cut off
        // can still be listed, as its name and sizes are complete.
        if (at + TBh::kSize + fHead.FileNameLen > L.FLOF) {
            L.BadHeader();
            L.Stop();
            return;
        }
        std::string name;
        L.ReadAt(L.fFilePos, std::min<std::int64_t>(fHead.FileNameLen, 32767), name);
        L.DecodeName(name, ufOEM);
        L.doReadFile();
        // Set before the selection test, so entries that are filtered out are stepped over as
        // well.
        L.fFilePos = next;
        if (!L.Selected(L.FileName())) return;
        if (fHead.ExternalAttr & kAttrDirectory) {
            if (L.ShowEmptyDirs) L.doReadProc();
        } else {
            L.Report(fHead.UnpackedSize, fHead.PackedSize);
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = nbkConvertDate(fHead.FileDate);
        L.fVersionMadeBy = fHead.VerNum;
        L.MinVersion = fHead.MinVerNum;
        L.Encrypted = fHead.Encrypted();
        L.PackedSize = fHead.PackedSize;
        // The size shown is that of the data without its encryption header; the test keeps shorter
        // entries from going negative.
        if (L.Encrypted && L.PackedSize >= 12) L.PackedSize -= 12;
        L.UnpackedSize = fHead.UnpackedSize;
        L.CRC = fHead.CRC32;
        L.wCompressionMethod = fHead.CompressType;
        L.sCompressionMethod = L.GetCompressMethodStr(fHead.CompressType, fHead.BitFlag);
        L.ExternalAttr = fHead.ExternalAttr;
        L.InternalAttr = 0;
        // Calculated from the header's PackedSize, so for an encrypted entry the 12 header bytes
        // do count in the ratio.
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(fHead.UnpackedSize, fHead.PackedSize));
        return L.fOffsetStart;
    }

private:
    TBh fHead;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeBhNorbeckWalker() {
    return std::make_unique<TBhNorbeckWalker>();
}

namespace {

// Every BH header begins with "BH" 0x05 0x07.
constexpr unsigned char kBhMark[4] = {'B', 'H', 0x05, 0x07};
// The word after a mark that begins no header.
constexpr std::uint32_t kBhNoHeader = 0x84C3940F;

TArcType BhSignatureBid(TSignatureProbe& Probe) {
    if (std::memcmp(Probe.Word, kBhMark, 4) != 0) return atNA;
    return Probe.Stub ? atBhExe : atBh;
}

TSearchAnswer BhSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    const unsigned char* p = Probe.Block + Probe.At;
    // The length test must come first: a mark that starts in the last three bytes of the block
    // can't be compared whole.
    if (Probe.At + 4 > Probe.Len || std::memcmp(p, kBhMark, 4) != 0) return saPass;
    // The excluding word is only looked at when the block holds all eight bytes. With fewer, the
    // mark alone decides.
    if (Probe.At + 8 <= Probe.Len && GetLE32(p + 4) == kBhNoHeader) return saPass;
    // A mark at offset 0 means a plain archive; anything before it is taken as the stub of a
    // self-extracting one. Start tells where the first header lies.
    Type = Probe.Offset == 0 ? atBh : atBhExe;
    Start = Probe.Offset;
    return saFound;
}

std::string BhMethodName(std::uint16_t Method, std::uint16_t BitFlag, const TZipCommon& Entry) {
    static const char* const kNames[] = {"Stored", "Fused1", "Deflate", "Fused3"};
    // Types 0 to 3 index the table directly. Types 8 and 12 are named through their deflate option
    // bits, which the writer sets for both; others have no name.
    if (Method <= 3) return kNames[Method];
    if (Method == 8 || Method == 12) return GetDeflateMethodStr(Entry.ArcType(), BitFlag);
    return {};
}

} // namespace

const TEngineFormat& BhEngineFormat() {
    // Built once, on the first call, and kept for the life of the program, so callers may hold on
    // to the reference.
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atBh, atBhExe};
        f.SignatureBid = BhSignatureBid;
        // The first byte of kBhMark; the two have to change together.
        f.SearchLead = 'B';
        f.SearchBid = BhSearchBid;
        f.MethodName = BhMethodName;
        return f;
    }();
    return format;
}

// ---------------------------------------------------------------------------
// The header editor's part: a changed entry gets its 37-byte header from the list, with the
// name and header sizes of the new name; its comment and data follow unchanged. An unchanged
// entry is copied byte for byte.

namespace {

// Changes the header copy Header (a whole TBh) through Change.
template <class F>
void ChangeBh(std::string& Header, F Change) {
    // Read and Write touch all 37 bytes, so a shorter header copy is left as it is.
    if (Header.size() < static_cast<std::size_t>(TBh::kSize)) return;
    TBh h;
    h.Read(reinterpret_cast<const unsigned char*>(Header.data()));
    Change(h);
    h.Write(reinterpret_cast<unsigned char*>(Header.data()));
}

void BhSetAttr(std::string& Header, std::uint32_t Attr) {
    // The header holds 16 attribute bits; the upper half of Attr is dropped.
    ChangeBh(Header, [Attr](TBh& h) { h.ExternalAttr = static_cast<std::uint16_t>(Attr); });
}

void BhSetDate(std::string& Header, std::uint32_t DosDate) {
    ChangeBh(Header, [DosDate](TBh& h) { h.FileDate = DosDate; });
}

// Rebuilds the archive in Temp, entry by entry in list order. Each source offset is checked
// against the signature before anything is copied. Cancelling ends the loop between entries and
// returns false.
bool BhCommit(THeaderEditSession& Edit, TMStream32& Arc, TMStream32& Temp) {
    for (std::int32_t i = 0; i < Edit.List.FileCount && !Edit.Cancelled(); ++i) {
        TCompressFileInfo& rec = Edit.Begin(i);
        unsigned char b[TBh::kSize];
        EditRead(Arc, rec.Offset, b, TBh::kSize);
        TBh old;
        old.Read(b);
        if (old.SignAtr != TBh::kSign) Edit.BadHeader();
        // The old offset must be saved first, because the record's offset is about to be changed
        // to the place in Temp.
        const std::int64_t from = rec.Offset;
        Temp.SetPosition(Temp.GetSize());
        rec.Offset = Temp.Position();
        // Comment and packed data lie next to each other, so one copy moves both, whatever happens
        // to the name.
        const std::int64_t rest = static_cast<std::int64_t>(old.CommentLen) + old.PackedSize;
        if (!Edit.HeaderChanged(i)) {
            EditCopy(Arc, from, Temp, TBh::kSize + old.FileNameLen + rest);
            continue;
        }
        std::string name(old.FileNameLen, '\0');
        EditRead(Arc, from + TBh::kSize, name.data(), old.FileNameLen);
        // The limit keeps HdrSize within 16 bits: with a 100-byte comment a new name may have
        // 65535 - 37 - 100 = 65398 bytes.
        if (Edit.Renamed(i)) name = Edit.StoredName(i, 0xFFFF - TBh::kSize - old.CommentLen);
        TBh h;
        h.Read(reinterpret_cast<const unsigned char*>(Edit.List.Header[static_cast<std::size_t>(i)].data()));
        h.FileNameLen = static_cast<std::uint16_t>(name.size());
        // The comment is copied from the old archive, so its length must come from there and not
        // from the edited header.
        h.CommentLen = old.CommentLen;
        // The header size counts the name: it follows the new one.
        h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + name.size() + old.CommentLen);
        h.Write(b);
        EditWrite(Temp, b, TBh::kSize);
        EditWrite(Temp, name.data(), static_cast<std::int64_t>(name.size()));
        // Reading resumes behind the old name, whose length can differ from that of the name just
        // written.
        EditCopy(Arc, from + TBh::kSize + old.FileNameLen, Temp, rest);
    }
    return !Edit.Cancelled();
}

} // namespace

const THeaderEditPart& BhHeaderEdit() {
    static const THeaderEditPart part{.SetAttr = BhSetAttr, .SetDate = BhSetDate, .Commit = BhCommit};
    return part;
}

} // namespace kv
