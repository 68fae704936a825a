// The lister's walker of HA archives.
//
//   archive: "HA", file count (2), then the entries
//   entry:   +------+--------+----------+-------+------+---------+---------+--------+-----+
//            | type | packed | unpacked | CRC32 | time | path    | name    | mdilen | mdi |
//            | 1    | 4      | 4        | 4     | 4    | NUL end | NUL end | 1      | n   |
//            +------+--------+----------+-------+------+---------+---------+--------+-----+
//            type: the method in the low four bits (14 a folder), the version in the high
//            four; time: Unix; path: the folder, 0xFF as separator; the data follows.
//
// Each step reads 18 bytes one byte before an entry, so that its type byte is the record's
// second byte.
#include "formats/other/nbkHA.h"

#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>

namespace kv {

namespace {

constexpr std::uint32_t kHaRecord = 18;
constexpr std::uint8_t kHaFolder = 14;

class THANorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        L.fOffsetStart = 3;
        L.fRecordSize = kHaRecord;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        fMethod = b[1] & 0x0F;
        fVersion = b[1] >> 4;
        fPacked = GetLE32(b + 2);
        fUnpacked = GetLE32(b + 6);
        fCrc = GetLE32(b + 10);
        fTime = GetLE32(b + 14);
        std::int64_t pos = L.fFilePos;
        std::string path, name, mdi;
        if (!L.ReadNullTerminated(pos, 256, path) || !L.ReadNullTerminated(pos, 256, name) ||
            L.ReadAt(pos, 1, mdi) < 1) {
            L.BadHeader();
            L.Stop();
            return;
        }
        const std::int64_t dataAt = pos + 1 + static_cast<std::uint8_t>(mdi[0]);
        for (char& c : path)
            if (static_cast<unsigned char>(c) == 0xFF) c = '/';
        if (!path.empty() && path.back() != '/') path += '/';
        L.DecodeName(path + name);
        L.doReadFile();
        // The next entry, read one byte early like the first.
        L.fFilePos = dataAt + fPacked - 1;
        if (!L.Selected(L.FileName())) return;
        if (fMethod == kHaFolder) {
            if (L.ShowEmptyDirs) L.doReadProc();
        } else {
            L.Report(fUnpacked, fPacked);
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = UnixDateToDos(fTime);
        L.fVersionMadeBy = fVersion;
        L.MinVersion = fVersion;
        L.PackedSize = fPacked;
        L.UnpackedSize = fUnpacked;
        L.CRC = fCrc;
        L.Encrypted = false;
        L.wCompressionMethod = fMethod;
        L.sCompressionMethod = L.GetCompressMethodStr(fMethod, 0);
        L.ExternalAttr = fMethod == kHaFolder ? 0x10 : 0x20;
        L.InternalAttr = 0x20;
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(fUnpacked, fPacked));
        return L.fOffsetStart + 1;
    }

private:
    std::uint8_t fMethod = 0, fVersion = 0;
    std::uint32_t fPacked = 0, fUnpacked = 0, fCrc = 0, fTime = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeHANorbeckWalker() {
    return std::make_unique<THANorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of HA

namespace {

std::string HAMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon&) {
    static const char* const kNames[] = {"Cpy", "Asc", "HSC"};
    if (Method <= 2) return kNames[Method];
    if (Method == 14) return "<Dir>";
    return Method == 15 ? "Special" : "";
}

} // namespace

namespace {

// An HA archive begins with "HA"; the engine reads none behind a stub.
TArcType HASignatureBid(TSignatureProbe& Probe) {
    if (Probe.Word[0] != 'H' || Probe.Word[1] != 'A') return atNA;
    return Probe.Stub ? atUnsupported : atHA;
}

} // namespace

const TEngineFormat& HAEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atHA};
        f.MethodName = HAMethodName;
        f.SignatureBid = HASignatureBid;
        return f;
    }();
    return format;
}

} // namespace kv
