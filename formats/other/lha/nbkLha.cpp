// The LHA writer.
//
// Level-0 entry, as written (little-endian):
//
//   +---------+---------+--------+--------+----------+------+------+-------+---------+------+-------+------+
//   | HeadLen | Headchk | method | packed | unpacked | date | attr | level | namelen | name | CRC16 | data |
//   | 1       | 1       | 5      | 4      | 4        | 4    | 1    | 1 (0) | 1       | n    | 2     | packed
//   +---------+---------+--------+--------+----------+------+------+-------+---------+------+-------+------+
//   HeadLen = n + 22 (the bytes after the first two); Headchk = 8-bit sum of those bytes.
//   method: "-lh5-", "-lh6-", "-lh0-" (stored) or "-lhd-" (folder); date: DOS; the archive
//   ends with one zero byte.
//
// Level 1 is level 0 with an OS byte and a 16-bit "next extended header size" after the CRC;
// the extended headers (size, type, data; the size counts all three) follow the header and
// are counted in the packed size. Type 1 holds the name, type 2 the folder (0xFF separators).
//
// Level 2: a 16-bit total header size in place of HeadLen and Headchk, a Unix time, no name in
// the base part; the CRC-16, OS byte and first extended header size follow at offset 21; the
// extended headers lie inside the total header size.
#include "formats/other/lha/nbkLha.h"

#include "formats/other/lha/LhaHeaders.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkHeaderEdit.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr std::int32_t kCopyBufSize = 32768;
constexpr int kFixedLen = 22; // the level-0 header before the name

bool IsMethodSign(const unsigned char* b) {
    return b[2] == '-' && b[6] == '-' && b[3] == 'l';
}

} // namespace

// ---------------------------------------------------------------------------
// TLzh: its 37 bytes in the entry list
//
//   0 HeadLen  1 Headchk  2-6 method  7 PackedSize  11 UnpackedSize  15 FileDate  19 attr
//   20 level  21 FileNameLen  22 CRC16  24 Confirm  25 ExtHeaderSize  27 OffsetToCompressed
//   29 OS  30 HeadSize  32-36 zero

void TLzh::Read(const unsigned char* p) {
    HeadLen = p[0];
    Headchk = p[1];
    std::memcpy(Method, p + 2, 5);
    PackedSize = GetLE32(p + 7);
    UnpackedSize = GetLE32(p + 11);
    FileDate = GetLE32(p + 15);
    ExternalAttr = p[19];
    level = p[20];
    FileNameLen = p[21];
    CRC16 = GetLE16(p + 22);
    Confirm = p[24];
    ExtHeaderSize = GetLE16(p + 25);
    OffsetToCompressed = GetLE16(p + 27);
    OS = p[29];
    HeadSize = GetLE16(p + 30);
}

void TLzh::Write(unsigned char* p) const {
    std::memset(p, 0, kSize);
    p[0] = HeadLen;
    p[1] = Headchk;
    std::memcpy(p + 2, Method, 5);
    PutLE32(p + 7, PackedSize);
    PutLE32(p + 11, UnpackedSize);
    PutLE32(p + 15, FileDate);
    p[19] = ExternalAttr;
    p[20] = level;
    p[21] = FileNameLen;
    PutLE16(p + 22, CRC16);
    p[24] = Confirm;
    PutLE16(p + 25, ExtHeaderSize);
    PutLE16(p + 27, OffsetToCompressed);
    p[29] = OS;
    PutLE16(p + 30, HeadSize);
}

// ---------------------------------------------------------------------------

TLha::TLha() {
    MasterExt = ".LHA";
    SetDefaultExt(".LHA");
    CompressMethodState = TCompressMethodState{cmStore, cmFrozen5, cmFrozen6};
    SetCompressMethod(cmFrozen6);
    fArcType = atLha;
}

void TLha::SetArcType(TArcType) {
    TCompBase::SetArcType(atLha);
}

void TLha::GetHeaderInfo(const void* pHeader, TCompressFileInfo*, THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    TLzh h;
    h.Read(static_cast<const unsigned char*>(pHeader));
    HeaderInfo.Date = h.FileDate;
    HeaderInfo.Attr = h.ExternalAttr | (h.CompressType() == 'd' ? kAttrDirectory : 0u);
    HeaderInfo.PSize = h.PackedSize;
    HeaderInfo.uSize = h.UnpackedSize;
}

std::int64_t TLha::GetTotalRecordSize(TMStream32*, TMStream32*, const void* pHeader) {
    if (!pHeader) return 0;
    TLzh h;
    h.Read(static_cast<const unsigned char*>(pHeader));
    if (h.level == 2) return static_cast<std::int64_t>(h.HeadSize) + h.PackedSize;
    return static_cast<std::int64_t>(h.HeadLen) + 2 + h.PackedSize;
}

void TLha::doOnEnd() {
    if (OnEnd) OnEnd(this, fFileName, static_cast<std::uint16_t>(Crc16Val) == LzhHeader.CRC16);
}

bool TLha::doCleanUp(TMStream32*, TMStream32* TempFile, TCompressHeaderObj*) {
    TempFile->SetPosition(TempFile->GetSize());
    const std::uint8_t zero = 0;
    TempFile->WriteBuffer(&zero, 1);
    return true;
}

std::uint8_t TLha::CalcSum(const std::string& header) {
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < header.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(header[i]));
    return sum;
}

std::string TLha::Level0Header(const std::string& Name) const {
    std::string h(kFixedLen + Name.size() + 2, '\0');
    auto* p = reinterpret_cast<unsigned char*>(h.data());
    p[0] = static_cast<unsigned char>(Name.size() + kFixedLen);
    std::memcpy(p + 2, LzhHeader.Method, 5);
    PutLE32(p + 7, LzhHeader.PackedSize);
    PutLE32(p + 11, LzhHeader.UnpackedSize);
    PutLE32(p + 15, LzhHeader.FileDate);
    p[19] = LzhHeader.ExternalAttr;
    p[20] = 0;
    p[21] = static_cast<unsigned char>(Name.size());
    std::memcpy(p + kFixedLen, Name.data(), Name.size());
    PutLE16(p + kFixedLen + Name.size(), LzhHeader.CRC16);
    p[1] = CalcSum(h);
    return h;
}

std::string TLha::EncodeName(const std::string& Name) const {
    std::string bytes;
    MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, bytes, Name, nrBase);
    std::replace(bytes.begin(), bytes.end(), '/', '\\');
    return bytes;
}

void TLha::WriteHeader(TMStream32* Stream, const std::string& Name) {
    LzhHeader.HeadLen = static_cast<std::uint8_t>(Name.size() + kFixedLen);
    LzhHeader.FileNameLen = static_cast<std::uint8_t>(Name.size());
    LzhHeader.level = 0;
    LzhHeader.OffsetToCompressed = static_cast<std::uint16_t>(Name.size() + kFixedLen + 2);
    const std::string h = Level0Header(Name);
    LzhHeader.Headchk = static_cast<std::uint8_t>(h[1]);
    if (Stream->Write(h.data(), static_cast<std::int64_t>(h.size())) != static_cast<std::int64_t>(h.size()))
        throw EWriteError("Error writing to file");
}

// ---------------------------------------------------------------------------
// New entries

bool TLha::AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) {
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    pCBFI = &rec;
    rec.EncryptionMethodRec = emNone;
    LzhHeader = TLzh{};
    LzhHeader.FileDate = GetDateTime(HeadInfo.Date);
    Crc16Val = 0;

    const std::string name = EncodeName(fFileName);
    if (name.empty()) return false;
    if (name.size() > kMaxNameLen) {
        RaiseErrorStr(fFileName, "the name is longer than 233 bytes", fArchiveFile, kErrInvalidFileName);
        return false;
    }

    if (HeadInfo.Attr & kAttrDirectory) {
        if (!StoreEmptySubDirs) return false;
        std::string dir = name;
        if (dir.back() != '\\') dir += '\\';
        if (dir.size() > kMaxNameLen) {
            RaiseErrorStr(fFileName, "the name is longer than 233 bytes", fArchiveFile, kErrInvalidFileName);
            return false;
        }
        LzhHeader.Method[3] = 'd';
        LzhHeader.ExternalAttr = kAttrDirectory;
        WriteHeader(OutStream, dir);
        RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
        return true;
    }

    const std::unique_ptr<TFileStream32> opened = OpenSource("the file is larger than an LHA entry holds");
    if (!opened) return false;
    TFileStream32& source = *opened;
    const std::int64_t size = source.MyGetSize();
    Bytes_To_Go = size;
    MyPackedFileSize = size;
    LzhHeader.UnpackedSize = static_cast<std::uint32_t>(size);
    LzhHeader.ExternalAttr = static_cast<std::uint8_t>(HeadInfo.Attr);

    char method = fCompressMethod == cmFrozen5 ? '5' : fCompressMethod == cmFrozen6 ? '6' : '0';
    std::string ext = _ExtractFileExt(ActualFileName);
    if (!ext.empty()) {
        ext.erase(0, 1);
        for (const std::string& stored : fStoreFilesOfType)
            if (!ext.empty() && _CompareText(stored, ext) == 0) method = '0';
    }

    const std::int64_t headerPos = OutStream->Position();
    if (size == 0) {
        LzhHeader.Method[3] = '0';
        WriteHeader(OutStream, name);
        RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
        return true;
    }

    LzhHeader.Method[3] = method;
    WriteHeader(OutStream, name);
    const std::int64_t dataPos = OutStream->Position();
    const std::int64_t progressStart = ProgressPosUnpacked;
    bool unpackable = true;
    if (method != '0') {
        fEncoder.DICBIT = method == '5' ? 13 : 14;
        fEncoder.PBIT = method == '5' ? 4 : 5;
        fEncoder.BufferSize = 32768;
        fEncoder.CrcBitSize = 16;
        if (!fEncoder.nbkEncode(this, &source, OutStream, false)) return false;
        unpackable = fEncoder.Unpackable();
    }
    const std::int64_t written = OutStream->Position() - headerPos;
    if (!unpackable && written < size) {
        LzhHeader.CRC16 = static_cast<std::uint16_t>(Crc16Val);
        LzhHeader.PackedSize = static_cast<std::uint32_t>(OutStream->Position() - dataPos);
    } else {
        // Stored: again from the start of the file, after the header.
        LzhHeader.Method[3] = '0';
        OutStream->SetSize(dataPos);
        OutStream->SetPosition(dataPos);
        source.SetPosition(0);
        Crc16Val = 0;
        ProgressPosUnpacked = progressStart;
        std::vector<std::uint8_t> buf(kCopyBufSize);
        std::int64_t left = size;
        while (left > 0) {
            if (GetCancel()) return false;
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(left, kCopyBufSize));
            const std::int32_t got = ReadBlock(&source, nullptr, buf.data(), false, 16, want, dtData);
            if (got <= 0) throw EReadError("Error reading file or unexpected end of file");
            if (OutStream->Write(buf.data(), got) != got) throw EWriteError("Error writing to file");
            left -= got;
            ProgressPosUnpacked -= got;
            doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)),
                             static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size - left));
        }
        LzhHeader.CRC16 = static_cast<std::uint16_t>(Crc16Val);
        LzhHeader.PackedSize = static_cast<std::uint32_t>(size);
    }
    OutStream->SetPosition(headerPos);
    WriteHeader(OutStream, name);
    OutStream->Seek(0, soFromEnd);
    RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
    return !GetCancel();
}

// ---------------------------------------------------------------------------
// The old archive

bool TLha::ReadHeader(TMStream32* Stream, std::string& FileName, int) {
    fAtEnd = false;
    LzhHeader = TLzh{};
    std::memset(fHead, 0, sizeof fHead);
    const std::int64_t start = LastPos;
    const std::int64_t streamSize = Stream->GetSize();
    Stream->SetPosition(start);
    unsigned char b[26] = {};
    const std::int64_t got = Stream->Read(b, kFixedLen);
    if (got <= 0 || (got >= 1 && b[0] == 0)) {
        fAtEnd = true;
        return false;
    }
    if (got != kFixedLen || !IsMethodSign(b)) return false;

    TLzh& h = LzhHeader;
    h.HeadLen = b[0];
    h.Headchk = b[1];
    std::memcpy(h.Method, b + 2, 5);
    h.PackedSize = GetLE32(b + 7);
    h.UnpackedSize = GetLE32(b + 11);
    h.FileDate = GetLE32(b + 15);
    h.ExternalAttr = b[19];
    h.level = b[20];

    std::string name;
    std::string dir;
    // Reads the extended-header chain at the stream's position, the first header of size Next;
    // Limit: where the chain must end. Answers the bytes it took, -1 when it does not hold
    // together. Type 1 names the entry, type 2 its folder.
    auto readExtended = [&](std::uint16_t next, std::int64_t limit) -> std::int64_t {
        std::vector<TLhaExt> exts;
        std::int64_t taken = 0;
        const auto read = [Stream](std::int64_t Pos, std::int64_t Len, std::string& Out) {
            Out.assign(static_cast<std::size_t>(Len), '\0');
            Stream->SetPosition(Pos);
            const std::int64_t got = Stream->Read(Out.data(), Len);
            Out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        };
        if (!ReadLhaExtChain(read, Stream->Position(), next, limit, exts, &taken)) return -1;
        for (const TLhaExt& e : exts) {
            if (e.Type == kLhaExtName) name = e.Body;
            if (e.Type == kLhaExtDir) {
                dir = e.Body;
                if (!dir.empty() && dir.back() != '\xFF' && dir.back() != '\\') dir += '\xFF';
            }
        }
        return taken;
    };

    std::int64_t total = 0;
    if (h.level == 0 || h.level == 1) {
        const std::int64_t headerEnd = start + 2 + h.HeadLen;
        const int n = b[21];
        if (kFixedLen + n + 2 + (h.level == 1 ? 3 : 0) > h.HeadLen + 2 || headerEnd > streamSize)
            return false;
        name.assign(static_cast<std::size_t>(n), '\0');
        if (n > 0 && Stream->Read(name.data(), n) != n) return false;
        unsigned char tail[2];
        if (Stream->Read(tail, 2) != 2) return false;
        h.CRC16 = GetLE16(tail);
        h.FileNameLen = static_cast<std::uint8_t>(n);
        h.OffsetToCompressed = static_cast<std::uint16_t>(2 + h.HeadLen);
        total = static_cast<std::int64_t>(h.HeadLen) + 2 + h.PackedSize;
        if (h.level == 1) {
            unsigned char os;
            if (Stream->Read(&os, 1) != 1) return false;
            h.Confirm = os;
            Stream->SetPosition(headerEnd - 2);
            if (Stream->Read(tail, 2) != 2) return false;
            h.ExtHeaderSize = GetLE16(tail);
            const std::int64_t taken =
                readExtended(h.ExtHeaderSize, std::min(headerEnd + h.PackedSize, streamSize));
            if (taken < 0 || 2 + h.HeadLen + taken > 0xFFFF) return false;
            h.OffsetToCompressed = static_cast<std::uint16_t>(2 + h.HeadLen + taken);
        }
    } else if (h.level == 2) {
        if (Stream->Read(b + kFixedLen, 4) != 4) return false;
        h.HeadSize = GetLE16(b);
        h.HeadLen = static_cast<std::uint8_t>(h.HeadSize);
        h.CRC16 = GetLE16(b + 21);
        h.OS = h.Confirm = b[23];
        h.ExtHeaderSize = GetLE16(b + 24);
        if (h.HeadSize < 26 || start + h.HeadSize > streamSize) return false;
        if (readExtended(h.ExtHeaderSize, start + h.HeadSize) < 0) return false;
        // A level-2 time is a Unix time whatever system wrote it.
        h.FileDate = FileTimeToInt(static_cast<std::time_t>(GetLE32(b + 15)));
        h.OffsetToCompressed = h.HeadSize;
        total = static_cast<std::int64_t>(h.HeadSize) + h.PackedSize;
    } else {
        return false;
    }
    if (start + total > streamSize) return false;
    std::string raw = LhaDecodeHeader(dir);
    if (!raw.empty() && raw.back() != '/') raw += '/';
    raw += name;
    h.FileNameLen = static_cast<std::uint8_t>(std::min<std::size_t>(raw.size(), 255));
    std::string decoded;
    mYDecodeUTF8Str(atLha, true, false, decoded, raw, fForceOemEncoding, fUnicodeFilenames, nrBase);
    while (decoded.size() > 1 && decoded.front() == '/')
        decoded.erase(0, 1);
    FileName = decoded;
    h.Write(fHead);
    LastPos = start + total;
    return true;
}

std::int64_t TLha::ListedSize() {
    return static_cast<std::int64_t>(LzhHeader.FileNameLen) + kFixedLen + LzhHeader.PackedSize;
}

void TLha::doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                   std::int32_t Index) {
    if (!ArcFile) return;
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    const std::string& raw = pHeaderObj->Header.at(static_cast<std::size_t>(Index));
    if (raw.size() < static_cast<std::size_t>(TLzh::kSize)) return;
    TLzh old;
    old.Read(reinterpret_cast<const unsigned char*>(raw.data()));
    const std::int64_t dataSize = GetTotalRecordSize(ArcFile, TempFile, raw.data()) - old.OffsetToCompressed;
    if (dataSize < 0) throw EReadError("Error reading file or unexpected end of file");

    fFileName = pHeaderObj->FileList.at(static_cast<std::size_t>(Index));
    const std::string name = EncodeName(fFileName);
    if (name.empty() || name.size() > kMaxNameLen)
        RaiseError(fFileName, "the name is longer than 233 bytes", fArchiveFile, kErrInvalidFileName);
    LzhHeader = old;
    LzhHeader.PackedSize = static_cast<std::uint32_t>(dataSize);
    LzhHeader.Confirm = LzhHeader.OS = 0;
    LzhHeader.ExtHeaderSize = LzhHeader.HeadSize = 0;

    // The old archive stands at the entry's start.
    const std::int64_t from = ArcFile->Position() + old.OffsetToCompressed;
    TempFile->SetPosition(TempFile->GetSize());
    rec.Offset = TempFile->Position();
    WriteHeader(TempFile, name);
    ArcFile->SetPosition(from);
    if (dataSize > 0 && static_cast<THandleStream32*>(TempFile)->CopyFrom(*ArcFile, dataSize) != dataSize)
        throw EWriteError("Error writing to file");
    RefreshHeader(Index, 0, pHeaderObj);
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// Each step reads the first 22 bytes of a header (up to the level-0/1 name length, the
// level-2 CRC's first byte). The extended headers of levels 1 and 2 are followed while they
// lie inside the header (level 2) or the entry (level 1): type 1 names the entry, type 2 its
// folder. Level-2 times are Unix times, level-0 and level-1 times DOS date-times.

namespace {

constexpr std::uint32_t kLhaRecord = 22;

class TLhaNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        std::string head;
        if (L.ReadAt(L.fOffsetStart, 24, head) >= 1 && head[0] == 0) L.fOffsetStart += 128;
        L.fRecordSize = kLhaRecord;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        const std::int64_t at = L.fOffsetStart;
        fLevel = b[20];
        if (b[0] == 0 || fLevel > 2) {
            L.Stop();
            return;
        }
        std::copy_n(b + 2, 5, fMethod);
        fPacked = GetLE32(b + 7);
        fUnpacked = GetLE32(b + 11);
        fTime = GetLE32(b + 15);
        fAttr = b[19];
        std::string name, dir;
        std::int64_t extAt = 0, extEnd = 0, extSize = 0, next = 0;
        std::string tail;
        if (fLevel < 2) {
            const std::int64_t headEnd = at + b[0] + 2;
            const std::uint8_t nameLen = b[21];
            if (at + kLhaRecord + nameLen + 2 > headEnd || headEnd > L.FLOF) {
                L.BadHeader();
                L.Stop();
                return;
            }
            L.ReadAt(at + kLhaRecord, nameLen, name);
            L.ReadAt(at + kLhaRecord + nameLen, 5, tail);
            fCrc = tail.size() >= 2 ? GetLE16(reinterpret_cast<const unsigned char*>(tail.data())) : 0;
            next = headEnd + fPacked;
            if (fLevel == 1 && tail.size() == 5) {
                extAt = headEnd;
                extEnd = std::min<std::int64_t>(headEnd + fPacked, L.FLOF);
                extSize = GetLE16(reinterpret_cast<const unsigned char*>(tail.data()) + 3);
            }
        } else {
            const std::int64_t headSize = GetLE16(b);
            if (headSize < static_cast<std::int64_t>(kLhaLevel2Base) || at + headSize > L.FLOF) {
                L.BadHeader();
                L.Stop();
                return;
            }
            L.ReadAt(at + 21, 5, tail);
            const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
            fCrc = GetLE16(t);
            extAt = at + static_cast<std::int64_t>(kLhaLevel2Base);
            extEnd = at + headSize;
            extSize = GetLE16(t + 3);
            next = at + headSize + fPacked;
        }
        // The extended headers (a damaged chain is taken as far as it holds): type 1 names the
        // entry, type 2 its folder.
        std::vector<TLhaExt> exts;
        std::int64_t extTotal = 0;
        if (extSize != 0) {
            const auto read = [&L](std::int64_t Pos, std::int64_t Len, std::string& Out) {
                L.ReadAt(Pos, Len, Out);
            };
            ReadLhaExtChain(read, extAt, static_cast<std::uint16_t>(extSize), extEnd, exts, &extTotal);
        }
        for (const TLhaExt& e : exts) {
            if (e.Type == kLhaExtName) name = e.Body;
            if (e.Type == kLhaExtDir) dir = e.Body;
        }
        // A level-1 packed size counts the extended headers.
        if (fLevel == 1) fPacked = std::max<std::int64_t>(fPacked - extTotal, 0);
        name.resize(strnlen(name.data(), name.size()));
        std::string full = LhaDecodeHeader(dir);
        if (!full.empty() && full.back() != '/') full += '/';
        full += LhaDecodeHeader(name);
        L.DecodeName(full);
        L.doReadFile();
        L.fFilePos = next;
        if (!L.Selected(L.FileName())) return;
        if (fMethod[3] == 'd') {
            if (L.ShowEmptyDirs) L.doReadProc();
        } else {
            L.Report(fUnpacked, std::min(fPacked, fUnpacked));
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = fLevel == 2 ? UnixDateToDos(fTime) : nbkConvertDate(fTime);
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.PackedSize = std::min(fUnpacked, fPacked);
        L.UnpackedSize = fUnpacked;
        L.CRC = fCrc;
        L.Encrypted = false;
        L.wCompressionMethod = static_cast<std::uint8_t>(fMethod[3]);
        L.sCompressionMethod = L.GetCompressMethodStr(L.wCompressionMethod, 0);
        L.InternalAttr = 0x20;
        L.ExternalAttr = fMethod[3] == 'd' ? (fAttr | kAttrDirectory) : fAttr;
        L.Ratio = static_cast<std::uint8_t>(
            CalcRatio(static_cast<std::uint64_t>(L.UnpackedSize), static_cast<std::uint64_t>(L.PackedSize)));
        return L.fOffsetStart;
    }

private:
    std::uint8_t fLevel = 0;
    char fMethod[5] = {};
    std::int64_t fPacked = 0, fUnpacked = 0;
    std::uint32_t fTime = 0;
    std::uint8_t fAttr = 0;
    std::uint16_t fCrc = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeLhaNorbeckWalker() {
    return std::make_unique<TLhaNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of LHA

namespace {

std::string LhaMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon&) {
    if (Method >= '0' && Method <= '7')
        return Method == '0' ? std::string("Stored") : "Frozen-" + std::to_string(Method - '0');
    return Method == 'd' ? "<Dir>" : "";
}

} // namespace

namespace {

// An LHA header holds its method tag ("-lh5-", "-lz4-", ...) at offset 2.
TArcType LhaSignatureBid(TSignatureProbe& Probe) {
    if (Probe.Word[2] != '-' || Probe.Word[3] != 'l') return atNA;
    return Probe.Stub ? atLhaExe : atLha;
}

// The data offset of a self-extractor whose stub ends at 1945 in an LHA header, and of an
// archive behind the 128-byte header (zeros first) a Mac file carries.
constexpr std::int64_t kLhaStubEnd = 1945;
constexpr std::size_t kMacHeader = 128;

// The method tag "-lh?-" of a header that begins where a known stub ends.
TArcType LhaStubBid(TZipCommon& Component, TMStream32& Stream) {
    unsigned char tag[5];
    const std::int64_t at = kLhaStubEnd + 2;
    if (Stream.GetSize() <= at + 4 || Stream.Seek(at, soFromBeginning) != at || Stream.Read(tag, 5) != 5 ||
        std::memcmp(tag, "-lh", 3) != 0 || tag[4] != '-')
        return atNA;
    Component.fOffsetStart = kLhaStubEnd;
    return atLhaExe;
}

// A header behind a Mac header: the file begins with zeros and holds a method tag at 130.
bool LhaMacBid(TZipCommon& Component, TMStream32&, const unsigned char* Head, std::size_t HeadLen,
               TArcType& Type) {
    std::size_t zeros = 0;
    while (zeros < HeadLen && Head[zeros] == 0)
        ++zeros;
    if (HeadLen <= kMacHeader + 3 || Head[0] != 0 || HeadLen - zeros < kMacHeader + 5 ||
        Head[kMacHeader + 2] != '-' || Head[kMacHeader + 3] != 'l')
        return false;
    Type = atLha;
    Component.fOffsetStart = static_cast<std::int64_t>(kMacHeader);
    return true;
}

// A method tag "-lh?-" inside other data; the header began two bytes before it.
TSearchAnswer LhaSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    const unsigned char* p = Probe.Block + Probe.At;
    if (Probe.Offset < 2 || Probe.At + 3 > Probe.Len || std::memcmp(p, "-lh", 3) != 0 ||
        Probe.At + 4 >= Probe.Len || p[4] != '-' || Probe.Offset + 5 >= Probe.FileSize)
        return saPass;
    Type = Probe.Offset == 2 ? atLha : atLhaExe;
    Start = Probe.Offset - 2;
    return saFound;
}

} // namespace

const TEngineFormat& LhaEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atLha, atLhaExe, atLzh, atLzhExe};
        f.MethodName = LhaMethodName;
        f.SignatureBid = LhaSignatureBid;
        f.SearchLead = '-';
        f.SearchBid = LhaSearchBid;
        f.StubRank = 1; // after ARC's stub ends
        f.StubBid = LhaStubBid;
        f.ContentStage = TEngineFormat::csFirst;
        f.ContentBid = LhaMacBid;
        return f;
    }();
    return format;
}

// ---------------------------------------------------------------------------
// The header editor's part: a changed entry's header is built again from the one the archive
// holds, at its own level. Level 0 holds the whole path in the base header ('\' between
// folders); levels 1 and 2 hold the file name (level 1: in the base header when it fits) and
// the folder in extended headers 1 and 2 (0xFF between folders). Other extended headers stay;
// a header CRC (extended header 0) is computed again over the new header, a Unix time (0x54)
// and an attribute (0x40) header follow the new date and attributes. A level-2 time is a Unix
// time whatever system wrote it, its header is sized by its 16-bit total, and a total whose low
// byte would be 0 gets a padding byte (that byte read as a header length ends an archive). An
// unchanged entry is copied byte for byte; a folder keeps its name.

namespace {

// Changes the header copy Header (a whole TLzh) through Change.
template <class F>
void ChangeLzh(std::string& Header, F Change) {
    if (Header.size() < static_cast<std::size_t>(TLzh::kSize)) return;
    TLzh h;
    h.Read(reinterpret_cast<const unsigned char*>(Header.data()));
    Change(h);
    h.Write(reinterpret_cast<unsigned char*>(Header.data()));
}

void LhaSetAttr(std::string& Header, std::uint32_t Attr) {
    ChangeLzh(Header, [Attr](TLzh& h) { h.ExternalAttr = static_cast<std::uint8_t>(Attr); });
}

void LhaSetDate(std::string& Header, std::uint32_t DosDate) {
    ChangeLzh(Header, [DosDate](TLzh& h) { h.FileDate = DosDate; });
}

bool LhaKeepsName(const std::string& Header) {
    if (Header.size() < static_cast<std::size_t>(TLzh::kSize)) return false;
    TLzh h;
    h.Read(reinterpret_cast<const unsigned char*>(Header.data()));
    return h.CompressType() == 'd';
}

// The new header of entry Index, from the one the archive holds (Old, at its level).
std::string RebuiltHeader(THeaderEditSession& Edit, std::int32_t Index, const TLzh& Now,
                          const std::string& Old, std::int64_t DataLen) {
    const auto* o = reinterpret_cast<const unsigned char*>(Old.data());
    const bool folder = Now.CompressType() == 'd';
    const bool renamed = Edit.Renamed(Index) && !folder;
    std::string dir, file;
    if (renamed) {
        const std::string name = Edit.StoredName(Index, 0xFFFF);
        const std::size_t slash = name.rfind('/');
        dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
        file = slash == std::string::npos ? name : name.substr(slash + 1);
        if (file.empty()) Edit.RefuseName(Index, "the name has no file part");
    }
    const std::uint32_t unixTime = DosDateToUnix(nbkConvertDate(Now.FileDate));
    const std::uint8_t attr = folder ? o[19] : Now.ExternalAttr;
    std::string h;
    std::vector<TLhaExt> exts;
    std::size_t chainAt = 0;
    if (Now.level == 0 || Now.level == 1) {
        const std::size_t oldNameLen = o[21];
        const std::size_t baseLen = static_cast<std::size_t>(o[0]) + 2;
        const std::size_t tailAt = kLhaFixed + oldNameLen + 2; // after the name and the CRC-16
        const std::size_t tailEnd = Now.level == 1 ? baseLen - 2 : baseLen;
        if (tailAt > tailEnd || baseLen > Old.size()) Edit.BadHeader();
        std::string baseName = Old.substr(kLhaFixed, oldNameLen);
        if (Now.level == 1 && !ParseLhaExt(Old, baseLen, GetLE16(o + baseLen - 2), exts)) Edit.BadHeader();
        if (renamed && Now.level == 0) {
            baseName = dir.empty() ? file : dir + '/' + file;
            std::replace(baseName.begin(), baseName.end(), '/', '\\');
            if (baseName.size() > TLha::kMaxNameLen)
                Edit.RefuseName(Index, "the name is longer than 233 bytes");
        } else if (renamed) {
            const bool inBase = file.size() <= kLhaMaxBaseName;
            baseName = inBase ? file : std::string();
            SetLhaExtName(exts, dir, file, !inBase);
        }
        SetLhaExtValues(exts, unixTime, attr);
        h = Old.substr(0, kLhaFixed) + baseName +
            Old.substr(kLhaFixed + oldNameLen, tailEnd - kLhaFixed - oldNameLen);
        if (Now.level == 1) AppendLE16(h, LhaFirstExtSize(exts));
        if (h.size() - 2 > 0xFF) Edit.RefuseName(Index, "the name does not fit the entry header");
        auto* p = reinterpret_cast<unsigned char*>(h.data());
        p[0] = static_cast<unsigned char>(h.size() - 2);
        PutLE32(p + 15, Now.FileDate);
        p[19] = attr;
        p[21] = static_cast<unsigned char>(baseName.size());
        const std::string chain = LhaExtBytes(exts);
        if (Now.level == 1) {
            // The packed size counts the extended headers.
            const std::int64_t packed = DataLen + static_cast<std::int64_t>(chain.size());
            if (packed > 0xFFFFFFFFLL) Edit.RefuseName(Index, "the entry header does not fit");
            PutLE32(p + 7, static_cast<std::uint32_t>(packed));
        }
        p[1] = TLha::CalcSum(h);
        chainAt = h.size();
        h += chain;
    } else {
        if (Old.size() < kLhaLevel2Base || !ParseLhaExt(Old, kLhaLevel2Base, GetLE16(o + 24), exts))
            Edit.BadHeader();
        if (renamed) SetLhaExtName(exts, dir, file, true);
        SetLhaExtValues(exts, unixTime, attr);
        h = Old.substr(0, 24);
        AppendLE16(h, LhaFirstExtSize(exts));
        chainAt = h.size();
        h += LhaExtBytes(exts);
        // A total whose low byte is 0 would read as the end of the archive.
        if ((h.size() & 0xFF) == 0) h += '\0';
        if (h.size() > 0xFFFF) Edit.RefuseName(Index, "the name does not fit the entry header");
        auto* p = reinterpret_cast<unsigned char*>(h.data());
        PutLE16(p, static_cast<std::uint16_t>(h.size()));
        // Always a Unix time at this level.
        PutLE32(p + 15, unixTime);
        p[19] = attr;
    }
    SetLhaHeaderCrc(h, chainAt, exts);
    return h;
}

bool LhaCommit(THeaderEditSession& Edit, TMStream32& Arc, TMStream32& Temp) {
    auto* lha = static_cast<TLha*>(&Edit.Writer);
    for (std::int32_t i = 0; i < Edit.List.FileCount && !Edit.Cancelled(); ++i) {
        TCompressFileInfo& rec = Edit.Begin(i);
        const std::string& listed = Edit.List.Header[static_cast<std::size_t>(i)];
        TLzh now;
        now.Read(reinterpret_cast<const unsigned char*>(listed.data()));
        const std::int64_t headerLen = now.OffsetToCompressed;
        const std::int64_t dataLen = lha->GetTotalRecordSize(&Arc, &Temp, listed.data()) - headerLen;
        const std::int64_t from = rec.Offset;
        Temp.SetPosition(Temp.GetSize());
        rec.Offset = Temp.Position();
        if (!Edit.HeaderChanged(i)) {
            EditCopy(Arc, from, Temp, headerLen + dataLen);
            continue;
        }
        std::string old(static_cast<std::size_t>(headerLen), '\0');
        EditRead(Arc, from, old.data(), headerLen);
        const std::string h = RebuiltHeader(Edit, i, now, old, dataLen);
        EditWrite(Temp, h.data(), static_cast<std::int64_t>(h.size()));
        EditCopy(Arc, from + headerLen, Temp, dataLen);
    }
    if (Edit.Cancelled()) return false;
    return lha->doCleanUp(&Arc, &Temp, &Edit.List);
}

} // namespace

const THeaderEditPart& LhaHeaderEdit() {
    static const THeaderEditPart part{
        .SetAttr = LhaSetAttr, .SetDate = LhaSetDate, .KeepsName = LhaKeepsName, .Commit = LhaCommit};
    return part;
}

} // namespace kv
