// The lister's walker of GZip files.
//
// A gzip member (RFC 1952):
//
//   +----+----+----+-----+-------+-----+----+     then, by the flags and in this order:
//   | 1F | 8B | CM | FLG | MTIME | XFL | OS |       FEXTRA (0x04)   XLEN (2), XLEN bytes
//   +----+----+----+-----+-------+-----+----+       FNAME (0x08)    name, NUL
//   0    1    2    3     4       8     9   10       FCOMMENT (0x10) comment, NUL
//                                                   FHCRC (0x02)    CRC16 (2)
//   ... compressed data ..., CRC32 (4), ISIZE (4: the size modulo 2^32)
//
// The engine's own name trailer may follow a member: the name (n bytes), the 32-bit value
// 0x00008B1F, then n (32-bit). The compress family (1F 9D and its relatives) has none of this:
// its entry is the file less its 10-byte head.
#include "formats/other/nbkGZip.h"

#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkGetArcType.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr std::size_t kHeadSize = 10;
constexpr std::uint8_t kFlagExtra = 0x04, kFlagName = 0x08, kFlagEncrypted = 0x20;
constexpr std::uint32_t kNameTrailer = 0x00008B1F;

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The entry's name from a stored or derived name: ".gz" and ".gzip" go, ".tgz" becomes ".tar",
// and a name without a dot ending in "_tar" gets its dot back.
std::string EntryName(std::string name) {
    const std::string lower = _LowerCase(name);
    if (EndsWith(lower, ".gz"))
        name.resize(name.size() - 3);
    else if (EndsWith(lower, ".gzip"))
        name.resize(name.size() - 5);
    else if (EndsWith(lower, ".tgz"))
        name = name.substr(0, name.size() - 4) + ".tar";
    else if (name.find('.') == std::string::npos && EndsWith(lower, "_tar"))
        name[name.size() - 4] = '.';
    return name;
}

class TGZipNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        // A compressed TAR is listed through its TAR, not as one entry.
        if (L.ArcType() == atGZip) L.fRecordSize = kHeadSize;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* h = L.ABuffer.data();
        const std::uint16_t sig = GetLE16(h);
        L.Stop();
        if (!IsGZipSignAttr(sig)) return;
        const bool gzip = sig == 0x8B1F || sig == 0x9E1F;
        const std::uint8_t flags = h[3];
        const std::int64_t start = L.fOffsetStart;
        fMethod = h[2];
        fFlags = flags;
        std::int64_t extraLen = 0;
        std::int64_t pos = start + static_cast<std::int64_t>(kHeadSize);
        fCrc = 0;
        fPacked = fUnpacked =
            std::max<std::int64_t>(L.FLOF - start - static_cast<std::int64_t>(kHeadSize), 0);
        fDate = sig == 0x9D1F ? L.ArchiveFileDate() : UnixDateToDos(GetLE32(h + 4));
        if (gzip && (flags & kFlagExtra)) {
            std::string xlen;
            if (L.ReadAt(pos, 2, xlen) < 2) {
                L.BadHeader();
                return;
            }
            extraLen = 2 + GetLE16(reinterpret_cast<const unsigned char*>(xlen.data()));
            pos += extraLen;
        }
        std::string name;
        if (gzip && (flags & kFlagName)) {
            if (!L.ReadNullTerminated(pos, 1024, name)) {
                L.BadHeader();
                return;
            }
        } else {
            name = _ExtractFileName(L.ArchiveFile());
        }
        if (gzip) {
            std::string tail;
            if (L.FLOF - start < static_cast<std::int64_t>(kHeadSize) + 8 ||
                L.ReadAt(L.FLOF - 8, 8, tail) < 8) {
                L.BadHeader();
                return;
            }
            const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
            if (GetLE32(t) == kNameTrailer) {
                const std::uint32_t n = GetLE32(t + 4);
                std::string stored;
                if (n == 0 || n > 4096 || static_cast<std::int64_t>(n) > L.FLOF - start - 18 ||
                    L.ReadAt(L.FLOF - 8 - n, n, stored) < n) {
                    L.BadHeader();
                    return;
                }
                name = stored;
                extraLen += n + 8;
                if (L.ReadAt(L.FLOF - 8 - n - 8, 8, tail) < 8) {
                    L.BadHeader();
                    return;
                }
                t = reinterpret_cast<const unsigned char*>(tail.data());
            }
            fCrc = GetLE32(t);
            fUnpacked = GetLE32(t + 4);
            fPacked = std::max<std::int64_t>(L.FLOF - start - extraLen - 8, 0);
            // ISIZE is the size modulo 2^32: a member packed larger than its size allows
            // (deflate adds a few bytes per 32 KB at most) holds 4 GB more.
            while (fUnpacked + fUnpacked / 1000 + 1024 < fPacked)
                fUnpacked += std::int64_t{1} << 32;
        }
        ++L.Count;
        L.DecodeName(name);
        L.SetFilename(EntryName(L.FileName()));
        L.doReadFile();
        if (!L.OnRead || !L.Selected(L.FileName())) return;
        L.ExternalAttr = L.ArchiveFileAttr();
        L.InternalAttr = 0;
        L.Date = fDate;
        L.CRC = fCrc;
        L.Encrypted = gzip && (flags & kFlagEncrypted);
        L.PackedSize = fPacked;
        L.UnpackedSize = fUnpacked;
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.wCompressionMethod = fMethod;
        L.sCompressionMethod = L.GetCompressMethodStr(fMethod, fFlags);
        L.IncTotals(fUnpacked, fPacked);
        L.Ratio = static_cast<std::uint8_t>(
            CalcRatio(static_cast<std::uint64_t>(fUnpacked), static_cast<std::uint64_t>(fPacked)));
        if (L.nbkOps == opFileOnly) {
            if (L.zFilesList) L.zFilesList->push_back(L.FileName());
        } else if (L.nbkOps == opRead || L.nbkOps == opQueryFile) {
            L.doEvents(L.Count, start);
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override { return L.fOffsetStart; }

private:
    std::uint32_t fCrc = 0;
    std::int64_t fPacked = 0, fUnpacked = 0;
    TDateTime fDate = 0;
    std::uint8_t fMethod = 0, fFlags = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeGZipNorbeckWalker() {
    return std::make_unique<TGZipNorbeckWalker>();
}

namespace {

// The family's first words; a file beginning "%!" is taken for one too. The engine reads none
// behind a stub.
TArcType GZipSignatureBid(TSignatureProbe& Probe) {
    const std::uint16_t first = GetLE16(Probe.Word);
    if (!IsGZipSignAttr(first) && first != 0x2125 /* "%!" */) return atNA;
    return Probe.Stub ? atUnsupported : atGZip;
}

// The names of a GZip file's methods; of a compressed TAR, none.
std::string GZipMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    if (Entry.ArcType() != atGZip) return {};
    switch (Method) {
    case 0: return "Stored";
    case 8: return "Deflate";
    case 144: return "LzwMAGIC";
    default: break;
    }
    if (Entry.GZipHeader.SignAtr == 0x1E1F) return "PackMAGIC";
    if (Entry.GZipHeader.SignAtr == 0xA01F) return "LzhMAGIC";
    return {};
}

} // namespace

const TEngineFormat& GZipEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atGZip, atTarGz};
        f.SignatureBid = GZipSignatureBid;
        f.MethodName = GZipMethodName;
        return f;
    }();
    return format;
}

} // namespace kv
