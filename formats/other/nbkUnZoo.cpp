// The ZOO reader.
//
// Archive header (43 bytes at offset 0; only START and Minus are used):
//
//   +------------+-----+-------+-------+-----+-----+------+------------+-------------+-------+
//   | text       | tag | START | Minus | ver | min | type | comment at | comment len | vdata |
//   | 20         | 4   | 4     | 4     | 1   | 1   | 1    | 4          | 2           | 2     |
//   +------------+-----+-------+-------+-----+-----+------+------------+-------------+-------+
//   START: position of the first directory entry; Minus = -START.
//
// Directory entry (58 bytes read):
//
//   0 lo_tag 0xA7DC   2 hi_tag 0xFDC4   4 type   5 method (0 stored, 1 LZW, 2 LZH)
//   6 Next (next directory entry; 0 in the end marker)   10 Offset (the entry's data)
//   14 DOS date   16 DOS time   18 CRC-16   20 unpacked size   24 packed size
//   28 version   29 version needed   30 deleted   31 structure   32 comment at   36 comment len
//   38 short name (13 bytes, zero-terminated)   51 variable-part length   53 time zone
//   54 entry CRC
//
// Variable part of a type-2 entry (its length at 51), from 56:
//
//   0 long-name length   1 folder length   2 long name   2 + n folder ('/' between parts)
//   then system id, attributes and version, which this reader does not use
//
// The chain of directory entries must move forward through the file; one that points back or
// past the end is a bad header (25114), so a damaged archive can never make the walk loop.
#include "formats/other/nbkUnZoo.h"

#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace kv {

namespace {

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirstFree = 258;
constexpr int kMaxBits = 13;
constexpr int kTableSize = 8194; // codes 0 to 8193
constexpr std::int32_t kOutBufSize = 4096;
constexpr std::int32_t kHeaderSize = 43;
constexpr std::int64_t kMinEntrySize = 51;
constexpr std::int64_t kVarPartAt = 56;

} // namespace

// ---------------------------------------------------------------------------
// lzd

TLzhStatus lzd(const TLzhIO& io) {
    std::vector<std::uint16_t> prefix(kTableSize);
    std::vector<std::uint8_t> suffix(kTableSize);
    std::vector<std::uint8_t> stack(kTableSize + 1);
    std::vector<std::uint8_t> inbuf(kOutBufSize);
    std::vector<std::uint8_t> outbuf(kOutBufSize);
    std::size_t inPos = 0, inLen = 0;
    std::int64_t packedLeft = io.PackedSize;
    std::uint32_t acc = 0;
    int accBits = 0;
    std::int64_t left = std::max<std::int64_t>(io.UnpackedSize, 0);
    std::int32_t outLen = 0;
    bool writeFailed = false;

    auto nextByte = [&]() -> int {
        if (inPos == inLen) {
            if (packedLeft <= 0 || !io.Read) return -1;
            const std::int64_t want = std::min<std::int64_t>(packedLeft, kOutBufSize);
            const std::int64_t got = io.Read(inbuf.data(), want);
            if (got <= 0) return -1;
            inLen = static_cast<std::size_t>(std::min(got, want));
            packedLeft -= static_cast<std::int64_t>(inLen);
            inPos = 0;
        }
        return inbuf[inPos++];
    };
    int NBits = 9;
    // rd_dcode: the next code, least significant bit first; -1 when the data ran out.
    auto rd_dcode = [&]() -> int {
        while (accBits < NBits) {
            const int b = nextByte();
            if (b < 0) return -1;
            acc |= static_cast<std::uint32_t>(b) << accBits;
            accBits += 8;
        }
        const int code = static_cast<int>(acc & ((1u << NBits) - 1));
        acc >>= NBits;
        accBits -= NBits;
        return code;
    };
    auto flush = [&]() {
        if (outLen > 0 && (!io.Write || io.Write(outbuf.data(), outLen) != outLen)) writeFailed = true;
        outLen = 0;
        return !writeFailed;
    };
    // wr_dchar: false when the entry's size would be passed or a write failed.
    auto wr_dchar = [&](std::uint8_t ch) {
        if (left == 0) return false;
        if (outLen == kOutBufSize && !flush()) return false;
        outbuf[outLen++] = ch;
        --left;
        return true;
    };

    int MAXCODE = 512;
    int FreeCode = kFirstFree;
    int oldcode = 0;
    std::uint8_t fin_char = 0;
    TLzhStatus status = lzOK;
    for (;;) {
        if (io.Cancel && *io.Cancel) {
            status = lzCancelled;
            break;
        }
        int code = rd_dcode();
        if (code < 0) {
            status = lzCorrupt;
            break;
        }
        if (code == kEnd) break;
        if (code == kClear) {
            NBits = 9;
            MAXCODE = 512;
            FreeCode = kFirstFree;
            code = rd_dcode();
            if (code == kEnd) break;
            if (code < 0 || code > 255) {
                status = lzCorrupt;
                break;
            }
            oldcode = code;
            fin_char = static_cast<std::uint8_t>(code);
            if (!wr_dchar(fin_char)) {
                status = lzCorrupt;
                break;
            }
            continue;
        }
        const int incode = code;
        int LzdSp = 0;
        if (code >= FreeCode) {
            if (code > FreeCode) {
                status = lzCorrupt;
                break;
            }
            stack[LzdSp++] = fin_char;
            code = oldcode;
        }
        while (code > 255) {
            if (LzdSp >= static_cast<int>(stack.size()) - 1 || code >= kTableSize) {
                status = lzCorrupt;
                break;
            }
            stack[LzdSp++] = suffix[static_cast<std::size_t>(code)];
            code = prefix[static_cast<std::size_t>(code)];
        }
        if (status != lzOK) break;
        fin_char = static_cast<std::uint8_t>(code);
        stack[LzdSp++] = fin_char;
        bool ok = true;
        while (LzdSp > 0 && ok)
            ok = wr_dchar(stack[--LzdSp]);
        // ad_dcode
        if (!ok || FreeCode >= kTableSize) {
            status = lzCorrupt;
            break;
        }
        suffix[static_cast<std::size_t>(FreeCode)] = fin_char;
        prefix[static_cast<std::size_t>(FreeCode)] = static_cast<std::uint16_t>(oldcode);
        if (++FreeCode >= MAXCODE && NBits < kMaxBits) {
            ++NBits;
            MAXCODE <<= 1;
        }
        oldcode = incode;
    }
    if (!flush() || writeFailed) return lzWriteFailed;
    return status;
}

// ---------------------------------------------------------------------------
// TZooDirEntry

void TZooDirEntry::Read(const unsigned char* p) {
    lo_tag = GetLE16(p);
    hi_tag = GetLE16(p + 2);
    SignAtr = p[4];
    CompressType = p[5];
    Next = GetLE32(p + 6);
    Offset = GetLE32(p + 10);
    FileDate = (static_cast<std::uint32_t>(GetLE16(p + 14)) << 16) | GetLE16(p + 16);
    CRC16 = GetLE16(p + 18);
    UnpackedSize = GetLE32(p + 20);
    PackedSize = GetLE32(p + 24);
    VerNum = p[28];
    MinVerNum = p[29];
    deleted = p[30];
    structr = p[31];
    CommentPos = GetLE32(p + 32);
    CommentLen = GetLE16(p + 36);
    const auto* name = reinterpret_cast<const char*>(p + 38);
    ZooFilename.assign(name, strnlen(name, 13));
    LongName.clear();
    DirName.clear();
}

void TZooDirEntry::ReadVarPart(TMStream32& In, std::int64_t Pos) {
    LongName.clear();
    DirName.clear();
    if (SignAtr != 2) return;
    unsigned char head[2];
    In.SetPosition(Pos + 51);
    if (In.Read(head, 2) != 2) return;
    const std::int64_t varLen = GetLE16(head);
    if (varLen < 2) return;
    std::vector<unsigned char> v(static_cast<std::size_t>(std::min<std::int64_t>(varLen, 2 + 255 + 255)));
    In.SetPosition(Pos + kVarPartAt);
    const std::int64_t got = In.Read(v.data(), static_cast<std::int64_t>(v.size()));
    if (got < 2) return;
    const std::size_t nameLen = v[0];
    const std::size_t dirLen = v[1];
    if (static_cast<std::int64_t>(2 + nameLen + dirLen) > got) return;
    const auto* p = reinterpret_cast<const char*>(v.data() + 2);
    LongName.assign(p, strnlen(p, nameLen));
    DirName.assign(p + nameLen, strnlen(p + nameLen, dirLen));
}

std::string TZooDirEntry::StoredName() const {
    const std::string& name = LongName.empty() ? ZooFilename : LongName;
    if (DirName.empty()) return name;
    return DirName.back() == '/' ? DirName + name : DirName + "/" + name;
}

// ---------------------------------------------------------------------------
// TUnZoo

TUnZoo::TUnZoo() {
    fArcType = atZoo;
}

std::string TUnZoo::EntryName() const {
    std::string name;
    mYDecodeUTF8Str(atZoo, true, false, name, ZooDirHeader.StoredName(), fForceOemEncoding, fUnicodeFilenames,
                    nrBase);
    return name;
}

void TUnZoo::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    ListThenExtract(
        fEntries, [&] { return BuildHeadArray(InStream); }, [&] { ProcessHeaders(InStream, OutStream); });
}

std::int32_t TUnZoo::BuildHeadArray(TMStream32* Infile) {
    if (!Infile) return 0;
    const std::int64_t size = Infile->GetSize();
    unsigned char head[kHeaderSize];
    Infile->SetPosition(0);
    if (Infile->Read(head, kHeaderSize) != kHeaderSize) return 0;
    const std::uint32_t start = GetLE32(head + 24);
    if (GetLE32(head + 28) != 0u - start) return 0; // the start and its negation
    TotalUnpackedSize = TotalPackedSize = 0;
    std::int64_t NextPtr = start;
    std::int64_t last = -1;
    unsigned char b[TZooDirEntry::kSize];
    while (!GetCancel()) {
        if (NextPtr <= last || NextPtr >= size)
            RaiseError(fArchiveFile, "the directory chain does not move forward", "", kErrBadFileHeader);
        // A type-1 entry has 51 bytes; the rest of the 58 read may be missing at the end.
        std::memset(b, 0, sizeof b);
        Infile->SetPosition(NextPtr);
        if (Infile->Read(b, TZooDirEntry::kSize) < kMinEntrySize) break;
        ZooDirHeader.Read(b);
        if (!ZooDirHeader.TagsOk()) RaiseError(fArchiveFile, "", "", kErrBadFileHeader);
        if (ZooDirHeader.Next == 0) break;
        ZooDirHeader.ReadVarPart(*Infile, NextPtr);
        const std::string name = EntryName();
        if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
            fEntries.push_back(NextPtr);
            TotalPackedSize += ZooDirHeader.PackedSize;
            TotalUnpackedSize += ZooDirHeader.UnpackedSize;
            if (ZooDirHeader.FileDate > fArchiveDate) fArchiveDate = ZooDirHeader.FileDate;
        }
        last = NextPtr;
        NextPtr = ZooDirHeader.Next;
    }
    return static_cast<std::int32_t>(fEntries.size());
}

void TUnZoo::ProcessHeaders(TMStream32* Infile, TMStream32* Outfile) {
    ProgressPosUnpacked = TotalUnpackedSize;
    const std::int64_t size = Infile->GetSize();
    unsigned char b[TZooDirEntry::kSize];
    for (const std::int64_t at : fEntries) {
        if (GetCancel()) break;
        std::memset(b, 0, sizeof b);
        Infile->SetPosition(at);
        if (Infile->Read(b, TZooDirEntry::kSize) < kMinEntrySize) break;
        ZooDirHeader.Read(b);
        if (ZooDirHeader.Next == 0) break;
        ZooDirHeader.ReadVarPart(*Infile, at);
        ActualFileName = EntryName();
        InflateRec = TInflateRec{};
        InflateRec.CompressType = ZooDirHeader.CompressType;
        InflateRec.PackedSize = ZooDirHeader.PackedSize;
        InflateRec.UnpackedSize = ZooDirHeader.UnpackedSize;
        if (!ZooDirHeader.TagsOk() ||
            static_cast<std::int64_t>(ZooDirHeader.Offset) + ZooDirHeader.PackedSize > size) {
            RaiseErrorStr(ActualFileName, "", fArchiveFile, kErrBadFileHeader);
            AdjustProgress(InflateRec);
            continue;
        }
        EntryDosDate = ZooDirHeader.FileDate;
        UnpackedSize = ZooDirHeader.UnpackedSize;
        PackedSize = ZooDirHeader.PackedSize;
        Infile->SetPosition(ZooDirHeader.Offset);
        OpenAndExtractFile(Infile, Outfile, 0x80);
    }
}

bool TUnZoo::OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr) {
    SetFilename(ActualFileName);
    if (FileName().empty() || !doOnBegin(false)) {
        AdjustProgress(InflateRec);
        return false;
    }
    Encrypted = false;
    TMStream32* out = Outfile;
    if (!Open_OutFile(out, FileName(), ActualFileName)) {
        AdjustProgress(InflateRec);
        return false;
    }
    Crc16Val = 0;
    Bytes_To_Go = ZooDirHeader.PackedSize;
    try {
        switch (ZooDirHeader.CompressType) {
        case 0: Unstore(Infile, out, InflateRec, 0, 16); break;
        case 1: {
            const TLzhIO io = ReaderEntryIO(this, Infile, out, false, 16, ZooDirHeader.UnpackedSize);
            if (lzd(io) == lzWriteFailed) RaiseError(ActualFileName, "", VolumeName, kErrWrite);
            break;
        }
        case 2: {
            TLzhDecoder decoder;
            decoder.lzh_initialize(16, 13, 4, 0);
            decoder.lzh_decode(this, Infile, out, InflateRec);
            break;
        }
        default: RaiseError(ActualFileName, "", VolumeName, kErrUnsupportedMethod);
        }
    } catch (const E_RAISE&) {
        // The entry ends here; its check below fails and its file is removed.
    } catch (const std::exception&) {
        RaiseErrorStr(ActualFileName, "", VolumeName, kErrRead);
    }
    CloseAndSetDate(out, FileName(), FileAttr, ZooDirHeader.FileDate);
    return doOnEnd(16, ZooDirHeader.CRC16);
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// The first step reads the archive header (START at 24, its negation at 28, the archive
// comment's position at 35 and length at 39); each later step one directory entry, whose Next
// leads to the following one. The walk refuses a chain that does not move forward.

namespace {

class TZooNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        L.fOffsetStart = 0;
        L.ExternalAttr = 0;
        L.InternalAttr = 0;
        L.fRecordSize = TZooDirEntry::kSize;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        if (!fInDirectory) {
            const std::uint32_t start = GetLE32(b + 24);
            // The header holds the start and its negation (two's complement) as a check.
            if (GetLE32(b + 28) != 0u - start || start == 0) {
                L.Stop();
                return;
            }
            const std::uint16_t commentLen = GetLE16(b + 39);
            if (commentLen != 0) {
                L.inStream->SetPosition(GetLE32(b + 35));
                L.GetComment(commentLen);
            }
            fInDirectory = true;
            L.fFilePos = start;
            return;
        }
        fEntry.Read(b);
        if (static_cast<std::int32_t>(fEntry.Next) <= 0) {
            L.Stop();
            return;
        }
        if (!fEntry.TagsOk()) {
            L.BadHeader();
            L.Stop();
            return;
        }
        if (fEntry.CommentLen != 0) {
            L.inStream->SetPosition(fEntry.CommentPos);
            L.GetComment(fEntry.CommentLen);
        }
        L.DecodeName(fEntry.ZooFilename);
        L.doReadFile();
        L.fFilePos = fEntry.Next;
        if (L.Selected(L.FileName())) L.Report(fEntry.UnpackedSize, fEntry.PackedSize);
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = nbkConvertDate(fEntry.FileDate);
        L.fVersionMadeBy = fEntry.VerNum;
        L.MinVersion = fEntry.MinVerNum;
        L.PackedSize = fEntry.PackedSize;
        L.UnpackedSize = fEntry.UnpackedSize;
        L.CRC = fEntry.CRC16;
        L.Encrypted = false;
        L.wCompressionMethod = fEntry.CompressType;
        L.sCompressionMethod = L.GetCompressMethodStr(fEntry.CompressType, 0);
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(fEntry.UnpackedSize, fEntry.PackedSize));
        return L.fOffsetStart;
    }

private:
    bool fInDirectory = false;
    TZooDirEntry fEntry;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeZooNorbeckWalker() {
    return std::make_unique<TZooNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of ZOO

namespace {

std::string ZooMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon&) {
    static const char* const kNames[] = {"Stored", "Fastest", "Greatest"};
    return Method < std::size(kNames) ? kNames[Method] : "";
}

} // namespace

namespace {

// A ZOO archive begins with its text "ZOO " and a version ("ZOO 2.10 Archive."); the engine
// reads none behind a stub. A file beginning "ZO" is taken for one too.
TArcType ZooSignatureBid(TSignatureProbe& Probe) {
    if (Probe.Word[0] != 'Z' || Probe.Word[1] != 'O') return atNA;
    return Probe.Stub ? atUnsupported : atZoo;
}

// The text inside other data; at the very start of a file the search passes it over.
TSearchAnswer ZooSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    if (Probe.At + 4 > Probe.Len || std::memcmp(Probe.Block + Probe.At, "ZOO ", 4) != 0) return saPass;
    if (Probe.Offset == 0) return saEndBlock;
    Type = atZoo;
    Start = Probe.Offset;
    return saFound;
}

} // namespace

const TEngineFormat& ZooEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atZoo};
        f.MethodName = ZooMethodName;
        f.SignatureBid = ZooSignatureBid;
        f.SearchLead = 'Z';
        f.SearchBid = ZooSearchBid;
        return f;
    }();
    return format;
}

} // namespace kv
