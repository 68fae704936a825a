/*
 * Reads, rebuilds and writes ZIP archives on top of a shared packing pipeline. A run that updates
 * an archive lists the old entries with ArcToList, which walks the central directory or, failing
 * that, the local headers. New entries pass through PackFile, whose header is drafted by
 * InitializeHeader and completed by FillHeaderData, while kept ones are copied by doPCopy. Both
 * paths leave a central header and a record with offset and sizes in the entry list, and doCleanUp
 * turns that list into the directory and end records. So the list must be complete and its offsets
 * final before doCleanUp runs. Comment editing reuses the same listing and closing steps, and
 * floppy targets take the directory through a disk spanner.
 */
#include "formats/zip/nbkZip.h"

#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkLoadLib.h"
#include "engine/nbkUnBase.h"
#include "formats/SevenZipXz.h"
#include "formats/zip/MySBArcZip.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace kv {

namespace {

// A 32-bit size or offset field holding this value means that the real one stands in the Zip64
// field. The value itself can therefore not be stored plainly, which is why the tests below use >=
// and not >.
constexpr std::uint32_t kMax32 = kZipMarker32;

// Keeps the low 32 bits, so 0x100000005 becomes 5. The loss is silent: callers decide beforehand
// whether the value needs a Zip64 field.
std::uint32_t Low32(std::int64_t v) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t Utf8Chars(const std::string& s) {
    // The callers compare the result with a byte count to find text beyond ASCII: "abc" has 3
    // characters in 3 bytes, while "é" is 1 character in 2 bytes of UTF-8.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A count of zero or less succeeds without touching the stream, so empty names, fields and
// comments can stand in a chain of writes. A short write counts as a failure.
bool WriteAll(TMStream32* Stream, const void* Buf, std::int64_t Count) {
    return Count <= 0 || Stream->Write(Buf, Count) == Count;
}

// As WriteAll: nothing to read is a success, and fewer bytes than asked for is a failure.
bool ReadAll(TMStream32* Stream, void* Buf, std::int64_t Count) {
    return Count <= 0 || Stream->Read(Buf, Count) == Count;
}

// The extra fields of a block without those whose ids are listed.
std::string FieldsWithout(const std::string& block, std::initializer_list<std::uint16_t> ids) {
    return ZipExtraWithout(reinterpret_cast<const unsigned char*>(block.data()), block.size(), ids);
}

// Entries whose source is smaller than this are built in memory by PackFile. The limit is on the
// unpacked size; the packed bytes may come out somewhat larger.
constexpr std::int64_t kSmallEntry = 1 << 20;

// The bytes of one entry held in memory: positions are those of the archive stream from its
// end on. Flush appends them there in one write (EWriteError when that fails).
class TEntryBuffer : public TMStream32 {
public:
    // End: the archive's end when the caller knows it (else -1: asked of the stream).
    TEntryBuffer(TMStream32& target, std::vector<std::uint8_t>& bytes, std::int64_t end)
        : fTarget(target), fBase(end >= 0 ? end : target.GetSize()), fData(bytes) {
        // The vector belongs to the caller and is used again for the next entry; clearing it drops
        // the old bytes but keeps the memory.
        fData.clear();
    }
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    // Overwrites in place and grows the buffer only past its end, so a header can be written again
    // after the data: 30 bytes at position 0 of a 500-byte buffer leave its size at 500.
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        if (count <= 0) return 0;
        const auto end = static_cast<std::size_t>(fPos + count);
        if (end > fData.size()) fData.resize(end);
        std::memcpy(fData.data() + fPos, buffer, static_cast<std::size_t>(count));
        fPos += count;
        return count;
    }
    // Offsets from the beginning, and the result, are archive positions, while fPos counts from
    // the buffer's start. With fBase 1000, seeking to 1030 sets fPos to 30 and returns 1030. A
    // place before fBase is refused with -1 and the position stays, since those bytes belong to
    // earlier entries.
    std::int64_t Seek(std::int64_t offset, int origin) override {
        const auto size = static_cast<std::int64_t>(fData.size());
        const std::int64_t p =
            origin == soFromBeginning ? offset - fBase : (origin == soFromCurrent ? fPos : size) + offset;
        if (p < 0) return -1;
        fPos = p;
        return fBase + p;
    }
    // The new size is that of the whole archive. Anything at or below fBase empties the buffer but
    // never shortens the target.
    void SetSize(std::int64_t newSize) override {
        fData.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize - fBase, 0)));
        fPos = std::min(fPos, static_cast<std::int64_t>(fData.size()));
    }
    // The bytes go to the position noted at construction, so nothing else may be appended to the
    // target between the two.
    void Flush() {
        fTarget.SetPosition(fBase);
        fTarget.WriteBuffer(fData.data(), static_cast<std::int64_t>(fData.size()));
    }

private:
    TMStream32& fTarget;
    // Archive position of the first buffered byte.
    std::int64_t fBase;
    std::vector<std::uint8_t>& fData;
    // Write position relative to fBase, not to the archive.
    std::int64_t fPos = 0;
};

// The old directory is read ahead in blocks of this size.
constexpr std::int64_t kDirBlock = 1 << 20;

// Read-only view of bytes held elsewhere (the extra fields of a directory record).
class TExtraView : public TCustomMemoryStream32 {
public:
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

// Relies on the AE-2 values standing next to each other in the enumeration.
bool IsAe2(TEncryptionMethod m) {
    return m >= emAes2_128 && m <= emAes2_256;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

TZipBase::TZipBase() {
    SetCipherSlotMaker(MakeZipEncryptionSlot);
    CompressMethodState =
        TCompressMethodState{cmStore, cmDeflate, cmBz2, cmPPMd, cmLZMA, cmXZ, cmWavPack, cmOptimized};
    fCompressMethod = cmDeflate;
    fArcType = atZip;
    // XZ entries go through the 7-Zip library (the engine's own liblzma writer when it is missing).
    XzWriter = CreateSevenZipXzFileWriter(ProgramDir());
    fEncryptionMethod = emNone;
    MasterExt = ".zip";
    SetDefaultExt(".zip");
    fEncryptHeaders = false;
}

TZipBase::~TZipBase() = default;

// The requested type is ignored, so an object of this class cannot be switched to another format.
void TZipBase::SetArcType(TArcType) {
    fArcType = atZip;
}

// Allows only stored and deflated entries, fewer than the ZIP class offers.
TJar::TJar() {
    MasterExt = ".JAR";
    SetDefaultExt(".JAR");
    CompressMethodState = TCompressMethodState{cmStore, cmDeflate};
    fCompressMethod = cmDeflate;
    fArcType = atJar;
}

void TJar::SetArcType(TArcType) {
    fArcType = atJar;
}

// Gives an upper bound before the packed size is known; InitializeHeader uses it to choose between
// plain and Zip64 headers. For 16 MiB compressed with AES it gives 16777216 + 1048576 + 65536 + 28
// = 17891356. An estimate that is too low would leave an entry without room for its real sizes, so
// a new method or cipher has to fit these margins.
std::int64_t TZipBase::WorstPackedSize(std::int64_t Size, bool Compressed, TEncryptionMethod Method) {
    // Every method the compressor may fall back to stays well inside 1/16 growth plus a
    // fixed block; the ciphers add their headers and trailers (strong encryption a padded
    // block and its decryption header).
    std::int64_t worst = Size;
    if (Compressed) worst += Size / 16 + 65536;
    // The specific ciphers are tested first; the last branch takes whatever other encryption
    // remains.
    if (Method == emZip_V2)
        worst += kEncryptHeadLen;
    else if (Method >= emAes1_128 && Method <= emAes2_256)
        worst += 16 + 2 + 10;
    else if (IsEncrypted(Method))
        worst += 4096;
    return worst;
}

// ---------------------------------------------------------------------------
// A new entry

void TZipBase::StoreLocal() {
    // Turns LocalZipHeader into the bytes that PackFile hands to the pipeline through HPtr. Each
    // change to the header has to be followed by this call, or the written bytes lag behind the
    // structure.
    std::memset(fHeadBuf, 0, sizeof fHeadBuf);
    LocalZipHeader.Write(fHeadBuf);
}

// Makes the name as it is stored: forward slashes, then UTF-8 or the encoding the options ask for.
// Utf8Flag is worked out from the lengths: "é" kept as 2 bytes is 1 character, so the flag is set,
// while a code page giving 1 byte leaves it off. Pure ASCII gets the flag only with ForceUnicode.
std::string TZipBase::EncodeName(const std::string& Name, bool& Utf8Flag) const {
    std::string stored = Name;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    std::string bytes;
    if (ForceUnicode)
        bytes = stored;
    else
        MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, bytes, stored, nrBase);
    Utf8Flag = ForceUnicode || Utf8Chars(stored) != bytes.size();
    return bytes;
}

// Packs one entry, either through a memory buffer or straight into the archive. HeadInfo must
// already describe the source, since its size and attributes choose the path. Folders and empty
// files pass the encryption check because they have no data to encrypt.
void TZipBase::PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                        TCompressHeaderObj* pHeaderObj) {
    // Strong encryption and AE-1 have no complete path here (the 0x0017 field and its flag,
    // or the AES field of AE-1, are never written), so a file that would need them is refused
    // rather than stored unreadable.
    const bool incomplete = (fEncryptionMethod >= emPkAes1_128 && fEncryptionMethod <= empkrc4) ||
                            (fEncryptionMethod >= emAes1_128 && fEncryptionMethod <= emAes1_256);
    if (incomplete && (HeadInfo.Attr & kAttrDirectory) == 0 && HeadInfo.uSize > 0) {
        Result = false;
        RaiseErrorStr(fFileName, "", fArchiveFile, kErrUnsupportedEncryption);
        return;
    }
    // The pipeline gets a pointer into the member buffer, so what StoreLocal puts there later is
    // seen without setting HPtr again.
    HPtr = fHeadBuf;
    HSize = static_cast<std::int32_t>(TLocal::kSize);
    // The stored method is expressed through the deflate level for the length of this call.
    // InitializeHeader and FillHeaderData read that level, and the guard below puts the user's
    // choice back on every way out, exceptions included.
    const TDeflateType savedLevel = DeflateType;
    if (fCompressMethod == cmStore) DeflateType = dtDeflateS;
    struct TRestore {
        TZipBase& self;
        TDeflateType level;
        ~TRestore() { self.DeflateType = level; }
    } restore{*this, savedLevel};
    try {
        // A small entry is put together in memory and reaches the archive in one write, or
        // waits there with the entries before it.
        if (HeadInfo.uSize < kSmallEntry && (HeadInfo.Attr & kAttrDirectory) == 0) {
            TEntryBuffer entry(*OutStream, fEntryBytes, ArchiveEnd(OutStream));
            TCompBase::PackFile(&entry, Index, Result, pHeaderObj);
            // When packing did not succeed, nothing of the entry has reached the archive and the
            // buffer is simply left. When AppendEntry does not take the bytes, they are written at
            // once.
            if (Result && !AppendEntry(OutStream, fEntryBytes)) entry.Flush();
        } else {
            // Small entries still waiting in memory must be in the archive first, since a large
            // entry is written directly behind them.
            WriteAppends();
            TCompBase::PackFile(OutStream, Index, Result, pHeaderObj);
        }
    } catch (const EWriteError&) {
        // The new archive did not take the entry: the pipeline ends the run and reports it.
        Result = false;
        // Only write errors end here; other exceptions go on to the caller, after the deflate
        // level has been restored.
        NoteArchiveWriteFailure();
    }
}

// Drafts the local header before the data is packed. CRC, method and sizes are provisional and
// replaced by FillHeaderData; the lasting decision is whether the entry gets a Zip64 field.
// Without a record the entry counts as unencrypted and at offset 0.
void TZipBase::InitializeHeader(TCompressFileInfo* pCBFI) {
    LocalZipHeader = TLocal{};
    LocalZipHeader.SignAtr = DefSig(htLocal, false);
    LocalZipHeader.VersionNeededToExtract = 20;
    Tzc& zc = LocalZipHeader.ZC;
    zc.CRC32 = kMax32;
    zc.FileDate = DateAttribute == daMaxFileDate ? fNewestDate : GetDateTime(HeadInfo.Date);
    // Zero is no valid DOS date, as month and day start at 1, so a fixed date takes its place.
    if (zc.FileDate == 0) zc.FileDate = 0x00210020;
    const bool folder = (HeadInfo.Attr & kAttrDirectory) != 0;
    const std::int64_t size = folder ? 0 : MyPackedFileSize;
    zc.UnpackedSize = Low32(size);
    zc.CompressType = 8;
    const bool compressed = fCompressMethod != cmStore && DeflateType != dtDeflateS;
    const TEncryptionMethod enc = pCBFI ? pCBFI->EncryptionMethodRec : emNone;
    const std::int64_t offset = pCBFI ? pCBFI->Offset : 0;
    // Decided now because the field takes room between header and data and cannot be squeezed in
    // later. A 4,100,000,000-byte file stays plain when stored, but compressed its bound is
    // 4,356,315,536, above the 32-bit limit, so it gets the field even if it packs well.
    fEntryZip64 = offset >= kMax32 || WorstPackedSize(size, compressed, enc) >= kMax32;
    fEntryTooLarge = false;
    StoreLocal();
}

// Completes the local header once the real sizes and the CRC are known. The Zip64 choice made by
// InitializeHeader is kept here, as the room for the field is already settled.
void TZipBase::FillHeaderData(std::int64_t CompressedSize, std::int64_t UncompressedSize) {
    Tzc& zc = LocalZipHeader.ZC;
    const TEncryptionMethod enc = pCBFI ? pCBFI->EncryptionMethodRec : emNone;
    const bool ae2 = IsAe2(enc);
    // Has to match the bytes that follow the name. The 20 are those of Write64BitHdr: 2 for the
    // id, 2 for the length and two sizes of 8.
    zc.ExtraFieldLen = static_cast<std::uint16_t>((fEntryZip64 ? 20 : 0) + (ae2 ? TAesHeader::kSize : 0));
    zc.FileNameLen = static_cast<std::uint16_t>(UTF8Name.size());
    zc.UnpackedSize = Low32(UncompressedSize);
    // Crc32Val is the running value; the XOR with the mask finishes it. If no data was added it
    // still equals the mask and the result is 0.
    zc.CRC32 = (UncompressedSize == 0 && Crc32Val == CRC_MASK) ? 0 : Crc32Val ^ CRC_MASK;
    zc.BitFlag = IsEncrypted(enc) ? kZipFlagEncrypted : 0;
    const std::uint16_t method = fGlobalCompressType;
    zc.CompressType = method;
    // For deflate, bits 1 and 2 of the flags tell readers the level used; normal compression
    // leaves both clear. The flags were assigned afresh above, so nothing of the previous entry is
    // left in them.
    if (method == 8) {
        switch (DeflateType) {
        case dtDeflateS: zc.BitFlag |= 6; break;
        case dtDeflateF: zc.BitFlag |= 4; break;
        case dtDeflateX:
        case dtDeflateU: zc.BitFlag |= 2; break;
        default: break;
        }
    }
    // LZMA data of 2 GiB and more ends with an end marker, which readers are told of.
    if (method == 14 && UncompressedSize >= 0x7FFFFFFF) zc.BitFlag |= 2;
    // AE-2 entries carry method 99 in the header while the real method is in the AES field. Their
    // CRC stays 0 because the authentication code behind the data checks the content instead.
    if (ae2) {
        zc.CompressType = 99;
        zc.CRC32 = 0;
    }
    zc.PackedSize = CompressedSize > 0 ? Low32(CompressedSize) : 0;
    if (ForceUnicode || Utf8Chars(fFileName) != UTF8Name.size()) zc.BitFlag |= kZipFlagUtf8;
    // Both sizes are marked together, because the Zip64 field of a local header must hold both.
    // Version 4.5 is the first to know that field.
    if (fEntryZip64) {
        zc.PackedSize = kMax32;
        zc.UnpackedSize = kMax32;
        LocalZipHeader.VersionNeededToExtract = 45;
    } else if (CompressedSize >= kMax32 || UncompressedSize >= kMax32) {
        // The entry outgrew the estimate and has no room for 64-bit sizes. It is only noted here;
        // RefreshHeader raises the error.
        fEntryTooLarge = true;
    }
    StoreLocal();
}

// Writes the Zip64 field of a local header (HType 0) and does nothing for other header types. The
// format fixes the order, unpacked size before packed size. The length of 16 covers the two values
// without the 4 bytes in front of them.
void TZipBase::Write64BitHdr(TMStream32* Stream, TCompressFileInfo* pCBFI, int HType) {
    if (HType != 0 || !fEntryZip64 || !Stream) return;
    std::string field;
    AppendLE16(field, kZipExtraZip64);
    AppendLE16(field, 16);
    AppendLE64(field, static_cast<std::uint64_t>(pCBFI ? pCBFI->UnpackedSize : 0));
    AppendLE64(field, static_cast<std::uint64_t>(pCBFI ? pCBFI->packedSize : 0));
    Stream->WriteBuffer(field.data(), static_cast<std::int64_t>(field.size()));
    // From here on RefreshHeader gives its entries version 45. doCleanUp sets the flag anew for
    // the end records.
    Is64BitArchive = true;
}

// Turns the finished local header into the central header kept in the list. Only the fixed part is
// stored there; the name goes to UtfFileList, and MakeCentralRecord builds the extra fields when
// the directory is written.
void TZipBase::RefreshHeader(std::int32_t Index, std::uint32_t ExtAttr, TCompressHeaderObj* pHeaderObj) {
    // Thrown before the list is changed, and as the type PackFile catches as a failure of the new
    // archive.
    if (fEntryTooLarge) throw EWriteError("entry too large for a header without its Zip64 field");
    TCentral c;
    c.SignAtr = DefSig(htCentral, false);
    const bool utf8 = (LocalZipHeader.ZC.BitFlag & kZipFlagUtf8) != 0;
    std::uint16_t version = utf8 ? 45 : 20;
    c.MinVerNum = LocalZipHeader.VersionNeededToExtract;
    if (Is64BitArchive) version = c.MinVerNum = 45;
    // Made on Unix: the source's mode in the high half beside the DOS attributes.
    c.VersionMadeBy = static_cast<std::uint16_t>((kZipHostUnix << 8) | version);
    c.ZC = LocalZipHeader.ZC;
    c.CommentLen = 0;
    c.DiskNumberStart = 0;
    c.InternalAttr = 1;
    // A mode of 0x81A4 (a regular file, rw-r--r--) with the DOS archive bit 0x20 gives 0x81A40020.
    c.ExternalAttr = ((SourceMode & 0xFFFFu) << 16) | (ExtAttr & 0xFFu);
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    // The marker only tells that the offset is too large; the record keeps the full value for
    // MakeCentralRecord.
    c.RelativeOffsetOfLocalHeader = rec.Offset >= kMax32 ? kMax32 : Low32(rec.Offset);
    unsigned char buf[TCentral::kSize];
    c.Write(buf);
    pHeaderObj->Header[static_cast<std::size_t>(Index)].assign(reinterpret_cast<char*>(buf), sizeof buf);
    pHeaderObj->UtfFileList[static_cast<std::size_t>(Index)] = UTF8Name;
    rec.FileComment.clear();
    // Zero means that there is no old extra field to read for this entry.
    rec.ExtraFieldHeadPos = 0;
}

// Tells the handler whether the entry passed its check. AE-2 passes without a comparison, since
// its header holds no CRC, and so does any header whose CRC is 0.
void TZipBase::doOnEnd() {
    if (!OnEnd) return;
    const bool ae2 = pCBFI && IsAe2(pCBFI->EncryptionMethodRec);
    const bool pass = ae2 || (Crc32Val ^ CRC_MASK) == LocalZipHeader.ZC.CRC32 || LocalZipHeader.ZC.CRC32 == 0;
    OnEnd(this, fFileName, pass);
}

// ---------------------------------------------------------------------------
// Entry list headers (central-header layout)

void TZipBase::GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    TCentral c;
    c.Read(static_cast<const unsigned char*>(pHeader));
    HeaderInfo.Date = c.ZC.FileDate;
    HeaderInfo.Attr = c.ExternalAttr;
    if (pCBFI && pCBFI->Status != hsAdd) {
        HeaderInfo.PSize = pCBFI->packedSize;
        HeaderInfo.uSize = pCBFI->UnpackedSize;
    } else {
        const std::int64_t high = pCBFI ? std::int64_t{pCBFI->HighUnpackedSize} << 32 : 0;
        HeaderInfo.PSize = c.ZC.PackedSize;
        HeaderInfo.uSize = c.ZC.UnpackedSize + high;
    }
}

// Reads the header first so that the fields not set here survive. Sizes are cut to 32 bits, so the
// full values have to be kept in the entry's record.
void TZipBase::SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    auto* p = static_cast<unsigned char*>(pHeader);
    TCentral c;
    c.Read(p);
    c.ZC.FileDate = HeaderInfo.Date;
    c.ZC.UnpackedSize = Low32(HeaderInfo.uSize);
    c.ZC.PackedSize = Low32(HeaderInfo.PSize);
    c.ExternalAttr = HeaderInfo.Attr;
    c.Write(p);
}

// ---------------------------------------------------------------------------
// The walk over the old archive

bool TZipBase::GetFirst(std::string& FileName, TMStream32* Stream, TCompressHeaderObj*, int& HeadType) {
    try {
        const std::int64_t size = Stream->GetSize();
        const std::int64_t found = GetCentralDirOffset(*Stream, size, 0);
        // The archive comment after the end record (searched for in the whole tail: a comment
        // may take 65,535 bytes).
        fMainComment.Clear();
        std::vector<unsigned char> block;
        // The returned pointer goes into the shared block and holds only until the next call.
        const TZipByteSource source = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
            block.resize(static_cast<std::size_t>(count));
            Stream->SetPosition(pos);
            return ReadAll(Stream, block.data(), count) ? block.data() : nullptr;
        };
        const TZipEndInfo ends = ZipFindEndRecords(source, size, HeaderForms());
        if (ends.EndAt >= 0 && !ends.CommentCut) {
            Stream->SetPosition(ends.CommentAt);
            fMainComment.CopyFrom(fArchiveFile, *Stream, ends.CommentLen);
        }
        // Loading the comment must not look like an edit, or CommentsChanged would ask for the
        // archive to be rewritten.
        fMainComment.Changed = false;
        fDirectory = TZipDirectory{};
        if (HeaderTypeState.Contains(htCentral) && found > 0) {
            // The directory unit places the records (and refuses end records that lead to none).
            fDirectory = ZipLocateDirectory(EndRecords, source, size, HeaderForms());
            if (!fDirectory.Found()) return false;
            HeadType = 1;
            LastPos = fDirectory.Start;
        } else if (HeaderTypeState.Contains(htLocal) && found >= 0) {
            HeadType = 0;
            LastPos = found;
        } else {
            // No end record at all (a cut archive): the local headers from the start.
            unsigned char sig[4] = {};
            // Tried when the search gave no usable position: the walk starts at the known offset,
            // or at 0, but only if a local header signature stands there.
            const std::int64_t first = std::max<std::int64_t>(fOffsetStart, 0);
            Stream->SetPosition(first);
            bool enc = false;
            if (!ReadAll(Stream, sig, 4) || VerSig(GetLE32(sig), htLocal, enc) != htLocal) return false;
            HeadType = 0;
            LastPos = first;
        }
        // Where the entries end: at the directory, or at the end of the file for a walk over local
        // headers. CommentObjDone copies exactly this many bytes.
        fCentralDirStart = HeadType == 1 ? LastPos : size;
        // PrevPos is the position of the header being read and LastPos that of the following one.
        // ReadHeader moves only LastPos, so PrevPos still names the entry just read.
        PrevPos = LastPos;
        Stream->SetPosition(LastPos);
        return ReadHeader(Stream, FileName, HeadType);
    } catch (...) {
        return false;
    }
}

// A LastPos of 0 means that the next header cannot be found, and the walk ends. At the end of the
// file the read fails and LastPos stays at the file size, which ArcToList takes as the sign of a
// complete walk.
bool TZipBase::GetNext(std::string& FileName, TMStream32* Stream, int HeadType) {
    PrevPos = LastPos;
    if (LastPos <= 0) return false;
    try {
        Stream->SetPosition(LastPos);
        return ReadHeader(Stream, FileName, HeadType);
    } catch (...) {
        return false;
    }
}

// Reads the header at the stream's position, notes its name bytes and the place of its extra
// fields, and moves LastPos to the next header. Only one of CentralZipHeader and LocalZipHeader
// gets new contents, according to HeadType.
bool TZipBase::ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) {
    const std::int64_t at = Stream->Position();
    const std::int64_t size = Stream->GetSize();
    TReadAheadStream exact(*Stream, 0);
    auto source = [&exact](std::int64_t pos, std::int64_t count) { return exact.At(pos, count); };
    const TZipHeaderForms forms = HeaderForms();
    bool encrypted = false;
    std::string nameBytes;
    std::int64_t extraAt = 0;
    Tzc zc;
    if (HeadType == 1) {
        TZipCentralCursor cursor(source, at, size, forms);
        TZipCentralEntry e;
        if (cursor.Next(e) != TZipCentralCursor::csEntry) return false;
        CentralZipHeader = e.Header;
        encrypted = e.Encrypted;
        nameBytes = std::move(e.Name);
        extraAt = e.ExtraAt;
    } else {
        TZipLocalEntry l;
        if (ZipReadLocal(source, at, size, forms, l) != lsEntry) return false;
        LocalZipHeader = l.Header;
        encrypted = l.Encrypted;
        nameBytes = std::move(l.Name);
        extraAt = l.ExtraAt;
    }
    zc = HeadType == 1 ? CentralZipHeader.ZC : LocalZipHeader.ZC;
    if (zc.FileNameLen < 1) return false;
    fCurrentNameBytes = std::move(nameBytes);
    fCurrentEncrypted = encrypted;
    fCurrentExtraPos = extraAt;
    Stream->SetPosition(extraAt);
    // Copied because reading the extra fields replaces the Zip64 markers in the members. The
    // markers are needed later: ZipMarkedValue and MakeCentralRecord tell by them which values are
    // 64-bit.
    const TCentral original = CentralZipHeader;
    const TLocal originalLocal = LocalZipHeader;
    if (!ReadExtraFieldHeader(*Stream, zc.ExtraFieldLen, false, HeadType)) return false;
    // The reader of the fields fills 64-bit values in; the list keeps the header as stored.
    CentralZipHeader = HeadType == 1 ? original : CentralZipHeader;
    LocalZipHeader = HeadType == 1 ? LocalZipHeader : originalLocal;
    fCurrentExtraEnd = fCurrentExtraPos + zc.ExtraFieldLen;
    FileName = DecodedName(fCurrentNameBytes, zc.BitFlag);
    if (HeadType == 1) {
        LastPos = fCurrentExtraEnd + CentralZipHeader.CommentLen;
    } else {
        // The stored size, or the one from the Zip64 field when the header holds the marker. A
        // negative result means there is no usable size to step over.
        const std::int64_t packed = ZipMarkedValue(zc.PackedSize, Zip64ExtraHdr.PackedSize);
        if (packed < 0) return false;
        // A local walk cannot step over data whose size only a descriptor tells.
        if ((zc.BitFlag & kZipFlagDescriptor) && packed == 0) {
            // The entry itself is still returned; the 0 makes GetNext stop, and the flag makes
            // ArcToList refuse the list.
            LastPos = 0;
            fWalkIncomplete = true;
        } else {
            LastPos = fCurrentExtraEnd + packed;
        }
        // Data reaching past the end of the file: the entry is not returned, and LastPos then
        // differs from the file size, so the walk counts as incomplete.
        if (LastPos > size) return false;
        if (LastPos > 0) Stream->SetPosition(LastPos);
    }
    return LastPos <= size && at >= 0;
}

// Picks the name to list. A filled UTF8Name goes before the header's bytes, then the UTF-8 flag
// decides, and only unflagged names are converted by the encoding options. Backslashes become
// slashes in each case, so masks and comparisons see one form.
std::string TZipBase::DecodedName(const std::string& Bytes, std::uint16_t BitFlag) {
    std::string name;
    if (!UTF8Name.empty())
        name = UTF8Name;
    else if (BitFlag & kZipFlagUtf8)
        name = Bytes;
    else
        mYDecodeUTF8Str(fArcType, true, false, name, Bytes, fForceOemEncoding, fUnicodeFilenames, nrBase);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Lists the entries of an existing archive into pHeaderObj and, for a delete run, marks those that
// match. It returns normally only if the list is complete and the archive lies in one file;
// otherwise it throws EReadError, since an update from a partial list would lose entries.
void TZipBase::ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) {
    const TCentral savedCentral = CentralZipHeader;
    std::string name;
    int headType = 0;
    fWalkIncomplete = false;
    fOnOtherDisk = false;
    std::int32_t listed = 0;
    // Which delete masks met an entry.
    std::vector<bool> maskHit(Switch == swDelete ? FileSpec().size() : 0, false);

    // One entry into the list: C is its central header (made up for a local one), Rec holds
    // its offset, sizes and comment.
    auto addEntry = [&](const TCentral& c, TCompressFileInfo rec) {
        // The record keeps the full 64-bit sizes; these 16-bit fields only repeat the bits above
        // the lower 32.
        rec.HighUnpackedSize = static_cast<std::uint16_t>(static_cast<std::uint64_t>(rec.UnpackedSize) >> 32);
        rec.HighPackedSize = static_cast<std::uint16_t>(static_cast<std::uint64_t>(rec.packedSize) >> 32);
        rec.ExtraFieldHeadPos = c.ZC.ExtraFieldLen > 0 ? fCurrentExtraPos : 0;
        if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes) rec.Aes_ExtraField = AesHeader;
        // The masks are tested twice. One by one and without exclusions they show which met an
        // entry at all, and together with the exclusions they decide the deletion. A mask whose
        // only matches are excluded is therefore not reported as unmatched.
        if (Switch == swDelete) {
            for (std::size_t m = 0; m < maskHit.size(); ++m)
                if (!maskHit[m] && CheckWildCard1(nullptr, name, {FileSpec()[m]}, {})) maskHit[m] = true;
            if (CheckWildCard1(this, name, FileSpec(), ExcludeSpec())) {
                // The entry stays in the list, so the indexes do not shift; MakeCentralRecord
                // leaves it out of the directory.
                rec.Status = hsSkip;
                rec.FileComment.clear();
                rec.Aes_ExtraField = TAesHeader{};
                ++fMarkedForDelete;
            }
        }
        unsigned char buf[TCentral::kSize];
        c.Write(buf);
        if (!pHeaderObj->AddItem(aOld, rec, static_cast<std::int32_t>(TCentral::kSize), 0, buf, name,
                                 fCurrentNameBytes))
            return false;
        ++listed;
        return true;
    };

    // An empty stream, or an end record that counts no entries, is a valid empty archive.
    // Otherwise a missing first entry means damage.
    if (!GetFirst(name, Stream, pHeaderObj, headType)) {
        // Not even a first entry where the archive says its entries are, and no empty
        // archive either.
        if (Stream->GetSize() > 0 &&
            !(HeaderTypeState.Contains(htEnding) && EndZipHeader.ZE.TotalEntries == 0))
            fWalkIncomplete = true;
    } else if (headType == 1) {
        // The count the end records give (the plain forms only).
        std::int64_t expected = -1;
        if (EndZipHeader.ZE.SignAtr == kEndSig && EndRecords.Found())
            expected = static_cast<std::int64_t>(
                std::min<std::uint64_t>(fDirectory.Count, std::numeric_limits<std::int64_t>::max()));
        // The directory through the directory unit's reader, read ahead in large blocks.
        TReadAheadStream dir(*Stream, kDirBlock);
        TExtraView extra;
        TZipDirectoryReader reader([&dir](std::int64_t at, std::int64_t count) { return dir.At(at, count); },
                                   fDirectory, HeaderForms());
        TZipCentralEntry e;
        for (;;) {
            const TZipCentralCursor::TStep step = reader.Next(e);
            // A cut record, or a comment running past the data, marks the walk as incomplete
            // before the entry is added.
            if (step == TZipCentralCursor::csTruncated ||
                (step == TZipCentralCursor::csEntry && e.CommentCut))
                fWalkIncomplete = true;
            if (step != TZipCentralCursor::csEntry || fWalkIncomplete || e.Header.ZC.FileNameLen < 1) break;
            CentralZipHeader = e.Header;
            // The view takes a non-const pointer but its Write does nothing, so the bytes stay
            // unchanged. It is set for this one call and emptied again, because the fields belong
            // to the reader's current entry.
            extra.SetPointer(const_cast<unsigned char*>(e.Extra), static_cast<std::int64_t>(e.ExtraLen));
            extra.SetPosition(0);
            const bool fieldsOk =
                ReadExtraFieldHeader(extra, static_cast<std::uint16_t>(e.ExtraLen), false, 1);
            extra.SetPointer(nullptr, 0);
            if (!fieldsOk) break;
            // The list keeps the header as stored.
            const TCentral& c = e.Header;
            fCurrentEncrypted = e.Encrypted;
            fCurrentNameBytes = e.Name;
            fCurrentExtraPos = e.ExtraAt;
            fCurrentExtraEnd = e.ExtraAt + static_cast<std::int64_t>(e.ExtraLen);
            name = DecodedName(e.Name, c.ZC.BitFlag);
            TCompressFileInfo rec;
            rec.Status = hsCopy;
            rec.EncryptedHeader = e.Encrypted;
            // Offsets are shifted by the length found in front of the archive. A negative offset,
            // or a sum that does not fit into 64 bits, ends the walk as damage.
            if (e.Values.Offset < 0 ||
                __builtin_add_overflow(e.Values.Offset, std::int64_t{ZipSFX_OffsetAdjustment}, &rec.Offset)) {
                fWalkIncomplete = true;
                break;
            }
            rec.UnpackedSize = e.Values.UnpackedSize;
            rec.packedSize = e.Values.PackedSize;
            // If the text cannot be read, the entry is listed with an empty comment.
            if (c.CommentLen > 0)
                if (const std::uint8_t* text = dir.At(fCurrentExtraEnd, c.CommentLen))
                    rec.FileComment.assign(reinterpret_cast<const char*>(text), c.CommentLen);
            if (!addEntry(c, std::move(rec))) break;
            if (c.DiskNumberStart != 0) fOnOtherDisk = true;
        }
        // Also catches the breaks above that set no flag, such as unreadable extra fields or a
        // nameless entry: with 10 entries announced and 7 listed the archive is refused.
        if (expected >= 0 && listed < expected) fWalkIncomplete = true;
    } else {
        // Local headers alone, one after the other.
        do {
            const Tzc& zc = LocalZipHeader.ZC;
            // A central header is made up from the local one so that the rest of the code knows a
            // single layout. PrevPos supplies the offset, which a local header does not contain.
            TCentral c;
            c.ZC = zc;
            c.RelativeOffsetOfLocalHeader = Low32(PrevPos);
            TCompressFileInfo rec;
            rec.Status = hsCopy;
            rec.EncryptedHeader = fCurrentEncrypted;
            rec.Offset = PrevPos;
            rec.UnpackedSize = ZipMarkedValue(zc.UnpackedSize, Zip64ExtraHdr.UnpackedSize);
            rec.packedSize = ZipMarkedValue(zc.PackedSize, Zip64ExtraHdr.PackedSize);
            // Marks both sizes if either was marked, so MakeCentralRecord writes a Zip64 field for
            // the entry.
            if (zc.UnpackedSize == kMax32 || zc.PackedSize == kMax32) {
                c.ZC.UnpackedSize = kMax32;
                c.ZC.PackedSize = kMax32;
            }
            if (!addEntry(c, std::move(rec))) break;
        } while (GetNext(name, Stream, headType));
        // Local headers alone make an archive only when they run to its very end: one that
        // stops short (a directory without its end record, an entry cut off) is damaged.
        if (LastPos != Stream->GetSize()) fWalkIncomplete = true;
    }
    // The walk used the member as working space; the caller gets back the header it had.
    CentralZipHeader = savedCentral;
    // Reported only after a complete walk, as an entry that was not reached might have matched the
    // mask.
    for (std::size_t m = 0; m < maskHit.size(); ++m)
        if (!maskHit[m] && !fWalkIncomplete)
            RaiseErrorStr(FileSpec()[m], "", fArchiveFile, kErrNothingSelected);
    // Only an update has a new archive to fill; listing for comments or from another stream must
    // not touch it.
    if (!fWalkIncomplete && fTempArchive && Stream == fOldArchive.get()) KeepStub(Stream, pHeaderObj);
    // Entries that could not be listed would be missing from the new archive: the old one
    // is not rewritten.
    if (fWalkIncomplete) {
        RaiseErrorStr(fArchiveFile, "", "", kErrBadFileHeader);
        throw EReadError("the archive's entries cannot all be listed");
    }
    // Entries on other volumes of a split or spanned set are not in this file.
    if (fOnOtherDisk || (headType == 1 && EndZipHeader.ZE.SignAtr == kEndSig && EndRecords.ThisDisk != 0)) {
        RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
        throw EReadError("a volume set is not updated in place");
    }
}

// Must run before entries are added to the new archive, as it empties that archive first. With the
// first entry at 51200, the 51200 bytes before it are copied. Without entries, or with an offset
// past the end, the new archive is left as it was.
void TZipBase::KeepStub(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) {
    // What stands in front of the first local header (a self-extractor's program, a split
    // marker) is kept as it is; the pipeline's guess from the type recognition is replaced.
    std::int64_t first = -1;
    // Entries marked for deletion count too; otherwise the data of a deleted first entry would be
    // taken for part of the stub.
    for (const TCompressFileInfo& rec : pHeaderObj->DataLocation)
        if (first < 0 || rec.Offset < first) first = rec.Offset;
    if (first < 0 || first > Stream->GetSize()) return;
    fTempArchive->SetSize(0);
    fTempArchive->SetPosition(0);
    Stream->SetPosition(0);
    if (first > 0 && fTempArchive->CopyFrom(*Stream, first) != first) throw EWriteError("stub");
}

// ---------------------------------------------------------------------------
// Kept entries

bool TZipBase::ReadKeptRecord(TMStream32* ArcFile, std::uint32_t Crc, TKeptRecord& out) {
    const std::int64_t at = ArcFile->Position();
    // Progress reports are switched off so that these extra header reads do not count as copied
    // data; they are switched on again before the first return.
    const TStreamNotify savedProgress = ArcFile->TmpFileProgressProc;
    ArcFile->TmpFileProgressProc = nullptr;
    TReadAheadStream exact(*ArcFile, 0);
    const std::int64_t size = ArcFile->GetSize();
    // The head as stored is kept; the record unit reads the decoded one with its fields.
    const std::uint8_t* raw = exact.At(at, TLocal::kSize);
    if (raw) std::memcpy(out.Raw, raw, sizeof out.Raw);
    const TZipByteSource source = [&exact](std::int64_t pos, std::int64_t count) {
        return exact.At(pos, count);
    };
    const TZipHeaderForms forms = HeaderForms();
    TZipLocalEntry l;
    TZipLocalStep step = ZipReadLocal(source, at, size, forms, l, true);
    // The fields are read only for the form of a data descriptor.
    if (step == lsEntry && (l.Header.ZC.BitFlag & kZipFlagDescriptor))
        step = ZipReadLocal(source, at, size, forms, l);
    ArcFile->TmpFileProgressProc = savedProgress;
    if (!raw || step == lsNone) return false;
    out.Local = l.Header;
    // The sizes of the central directory hold also for entries written with a descriptor.
    out.DataSize = HeadInfo.PSize;
    out.DescriptorSize = 0;
    const std::int64_t dataAt = l.DataAt;
    // Sizes that leave the archive are damage; nothing of such an entry is copied.
    if (step == lsTruncated || out.DataSize < 0 || dataAt + out.DataSize > size) return false;
    if (out.Local.ZC.BitFlag & kZipFlagDescriptor) {
        TZipExtraField field;
        const bool zip64 = ZipFindExtraField(l.Extra, l.ExtraLen, kZipExtraZip64, field);
        // The longest descriptor is 24 bytes: signature, CRC and two 8-byte sizes. Fewer may be
        // read at the end of the file, and got tells how many are valid.
        unsigned char d[24] = {};
        ArcFile->SetPosition(dataAt + out.DataSize);
        const std::int64_t got = std::max<std::int64_t>(ArcFile->Read(d, sizeof d), 0);
        out.DescriptorSize =
            static_cast<std::int32_t>(ZipDescriptorSize(d, got, Crc, out.DataSize, HeadInfo.uSize, zip64));
    }
    ArcFile->SetPosition(at + static_cast<std::int64_t>(TLocal::kSize));
    return true;
}

// Gives the length of the record with all its parts: the 30-byte header, a name of 8, no extra
// fields, 100 bytes of data and a descriptor of 16 make 154.
std::int64_t TZipBase::GetTotalRecordSize(TMStream32* ArcFile, TMStream32*, const void* pHeader) {
    TCentral c;
    if (pHeader) c.Read(static_cast<const unsigned char*>(pHeader));
    TKeptRecord kept;
    if (!ReadKeptRecord(ArcFile, c.ZC.CRC32, kept)) {
        RaiseErrorStr(fArchiveFile, "", "", kErrBadFileHeader);
        throw EReadError("a kept entry has no local header");
    }
    return static_cast<std::int64_t>(TLocal::kSize) + kept.Local.ZC.FileNameLen +
           kept.Local.ZC.ExtraFieldLen + kept.DataSize + kept.DescriptorSize;
}

// Copies one kept entry to the end of the new archive without unpacking it. Header and name are
// written anew, because a rename may change the name's length and encoding. ArcFile must stand at
// the entry's local header.
void TZipBase::doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                       std::int32_t Index) {
    if (!ArcFile) return;
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    std::string& header = pHeaderObj->Header[static_cast<std::size_t>(Index)];
    TCentral c;
    c.Read(reinterpret_cast<const unsigned char*>(header.data()));
    TKeptRecord kept;
    if (!ReadKeptRecord(ArcFile, c.ZC.CRC32, kept)) RaiseError(fArchiveFile, fFileName, "", kErrWrite);
    // Skips the old name; the new one comes from the list.
    ArcFile->Seek(kept.Local.ZC.FileNameLen, soFromCurrent);
    std::string extra(kept.Local.ZC.ExtraFieldLen, '\0');
    if (!ReadAll(ArcFile, extra.data(), static_cast<std::int64_t>(extra.size())))
        RaiseError(fArchiveFile, fFileName, "", kErrWrite);
    // A Unicode path field would still name the entry by its old name.
    extra = FieldsWithout(extra, {kZipExtraUnicodePath});

    bool utf8 = false;
    const std::string nameBytes = EncodeName(pHeaderObj->FileList[static_cast<std::size_t>(Index)], utf8);
    TLocal local = kept.Local;
    local.ZC.FileNameLen = static_cast<std::uint16_t>(nameBytes.size());
    local.ZC.ExtraFieldLen = static_cast<std::uint16_t>(extra.size());
    // Only the UTF-8 bit follows the new name. The others, such as encryption and descriptor,
    // describe data that is copied unchanged.
    local.ZC.BitFlag =
        static_cast<std::uint16_t>((local.ZC.BitFlag & ~kZipFlagUtf8) | (utf8 ? kZipFlagUtf8 : 0));
    // The central header gets the same name length and flag. Its extra field length is left alone:
    // it still measures the old directory's fields, which MakeCentralRecord reads from the old
    // archive.
    c.ZC.FileNameLen = local.ZC.FileNameLen;
    c.ZC.BitFlag = static_cast<std::uint16_t>((c.ZC.BitFlag & ~kZipFlagUtf8) | (utf8 ? kZipFlagUtf8 : 0));
    c.Write(reinterpret_cast<unsigned char*>(header.data()));
    pHeaderObj->UtfFileList[static_cast<std::size_t>(Index)] = nameBytes;

    unsigned char buf[TLocal::kSize];
    local.Write(buf);
    // A copy, because EncodeFilename works in place and the list must keep the readable name.
    std::string name = nameBytes;
    if (rec.EncryptedHeader) {
        EncodeHeader(buf, sizeof buf, htLocal);
        EncodeFilename(name.data(), name.size());
    }
    TempFile->SetPosition(TempFile->GetSize());
    // From here on the record points into the new archive, as the directory needs it.
    rec.Offset = TempFile->Position();
    const std::int64_t rest = kept.DataSize + kept.DescriptorSize;
    // Lends the stream this object's cancel flag for the long copy and gives the old one back
    // before any error is raised.
    bool* savedCancel = ArcFile->pCancel;
    ArcFile->pCancel = pCancel;
    // The chain stops at the first part that is not written whole. The cast is unchecked, so
    // TempFile has to be a THandleStream32.
    const bool ok = WriteAll(TempFile, buf, sizeof buf) &&
                    WriteAll(TempFile, name.data(), static_cast<std::int64_t>(name.size())) &&
                    WriteAll(TempFile, extra.data(), static_cast<std::int64_t>(extra.size())) &&
                    (rest <= 0 || static_cast<THandleStream32*>(TempFile)->CopyFrom(*ArcFile, rest) == rest);
    ArcFile->pCancel = savedCancel;
    if (!ok) RaiseError(fArchiveFile, fFileName, "", kErrWrite);
}

// ---------------------------------------------------------------------------
// The central directory and the end of a run

bool TZipBase::MakeCentralRecord(TMStream32* Infile, TCompressHeaderObj* pHeaderObj, std::int32_t Index,
                                 TCentralRecord& Out) {
    const auto at = static_cast<std::size_t>(Index);
    const TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    if (rec.Status == hsSkip) return false;
    TCentral& c = Out.Central;
    c.Read(reinterpret_cast<const unsigned char*>(pHeaderObj->Header[at].data()));
    Out.Name = pHeaderObj->UtfFileList[at];
    std::string& extra = Out.Extra;
    extra.clear();
    bool zip64;
    if (rec.Status == hsAdd) {
        // FillHeaderData marks both sizes together, so testing one is enough. An offset at or past
        // the limit needs the field even for a small entry.
        zip64 = c.ZC.UnpackedSize == kMax32 || rec.Offset >= kMax32;
        if (rec.Aes_ExtraField.ExtendedFieldHdr.HeadId == kZipExtraAes) {
            unsigned char aes[TAesHeader::kSize];
            rec.Aes_ExtraField.Write(aes);
            extra.append(reinterpret_cast<char*>(aes), sizeof aes);
        }
    } else {
        // Kept entries may come from other programs that mark single fields, so each marker and
        // each real value is tested.
        zip64 = c.ZC.UnpackedSize == kMax32 || c.ZC.PackedSize == kMax32 ||
                c.RelativeOffsetOfLocalHeader == kMax32 || rec.UnpackedSize >= kMax32 ||
                rec.packedSize >= kMax32 || rec.Offset >= kMax32;
    }
    std::string zip64Field;
    if (zip64) {
        // All three values, their header fields all marked (readers take the values in the
        // order of the marked fields).
        AppendLE16(zip64Field, kZipExtraZip64);
        AppendLE16(zip64Field, 24);
        AppendLE64(zip64Field, static_cast<std::uint64_t>(rec.UnpackedSize));
        AppendLE64(zip64Field, static_cast<std::uint64_t>(rec.packedSize));
        AppendLE64(zip64Field, static_cast<std::uint64_t>(rec.Offset));
        c.ZC.UnpackedSize = c.ZC.PackedSize = c.RelativeOffsetOfLocalHeader = kMax32;
        // Raises the version to 4.5 in the low byte and keeps the host system in the high one:
        // 0x0314 becomes 0x032D.
        if ((c.MinVerNum & 0xFF) < 45) c.MinVerNum = static_cast<std::uint16_t>((c.MinVerNum & 0xFF00) | 45);
        if ((c.VersionMadeBy & 0xFF) < 45)
            c.VersionMadeBy = static_cast<std::uint16_t>((c.VersionMadeBy & 0xFF00) | 45);
    } else {
        c.RelativeOffsetOfLocalHeader = Low32(rec.Offset);
    }
    if (rec.Status == hsAdd) {
        extra += zip64Field;
    } else {
        // A kept entry: the new Zip64 field, then its old fields in their order.
        extra = zip64Field;
        std::string old;
        // A position of 0 means that the entry had no extra fields.
        if (Infile && rec.ExtraFieldHeadPos > 0 && c.ZC.ExtraFieldLen > 0) {
            old.assign(c.ZC.ExtraFieldLen, '\0');
            // Through the read-ahead of the directory being written, when it reads this file.
            TReadAheadStream* dir = fOldDirectory && fOldDirectoryOf == Infile ? fOldDirectory : nullptr;
            TMStream32& from = dir ? static_cast<TMStream32&>(*dir) : *Infile;
            from.SetPosition(rec.ExtraFieldHeadPos);
            const std::int64_t got = std::max<std::int64_t>(from.Read(old.data(), c.ZC.ExtraFieldLen), 0);
            old.resize(static_cast<std::size_t>(got));
        }
        // A renamed entry also loses its Unicode path field, as in doPCopy, or readers would go on
        // showing the old name.
        if (rec.Status == hsRename)
            old = FieldsWithout(old, {kZipExtraZip64, kZipExtraUnicodePath});
        else
            old = FieldsWithout(old, {kZipExtraZip64});
        // Removing the AES field changes nothing when there is none; only then is the one from the
        // record added, so it never appears twice.
        if (rec.Aes_ExtraField.ExtendedFieldHdr.HeadId == kZipExtraAes &&
            FieldsWithout(old, {kZipExtraAes}) == old) {
            unsigned char aes[TAesHeader::kSize];
            rec.Aes_ExtraField.Write(aes);
            extra.append(reinterpret_cast<char*>(aes), sizeof aes);
        }
        extra += old;
    }
    if (extra.size() > 0xFFFF) extra.resize(0); // cannot happen with fields read from a header
    Out.Comment = rec.FileComment.substr(0, 0xFFFF);
    c.SignAtr = DefSig(htCentral, rec.EncryptedHeader);
    // The lengths are set last, once name, fields and comment have their final form.
    c.ZC.FileNameLen = static_cast<std::uint16_t>(Out.Name.size());
    c.ZC.ExtraFieldLen = static_cast<std::uint16_t>(extra.size());
    c.CommentLen = static_cast<std::uint16_t>(Out.Comment.size());
    return true;
}

// Appends the records of the list to Outfile, gathered into writes of about 1 MiB. False means
// either a failed write or that no entry was left; doCleanUp tells them apart by FilesSkipped,
// which equals the file count only in the second case.
bool TZipBase::WriteCentralDirectory(TMStream32* Infile, TMStream32* Outfile,
                                     TCompressHeaderObj* pHeaderObj) {
    FilesSkipped = 0;
    Outfile->SetPosition(Outfile->GetSize());
    // The kept entries' old fields are read from the old directory in large blocks.
    std::unique_ptr<TReadAheadStream> oldDirectory;
    if (Infile) oldDirectory = std::make_unique<TReadAheadStream>(*Infile, kDirBlock);
    fOldDirectory = oldDirectory.get();
    fOldDirectoryOf = Infile;
    // Declared after the read-ahead stream and thus destroyed before it, so the members never
    // point to a stream that is gone, even after an early return.
    struct TForget {
        TZipBase& self;
        ~TForget() {
            self.fOldDirectory = nullptr;
            self.fOldDirectoryOf = nullptr;
        }
    } forget{*this};
    const std::int32_t n = pHeaderObj->FileCount;
    std::string out;
    TCentralRecord record;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!MakeCentralRecord(Infile, pHeaderObj, i, record)) {
            ++FilesSkipped;
            continue;
        }
        // Called while the record is still readable, before header and name are encoded.
        if (OnCentralRecord) OnCentralRecord(this, i, record);
        unsigned char buf[TCentral::kSize];
        record.Central.Write(buf);
        // Encodes the fixed part and the name only; extra fields and comment are written as they
        // are.
        if (pHeaderObj->FileLocationData(i).EncryptedHeader) {
            EncodeHeader(buf, sizeof buf, htCentral);
            EncodeFilename(record.Name.data(), record.Name.size());
        }
        out.append(reinterpret_cast<char*>(buf), sizeof buf);
        out += record.Name;
        out += record.Extra;
        out += record.Comment;
        if (out.size() >= (1u << 20)) {
            if (!WriteAll(Outfile, out.data(), static_cast<std::int64_t>(out.size()))) return false;
            out.clear();
        }
    }
    if (!WriteAll(Outfile, out.data(), static_cast<std::int64_t>(out.size()))) return false;
    return FilesSkipped < n;
}

// Writes just an end record and the comment, with no directory in front.
void TZipBase::WriteZeroByteZipHeader(TMStream32* TempStream) {
    // An archive without entries keeps its comment.
    std::string comment;
    std::uint16_t commentLen = 0;
    fMainComment.ReadComment(comment, commentLen);
    TEnd end;
    end.ZE.SignAtr = DefSig(htEnding, false);
    end.CommentLen = commentLen;
    unsigned char buf[TEnd::kSize];
    end.Write(buf);
    if (!WriteAll(TempStream, buf, sizeof buf) || !WriteAll(TempStream, comment.data(), commentLen))
        RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
}

// Closes the archive: directory, then the Zip64 records if needed, then the end record with the
// comment. The entries must already be in TempFile. It returns false on cancel, an empty list or a
// failed write.
bool TZipBase::doCleanUp(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) {
    FilesSkipped = 0;
    if (GetCancel()) return false;
    ProgressProc(0, 0);
    if (pHeaderObj->FileCount <= 0) return false;
    // A target on a floppy disk: the disk spanner writes the set from the temporary archive.
    {
        TDiskManager& dm = DiskManager();
        if (dm.GetDriveInfo(fArchiveFile, nullptr, nullptr, nullptr, nullptr) && dm.FloppyDrive)
            return SpanOntoDisks(ArcFile, TempFile, pHeaderObj);
    }
    // With each old entry deleted there is no directory to write, and nothing is added here.
    if (Switch == swDelete && FilesDeleted == OrginalFileCount) return true;

    TempFile->SetPosition(TempFile->GetSize());
    const std::int64_t start = TempFile->GetSize();
    // Only the entries written count (deleted and replaced ones stay in the list).
    std::int64_t toWrite = 0;
    for (const TCompressFileInfo& rec : pHeaderObj->DataLocation)
        if (rec.Status != hsSkip) ++toWrite;
    // The 16-bit count uses 65535 as its Zip64 marker, so 65534 is the largest plain one. The flag
    // set while packing is replaced: a single large entry has its own Zip64 field and does not by
    // itself require 64-bit end records.
    Is64BitArchive = start >= kMax32 || toWrite > 65534;
    if (!WriteCentralDirectory(ArcFile, TempFile, pHeaderObj)) {
        if (FilesSkipped < pHeaderObj->FileCount)
            ReportArchiveWriteFailure();
        else
            RaiseErrorStr(fArchiveFile, "", "", kErrWrite); // no entry left to write
        return false;
    }
    const std::int64_t after = TempFile->GetSize();
    const std::int64_t entries = pHeaderObj->FileCount - FilesSkipped;
    // The size of the directory is known only after writing it, so this is tested separately.
    if (after - start >= kMax32) Is64BitArchive = true;
    if (Is64BitArchive) {
        TWZip_END64 e64;
        e64.EntriesInCentralDirThisDisk = static_cast<std::uint64_t>(entries);
        e64.EntriesInCentralDirTotal = static_cast<std::uint64_t>(entries);
        e64.SizeOfCentralDir = static_cast<std::uint64_t>(after - start);
        e64.RelativeOffsetOfCentralHeader = static_cast<std::uint64_t>(start);
        TWZipLocator locator;
        // The Zip64 end record starts where the directory ends, and the locator behind it has to
        // point there.
        locator.RelativeOffsetOfCentralHeader = static_cast<std::uint64_t>(after);
        unsigned char buf[TWZip_END64::kSize + TWZipLocator::kSize];
        e64.Write(buf);
        locator.Write(buf + TWZip_END64::kSize);
        if (!WriteAll(TempFile, buf, sizeof buf)) {
            ReportArchiveWriteFailure();
            return false;
        }
    }
    std::string comment;
    std::uint16_t commentLen = 0;
    fMainComment.ReadComment(comment, commentLen);
    TEnd end;
    end.ZE.SignAtr = DefSig(htEnding, false);
    // With Zip64 records the count, size and offset all hold markers, which send readers to the
    // 64-bit values. Otherwise 3 entries with a 150-byte directory at 1000 are stored as just
    // these numbers.
    end.ZE.EntriesOnDisk = end.ZE.TotalEntries =
        Is64BitArchive ? kZipMarker16 : static_cast<std::uint16_t>(entries);
    end.ZE.SizeOfCentralDir = Is64BitArchive ? kMax32 : Low32(after - start);
    end.CentralDirOffset = Is64BitArchive ? kMax32 : Low32(start);
    end.CommentLen = commentLen;
    unsigned char buf[TEnd::kSize];
    end.Write(buf);
    if (!WriteAll(TempFile, buf, sizeof buf) || !WriteAll(TempFile, comment.data(), commentLen)) {
        ReportArchiveWriteFailure();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Comment editing

void TZipBase::CommentObjInit() {
    CommentObjCount();
}

// Loads the entry list for comment editing and returns its length. Edits not yet saved are lost,
// as the old list is dropped first. The archive is closed again on return; GetFileComment and
// SetFileComment work on the list alone.
std::int32_t TZipBase::CommentObjCount() {
    HeadObj.reset();
    fCommentsChanged = false;
    if (fArchiveFile.empty()) return 0;
    std::unique_ptr<TMStream32> arc;
    if (!OpenArchive(arc, fArchiveFile)) {
        RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        return 0;
    }
    const TArcType type = GetArcType(arc.get());
    if (!IsZipped(type)) return 0;
    FLOF = arc->GetSize();
    const TSwitch saved = Switch;
    // Keeps ArcToList from applying delete masks left over from another operation; the former
    // value comes back on both ways out.
    Switch = swAdd;
    HeadObj = std::make_unique<TCompressHeaderObj>();
    HeadObj->Init();
    try {
        ArcToList(arc.get(), HeadObj.get());
    } catch (const EReadError&) {
        // ArcToList has already reported the reason; no partial list is left for editing.
        HeadObj.reset();
        Switch = saved;
        return 0;
    }
    Switch = saved;
    return HeadObj->FileCount;
}

// An index out of range, or no loaded list, gives empty results. Otherwise CentralZipHeader is
// also set to the entry's header.
void TZipBase::GetFileComment(std::int32_t Index, std::string& FileName, std::int32_t& CommentLen,
                              std::string& Comment) {
    FileName.clear();
    Comment.clear();
    CommentLen = 0;
    if (!HeadObj || Index < 0 || Index >= HeadObj->FileCount) return;
    const TCompressFileInfo& rec = HeadObj->FileLocationData(Index);
    FileName = HeadObj->FileList[static_cast<std::size_t>(Index)];
    Comment = rec.FileComment;
    CommentLen = rec.FileCommentLen();
    CentralZipHeader.Read(
        reinterpret_cast<const unsigned char*>(HeadObj->Header[static_cast<std::size_t>(Index)].data()));
}

// Changes the comment in memory only; CommentObjDone saves it. The length is held between 0 and
// 65535, the most its field can tell, and to the text's own size: 4 with a 10-byte text keeps the
// first 4 bytes. An equal comment does not count as a change.
void TZipBase::SetFileComment(std::int32_t Index, const std::string& Comment, std::int32_t CommentLen) {
    if (!HeadObj || Index < 0 || Index >= HeadObj->FileCount) return;
    const auto len = static_cast<std::size_t>(std::clamp<std::int32_t>(CommentLen, 0, 0xFFFF));
    const std::string bytes = Comment.substr(0, std::min(len, Comment.size()));
    TCompressFileInfo& rec = HeadObj->FileLocationData(Index);
    if (bytes == rec.FileComment) return;
    fCommentsChanged = true;
    HeadObj->FileCommentChanged = true;
    rec.FileComment = bytes;
}

bool TZipBase::CommentsChanged() {
    return fCommentsChanged || fMainComment.Changed;
}

// Ends comment editing and, if asked and needed, saves. The list is released in each case, so
// CommentObjCount must run again before further edits.
void TZipBase::CommentObjDone(bool Save) {
    std::unique_ptr<TCompressHeaderObj> list = std::move(HeadObj);
    // Taken before the flag is cleared on the next line.
    const bool changed = CommentsChanged();
    fCommentsChanged = false;
    if (!Save || !changed || !list || list->FileCount == 0) return;
    // The entries are copied as they are and a new directory follows; the archive is
    // replaced only by a whole new one.
    TFileStream32 old(fArchiveFile, fmOpenRead | fmShareDenyNone);
    if (old.Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        return;
    }
    TTempFileStream temp(this, ReadTempDir(), fArchiveFile, fmCreate, false, CanUac);
    temp.DeleteOptions = doFinal;
    if (temp.Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
        return;
    }
    FLOF = old.GetSize();
    const TSwitch saved = Switch;
    // Keeps doCleanUp from taking its short way out for delete runs.
    Switch = swAdd;
    bool ok = false;
    try {
        old.SetPosition(0);
        // Copies everything before the directory byte for byte, so the offsets in the list stay
        // valid. The old file is passed along because the extra fields are still read from its
        // directory. fCentralDirStart comes from the listing, so the archive must not have changed
        // since.
        ok = temp.CopyFrom(old, fCentralDirStart) == fCentralDirStart && doCleanUp(&old, &temp, list.get());
        if (!ok) RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
    } catch (...) {
        ok = false;
    }
    Switch = saved;
    if (ok) {
        try {
            ok = temp.Commit();
        } catch (...) {
            ok = false;
        }
    } else {
        temp.Discard();
    }
    // Cleared only after the new archive is in place, so a failed save leaves the archive comment
    // marked as changed.
    if (ok) fMainComment.Changed = false;
}

// ---------------------------------------------------------------------------
// Spanning onto floppy disks

namespace {

// The writer's directory goes onto the disks through the spanner.
class TSpanOutStream : public TMStream32 {
public:
    explicit TSpanOutStream(TDiskSpanObj& span) : fSpan(span) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        if (!fSpan.WriteToFloppy(nullptr, static_cast<const std::uint8_t*>(buffer), count)) return 0;
        fPos += count;
        return count;
    }
    // Output only moves forward; the positioning at the start of WriteCentralDirectory has no
    // effect here.
    std::int64_t Seek(std::int64_t, int) override { return fPos; }

private:
    TDiskSpanObj& fSpan;
    std::int64_t fPos = 0;
};

} // namespace

// Hands the finished temporary archive to the disk spanner as a list of records with their offsets
// and lengths. The directory can only follow once the spanner has placed the records, so it is
// written from a callback.
bool TZipBase::SpanOntoDisks(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) {
    const std::int32_t n = pHeaderObj->FileCount;
    std::vector<TSpanEntry> list(static_cast<std::size_t>(n));
    std::vector<std::size_t> order;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const TCompressFileInfo& rec = pHeaderObj->FileLocationData(i);
        list[at].Central.Read(reinterpret_cast<const unsigned char*>(pHeaderObj->Header[at].data()));
        list[at].Central.SignAtr = kCentralSig; // the directory's own signature comes later
        list[at].Status = rec.Status;
        list[at].LocalOffset = rec.Offset;
        // Skipped entries have no record in the temporary archive and must not take part in the
        // size calculation.
        if (rec.Status != hsSkip) order.push_back(at);
    }
    // Each record reaches to the next one in the temporary archive (or to its end).
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return list[a].LocalOffset < list[b].LocalOffset; });
    const std::int64_t end = TempFile->GetSize();
    for (std::size_t k = 0; k < order.size(); ++k) {
        // The list need not be in file order, hence the sort. With offsets 0, 500 and 1200 and an
        // end at 2000, the sizes are 500, 700 and 800. This holds because no directory has been
        // added to the temporary archive yet.
        const std::int64_t next = k + 1 < order.size() ? list[order[k + 1]].LocalOffset : end;
        list[order[k]].RecordSize = next - list[order[k]].LocalOffset;
    }
    std::string comment;
    std::uint16_t commentLen = 0;
    fMainComment.ReadComment(comment, commentLen);

    TDiskSpanObj span(this, pCancel, &list, &DiskManager(), TempFile);
    // Points to a local object, so it is cleared right after Activate.
    DiskSpanObj = &span;
    span.LeaveSpaceOnFirstDisk = LeaveSpaceOnFirstDisk;
    span.AddToExisting = Switch == swAdd && !isNewArchive;
    span.OnClearDisk = OnClearDisk;
    span.OnFileExists = OnDiskSpanFileExists;
    span.ArchiveComment = comment.substr(0, commentLen);
    // The directory carries each entry's disk and its offset there.
    span.WriteCentralDirectory = [&](TDiskSpanObj& s) {
        for (std::int32_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            TCompressFileInfo& rec = pHeaderObj->FileLocationData(i);
            if (rec.Status == hsSkip) continue;
            TCentral c;
            c.Read(reinterpret_cast<const unsigned char*>(pHeaderObj->Header[at].data()));
            c.DiskNumberStart = list[at].Central.DiskNumberStart;
            unsigned char buf[TCentral::kSize];
            c.Write(buf);
            pHeaderObj->Header[at].replace(0, sizeof buf, reinterpret_cast<char*>(buf), sizeof buf);
            rec.Offset = list[at].Central.RelativeOffsetOfLocalHeader;
        }
        TSpanOutStream out(s);
        return WriteCentralDirectory(ArcFile, &out, pHeaderObj);
    };
    const bool ok = span.Activate();
    DiskSpanObj = nullptr;
    if (!ok) {
        FilesCompressed = 0;
        return false;
    }
    // Tells the caller that the result is on the disks and not in the temporary file.
    ArchiveWrittenElsewhere = true;
    return true;
}

} // namespace kv
