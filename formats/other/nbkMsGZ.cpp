// The lister's walker of MsGZ archives.
//
//   main header (54 bytes): signature 13 5D 65 8C, ..., OffsetToDirectory (4) at 41
//   folder table at OffsetToDirectory: records of
//       FilesInDir (2), HeaderLen (2: the record's length, its name included), DirnameLen (2),
//       the folder's name
//   up to a record whose HeaderLen is 0 (6 bytes); then one file record per file of the folders:
//       +----------+----------+--------+------------+----------+------+-----------+------+--------+------+
//       | DirIndex | unpacked | packed | DataOffset | FileDate | Attr | HeaderLen | res. | namelen| name |
//       | 2        | 4        | 4      | 4          | 4 (DOS,  | 4    | 2         | 4    | 1      |      |
//       |          |          |        |            | swapped) |      |           |      |        |      |
//       +----------+----------+--------+------------+----------+------+-----------+------+--------+------+
//   each file record is HeaderLen bytes long (at least 29 + the name).
#include "formats/other/nbkMsGZ.h"

#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkHeaders.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <cstring>

namespace kv {

namespace {

class TMsGZNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        std::string head;
        if (L.ReadAt(L.fOffsetStart, TMSGZMain::kSize, head) < static_cast<std::int64_t>(TMSGZMain::kSize)) {
            L.BadHeader();
            return;
        }
        TMSGZMain main;
        main.Read(reinterpret_cast<const unsigned char*>(head.data()));
        std::int64_t pos = main.OffsetToDirectory;
        std::string rec;
        fFilesLeft = 0;
        for (;;) {
            if (L.ReadAt(pos, TMsGZ_DIR::kSize, rec) < static_cast<std::int64_t>(TMsGZ_DIR::kSize)) {
                L.BadHeader();
                return;
            }
            TMsGZ_DIR dir;
            dir.Read(reinterpret_cast<const unsigned char*>(rec.data()));
            if (dir.HeaderLen == 0) break;
            if (dir.HeaderLen < TMsGZ_DIR::kSize) {
                L.BadHeader();
                return;
            }
            fFilesLeft += dir.FilesInDir;
            pos += dir.HeaderLen;
        }
        L.fOffsetStart = pos + TMsGZ_DIR::kSize;
        if (fFilesLeft > 0) L.fRecordSize = TMSGZ::kSize;
    }

    void doProcRecord(TNorbeck& L) override {
        fRec.Read(L.ABuffer.data());
        if (fFilesLeft == 0 || fRec.HeaderLen < TMSGZ::kSize + fRec.FileNameLen) {
            if (fFilesLeft != 0) L.BadHeader();
            L.Stop();
            return;
        }
        --fFilesLeft;
        std::string name;
        L.ReadAt(L.fFilePos, fRec.FileNameLen, name);
        L.DecodeName(name);
        L.doReadFile();
        L.fFilePos = L.fOffsetStart + fRec.HeaderLen;
        if (L.Selected(L.FileName())) L.Report(fRec.UnpackedSize, fRec.PackedSize);
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.PackedSize = fRec.PackedSize;
        L.UnpackedSize = fRec.UnpackedSize;
        L.CRC = 0;
        L.Encrypted = false;
        L.wCompressionMethod = 0;
        L.sCompressionMethod.clear();
        L.ExternalAttr = fRec.ExternalAttr;
        L.InternalAttr = 0;
        L.Date = nbkConvertDate(SwapWords(fRec.FileDate));
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(fRec.UnpackedSize, fRec.PackedSize));
        return fRec.DataOffset;
    }

private:
    std::uint32_t fFilesLeft = 0;
    TMSGZ fRec;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeMsGZNorbeckWalker() {
    return std::make_unique<TMsGZNorbeckWalker>();
}

namespace {

// The first word of an MsGZ file; the engine reads none behind a stub.
constexpr unsigned char kMsGZMark[4] = {0x13, 0x5D, 0x65, 0x8C};

TArcType MsGZSignatureBid(TSignatureProbe& Probe) {
    if (std::memcmp(Probe.Word, kMsGZMark, 4) != 0) return atNA;
    return Probe.Stub ? atUnsupported : atMsGZ;
}

} // namespace

const TEngineFormat& MsGZEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atMsGZ};
        f.SignatureBid = MsGZSignatureBid;
        return f;
    }();
    return format;
}

} // namespace kv
