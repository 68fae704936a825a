// The cabinet writer (FCI): see Cabinet.h.
//
// Cabinet layout (all fields little-endian):
//
//   CFHEADER  +0 "MSCF"  +4 0  +8 cbCabinet  +12 0  +16 coffFiles  +20 0  +24 minor 3, major 1
//             +26 cFolders  +28 cFiles  +30 flags (1 prev, 2 next, 4 reserve)  +32 setID
//             +34 iCabinet  [+36 cbCFHeader (2), cbCFFolder (1), cbCFData (1), reserve]
//             [szCabinetPrev, szDiskPrev] [szCabinetNext, szDiskNext]
//   CFFOLDER  +0 coffCabStart  +4 cCFData (2)  +6 typeCompress (2)  [reserve]
//   CFFILE    +0 cbFile  +4 uoffFolderStart  +8 iFolder (2)  +10 date  +12 time  +14 attribs
//             +16 name, NUL-terminated
//   CFDATA    +0 csum  +4 cbData (2)  +6 cbUncomp (2)  [reserve]  then cbData bytes
//
// A folder is one stream cut into blocks of 32,768 uncompressed bytes (the last may be
// shorter). While files are added the open folder's blocks are compressed at once and spooled
// into a temporary file; the cabinet itself is laid out when it is flushed. A cabinet that
// would pass CCAB::cb ends after the last block that fits and the set continues in the next
// cabinet: a folder split there appears in both, and a file that crosses the cut is marked
// continued (iFolder 0xFFFE in the first, 0xFFFD in the last, 0xFFFF in any between).
#include "platform/CabLzx.h"
#include "platform/Cabinet.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {

namespace {

constexpr std::uint32_t kBlockSize = 32768;
constexpr std::uint16_t kContinuedFromPrev = 0xFFFD;
constexpr std::uint16_t kContinuedToNext = 0xFFFE;
constexpr std::uint16_t kContinuedPrevAndNext = 0xFFFF;

void Put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The CFDATA checksum: the 32-bit little-endian words of Data XORed together; a tail of one to
// three bytes is taken most significant first.
std::uint32_t Checksum(const std::uint8_t* Data, std::size_t Size, std::uint32_t Seed) {
    std::uint32_t sum = Seed;
    std::size_t i = 0;
    for (; i + 4 <= Size; i += 4)
        sum ^= std::uint32_t{Data[i]} | std::uint32_t{Data[i + 1]} << 8 | std::uint32_t{Data[i + 2]} << 16 |
               std::uint32_t{Data[i + 3]} << 24;
    std::uint32_t tail = 0;
    switch (Size & 3) {
    case 3: tail |= std::uint32_t{Data[i++]} << 16; [[fallthrough]];
    case 2: tail |= std::uint32_t{Data[i++]} << 8; [[fallthrough]];
    case 1: tail |= Data[i]; break;
    default: break;
    }
    return sum ^ tail;
}

struct TBlock {
    std::uint64_t SpoolOffset = 0;
    std::uint32_t Csum = 0;
    std::uint16_t CbData = 0;
    std::uint16_t CbUncomp = 0;    // 0: the first part of a block that goes on in the next cabinet
    std::uint32_t UncompStart = 0; // folder offset of the block's first byte
};

// A folder's part in the cabinet being filled.
struct TFolder {
    TCOMP Type = tcompTYPE_NONE;
    TCabHandle Spool = -1;
    std::string SpoolName;
    std::uint64_t SpoolSize = 0;
    std::vector<TBlock> Blocks;
    std::uint32_t Uncompressed = 0; // the whole folder's bytes so far
    std::uint64_t Compressed = 0;   // the whole folder's packed bytes so far
    bool Continued = false;         // began in the previous cabinet
};

struct TFile {
    std::string Name;
    std::uint32_t Size = 0;
    std::uint32_t Offset = 0; // in its folder
    std::size_t Folder = 0;   // index into the cabinet's folders
    std::uint16_t Date = 0;
    std::uint16_t Time = 0;
    std::uint16_t Attribs = 0;
    bool FromPrev = false;
    bool ToNext = false;
};

// Bytes of a cabinet's header before its folders.
std::uint64_t HeaderSize(const CCAB& Cab, bool HasPrev, const std::string& PrevCab,
                         const std::string& PrevDisk, bool HasNext, const CCAB* Next) {
    std::uint64_t size = 36;
    if (Cab.cbReserveCFHeader || Cab.cbReserveCFFolder || Cab.cbReserveCFData)
        size += 4 + Cab.cbReserveCFHeader;
    if (HasPrev) size += PrevCab.size() + 1 + PrevDisk.size() + 1;
    if (HasNext) size += std::strlen(Next->szCab) + 1 + std::strlen(Next->szDisk) + 1;
    return size;
}

} // namespace

struct TFciContext {
    ERF* Erf = nullptr;
    PFNFCIFILEPLACED FilePlaced = nullptr;
    PFNFCIOPEN Open = nullptr;
    PFNFCIREAD Read = nullptr;
    PFNFCIWRITE Write = nullptr;
    PFNFCICLOSE Close = nullptr;
    PFNFCISEEK Seek = nullptr;
    PFNFCIDELETE Delete = nullptr;
    PFNFCIGETTEMPFILE GetTempFile = nullptr;
    void* Pv = nullptr;
    CCAB Ccab;
    // The callbacks of the call in progress.
    PFNFCIGETNEXTCABINET GetNextCab = nullptr;
    PFNFCISTATUS Status = nullptr;

    // The cabinet being filled: its folder parts, its files and their bytes so far (without
    // the header).
    std::vector<TFolder> Folders;
    std::vector<TFile> Files;
    std::uint64_t Bytes = 0;
    bool FolderOpen = false;
    bool CloseAfterFile = false;       // the open folder was split: it ends with the current file
    std::vector<std::uint8_t> Pending; // uncompressed bytes of the open folder's next block
    std::vector<std::uint8_t> History; // the previous block (MSZIP's dictionary)
    std::unique_ptr<z_stream> Zip;
    std::unique_ptr<TLzxEncoder> Lzx;
    std::vector<std::uint8_t> Packed;

    // The set: the previous cabinet's names once one was written.
    bool HasPrev = false;
    std::string PrevCab;
    std::string PrevDisk;

    ~TFciContext() {
        if (Zip) deflateEnd(Zip.get());
        DropFolders(0);
    }

    // A file refused before any of it was taken (its source cannot be opened, it is too
    // large) leaves the context usable; any other failure ends it.
    bool Broken = false;

    bool Refuse(std::int32_t Oper, std::int32_t Type = 0) {
        const bool broken = Broken;
        Fail(Oper, Type);
        Broken = broken;
        return false;
    }
    bool Fail(std::int32_t Oper, std::int32_t Type = 0) {
        Broken = true;
        if (Erf && !Erf->fError) {
            Erf->erfOper = Oper;
            Erf->erfType = Type;
            Erf->fError = 1;
        }
        return false;
    }

    void DropSpool(TFolder& f) {
        int err = 0;
        if (f.Spool != -1) Close(f.Spool, &err, Pv);
        f.Spool = -1;
        if (!f.SpoolName.empty()) Delete(f.SpoolName.c_str(), &err, Pv);
        f.SpoolName.clear();
    }
    // Drops the folder parts from From on, with their spools.
    void DropFolders(std::size_t From) {
        for (std::size_t i = From; i < Folders.size(); ++i)
            DropSpool(Folders[i]);
        Folders.resize(std::min(From, Folders.size()));
    }

    // The largest cabinet: room is kept for the next cabinet's names.
    std::uint64_t Limit() const {
        const std::uint64_t cb = Ccab.cb;
        return cb - std::min<std::uint64_t>(cb / 4, 2 * 257);
    }
    std::uint64_t Size() const {
        return HeaderSize(Ccab, HasPrev, PrevCab, PrevDisk, false, nullptr) + Bytes;
    }

    bool StartFolder(TCOMP Type);
    bool CompressBlock();
    bool CloseFolder();
    bool Cut();
    bool AddFile(const char* Source, const char* Name, PFNFCIGETOPENINFO GetOpenInfo, TCOMP Type,
                 bool Execute);
    bool NextCabinet(CCAB& Next, std::uint64_t Estimate);
    bool WriteCabinet(std::size_t FolderCount, std::size_t FileCount, bool SplitLast, const CCAB* Next);
    bool FlushCabinet(bool GetNext);
};

bool TFciContext::StartFolder(TCOMP Type) {
    const TCOMP method = Type & tcompMASK_TYPE;
    if (method != tcompTYPE_NONE && method != tcompTYPE_MSZIP && method != tcompTYPE_LZX)
        return Fail(FCIERR_BAD_COMPR_TYPE);
    if (method == tcompTYPE_LZX && (((Type >> 8) & 0x1F) < 15 || ((Type >> 8) & 0x1F) > 21))
        return Fail(FCIERR_BAD_COMPR_TYPE);
    if (Folders.size() >= 0xFFFF) return Fail(FCIERR_CAB_FORMAT_LIMIT);
    char name[256] = {};
    if (!GetTempFile(name, sizeof name, Pv) || !name[0]) return Fail(FCIERR_TEMP_FILE);
    name[255] = 0;
    int err = 0;
    const TCabHandle h = Open(name, kCabOpenCreate | kCabOpenReadWrite | kCabOpenTruncate, 0600, &err, Pv);
    if (h == -1) return Fail(FCIERR_TEMP_FILE, err);
    TFolder f;
    f.Type = Type;
    f.Spool = h;
    f.SpoolName = name;
    Folders.push_back(std::move(f));
    Bytes += 8 + Ccab.cbReserveCFFolder;
    FolderOpen = true;
    CloseAfterFile = false;
    Pending.clear();
    History.clear();
    Lzx.reset();
    if (method == tcompTYPE_MSZIP && !Zip) {
        Zip = std::make_unique<z_stream>();
        std::memset(Zip.get(), 0, sizeof(z_stream));
        if (deflateInit2(Zip.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            Zip.reset();
            return Fail(FCIERR_ALLOC_FAIL);
        }
    }
    if (method == tcompTYPE_LZX) Lzx = std::make_unique<TLzxEncoder>((Type >> 8) & 0x1F);
    return true;
}

// Compresses the pending bytes into the open folder's next block and spools it; a cabinet
// that is full then goes out.
bool TFciContext::CompressBlock() {
    TFolder& f = Folders.back();
    const std::uint32_t n = static_cast<std::uint32_t>(Pending.size());
    const TCOMP method = f.Type & tcompMASK_TYPE;
    Packed.clear();
    if (method == tcompTYPE_MSZIP) {
        // "CK", then one raw deflate stream that sees the previous block as its dictionary;
        // zlib falls back to stored blocks for data that does not shrink.
        Packed.resize(2 + deflateBound(Zip.get(), n) + 16);
        Packed[0] = 'C';
        Packed[1] = 'K';
        deflateReset(Zip.get());
        if (!History.empty())
            deflateSetDictionary(Zip.get(), History.data(), static_cast<uInt>(History.size()));
        Zip->next_in = Pending.data();
        Zip->avail_in = n;
        Zip->next_out = Packed.data() + 2;
        Zip->avail_out = static_cast<uInt>(Packed.size() - 2);
        if (deflate(Zip.get(), Z_FINISH) != Z_STREAM_END) return Fail(FCIERR_MCI_FAIL);
        Packed.resize(Packed.size() - Zip->avail_out);
        History.assign(Pending.begin(), Pending.end());
    } else if (method == tcompTYPE_LZX) {
        Lzx->EncodeFrame(Pending.data(), n, Packed);
    } else {
        Packed.assign(Pending.begin(), Pending.end());
    }
    if (Packed.size() > 0xFFFF) return Fail(FCIERR_MCI_FAIL);
    TBlock b;
    b.CbData = static_cast<std::uint16_t>(Packed.size());
    b.CbUncomp = static_cast<std::uint16_t>(n);
    std::uint8_t sizes[4] = {static_cast<std::uint8_t>(b.CbData), static_cast<std::uint8_t>(b.CbData >> 8),
                             static_cast<std::uint8_t>(b.CbUncomp),
                             static_cast<std::uint8_t>(b.CbUncomp >> 8)};
    b.Csum = Checksum(sizes, 4, Checksum(Packed.data(), Packed.size(), 0));
    b.SpoolOffset = f.SpoolSize;
    b.UncompStart = f.Uncompressed;
    int err = 0;
    if (!Packed.empty() &&
        (Seek(f.Spool, static_cast<long>(f.SpoolSize), 0, &err, Pv) != static_cast<long>(f.SpoolSize) ||
         Write(f.Spool, Packed.data(), static_cast<unsigned>(Packed.size()), &err, Pv) != Packed.size()))
        return Fail(FCIERR_TEMP_FILE, err);
    f.SpoolSize += Packed.size();
    f.Uncompressed += n;
    f.Compressed += Packed.size() + 8;
    f.Blocks.push_back(b);
    Bytes += 8 + Ccab.cbReserveCFData + b.CbData;
    Pending.clear();
    if (f.Blocks.size() >= 0xFFFF) return Fail(FCIERR_CAB_FORMAT_LIMIT);
    return Size() > Limit() ? Cut() : true;
}

// The cabinet is full with the block just made: the cabinet goes out without that block,
// which starts the next cabinet. A folder that began with it moves whole; otherwise the folder
// is split (the cabinet ends it with the empty first part of a split block, the next cabinet
// continues it) and the files it holds past the cut are listed in both cabinets.
bool TFciContext::Cut() {
    TFolder& last = Folders.back();
    const TBlock moved = last.Blocks.back();
    const bool whole = last.Blocks.size() == 1 && !last.Continued;
    const std::size_t lastIndex = Folders.size() - 1;
    if (whole && lastIndex == 0) return Fail(FCIERR_CAB_FORMAT_LIMIT); // not even one block fits
    std::size_t keepFiles = Files.size();
    if (whole) {
        keepFiles = 0;
        while (keepFiles < Files.size() && Files[keepFiles].Folder < lastIndex)
            ++keepFiles;
    } else {
        for (TFile& file : Files)
            if (file.Folder == lastIndex && std::uint64_t{file.Offset} + file.Size > moved.UncompStart)
                file.ToNext = true;
    }
    CCAB next;
    if (!NextCabinet(next, Size())) return false;
    if (!WriteCabinet(whole ? lastIndex : Folders.size(), keepFiles, !whole, &next)) return false;

    // The next cabinet: the moved block's folder and the files that go on.
    TFolder carry;
    carry.Type = last.Type;
    carry.Spool = last.Spool;
    carry.SpoolName = last.SpoolName;
    carry.SpoolSize = last.SpoolSize;
    carry.Uncompressed = last.Uncompressed;
    carry.Compressed = last.Compressed;
    carry.Continued = !whole;
    carry.Blocks.push_back(moved);
    last.Spool = -1;
    last.SpoolName.clear();
    std::vector<TFile> files;
    for (std::size_t i = 0; i < Files.size(); ++i) {
        TFile file = Files[i];
        if (file.Folder != lastIndex) continue;
        if (whole || file.ToNext) {
            file.FromPrev = !whole;
            file.ToNext = false;
            file.Folder = 0;
            files.push_back(file);
        }
    }
    DropFolders(0);
    Folders.push_back(std::move(carry));
    Files = std::move(files);
    HasPrev = true;
    PrevCab = Ccab.szCab;
    PrevDisk = Ccab.szDisk;
    Ccab = next;
    Bytes = 8 + Ccab.cbReserveCFFolder + 8 + Ccab.cbReserveCFData + moved.CbData;
    for (const TFile& file : Files)
        Bytes += 16 + file.Name.size() + 1;
    // A split folder takes no new files: they would be lost when readers join the halves.
    if (!whole) CloseAfterFile = true;
    return true;
}

bool TFciContext::NextCabinet(CCAB& Next, std::uint64_t Estimate) {
    Next = Ccab;
    Next.iCab = Ccab.iCab + 1;
    Next.szCab[0] = 0;
    if (!GetNextCab || !GetNextCab(&Next, static_cast<unsigned long>(Estimate), Pv) || !Next.szCab[0])
        return Fail(FCIERR_USER_ABORT);
    Next.szCab[255] = Next.szDisk[255] = Next.szCabPath[255] = 0;
    return true;
}

bool TFciContext::CloseFolder() {
    if (!FolderOpen) return true;
    if (!Pending.empty() && !CompressBlock()) return false;
    FolderOpen = false;
    CloseAfterFile = false;
    Lzx.reset();
    if (Status && Status(statusFolder, 0, 0, Pv) == -1) return Fail(FCIERR_USER_ABORT);
    return true;
}

bool TFciContext::AddFile(const char* Source, const char* Name, PFNFCIGETOPENINFO GetOpenInfo, TCOMP Type,
                          bool Execute) {
    if (!Source || !Name || !GetOpenInfo) return Refuse(FCIERR_OPEN_SRC);
    if (std::strlen(Name) >= 256) return Refuse(FCIERR_CAB_FORMAT_LIMIT);
    TFile file;
    file.Name = Name;
    int err = 0;
    const TCabHandle h = GetOpenInfo(Source, &file.Date, &file.Time, &file.Attribs, &err, Pv);
    if (h == -1) return Refuse(FCIERR_OPEN_SRC, err);
    if (Execute) file.Attribs |= kCabAttribExec;
    struct TCloser {
        TFciContext* c;
        TCabHandle h;
        ~TCloser() {
            int e = 0;
            c->Close(h, &e, c->Pv);
        }
    } closer{this, h};
    const long size = Seek(h, 0, 2, &err, Pv);
    if (size < 0 || Seek(h, 0, 0, &err, Pv) != 0) return Refuse(FCIERR_READ_SRC, err);
    if (static_cast<std::uint64_t>(size) > kCabFolderMax) return Refuse(FCIERR_CAB_FORMAT_LIMIT);
    if (Files.size() >= 0xFFFF) return Refuse(FCIERR_CAB_FORMAT_LIMIT);
    // A new folder for another compression type, and before the folder would pass its limit.
    if (FolderOpen && (Folders.back().Type != Type ||
                       std::uint64_t{Folders.back().Uncompressed} + Pending.size() + size > kCabFolderMax))
        if (!CloseFolder()) return false;
    if (!FolderOpen && !StartFolder(Type)) return false;
    file.Size = static_cast<std::uint32_t>(size);
    file.Offset = Folders.back().Uncompressed + static_cast<std::uint32_t>(Pending.size());
    file.Folder = Folders.size() - 1;
    Bytes += 16 + file.Name.size() + 1;
    Files.push_back(std::move(file));
    std::vector<std::uint8_t> buf(kBlockSize);
    std::uint64_t left = static_cast<std::uint64_t>(size);
    while (left > 0) {
        const unsigned want =
            static_cast<unsigned>(std::min<std::uint64_t>(left, kBlockSize - Pending.size()));
        const unsigned got = Read(h, buf.data(), want, &err, Pv);
        if (got != want) return Fail(FCIERR_READ_SRC, err);
        Pending.insert(Pending.end(), buf.data(), buf.data() + got);
        left -= got;
        if (Pending.size() == kBlockSize && !CompressBlock()) return false;
        if (Status &&
            Status(statusFile, static_cast<unsigned long>(Folders.back().Compressed), got, Pv) == -1)
            return Fail(FCIERR_USER_ABORT);
    }
    if (CloseAfterFile || Folders.back().Compressed >= Ccab.cbFolderThresh) return CloseFolder();
    return true;
}

// Writes the cabinet of the first FolderCount folder parts and FileCount files; with SplitLast
// the last folder ends in the empty first part of a split block.
bool TFciContext::WriteCabinet(std::size_t FolderCount, std::size_t FileCount, bool SplitLast,
                               const CCAB* Next) {
    const CCAB& cab = Ccab;
    const bool reserve = cab.cbReserveCFHeader || cab.cbReserveCFFolder || cab.cbReserveCFData;
    const bool hasNext = Next != nullptr;
    // The blocks of each folder in this cabinet (the moved block of a split stays out).
    std::vector<std::size_t> blockCount(FolderCount);
    for (std::size_t i = 0; i < FolderCount; ++i)
        blockCount[i] = Folders[i].Blocks.size() - (SplitLast && i + 1 == FolderCount ? 1 : 0);
    std::vector<std::uint8_t> head;
    head.insert(head.end(), {'M', 'S', 'C', 'F'});
    for (int i = 0; i < 5; ++i)
        Put32(head, 0); // reserved, cbCabinet, reserved, coffFiles, reserved (set below)
    head.push_back(3);
    head.push_back(1);
    Put16(head, static_cast<std::uint32_t>(FolderCount));
    Put16(head, static_cast<std::uint32_t>(FileCount));
    Put16(head, (HasPrev ? 1u : 0u) | (hasNext ? 2u : 0u) | (reserve ? 4u : 0u));
    Put16(head, cab.setID);
    Put16(head, static_cast<std::uint32_t>(cab.iCab));
    if (reserve) {
        Put16(head, cab.cbReserveCFHeader);
        head.push_back(static_cast<std::uint8_t>(cab.cbReserveCFFolder));
        head.push_back(static_cast<std::uint8_t>(cab.cbReserveCFData));
        head.insert(head.end(), cab.cbReserveCFHeader, 0);
    }
    auto putString = [&](const char* s) { head.insert(head.end(), s, s + std::strlen(s) + 1); };
    if (HasPrev) {
        putString(PrevCab.c_str());
        putString(PrevDisk.c_str());
    }
    if (hasNext) {
        putString(Next->szCab);
        putString(Next->szDisk);
    }
    const std::uint64_t filesAt = head.size() + FolderCount * (8 + cab.cbReserveCFFolder);
    std::uint64_t at = filesAt;
    for (std::size_t i = 0; i < FileCount; ++i)
        at += 16 + Files[i].Name.size() + 1;
    for (std::size_t i = 0; i < FolderCount; ++i) {
        Put32(head, static_cast<std::uint32_t>(at));
        const bool split = SplitLast && i + 1 == FolderCount;
        Put16(head, static_cast<std::uint32_t>(blockCount[i] + (split ? 1 : 0)));
        Put16(head, Folders[i].Type);
        head.insert(head.end(), cab.cbReserveCFFolder, 0);
        for (std::size_t b = 0; b < blockCount[i]; ++b)
            at += 8 + cab.cbReserveCFData + Folders[i].Blocks[b].CbData;
        if (split) at += 8 + cab.cbReserveCFData;
    }
    if (at > 0xFFFFFFFFu) return Fail(FCIERR_CAB_FORMAT_LIMIT);
    for (std::size_t i = 0; i < FileCount; ++i) {
        const TFile& f = Files[i];
        std::uint16_t index = static_cast<std::uint16_t>(f.Folder);
        if (f.FromPrev && f.ToNext)
            index = kContinuedPrevAndNext;
        else if (f.FromPrev)
            index = kContinuedFromPrev;
        else if (f.ToNext)
            index = kContinuedToNext;
        Put32(head, f.Size);
        Put32(head, f.Offset);
        Put16(head, index);
        Put16(head, f.Date);
        Put16(head, f.Time);
        Put16(head, f.Attribs);
        putString(f.Name.c_str());
    }
    const auto total = static_cast<std::uint32_t>(at);
    for (int i = 0; i < 4; ++i) {
        head[8 + i] = static_cast<std::uint8_t>(total >> (8 * i));
        head[16 + i] = static_cast<std::uint8_t>(filesAt >> (8 * i));
    }

    const std::string path = std::string(cab.szCabPath) + cab.szCab;
    int err = 0;
    const TCabHandle out =
        Open(path.c_str(), kCabOpenCreate | kCabOpenReadWrite | kCabOpenTruncate, 0644, &err, Pv);
    if (out == -1) return Fail(FCIERR_CAB_FILE, err);
    bool ok = Write(out, head.data(), static_cast<unsigned>(head.size()), &err, Pv) == head.size();
    std::vector<std::uint8_t> buf;
    for (std::size_t i = 0; i < FolderCount && ok; ++i) {
        const TFolder& f = Folders[i];
        const bool split = SplitLast && i + 1 == FolderCount;
        for (std::size_t bi = 0; bi < blockCount[i] + (split ? 1 : 0) && ok; ++bi) {
            TBlock b;
            if (bi < blockCount[i]) b = f.Blocks[bi]; // else the empty first part of a split block
            buf.clear();
            Put32(buf, b.Csum);
            Put16(buf, b.CbData);
            Put16(buf, b.CbUncomp);
            buf.insert(buf.end(), cab.cbReserveCFData, 0);
            const std::size_t at0 = buf.size();
            buf.resize(at0 + b.CbData);
            if (b.CbData && (Seek(f.Spool, static_cast<long>(b.SpoolOffset), 0, &err, Pv) !=
                                 static_cast<long>(b.SpoolOffset) ||
                             Read(f.Spool, buf.data() + at0, b.CbData, &err, Pv) != b.CbData)) {
                Close(out, &err, Pv);
                return Fail(FCIERR_TEMP_FILE, err);
            }
            ok = Write(out, buf.data(), static_cast<unsigned>(buf.size()), &err, Pv) == buf.size();
        }
    }
    int closeErr = 0;
    if (Close(out, &closeErr, Pv) != 0) ok = false;
    if (!ok) return Fail(FCIERR_CAB_FILE, err ? err : closeErr);
    if (FilePlaced) {
        CCAB placed = cab;
        for (std::size_t i = 0; i < FileCount; ++i)
            FilePlaced(&placed, Files[i].Name.c_str(), static_cast<long>(Files[i].Size), Files[i].FromPrev,
                       Pv);
    }
    if (Status && Status(statusCabinet, total, total, Pv) == -1) return Fail(FCIERR_USER_ABORT);
    return true;
}

bool TFciContext::FlushCabinet(bool GetNext) {
    if (!CloseFolder()) return false;
    CCAB next;
    if (GetNext && !NextCabinet(next, Size())) return false;
    if (!WriteCabinet(Folders.size(), Files.size(), false, GetNext ? &next : nullptr)) return false;
    DropFolders(0);
    Files.clear();
    Bytes = 0;
    if (GetNext) {
        HasPrev = true;
        PrevCab = Ccab.szCab;
        PrevDisk = Ccab.szDisk;
        Ccab = next;
    }
    return true;
}

// --- the interface --------------------------------------------------------------------

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED pfnfcifp, PFNFCIOPEN pfnopen, PFNFCIREAD pfnread,
               PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose, PFNFCISEEK pfnseek, PFNFCIDELETE pfndelete,
               PFNFCIGETTEMPFILE pfnfcigtf, CCAB* pccab, void* pv) {
    if (perf) *perf = ERF{};
    if (!pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek || !pfndelete || !pfnfcigtf || !pccab) {
        if (perf) {
            perf->erfOper = FCIERR_ALLOC_FAIL;
            perf->fError = 1;
        }
        return nullptr;
    }
    auto c = std::make_unique<TFciContext>();
    c->Erf = perf;
    c->FilePlaced = pfnfcifp;
    c->Open = pfnopen;
    c->Read = pfnread;
    c->Write = pfnwrite;
    c->Close = pfnclose;
    c->Seek = pfnseek;
    c->Delete = pfndelete;
    c->GetTempFile = pfnfcigtf;
    c->Pv = pv;
    c->Ccab = *pccab;
    c->Ccab.szDisk[255] = c->Ccab.szCab[255] = c->Ccab.szCabPath[255] = 0;
    if (c->Ccab.cbFolderThresh == 0) c->Ccab.cbFolderThresh = 0x7FFFFFFF;
    return c.release();
}

bool FCIAddFile(HFCI hfci, const char* pszSourceFile, const char* pszFileName, bool fExecute,
                PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi,
                TCOMP typeCompress) {
    if (!hfci) return false;
    if (hfci->Erf) *hfci->Erf = ERF{};
    if (hfci->Broken) return hfci->Fail(FCIERR_USER_ABORT);
    hfci->GetNextCab = pfnfcignc;
    hfci->Status = pfnfcis;
    return hfci->AddFile(pszSourceFile, pszFileName, pfnfcigoi, typeCompress, fExecute);
}

bool FCIFlushCabinet(HFCI hfci, bool fGetNextCab, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis) {
    if (!hfci) return false;
    if (hfci->Erf) *hfci->Erf = ERF{};
    if (hfci->Broken) return hfci->Fail(FCIERR_USER_ABORT);
    hfci->GetNextCab = pfnfcignc;
    hfci->Status = pfnfcis;
    return hfci->FlushCabinet(fGetNextCab);
}

bool FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis) {
    if (!hfci) return false;
    if (hfci->Erf) *hfci->Erf = ERF{};
    if (hfci->Broken) return hfci->Fail(FCIERR_USER_ABORT);
    hfci->GetNextCab = pfnfcignc;
    hfci->Status = pfnfcis;
    return hfci->CloseFolder();
}

bool FCIDestroy(HFCI hfci) {
    if (!hfci) return false;
    delete hfci;
    return true;
}

} // namespace kv::platform
