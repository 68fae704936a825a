// The ARC reader.
//
// Entry record (29 bytes, little-endian); the packed data follows it directly and the next
// record follows the data:
//
//   +--------+--------+-----------+--------+------+------+-------+----------+
//   | marker | method | name      | packed | date | time | CRC16 | unpacked |
//   | 1 (26) | 1      | 13, NUL   | 4      | 2    | 2    | 2     | 4        |
//   +--------+--------+-----------+--------+------+------+-------+----------+
//   0        1        2           15       19     21     23      25       29
//
// Method 0 is the end of the archive (a two-byte record). Method 1, the oldest form, has no
// unpacked field: its record is 25 bytes. Method 30 opens a folder: its data is the folder's
// own records, so the walk steps into it; method 31 (a two-byte record) closes the folder.
// CRC16 is CRC-16/ARC of the unpacked data.
//
// Methods: 1, 2 stored; 3 run-length packed (0x90 n: the last byte n-1 more times, 0x90 0: a
// literal 0x90); 4 squeezed (a Huffman tree, then its codes, least significant bit first,
// through the run-length decoder); 5 crunched (12-bit codes of a hashed string table);
// 6 the same through the run-length decoder; 7 as 6 with the newer hash; 8 crunched with
// dynamic LZW of up to 12 bits (the first byte holds 12), through the run-length decoder;
// 9 squashed, dynamic LZW of up to 13 bits, written directly. PAK's own methods above 9 are
// not supported.
#include "formats/other/nbkUnArc.h"

#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"
#include "platform/SafePath.h"

#include <climits>

#include <algorithm>
#include <array>
#include <cstring>

namespace kv {

namespace {

constexpr std::int32_t kBufSize = 32767;
constexpr std::uint8_t kDle = 0x90;
constexpr std::uint8_t kFolder = 30;
constexpr std::uint8_t kFolderEnd = 31;

// The static LZW table.
constexpr int kTabSize = 4096;
constexpr std::uint16_t kNoPred = 0xFFFF;
constexpr std::uint16_t kNotFound = 0xFFFF;

// The dynamic LZW.
constexpr int kInitBits = 9;
constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr int kDynTabSize = 8192;
constexpr int kDynStackSize = 8192;

bool IsArc(TArcType t) {
    return t == atArc || t == atArcExe;
}

// The longest name a folder walk gives an entry: no path longer than this can be opened. A
// folder's name holds those of every folder around it, so without a bound the names of a
// deep nest would grow with the count of records and the walk's cost with its square.
constexpr std::size_t kMaxFolderName = PATH_MAX - 1;

// ArcDir less its last folder.
void CloseFolder(std::string& ArcDir) {
    if (ArcDir.empty()) return;
    const auto slash = ArcDir.find_last_of('/', ArcDir.size() - 2);
    ArcDir.erase(slash == std::string::npos ? 0 : slash + 1);
}

static_assert(1 + 1 + 13 + 4 + 4 + 2 + 4 == TPak::kSize);
static_assert(TPak::kSize - 4 == TPak::kOldSize);

} // namespace

// ---------------------------------------------------------------------------
// TPak

void TPak::Read(const unsigned char* p, std::int32_t Size) {
    marker = p[0];
    CompressType = p[1];
    const auto* name = reinterpret_cast<const char*>(p + 2);
    aFilename.assign(name, strnlen(name, 13));
    PackedSize = GetLE32(p + 15);
    FileDate = (static_cast<std::uint32_t>(GetLE16(p + 19)) << 16) | GetLE16(p + 21);
    CRC16 = GetLE16(p + 23);
    UnpackedSize = Size >= kSize && CompressType != 1 ? GetLE32(p + 25) : PackedSize;
}

// ---------------------------------------------------------------------------
// The decoders

struct TArcDecoder::TState {
    // Input: ArcBuf with ArcPTR, refilled through io.Read; Left packed bytes to go.
    std::array<std::uint8_t, kBufSize> ArcBuf{};
    std::int32_t ArcPTR = 0;
    std::int32_t ArcLen = 0;
    std::int64_t Left = 0;
    bool fEOF = false;
    // Output: ExtBuf with ExtPTR; OutLeft bytes the entry may still produce.
    std::array<std::uint8_t, kBufSize> ExtBuf{};
    std::int32_t ExtPTR = 0;
    std::int64_t OutLeft = 0;
    bool Overrun = false;
    bool WriteFailed = false;
    const TLzhIO* io = nullptr;
    // Run-length state.
    bool Repeat = false;
    std::uint8_t LastC = 0;

    // Static LZW.
    struct TEntry {
        bool used = false;
        std::uint16_t next = kNotFound;
        std::uint16_t predecessor = kNoPred;
        std::uint8_t follower = 0;
    };
    std::array<TEntry, kTabSize> StringTable{};
    std::array<std::uint8_t, kTabSize> Stack{};
    std::int32_t CodeCount = 0;
    bool NewHash = false;
    int inbufptr = -1; // the half byte held by the 12-bit code reader; -1 none

    // Dynamic LZW.
    std::array<std::uint16_t, kDynTabSize> Prefix{};
    std::array<std::uint8_t, kDynTabSize> Suffix{};
    std::array<std::uint8_t, kDynStackSize> Stack1{};
    std::array<std::uint8_t, 16> Buffer{};
    int NBits = kInitBits;
    int MAXCODE = 0;
    int MaxCodeMax = 0;
    int BITS = 0;
    int FreeEnt = 0;
    bool ClearFlag = false;
    int Offset = 0;
    int SizeX = 0;

    void Start(const TLzhIO& anIo) {
        io = &anIo;
        ArcPTR = ArcLen = 0;
        Left = std::max<std::int64_t>(anIo.PackedSize, 0);
        fEOF = false;
        ExtPTR = 0;
        OutLeft = std::max<std::int64_t>(anIo.UnpackedSize, 0);
        Overrun = WriteFailed = false;
        Repeat = false;
        LastC = 0;
        inbufptr = -1;
    }

    // The next packed byte; -1 at the end of the entry's data.
    int GetC() {
        if (ArcPTR == ArcLen) {
            if (fEOF || Left <= 0 || !io->Read) return -1;
            const std::int64_t want = std::min<std::int64_t>(Left, kBufSize);
            const std::int64_t got = io->Read(ArcBuf.data(), want);
            if (got <= 0) {
                fEOF = true;
                return -1;
            }
            ArcLen = static_cast<std::int32_t>(std::min(got, want));
            Left -= ArcLen;
            ArcPTR = 0;
        }
        return ArcBuf[static_cast<std::size_t>(ArcPTR++)];
    }

    bool Flush() {
        if (ExtPTR > 0 && (!io->Write || io->Write(ExtBuf.data(), ExtPTR) != ExtPTR)) WriteFailed = true;
        ExtPTR = 0;
        return !WriteFailed;
    }
    // One byte of output; false once the entry's size is passed or a write failed.
    bool PutC(std::uint8_t c) {
        if (OutLeft == 0) {
            Overrun = true;
            return false;
        }
        if (ExtPTR == kBufSize && !Flush()) return false;
        ExtBuf[static_cast<std::size_t>(ExtPTR++)] = c;
        --OutLeft;
        return true;
    }
    // One byte through the run-length decoder.
    bool PutNcr(std::uint8_t c) {
        if (Repeat) {
            Repeat = false;
            if (c == 0) return PutC(kDle);
            for (int i = 1; i < c; ++i)
                if (!PutC(LastC)) return false;
            return true;
        }
        if (c == kDle) {
            Repeat = true;
            return true;
        }
        LastC = c;
        return PutC(c);
    }
    bool Put(std::uint8_t c, bool ncr) { return ncr ? PutNcr(c) : PutC(c); }
    bool Cancelled() const { return io->Cancel && *io->Cancel; }

    TArcStatus Copy(bool ncr);
    TArcStatus Unsqueeze();
    TArcStatus OldCrunch(bool ncr, bool newHash);
    TArcStatus DynLzw(int maxBits, bool ncr);

    // Static LZW helpers.
    std::uint16_t Hash(std::uint16_t pred, std::uint8_t foll) const;
    bool UpdTab(std::uint16_t pred, std::uint8_t foll);
    int GetCode12();
    // Dynamic LZW code reader.
    int GetCode();
};

TArcStatus TArcDecoder::TState::Copy(bool ncr) {
    for (int c; (c = GetC()) >= 0;) {
        if (!Put(static_cast<std::uint8_t>(c), ncr)) break;
        if (Cancelled()) return arCancelled;
    }
    return arOK;
}

// Squeezed: NumNodes (16 bits), then NumNodes nodes of two signed 16-bit children. A child
// of 0 or more is the next node; -(b + 1) is the byte b; -257 ends the data.
TArcStatus TArcDecoder::TState::Unsqueeze() {
    const int lo = GetC(), hi = GetC();
    if (lo < 0 || hi < 0) return arCorrupt;
    const int NumNodes = static_cast<std::int16_t>(lo | hi << 8);
    if (NumNodes < 0 || NumNodes > 256) return arBadTree;
    std::array<std::array<std::int16_t, 2>, 257> node{};
    for (int i = 0; i < NumNodes; ++i) {
        for (auto& child : node[static_cast<std::size_t>(i)]) {
            const int a = GetC(), b = GetC();
            if (a < 0 || b < 0) return arCorrupt;
            child = static_cast<std::int16_t>(a | b << 8);
            if (child >= NumNodes || child < -257) return arBadTree;
        }
    }
    if (NumNodes == 0) return arOK;
    int CurrentPTR = 0;
    for (;;) {
        const int byte = GetC();
        if (byte < 0) return arCorrupt; // no end code
        for (int bPos = 0; bPos < 8; ++bPos) {
            const int v =
                node[static_cast<std::size_t>(CurrentPTR)][static_cast<std::size_t>((byte >> bPos) & 1)];
            if (v >= 0) {
                CurrentPTR = v;
                continue;
            }
            if (v == -257) return arOK;
            if (!PutNcr(static_cast<std::uint8_t>(-(v + 1)))) return arOK;
            CurrentPTR = 0;
        }
        if (Cancelled()) return arCancelled;
    }
}

// The table's slot for a string: the older hash squares ((pred + foll) | 0x800) and takes
// bits 6 to 17; the newer one multiplies by 15073. Both keep 12 bits.
std::uint16_t TArcDecoder::TState::Hash(std::uint16_t pred, std::uint8_t foll) const {
    const std::uint32_t sum = static_cast<std::uint16_t>(pred + foll);
    if (NewHash) return static_cast<std::uint16_t>((sum * 15073u) & 0xFFF);
    const std::uint64_t key = (sum | 0x800) & 0xFFFF;
    return static_cast<std::uint16_t>(((key * key) >> 6) & 0xFFF);
}

// Adds a string: at its hashed slot, or, when that is taken, at the first free slot from the
// end of the slot's chain + 101 on, linked to the chain. False when the table is full.
bool TArcDecoder::TState::UpdTab(std::uint16_t pred, std::uint8_t foll) {
    std::uint16_t local = Hash(pred, foll);
    if (StringTable[local].used) {
        for (int steps = 0; StringTable[local].next != kNotFound; ++steps) {
            if (steps >= kTabSize) return false;
            local = StringTable[local].next;
        }
        const std::uint16_t end = local;
        local = static_cast<std::uint16_t>((local + 101) & 0xFFF);
        for (int steps = 0; StringTable[local].used; ++steps) {
            if (steps >= kTabSize) return false;
            local = static_cast<std::uint16_t>((local + 1) & 0xFFF);
        }
        StringTable[end].next = local;
    }
    TEntry& e = StringTable[local];
    e.used = true;
    e.next = kNotFound;
    e.predecessor = pred;
    e.follower = foll;
    return true;
}

// Two 12-bit codes from three bytes: byte 1 and the high half of byte 2, then the low half of
// byte 2 and byte 3. -1 at the end of the data.
int TArcDecoder::TState::GetCode12() {
    if (inbufptr < 0) {
        const int b1 = GetC();
        if (b1 < 0) return -1;
        const int b2 = GetC();
        if (b2 < 0) return -1;
        inbufptr = b2 & 0x0F;
        return (b1 << 4) | (b2 >> 4);
    }
    const int b3 = GetC();
    const int half = inbufptr;
    inbufptr = -1;
    if (b3 < 0) return -1;
    return (half << 8) | b3;
}

TArcStatus TArcDecoder::TState::OldCrunch(bool ncr, bool newHash) {
    NewHash = newHash;
    StringTable.fill(TEntry{});
    for (int i = 0; i < 256; ++i)
        UpdTab(kNoPred, static_cast<std::uint8_t>(i));
    CodeCount = kTabSize - 256;
    int oldcode = GetCode12();
    if (oldcode < 0) return arOK; // an empty entry
    if (!StringTable[static_cast<std::size_t>(oldcode)].used) return arCorrupt;
    std::uint8_t finchar = StringTable[static_cast<std::size_t>(oldcode)].follower;
    if (!Put(finchar, ncr)) return arOK;
    for (int code; (code = GetCode12()) >= 0;) {
        const int incode = code;
        int SP = 0;
        if (!StringTable[static_cast<std::size_t>(code)].used) {
            // The string being defined: the previous one and its own first byte.
            Stack[static_cast<std::size_t>(SP++)] = finchar;
            code = oldcode;
        }
        while (StringTable[static_cast<std::size_t>(code)].predecessor != kNoPred) {
            if (SP >= kTabSize - 1) return arStackOverflow;
            Stack[static_cast<std::size_t>(SP++)] = StringTable[static_cast<std::size_t>(code)].follower;
            code = StringTable[static_cast<std::size_t>(code)].predecessor;
        }
        finchar = StringTable[static_cast<std::size_t>(code)].follower;
        Stack[static_cast<std::size_t>(SP++)] = finchar;
        while (SP > 0)
            if (!Put(Stack[static_cast<std::size_t>(--SP)], ncr)) return arOK;
        if (CodeCount > 0) {
            if (!UpdTab(static_cast<std::uint16_t>(oldcode), finchar)) return arCorrupt;
            --CodeCount;
        }
        oldcode = incode;
        if (Cancelled()) return arCancelled;
    }
    return arOK;
}

// The next code of NBits bits, least significant bit first. Codes come in groups of NBits
// bytes; a change of width or a clear starts a new group. -1 at the end of the data.
int TArcDecoder::TState::GetCode() {
    if (ClearFlag || Offset >= SizeX || FreeEnt > MAXCODE) {
        if (FreeEnt > MAXCODE) {
            ++NBits;
            MAXCODE = NBits == BITS ? MaxCodeMax : (1 << NBits) - 1;
        }
        if (ClearFlag) {
            NBits = kInitBits;
            MAXCODE = (1 << NBits) - 1;
            ClearFlag = false;
        }
        int got = 0;
        for (; got < NBits; ++got) {
            const int c = GetC();
            if (c < 0) break;
            Buffer[static_cast<std::size_t>(got)] = static_cast<std::uint8_t>(c);
        }
        if (got <= 0) return -1;
        Offset = 0;
        // Only whole codes count.
        SizeX = (got << 3) - (NBits - 1);
        if (SizeX <= 0) return -1;
    }
    int bitPos = Offset;
    std::uint32_t code = 0;
    for (int i = 0; i < NBits; ++i, ++bitPos)
        code |=
            static_cast<std::uint32_t>((Buffer[static_cast<std::size_t>(bitPos >> 3)] >> (bitPos & 7)) & 1)
            << i;
    Offset += NBits;
    return static_cast<int>(code);
}

TArcStatus TArcDecoder::TState::DynLzw(int maxBits, bool ncr) {
    BITS = maxBits;
    MaxCodeMax = 1 << maxBits;
    NBits = kInitBits;
    MAXCODE = (1 << NBits) - 1;
    ClearFlag = false;
    Offset = SizeX = 0;
    FreeEnt = kFirst;
    for (int i = 0; i < 256; ++i) {
        Prefix[static_cast<std::size_t>(i)] = 0;
        Suffix[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    int oldcode = GetCode();
    if (oldcode < 0) return arOK;
    if (oldcode > 255) return arCorrupt;
    std::uint8_t finchar = static_cast<std::uint8_t>(oldcode);
    if (!Put(finchar, ncr)) return arOK;
    for (int code; (code = GetCode()) >= 0;) {
        if (code == kClear) {
            std::fill(Prefix.begin(), Prefix.begin() + 256, 0);
            ClearFlag = true;
            FreeEnt = kFirst - 1;
            code = GetCode();
            if (code < 0) break;
        }
        const int incode = code;
        int sp = 0;
        if (code >= FreeEnt) {
            if (code > FreeEnt) return arCorrupt;
            Stack1[static_cast<std::size_t>(sp++)] = finchar;
            code = oldcode;
        }
        while (code >= 256) {
            if (sp >= kDynStackSize - 1) return arCorrupt;
            Stack1[static_cast<std::size_t>(sp++)] = Suffix[static_cast<std::size_t>(code)];
            code = Prefix[static_cast<std::size_t>(code)];
        }
        finchar = Suffix[static_cast<std::size_t>(code)];
        Stack1[static_cast<std::size_t>(sp++)] = finchar;
        while (sp > 0)
            if (!Put(Stack1[static_cast<std::size_t>(--sp)], ncr)) return arOK;
        if (FreeEnt < MaxCodeMax) {
            Prefix[static_cast<std::size_t>(FreeEnt)] = static_cast<std::uint16_t>(oldcode);
            Suffix[static_cast<std::size_t>(FreeEnt)] = finchar;
            ++FreeEnt;
        }
        oldcode = incode;
        if (Cancelled()) return arCancelled;
    }
    return arOK;
}

TArcDecoder::TArcDecoder() : fState(std::make_unique<TState>()) {}
TArcDecoder::~TArcDecoder() = default;

TArcStatus TArcDecoder::Decode(int Method, const TLzhIO& io) {
    TState& s = *fState;
    s.Start(io);
    TArcStatus status;
    switch (Method) {
    case 1:
    case 2: status = s.Copy(false); break;
    case 3: status = s.Copy(true); break;
    case 4: status = s.Unsqueeze(); break;
    case 5: status = s.OldCrunch(false, false); break;
    case 6: status = s.OldCrunch(true, false); break;
    case 7: status = s.OldCrunch(true, true); break;
    case 8: {
        const int bits = s.GetC();
        status = bits == 12 ? s.DynLzw(12, true) : arBadBits;
        break;
    }
    case 9: status = s.DynLzw(13, false); break;
    default: return arBadMethod;
    }
    if (!s.Flush() || s.WriteFailed) return arWriteFailed;
    if (status == arOK && s.Overrun) return arCorrupt;
    return status;
}

// ---------------------------------------------------------------------------
// TUnArc

TUnArc::TUnArc() {
    fArcType = atArc;
}

std::string TUnArc::TranslateFilename(const TPak& Header) const {
    std::string name;
    mYDecodeUTF8Str(fArcType, true, false, name, Header.aFilename, fForceOemEncoding, fUnicodeFilenames,
                    nrBase);
    return name;
}

void TUnArc::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    ListThenExtract(
        fItems, [&] { return BuildHeadArray(InStream); }, [&] { ProcessHeaders(InStream, OutStream); });
}

std::int32_t TUnArc::BuildHeadArray(TMStream32* Infile) {
    if (!Infile) return 0;
    TTimerPause pause(ZipTimer, static_cast<bool>(OnElapsedTime));
    const std::int64_t size = Infile->GetSize();
    TotalUnpackedSize = TotalPackedSize = 0;
    ArcDir.clear();
    std::int64_t pos = std::max<std::int64_t>(fOffsetStart, 0);
    // Folders open inside one whose name grew too long: their records are stepped over.
    std::int64_t refused = 0;
    unsigned char b[TPak::kSize];
    while (!GetCancel()) {
        std::memset(b, 0, sizeof b);
        Infile->SetPosition(pos);
        const std::int64_t got = Infile->Read(b, TPak::kSize);
        if (got < 2 || b[0] != TPak::kMarker || b[1] == 0) break;
        if (b[1] == kFolderEnd && IsArc(fArcType)) {
            // The folder closes: later entries belong to its parent again.
            if (refused > 0)
                --refused;
            else
                CloseFolder(ArcDir);
            pos += 2;
            continue;
        }
        PakHeader = TPak{};
        PakHeader.CompressType = b[1];
        if (got < PakHeader.RecordSize()) break;
        PakHeader.Read(b, static_cast<std::int32_t>(got));
        const std::int64_t data = pos + PakHeader.RecordSize();
        const bool folder = PakHeader.CompressType == kFolder && IsArc(fArcType);
        if (folder) PakHeader.PackedSize = PakHeader.UnpackedSize = 0;
        if (refused > 0) {
            if (folder) ++refused;
            if (data + PakHeader.PackedSize > size) {
                RaiseErrorStr(ArcDir, "", fArchiveFile, kErrBadFileHeader);
                break;
            }
            pos = data + PakHeader.PackedSize;
            continue;
        }
        std::string name = TranslateFilename(PakHeader);
        if (folder) {
            if (ArcDir.size() + name.size() + 1 > kMaxFolderName) {
                // Nothing inside can be extracted: one report for the whole folder.
                RaiseErrorStr(ArcDir + name, "", fArchiveFile, kErrInvalidFileName);
                refused = 1;
                pos = data;
                continue;
            }
            // The folder's records are its data: the walk steps into them.
            ArcDir += name + "/";
            name = ArcDir;
        } else {
            name = ArcDir + name;
            if (data + PakHeader.PackedSize > size) {
                RaiseErrorStr(name, "", fArchiveFile, kErrBadFileHeader);
                break;
            }
        }
        if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
            fItems.push_back({pos, PakHeader, name});
            if (!folder) {
                TotalPackedSize += PakHeader.PackedSize;
                TotalUnpackedSize += PakHeader.UnpackedSize;
                if (PakHeader.FileDate > fArchiveDate) fArchiveDate = PakHeader.FileDate;
            }
        }
        pos = data + PakHeader.PackedSize;
    }
    return static_cast<std::int32_t>(fItems.size());
}

void TUnArc::ProcessHeaders(TMStream32* Infile, TMStream32* Outfile) {
    ProgressPosUnpacked = TotalUnpackedSize;
    // Folders still to be made, each inside the one before. A folder is made when the walk
    // leaves it: one whose next item is a folder inside it is made along with that one, so
    // a nest of folders is walked once, from the top to its deepest folder.
    std::vector<std::size_t> pending;
    auto makePending = [&] {
        // When the deepest cannot be made, its parents still are.
        while (!pending.empty() && !ForceSafeDirectories(ExtractDir(), fItems[pending.back()].Name))
            pending.pop_back();
        pending.clear();
    };
    for (std::size_t i = 0; i < fItems.size(); ++i) {
        const TItem& item = fItems[i];
        if (GetCancel()) break;
        const bool folder = item.Header.CompressType == kFolder && IsArc(fArcType);
        if (!pending.empty() && !(folder && item.Name.compare(0, fItems[pending.back()].Name.size(),
                                                              fItems[pending.back()].Name) == 0))
            makePending();
        PakHeader = item.Header;
        ActualFileName = item.Name;
        fArchiveDate = PakHeader.FileDate;
        EntryDosDate = PakHeader.FileDate;
        UnpackedSize = PakHeader.UnpackedSize;
        PackedSize = PakHeader.PackedSize;
        PakHeaderType = PakHeader.CompressType;
        if (folder) {
            SetFilename(ActualFileName);
            if (WriteToFile() && CreateStoredDirs && UseStoredDirs && !FileName().empty())
                pending.push_back(i);
            continue;
        }
        Infile->SetPosition(item.Position + PakHeader.RecordSize());
        OpenAndExtractFile(Infile, Outfile, 0x20);
    }
    makePending();
}

bool TUnArc::OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr) {
    TInflateRec rec;
    rec.CompressType = PakHeader.CompressType;
    rec.PackedSize = PakHeader.PackedSize;
    rec.UnpackedSize = PakHeader.UnpackedSize;
    SetFilename(ActualFileName);
    if (FileName().empty() || !doOnBegin(false)) {
        AdjustProgress(rec);
        return false;
    }
    Encrypted = false;
    if (PakHeader.CompressType > 9) {
        RaiseErrorStr(ActualFileName, "", VolumeName, kErrUnsupportedMethod);
        AdjustProgress(rec);
        DropCount();
        return false;
    }
    TMStream32* out = Outfile;
    if (!Open_OutFile(out, FileName(), ActualFileName)) {
        AdjustProgress(rec);
        DropCount();
        return false;
    }
    Crc16Val = 0;
    Bytes_To_Go = PakHeader.PackedSize;
    const std::uint32_t errorsBefore = fErrorsReported;
    const TLzhIO io = ReaderEntryIO(this, Infile, out, false, 16, PakHeader.UnpackedSize);
    try {
        switch (fDecoder.Decode(PakHeader.CompressType, io)) {
        case arBadTree: RaiseError(ActualFileName, "", VolumeName, kErrDecodeTree); break;
        case arBadBits: RaiseErrorStr(ActualFileName, "", VolumeName, kErrBitCount); break;
        case arStackOverflow: RaiseError(ActualFileName, "", VolumeName, kErrStackOverflow); break;
        case arWriteFailed: RaiseError(ActualFileName, "", VolumeName, kErrWrite); break;
        default: break; // damaged data shows in the CRC check
        }
    } catch (const E_RAISE&) {
        // The entry ends here; the run goes on with the next one.
    }
    FailEntry(errorsBefore);
    CloseAndSetDate(out, FileName(), FileAttr, PakHeader.FileDate);
    return doOnEnd(16, PakHeader.CRC16);
}

// ---------------------------------------------------------------------------
// The lister's walk: one 29-byte record per step. A folder record (ARC) opens a folder that
// the walk steps into; the two-byte end-of-folder record closes it again.

namespace {

class TArcNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        L.fOffsetStart = std::max<std::int64_t>(L.fOffsetStart, 0);
        L.fRecordSize = TPak::kSize;
        L.ArcDir.clear();
        fRefused = 0;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        const bool arc = IsArc(L.ArcType());
        if (b[0] != TPak::kMarker || b[1] == 0) {
            L.Stop();
            return;
        }
        if (arc && b[1] == kFolderEnd) {
            if (fRefused > 0)
                --fRefused;
            else
                CloseFolder(L.ArcDir);
            L.fFilePos = L.fOffsetStart + 2;
            return;
        }
        fHeader = TPak{};
        fHeader.Read(b, TPak::kSize);
        fFolder = arc && fHeader.CompressType == kFolder;
        if (fFolder) fHeader.PackedSize = fHeader.UnpackedSize = 0;
        const std::int64_t next = L.fOffsetStart + fHeader.RecordSize() + fHeader.PackedSize;
        if (next > L.FLOF) {
            L.BadHeader();
            L.Stop();
            return;
        }
        // Inside a folder whose name grew too long: its records are stepped over.
        if (fRefused > 0) {
            if (fFolder) ++fRefused;
            L.fFilePos = next;
            return;
        }
        L.DecodeName(fHeader.aFilename);
        if (fFolder) {
            if (L.ArcDir.size() + L.FileName().size() + 1 > kMaxFolderName) {
                L.RaiseErrorStr(L.ArcDir + L.FileName(), "", L.VolumeName, kErrInvalidFileName);
                fRefused = 1;
                L.fFilePos = next;
                return;
            }
            L.ArcDir += L.FileName() + "/";
            L.SetFilename(L.ArcDir);
        } else {
            L.SetFilename(L.ArcDir + L.FileName());
        }
        L.doReadFile();
        if (L.Selected(L.FileName())) {
            if (!fFolder)
                L.Report(fHeader.UnpackedSize, fHeader.PackedSize);
            else if (L.ShowEmptyDirs)
                L.doReadProc();
        }
        L.fFilePos = next;
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = nbkConvertDate(fHeader.FileDate);
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.PackedSize = fHeader.PackedSize;
        L.UnpackedSize = fHeader.UnpackedSize;
        L.CRC = fHeader.CRC16;
        L.Encrypted = false;
        L.PakHeaderType = fHeader.CompressType;
        L.wCompressionMethod = fHeader.CompressType;
        L.sCompressionMethod = L.GetCompressMethodStr(fHeader.CompressType, 0);
        L.ExternalAttr = fFolder ? 0x10 : 0x20;
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(fHeader.UnpackedSize, fHeader.PackedSize));
        return L.fOffsetStart;
    }

private:
    TPak fHeader;
    bool fFolder = false;
    std::int64_t fRefused = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeArcNorbeckWalker() {
    return std::make_unique<TArcNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of ARC

namespace {

std::string ArcMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    if (Entry.ArcType() == atPak || Entry.ArcType() == atPakExe) {
        static const char* const kPak[] = {"Stored",   "RLE",     "Squeezed", "FixedLen", "FixedLen",
                                           "FixedLen", "Varible", "Varible",  "Crushed",  "Distill"};
        return Method >= 2 && Method <= 11 ? kPak[Method - 2] : "";
    }
    static const char* const kArc[] = {"Stored",   "Stored",   "Packed", "Squeezed", "Crunched",
                                       "Crunched", "Squashed", "Pack10", "Pack11",   "Pack12"};
    if (Method >= 1 && Method <= 10) return kArc[Method - 1];
    return (Method == 0 || Method > 11) && Entry.PakHeaderType == 30 ? "<Dir>" : "";
}

} // namespace

namespace {

// The data of the self-extractor whose stub ends in 0xB7 0xDF or 0xB7 0x92 begins here.
constexpr std::int64_t kArcSfxDataOffset = 7716;

// ARC and PAK have no signature: a header begins with 0x1A and the method (0x02 .. 0x09 ARC,
// 0x0A and 0x0B PAK; 0x02 and 0x1E not behind a stub). The bytes 0xB7 0xDF ("TW" following or
// not) and 0xB7 0x92 end the stub of a self-extractor whose data begins at 7716.
TArcType ArcSignatureBid(TSignatureProbe& Probe) {
    const std::uint16_t first = GetLE16(Probe.Word);
    const bool stub = Probe.Stub;
    if (std::memcmp(Probe.Word, "\xB7\xDFTW", 4) == 0 && !stub) return atArc;
    switch (first) {
    case 0x021A:
    case 0x1E1A: return stub ? atUnsupported : atArc;
    case 0x081A:
    case 0x091A: return stub ? atArcExe : atArc;
    case 0x0A1A:
    case 0x0B1A: return stub ? atPakExe : atPak;
    case 0x92B7:
    case 0xDFB7: Probe.Component.fOffsetStart = kArcSfxDataOffset; return atArcExe;
    default: return atNA;
    }
}

// Reads Count bytes at Offset of the stream; false when they are not all there.
bool ReadAt(TMStream32& Stream, std::int64_t Offset, unsigned char* Buf, std::int64_t Count) {
    return Stream.Seek(Offset, soFromBeginning) == Offset && Stream.Read(Buf, Count) == Count;
}

// Where known self-extractor stubs end, in the order they are tried: the first place the file is
// too short for ends the series.
constexpr std::int64_t kArcStubEnds[] = {6674, 6867, 7716, 8601, 13138};

// An executable whose stub ends at one of those places in an ARC or PAK header (0x1A, then the
// method: 0x08 or 0x09 ARC, 0x0A or 0x0B PAK).
TArcType ArcStubBid(TZipCommon& Component, TMStream32& Stream) {
    const std::int64_t size = Stream.GetSize();
    unsigned char two[2];
    for (const std::int64_t at : kArcStubEnds) {
        if (size < at + 3) break;
        if (!ReadAt(Stream, at, two, 2) || two[0] != 0x1A) continue;
        const TArcType type = two[1] == 0x08 || two[1] == 0x09   ? atArcExe
                              : two[1] == 0x0A || two[1] == 0x0B ? atPakExe
                                                                 : atNA;
        if (type == atNA) continue;
        Component.fOffsetStart = at;
        return type;
    }
    return atNA;
}

// A header at offset 0 makes an archive only when it is whole. A header is 0x1A, the method
// (0 ends the archive), a 13-byte name ending in NUL, the packed size (32-bit), date, time, CRC
// and, for every method but 1, the original size; the packed data follows. The first header
// and its data must lie inside the file; what comes after it may be damaged, which the reader
// reports entry by entry. Records of the later extensions (methods 20 and up) are taken as
// they come. A self-extractor's bid stands as it is.
bool ArcConfirm(TArcType Type, TMStream32& Stream, std::int64_t FileSize) {
    if (Type != atArc && Type != atPak) return true;
    unsigned char h[29];
    auto readAt0 = [&](std::int64_t count) {
        return Stream.Seek(0, soFromBeginning) == 0 && Stream.Read(h, count) == count;
    };
    if (!readAt0(2) || h[0] != 0x1A) return false;
    if (h[1] == 0 || h[1] >= 20) return true;
    const std::int64_t headerSize = h[1] == 1 ? 25 : 29;
    if (!readAt0(headerSize)) return false;
    if (std::memchr(h + 2, 0, 13) == nullptr) return false;
    return headerSize + static_cast<std::int64_t>(GetLE32(h + 15)) <= FileSize;
}

} // namespace

const TEngineFormat& ArcEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atArc, atArcExe, atPak, atPakExe};
        f.MethodName = ArcMethodName;
        f.SignatureBid = ArcSignatureBid;
        f.Confirm = ArcConfirm;
        // Its stub ends are tried before the other formats' (an LHA method tag may lie at 1947
        // of such a stub).
        f.StubRank = 0;
        f.StubBid = ArcStubBid;
        return f;
    }();
    return format;
}

} // namespace kv
