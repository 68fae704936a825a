// The lister's walker of bzip2 files. A bzip2 stream begins
//
//   +---+---+---+-------+------------------------+
//   | B | Z | h | level | block magic 31 41 59.. |   level: '1'..'9' (100 KB blocks)
//   +---+---+---+-------+------------------------+
//   0   1   2   3       4                        19 (the 19-byte record read)
//
// and holds no name, no size and no date: the entry is named after the file (".bz", ".bz2",
// ".bzip", ".bzip2" removed; ".tbz" and ".tbz2" become ".tar"), its sizes are the file's less
// that record, its date and attributes the file's.
#include "formats/other/nbkBZip2.h"

#include "engine/nbkBase.h"
#include "engine/nbkGbls.h"
#include "engine/nbkGetArcType.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>

namespace kv {

namespace {

constexpr std::uint32_t kRecord = 19;

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class TBZip2NorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        if (L.ArcType() == atBz2) L.fRecordSize = kRecord;
    }

    void doProcRecord(TNorbeck& L) override {
        fLevel = L.ABuffer[3];
        std::string name = _ExtractFileName(L.ArchiveFile());
        const std::string lower = _LowerCase(name);
        for (const char* ext : {".bzip2", ".bzip", ".bz2", ".bz"}) {
            if (EndsWith(lower, ext)) {
                name.resize(name.size() - std::string(ext).size());
                break;
            }
        }
        if (EndsWith(lower, ".tbz")) name = name.substr(0, name.size() - 4) + ".tar";
        if (EndsWith(lower, ".tbz2")) name = name.substr(0, name.size() - 5) + ".tar";
        L.SetFilename(name);
        L.Stop();
        L.doReadFile();
        if (!L.Selected(name)) return;
        L.Count = 1;
        const std::int64_t size = std::max<std::int64_t>(L.FLOF - kRecord, 0);
        L.IncTotals(size, size);
        L.doReadProc();
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        const std::int64_t size = std::max<std::int64_t>(L.FLOF - kRecord, 0);
        L.PackedSize = size;
        L.UnpackedSize = size;
        L.ExternalAttr = L.ArchiveFileAttr();
        L.Date = L.ArchiveFileDate();
        L.wCompressionMethod = static_cast<std::uint16_t>(fLevel >= '0' ? fLevel - '0' : 0);
        L.Encrypted = false;
        L.Ratio = 0;
        L.Count = 1;
        return 11;
    }

private:
    std::uint8_t fLevel = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeBZip2NorbeckWalker() {
    return std::make_unique<TBZip2NorbeckWalker>();
}

namespace {

// A bzip2 stream: "BZh", the block size, then the first block's mark.
bool BZip2ContentBid(TZipCommon&, TMStream32&, const unsigned char* Head, std::size_t HeadLen,
                     TArcType& Type) {
    if (!IsBz2Signature(Head, HeadLen)) return false;
    Type = atBz2;
    return true;
}

// The names of a bzip2 file's methods; of a compressed TAR, none.
std::string BZip2MethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    if (Entry.ArcType() != atBz2 || Method > 1) return {};
    return Method == 0 ? "Stored" : "BZ'd";
}

} // namespace

const TEngineFormat& BZip2EngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atBz2, atTarBz};
        f.ContentStage = TEngineFormat::csLast;
        f.ContentBid = BZip2ContentBid;
        f.MethodName = BZip2MethodName;
        return f;
    }();
    return format;
}

} // namespace kv
