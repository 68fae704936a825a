#include "platform/unacev2/AceDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace kv::ace {

namespace {

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const std::uint8_t* p) {
    return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

const std::array<std::uint32_t, 256>& CrcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

constexpr char kSignature[] = "**ACE**";
constexpr std::size_t kFileFixed = 35;   // a file block up to its name
constexpr std::size_t kFileFixed64 = 43; // the same with 64-bit sizes
constexpr std::size_t kMainFixed = 30;   // a main header up to its optional parts

} // namespace

std::uint32_t AceCrc32(const void* Data, std::size_t Size, std::uint32_t Crc) {
    const auto& table = CrcTable();
    const auto* p = static_cast<const std::uint8_t*>(Data);
    for (std::size_t i = 0; i < Size; ++i)
        Crc = table[(Crc ^ p[i]) & 0xFF] ^ (Crc >> 8);
    return Crc;
}

std::size_t TAceMemorySource::ReadAt(std::uint64_t Pos, void* Buffer, std::size_t Count) {
    if (Pos >= fSize) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Count, fSize - Pos));
    std::memcpy(Buffer, fData + Pos, n);
    return n;
}

TAceFileSource::TAceFileSource(const std::string& Path) {
    fFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fFd >= 0 && (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fFd);
        fFd = -1;
    }
    if (fFd >= 0) fSize = static_cast<std::uint64_t>(st.st_size);
}

TAceFileSource::~TAceFileSource() {
    if (fFd >= 0) ::close(fFd);
}

std::size_t TAceFileSource::ReadAt(std::uint64_t Pos, void* Buffer, std::size_t Count) {
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    while (fFd >= 0 && done < Count) {
        const ssize_t n = ::pread(fFd, out + done, Count - done, static_cast<off_t>(Pos + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// ---------------------------------------------------------------------------
// Headers

namespace {

// Reads the header of the block at Pos into Head (its HEAD_SIZE + 4 bytes) and checks the
// CRC. False when it is cut off or its CRC does not match.
bool ReadHeaderBytes(TAceSource& Source, std::uint64_t Pos, std::vector<std::uint8_t>& Head) {
    std::uint8_t lead[4];
    if (Source.ReadAt(Pos, lead, 4) != 4) return false;
    const std::uint16_t size = Le16(lead + 2);
    if (size == 0) return false;
    Head.resize(4u + size);
    if (Source.ReadAt(Pos, Head.data(), Head.size()) != Head.size()) return false;
    return AceCrc16(Head.data() + 4, size) == Le16(Head.data());
}

} // namespace

bool FindAceMainHeader(TAceSource& Source, std::uint64_t Start, std::uint64_t MaxScan,
                       TAceMainHeader& Header) {
    const std::uint64_t size = Source.Size();
    const std::uint64_t end = std::min<std::uint64_t>(size, Start + MaxScan);
    std::vector<std::uint8_t> buf(65536 + 16);
    std::vector<std::uint8_t> head;
    for (std::uint64_t at = Start; at < end;) {
        const std::size_t got = Source.ReadAt(at, buf.data(), buf.size());
        if (got < 14) return false;
        const std::size_t last = got - 14;
        for (std::size_t i = 0; i <= last && at + i < end; ++i) {
            if (std::memcmp(buf.data() + i + 7, kSignature, 7) != 0 || buf[i + 4] != kAceBlockMain) continue;
            const std::uint64_t pos = at + i;
            if (!ReadHeaderBytes(Source, pos, head) || head.size() < kMainFixed) continue;
            Header = TAceMainHeader{};
            Header.Pos = pos;
            Header.Flags = Le16(head.data() + 5);
            Header.VerExtract = head[14];
            Header.VerCreated = head[15];
            Header.Host = head[16];
            Header.VolumeNum = head[17];
            Header.Time = Le32(head.data() + 18);
            std::size_t p = kMainFixed;
            if (Header.Flags & kAceFlagAv) {
                if (p < head.size()) p += 1u + head[p];
            }
            if ((Header.Flags & kAceFlagComment) && p + 2 <= head.size()) {
                const std::size_t n = std::min<std::size_t>(Le16(head.data() + p), head.size() - p - 2);
                Header.Comment.assign(reinterpret_cast<const char*>(head.data() + p + 2), n);
            }
            Header.Next = pos + head.size();
            return true;
        }
        at += last + 1;
    }
    return false;
}

TAceHeaderResult ReadAceBlock(TAceSource& Source, std::uint64_t Pos, TAceBlock& Block) {
    std::uint8_t lead[7];
    if (Pos >= Source.Size() || Source.ReadAt(Pos, lead, 7) != 7) return TAceHeaderResult::End;
    std::vector<std::uint8_t> head;
    if (!ReadHeaderBytes(Source, Pos, head) || head.size() < 7) return TAceHeaderResult::Bad;
    Block = TAceBlock{};
    Block.Pos = Pos;
    Block.HeadSize = Le16(head.data() + 2);
    Block.Type = head[4];
    Block.Flags = Le16(head.data() + 5);
    std::uint64_t added = 0;
    const bool wide = (Block.Flags & kAceFlag64Bit) != 0;
    if (Block.Type == kAceBlockFile || Block.Type == kAceBlockFile64) {
        // The 64-bit form is its own header type; each type has its one size width.
        if (wide != (Block.Type == kAceBlockFile64)) return TAceHeaderResult::Bad;
        const std::size_t fixed = wide ? kFileFixed64 : kFileFixed;
        if (head.size() < fixed) return TAceHeaderResult::Bad;
        Block.Type = kAceBlockFile;
        Block.Wide = wide;
        std::size_t p = 7;
        if (wide) {
            Block.PackedSize = Le64(head.data() + p);
            Block.Size = Le64(head.data() + p + 8);
            p += 16;
        } else {
            Block.PackedSize = Le32(head.data() + p);
            Block.Size = Le32(head.data() + p + 4);
            p += 8;
        }
        Block.Time = Le32(head.data() + p);
        Block.Attr = Le32(head.data() + p + 4);
        Block.Crc32 = Le32(head.data() + p + 8);
        Block.Method = head[p + 12];
        Block.Quality = head[p + 13];
        Block.Parm = Le16(head.data() + p + 14);
        const std::size_t nameSize = Le16(head.data() + p + 18);
        if (nameSize > head.size() - fixed) return TAceHeaderResult::Bad;
        Block.Name.assign(reinterpret_cast<const char*>(head.data() + fixed), nameSize);
        added = Block.PackedSize;
    } else if ((Block.Flags & kAceFlagAddSize) && head.size() >= (wide ? 15u : 11u)) {
        added = wide ? Le64(head.data() + 7) : Le32(head.data() + 7);
    }
    Block.DataPos = Pos + head.size();
    // A size past any file ends the walk without wrapping around.
    Block.Next = added > UINT64_MAX - Block.DataPos ? UINT64_MAX : Block.DataPos + added;
    if (Block.Next > Source.Size()) {
        // The data runs past the end of this file: only the header is usable.
        if (Block.Type != kAceBlockFile) return TAceHeaderResult::Bad;
    }
    return TAceHeaderResult::Ok;
}

// ---------------------------------------------------------------------------
// Bits

void TAceBitReader::Fill() {
    while (fCount <= 32) {
        std::uint8_t w[4] = {0, 0, 0, 0};
        std::size_t have = 0;
        while (have < 4) {
            if (fPos == fLen) {
                fPos = fLen = 0;
                if (!fEnded) fLen = fPull ? fPull(fBuf.data(), fBuf.size()) : 0;
                if (fLen == 0) {
                    fEnded = true;
                    break;
                }
            }
            w[have++] = fBuf[fPos++];
        }
        if (have < 4) ++fOverrun;
        const std::uint64_t word = Le32(w);
        fAcc |= word << (32 - fCount);
        fCount += 32;
    }
}

std::uint32_t TAceBitReader::Peek(unsigned N) {
    if (N == 0) return 0;
    if (fCount < N) Fill();
    return static_cast<std::uint32_t>(fAcc >> (64 - N));
}

void TAceBitReader::Skip(unsigned N) {
    if (N == 0) return;
    if (fCount < N) Fill();
    fAcc <<= N;
    fCount -= N;
}

bool TAceBitReader::GolombRice(unsigned RBits, std::uint32_t& Value) {
    // A count longer than any byte difference needs is bad data, not a reason to loop.
    constexpr unsigned kMaxUnary = 4096;
    if (RBits > 24) return false;
    std::uint64_t v = Bits(RBits);
    for (unsigned n = 0; Bits(1) == 1; ++n) {
        if (n >= kMaxUnary || Overrun()) return false;
        v += std::uint64_t{1} << RBits;
    }
    if (v > 0xFFFFFFFFu) return false;
    Value = static_cast<std::uint32_t>(v);
    return !Overrun();
}

bool TAceBitReader::GolombRiceSigned(unsigned RBits, std::int32_t& Value) {
    std::uint32_t v = 0;
    if (!GolombRice(RBits, v)) return false;
    Value = (v & 1) ? -static_cast<std::int32_t>(v >> 1) - 1 : static_cast<std::int32_t>(v >> 1);
    return true;
}

// ---------------------------------------------------------------------------
// Huffman codes

namespace {

// The order in which codes are handed out: widths from the longest down, equal widths in the
// order the format's quicksort leaves them (a Hoare partition around the last element of each
// range, descending; a range of two is put in order directly). Encoder and decoder must agree
// on this exact order, so it is not replaced by a stable sort.
void SortRange(std::vector<std::uint8_t>& w, std::vector<std::uint16_t>& sym, int left, int right) {
    const auto at = [](int i) { return static_cast<std::size_t>(i); };
    const auto swap = [&](int a, int b) {
        std::swap(w[at(a)], w[at(b)]);
        std::swap(sym[at(a)], sym[at(b)]);
    };
    int zl = left;
    int zr = right;
    const std::uint8_t pivot = w[at(right)];
    do {
        while (w[at(zl)] > pivot)
            ++zl;
        while (w[at(zr)] < pivot)
            --zr;
        if (zl <= zr) swap(zl++, zr--);
    } while (zl < zr);
    if (left < zr) {
        if (left < zr - 1)
            SortRange(w, sym, left, zr);
        else if (w[at(left)] < w[at(zr)])
            swap(left, zr);
    }
    if (right > zl) {
        if (zl < right - 1)
            SortRange(w, sym, zl, right);
        else if (w[at(zl)] < w[at(right)])
            swap(zl, right);
    }
}

} // namespace

bool TAceHuffman::Build(const std::vector<std::uint8_t>& Widths, unsigned MaxWidth) {
    fMaxWidth = MaxWidth;
    fWidths = Widths;
    fTable.assign(std::size_t{1} << MaxWidth, 0xFFFF);
    if (fWidths.empty()) return false;
    for (auto w : fWidths)
        if (w > MaxWidth) return false;
    std::vector<std::uint8_t> sorted = fWidths;
    std::vector<std::uint16_t> order(fWidths.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint16_t>(i);
    if (sorted.size() > 1) SortRange(sorted, order, 0, static_cast<int>(sorted.size()) - 1);
    std::size_t used = 0;
    while (used < sorted.size() && sorted[used])
        ++used;
    if (used < 2) {
        // One symbol (or none) is read with one bit; its codes fill the table by its own width.
        fWidths[order[0]] = 1;
        if (used == 0) used = 1;
    }
    std::size_t code = 0;
    for (std::size_t i = used; i-- > 0;) {
        const std::size_t span = std::size_t{1} << (MaxWidth - sorted[i]);
        if (code + span > fTable.size()) return false;
        std::fill_n(fTable.begin() + static_cast<std::ptrdiff_t>(code), span, order[i]);
        code += span;
    }
    return true;
}

int TAceHuffman::Read(TAceBitReader& Bits) const {
    if (fTable.empty()) return -1;
    const std::uint16_t s = fTable[Bits.Peek(fMaxWidth)];
    if (s == 0xFFFF) return -1;
    Bits.Skip(fWidths[s]);
    return s;
}

bool TAceHuffman::ReadFrom(TAceBitReader& Bits, unsigned MaxWidth, unsigned NumCodes) {
    constexpr unsigned kWidthWidth = 7;
    unsigned last = Bits.Bits(9);
    if (last > NumCodes - 1) last = NumCodes - 1;
    const unsigned lower = Bits.Bits(4);
    const unsigned upper = Bits.Bits(4);
    std::vector<std::uint8_t> ww(upper + 1);
    for (auto& w : ww)
        w = static_cast<std::uint8_t>(Bits.Bits(3));
    TAceHuffman widthCode;
    if (!widthCode.Build(ww, kWidthWidth)) return false;
    std::vector<std::uint8_t> widths(last + 1, 0);
    unsigned j = 0;
    while (j <= last) {
        const int c = widthCode.Read(Bits);
        if (c < 0 || Bits.Overrun()) return false;
        if (static_cast<unsigned>(c) < upper) {
            widths[j++] = static_cast<std::uint8_t>(c);
        } else {
            unsigned run = Bits.Bits(4) + 4;
            while (run-- && j <= last)
                widths[j++] = 0;
        }
    }
    if (upper)
        for (unsigned i = 1; i <= last; ++i)
            widths[i] = static_cast<std::uint8_t>((widths[i] + widths[i - 1]) % upper);
    for (unsigned i = 0; i <= last; ++i)
        if (widths[i]) widths[i] = static_cast<std::uint8_t>(widths[i] + lower);
    // The code is made from the widths read (up to the last index given), not the whole table.
    widths.resize(last + 1);
    return Build(widths, MaxWidth);
}

// ---------------------------------------------------------------------------
// LZ77

TAceMode ReadAceMode(TAceBitReader& Bits) {
    TAceMode m;
    m.Mode = static_cast<std::uint8_t>(Bits.Bits(8));
    if (m.Mode == kAceModeDelta) {
        m.DeltaDist = static_cast<std::uint8_t>(Bits.Bits(8));
        m.DeltaLen = Bits.Bits(17);
    } else if (m.Mode == kAceModeExe) {
        m.ExeMode = static_cast<std::uint8_t>(Bits.Bits(8));
    }
    return m;
}

void TAceLz77::Begin(unsigned DicBits, bool Solid) {
    DicBits = std::clamp(DicBits, 10u, kMaxDicBits);
    const std::size_t want = std::size_t{1} << DicBits;
    if (!Solid || fWindow.size() < want) {
        if (Solid && !fWindow.empty()) {
            // A later entry of a solid set asks for a larger window: keep what is there.
            std::vector<std::uint8_t> grown(want, 0);
            const std::uint64_t keep = std::min<std::uint64_t>(fTotal, fWindow.size());
            for (std::uint64_t i = 0; i < keep; ++i) {
                const std::uint64_t at = fTotal - keep + i;
                grown[at & (want - 1)] = fWindow[at & fMask];
            }
            fWindow.swap(grown);
        } else {
            fWindow.assign(want, 0);
            fTotal = 0;
        }
        fMask = static_cast<std::uint32_t>(want - 1);
    }
    if (!Solid) fTotal = 0;
    std::fill(std::begin(fHist), std::end(fHist), 0u);
    fTokens.clear();
    fNext = 0;
    fPendingLen = 0;
    fPendingDist = 0;
}

bool TAceLz77::ReadBlock(TAceBitReader& Bits, bool Blocked) {
    fTokens.clear();
    fNext = 0;
    if (!fMain.ReadFrom(Bits, kMaxCodeWidth, kMainCodes) || !fLen.ReadFrom(Bits, kMaxCodeWidth, kLenCodes))
        return false;
    const std::uint32_t count = Bits.Bits(15);
    if (Bits.Overrun()) return false;
    fTokens.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        TToken t{};
        const int sym = fMain.Read(Bits);
        if (sym < 0 || Bits.Overrun()) return false;
        t.Sym = static_cast<std::uint16_t>(sym);
        if (static_cast<unsigned>(sym) == kTypeCode) {
            if (!Blocked) return false; // ACE 1.0 data has no modes
            t.Mode = ReadAceMode(Bits);
        } else if (sym >= 256) {
            if (sym >= 260) {
                const unsigned bits = static_cast<unsigned>(sym) - 260;
                if (bits > kMaxDicBits) return false;
                t.Dist = bits < 2 ? bits : (Bits.Bits(bits - 1) | (1u << (bits - 1)));
            }
            const int len = fLen.Read(Bits);
            if (len < 0) return false;
            t.Len = static_cast<std::uint16_t>(len);
        }
        if (Bits.Overrun()) return false;
        fTokens.push_back(t);
    }
    return true;
}

TAceLz77::TStop TAceLz77::Produce(TAceBitReader& Bits, std::size_t Want, std::vector<std::uint8_t>& Out,
                                  bool Blocked, TAceMode& Mode) {
    if (fWindow.empty()) Begin(10, false);
    std::size_t made = 0;
    while (made < Want) {
        if (fPendingLen) {
            // The rest of a match, as far as wanted.
            const std::size_t n = std::min<std::size_t>(fPendingLen, Want - made);
            const std::uint64_t from = std::uint64_t{fPendingDist} + 1;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = fWindow[(fTotal - from) & fMask];
                Put(b);
                Out.push_back(b);
            }
            fPendingLen -= static_cast<std::uint32_t>(n);
            made += n;
            continue;
        }
        if (fNext == fTokens.size()) {
            if (!ReadBlock(Bits, Blocked)) return TStop::Bad;
            continue; // an empty block: tables again (Overrun ends a run of them)
        }
        const TToken& t = fTokens[fNext++];
        if (t.Sym < 256) {
            Put(static_cast<std::uint8_t>(t.Sym));
            Out.push_back(static_cast<std::uint8_t>(t.Sym));
            ++made;
            continue;
        }
        if (t.Sym == kTypeCode) {
            Mode = t.Mode;
            return TStop::Mode;
        }
        std::uint32_t dist;
        std::uint32_t len = t.Len;
        if (t.Sym >= 260) {
            dist = t.Dist;
            fHist[3] = fHist[2];
            fHist[2] = fHist[1];
            fHist[1] = fHist[0];
            fHist[0] = dist;
            len += 2 + (dist > 255 ? 1 : 0) + (dist > 8191 ? 1 : 0);
        } else {
            const unsigned back = t.Sym - 256u;
            dist = fHist[back];
            for (unsigned i = back; i > 0; --i)
                fHist[i] = fHist[i - 1];
            fHist[0] = dist;
            len += back > 1 ? 3 : 2;
        }
        const std::uint64_t from = std::uint64_t{dist} + 1;
        if (from > fTotal || from > fWindow.size()) return TStop::Bad;
        fPendingLen = len;
        fPendingDist = dist;
    }
    return TStop::Filled;
}

void TAceLz77::AddToWindow(const std::uint8_t* Data, std::size_t Size) {
    if (fWindow.empty()) Begin(10, false);
    for (std::size_t i = 0; i < Size; ++i)
        Put(Data[i]);
}

bool TAceLz77::Decode(TAceBitReader& Bits, std::uint64_t Size, const TAceEmit& Emit) {
    std::vector<std::uint8_t> out;
    out.reserve(65536);
    std::uint64_t left = Size;
    while (left > 0) {
        out.clear();
        TAceMode mode;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
        if (Produce(Bits, want, out, false, mode) != TStop::Filled) return false;
        left -= out.size();
        // A match may not run past the entry's end.
        if (left == 0 && Pending()) return false;
        if (!Emit(out.data(), out.size())) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// SOUND: per channel an adaptive linear predictor of the next sample from the last one and
// the last four sample deltas (four weights, each moved by one step every 32 samples towards
// whichever of nine trial settings erred least), or simply the last sample while that has
// erred less. What is coded is the difference to the prediction, folded to 0..255 (even:
// d/2, odd: 255 - d/2).

namespace {

constexpr unsigned kSoundRunCodes = 32;
constexpr unsigned kSoundTypeCode = 256 + kSoundRunCodes;
constexpr unsigned kSoundCodes = 256 + kSoundRunCodes + 2; // read up to index 289
constexpr unsigned kSoundMaxWidth = 10;

// Bits needed for |i| as a signed byte: 0 for 0, else the bit length of min(i, 256 - i).
struct TSoundQuantizer {
    std::uint8_t q[256] = {};
    TSoundQuantizer() {
        for (unsigned i = 1; i <= 128; ++i) {
            unsigned bits = 0;
            while ((1u << bits) <= i)
                ++bits;
            q[i] = q[(256 - i) & 0xFF] = static_cast<std::uint8_t>(bits);
        }
    }
};
const TSoundQuantizer kQuantizer;

struct TSoundChannel {
    int PredDifCnt[2] = {0, 0};
    int LastPredDifCnt[2] = {0, 0};
    int DifCnt[4] = {0, 0, 0, 0}; // the last delta and the differences of the deltas before
    int Coeff[4] = {0, 0, 0, 0};
    int Dif[9] = {};
    unsigned ByteCount = 0;
    int LastByte = 0;
    int AdaptCnt = 0;
    unsigned AdaptUse = 0;
    unsigned GetState = 0; // 0: a code; 1: a value after a run; 2: inside a run
    unsigned GetCode = 0;

    int PredictedChar() const {
        const int sum = 8 * LastByte + Coeff[0] * DifCnt[0] + Coeff[1] * DifCnt[1] + Coeff[2] * DifCnt[2] +
                        Coeff[3] * DifCnt[3];
        return (sum >> 3) & 0xFF;
    }
    int Predict() const { return PredDifCnt[0] > PredDifCnt[1] ? LastByte : PredictedChar(); }
    void Adjust(int c) {
        ++ByteCount;
        const int predDif = (PredictedChar() - c) * 8;
        for (int k = 0; k < 4; ++k) {
            Dif[2 * k] += std::abs(predDif - DifCnt[k]);
            Dif[2 * k + 1] += std::abs(predDif + DifCnt[k]);
        }
        Dif[8] += std::abs(predDif);
        PredDifCnt[0] += kQuantizer.q[(predDif >> 3) & 0xFF];
        PredDifCnt[1] += kQuantizer.q[(LastByte - c) & 0xFF];
        const int lastDelta = c - LastByte;
        LastByte = c;
        if ((ByteCount & 0x1F) == 0) {
            int minDif = 0xFFFF;
            int minPos = 8;
            for (int i = 8; i >= 0; --i) {
                if (Dif[i] <= minDif) {
                    minDif = Dif[i];
                    minPos = i;
                }
                Dif[i] = 0;
            }
            if (minPos != 8) {
                const int k = minPos >> 1;
                if ((minPos & 1) == 0) {
                    if (Coeff[k] >= -16) --Coeff[k];
                } else if (Coeff[k] <= 16) {
                    ++Coeff[k];
                }
            }
            if ((ByteCount & 0xFF) == 0)
                for (int k = 0; k < 2; ++k) {
                    PredDifCnt[k] -= LastPredDifCnt[k];
                    LastPredDifCnt[k] = PredDifCnt[k];
                }
        }
        DifCnt[3] = DifCnt[2];
        DifCnt[2] = DifCnt[1];
        DifCnt[1] = lastDelta - DifCnt[0];
        DifCnt[0] = lastDelta;
    }
};

class TAceSound {
public:
    void Reset(std::uint8_t Mode) {
        fMode = static_cast<unsigned>(Mode - kAceModeSound8);
        for (auto& c : fChannels)
            c = TSoundChannel{};
        static constexpr unsigned kChannels[4] = {1, 2, 3, 3};
        fCodes.assign(kChannels[fMode] * 3, TAceHuffman{});
        fBlockLeft = 0;
    }
    enum class TGot { Sample, Mode, Bad };
    // Up to Want samples (a multiple of 4) into Out, or a mode switch. With Want 0 only a
    // switch may come (fewer than four bytes are left for the file).
    TGot Read(TAceBitReader& Bits, std::size_t Want, std::vector<std::uint8_t>& Out, TAceMode& Mode) {
        static constexpr std::uint8_t kUse[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
        for (std::size_t i = 0; i < std::max<std::size_t>(Want, 1); ++i) {
            TSoundChannel& ch = fChannels[kUse[fMode][i % 4]];
            const unsigned index = kUse[fMode][i % 4];
            int value = 0;
            if (ch.GetState != 2) {
                unsigned model = ch.GetState << 1;
                if (model == 0) model += ch.AdaptUse;
                model += 3 * index;
                const int code = Symbol(Bits, model);
                if (code < 0) return TGot::Bad;
                if (static_cast<unsigned>(code) == kSoundTypeCode) {
                    Mode = ReadAceMode(Bits);
                    return Bits.Overrun() ? TGot::Bad : TGot::Mode;
                }
                ch.GetCode = static_cast<unsigned>(code);
            }
            if (Want == 0) return TGot::Bad;
            if (ch.GetState == 0) {
                if (ch.GetCode >= kSoundRunCodes) {
                    value = static_cast<int>(ch.GetCode - kSoundRunCodes);
                    ch.AdaptCnt = (ch.AdaptCnt * 7 >> 3) + value;
                    ch.AdaptUse = ch.AdaptCnt > 40 ? 1 : 0;
                } else {
                    ch.GetState = 2;
                }
            } else if (ch.GetState == 1) {
                value = static_cast<int>(ch.GetCode);
                ch.GetState = 0;
            }
            if (ch.GetState == 2) {
                if (ch.GetCode == 0)
                    ch.GetState = 1;
                else
                    --ch.GetCode;
                value = 0;
            }
            const int delta = (value & 1) ? 255 - (value >> 1) : value >> 1;
            const int sample = (delta + ch.Predict()) & 0xFF;
            Out.push_back(static_cast<std::uint8_t>(sample));
            ch.Adjust(sample);
        }
        return TGot::Sample;
    }

private:
    int Symbol(TAceBitReader& Bits, unsigned Model) {
        if (fBlockLeft == 0) {
            for (auto& code : fCodes)
                if (!code.ReadFrom(Bits, kSoundMaxWidth, kSoundCodes)) return -1;
            fBlockLeft = Bits.Bits(15);
            if (fBlockLeft == 0 || Bits.Overrun()) return -1;
        }
        --fBlockLeft;
        if (Model >= fCodes.size()) return -1;
        const int s = fCodes[Model].Read(Bits);
        return Bits.Overrun() ? -1 : s;
    }
    unsigned fMode = 0;
    TSoundChannel fChannels[3];
    std::vector<TAceHuffman> fCodes;
    std::uint32_t fBlockLeft = 0;
};

// ---------------------------------------------------------------------------
// PIC: rows of Width bytes in Planes interleaved planes. A pixel is predicted in a residual
// domain (plane predictor 1 and 2 subtract the plane before: p - q + 128, p - 11q/16 + 128)
// from its neighbours: a left, b above, c above-left, d above-right; the context (one of 365)
// quantises d - a, a - c and c - b; per context the best of four predictors (a, b, (a+b)/2,
// a+b-c) so far is used and the error's Golomb-Rice width follows the context's mean error.

class TAcePic {
public:
    bool Reset(TAceBitReader& Bits) {
        std::uint32_t width = 0;
        std::uint32_t planes = 0;
        if (!Bits.GolombRice(12, width) || !Bits.GolombRice(2, planes)) return false;
        if (width == 0 || planes == 0 || planes > width || width > kMaxWidth) return false;
        fWidth = width;
        fPlanes = planes;
        fLast.assign(fWidth + fPlanes, 0);
        fLine.assign(fWidth + fPlanes, 0);
        fLeftover.clear();
        for (auto& model : fModels)
            model.assign(kContexts, TContext{});
        fA = fB = fC = fD = fX = 0;
        return true;
    }
    enum class TGot { Rows, Mode, Bad };
    TGot Read(TAceBitReader& Bits, std::size_t Want, std::vector<std::uint8_t>& Out, TAceMode& Mode) {
        const std::size_t n0 = std::min(Want, fLeftover.size());
        Out.insert(Out.end(), fLeftover.begin(), fLeftover.begin() + static_cast<std::ptrdiff_t>(n0));
        fLeftover.erase(fLeftover.begin(), fLeftover.begin() + static_cast<std::ptrdiff_t>(n0));
        std::size_t have = n0;
        while (have < Want) {
            if (Bits.Bits(1) == 0) {
                Mode = ReadAceMode(Bits);
                return Bits.Overrun() ? TGot::Bad : TGot::Mode;
            }
            if (!Row(Bits)) return TGot::Bad;
            const std::size_t n = std::min<std::size_t>(Want - have, fWidth);
            Out.insert(Out.end(), fLine.begin(), fLine.begin() + static_cast<std::ptrdiff_t>(n));
            fLeftover.assign(fLine.begin() + static_cast<std::ptrdiff_t>(n),
                             fLine.begin() + static_cast<std::ptrdiff_t>(fWidth));
            have += n;
        }
        return TGot::Rows;
    }

private:
    static constexpr std::uint32_t kMaxWidth = 1u << 20;
    static constexpr unsigned kContexts = 365;
    struct TContext {
        unsigned Used = 0;
        unsigned Predictor = 0;
        std::uint32_t Average = 4;
        unsigned Errors[4] = {0, 0, 0, 0};
    };
    static int Quantize(int d) {
        static constexpr int kS1 = 3, kS2 = 7, kS3 = 21;
        const int a = d < 0 ? -d : d;
        const int q = a == 0 ? 0 : a < kS1 ? 1 : a < kS2 ? 2 : a < kS3 ? 3 : 4;
        return d < 0 ? -q : q;
    }
    static unsigned DifWidth(std::uint8_t e) {
        const unsigned v = e < 128 ? 2u * e : 2u * (256u - e) - 1u;
        unsigned bits = 0;
        while ((1u << bits) <= v)
            ++bits;
        return bits;
    }
    static std::uint8_t Residual(unsigned Predictor, int Value, int Prev) {
        if (Predictor == 1) return static_cast<std::uint8_t>(Value - (Prev - 128));
        if (Predictor == 2) return static_cast<std::uint8_t>(Value - ((Prev * 11 >> 4) - 128));
        return static_cast<std::uint8_t>(Value);
    }
    int Predict(unsigned p) const {
        switch (p) {
        case 0: return fA;
        case 1: return fB;
        case 2: return (fA + fB) >> 1;
        default: return (fA + fB - fC) & 0xFF;
        }
    }
    bool Row(TAceBitReader& Bits) {
        std::fill(fLine.begin(), fLine.end(), 0);
        const std::size_t size = fLine.size();
        for (std::uint32_t plane = 0; plane < fPlanes; ++plane) {
            unsigned model = 0;
            unsigned predictor = 0;
            if (plane > 0) {
                model = 1;
                predictor = Bits.Bits(2);
                if (predictor == 3) return false;
            }
            // The start of the plane: above-right is the row above's first pixel of it.
            const int prevAbove = fLast[plane == 0 ? size - 1 : plane - 1];
            fD = fLast[plane];
            if (predictor == 0) {
                fA = fB = fC = fX = 0;
            } else {
                fA = fB = fC = fX = 128;
                fD = Residual(predictor, fD, prevAbove);
            }
            for (std::uint32_t col = plane; col < fWidth; col += fPlanes) {
                fC = fA;
                fA = fD;
                fB = fX;
                fD = Residual(predictor, fLast[fPlanes + col], fLast[fPlanes + col - 1]);
                const int ctx = std::abs(81 * Quantize(fD - fA) + 9 * Quantize(fA - fC) + Quantize(fC - fB));
                TContext& c = fModels[model][static_cast<std::size_t>(ctx)];
                ++c.Used;
                const std::uint32_t r = c.Average / c.Used;
                unsigned rBits = 0;
                while (rBits < 32 && (std::uint64_t{1} << rBits) <= r)
                    ++rBits;
                std::int32_t epsilon = 0;
                if (!Bits.GolombRiceSigned(rBits, epsilon)) return false;
                fX = (Predict(c.Predictor) + epsilon) & 0xFF;
                unsigned best = 0;
                for (unsigned i = 0; i < 4; ++i) {
                    c.Errors[i] += DifWidth(static_cast<std::uint8_t>(fX - Predict(i)));
                    if (i == 0 || c.Errors[i] < c.Errors[best]) best = i;
                }
                if ((c.Errors[0] | c.Errors[1] | c.Errors[2] | c.Errors[3]) & 0x80)
                    for (auto& e : c.Errors)
                        e >>= 1;
                c.Predictor = best;
                c.Average += static_cast<std::uint32_t>(epsilon < 0 ? -epsilon : epsilon);
                if (c.Used == 128) {
                    c.Used >>= 1;
                    c.Average >>= 1;
                }
                const int prev = fLine[col == 0 ? size - 1 : col - 1];
                int v = fX;
                if (predictor == 1) v = fX + prev - 128;
                if (predictor == 2) v = fX + (prev * 11 >> 4) - 128;
                fLine[col] = static_cast<std::uint8_t>(v);
            }
        }
        fLast = fLine;
        return !Bits.Overrun();
    }

    std::uint32_t fWidth = 0;
    std::uint32_t fPlanes = 0;
    std::vector<std::uint8_t> fLast;
    std::vector<std::uint8_t> fLine;
    std::vector<std::uint8_t> fLeftover;
    std::vector<TContext> fModels[2];
    int fA = 0, fB = 0, fC = 0, fD = 0, fX = 0;
};

// EXE: operands after call/jump opcodes go back from file positions to relative ones.
// Chunk starts at file position Pos. An opcode too close to the chunk's end for its four
// bytes is held back for the next chunk (Hold), unless the file ends there.
void UndoExe(std::vector<std::uint8_t>& Chunk, std::uint64_t Pos, std::uint8_t Variant, bool Last,
             std::vector<std::uint8_t>& Hold) {
    const std::size_t n = Chunk.size();
    std::size_t i = 0;
    for (; i + 4 < n; ++i) {
        const std::uint8_t op = Chunk[i];
        if (op != 0xE8 && op != 0xE9) continue;
        const std::uint32_t at = static_cast<std::uint32_t>(Pos + i);
        if (op == 0xE8 && Variant != 0) {
            const std::uint32_t v = Le32(Chunk.data() + i + 1) - at;
            for (int k = 0; k < 4; ++k)
                Chunk[i + 1 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
            i += 4;
        } else {
            const std::uint16_t v = static_cast<std::uint16_t>(Le16(Chunk.data() + i + 1) - at);
            Chunk[i + 1] = static_cast<std::uint8_t>(v);
            Chunk[i + 2] = static_cast<std::uint8_t>(v >> 8);
            i += 2;
        }
    }
    if (Last) return;
    for (; i < n; ++i)
        if (Chunk[i] == 0xE8 || Chunk[i] == 0xE9) {
            Hold.assign(Chunk.begin() + static_cast<std::ptrdiff_t>(i), Chunk.end());
            Chunk.resize(i);
            return;
        }
}

} // namespace

bool AceDecodeBlocked(TAceBitReader& Bits, TAceLz77& Lz77, std::uint64_t Size, const TAceEmit& Emit) {
    TAceMode mode;
    TAceMode next;
    bool switching = false;
    std::uint8_t lastDelta = 0;
    std::vector<std::uint8_t> hold; // LZ77 bytes not yet given out (an EXE opcode at a chunk's end)
    TAceSound sound;
    TAcePic pic;
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> raw;
    std::uint64_t done = 0;
    const auto give = [&](const std::vector<std::uint8_t>& bytes) {
        if (bytes.empty()) return true;
        if (bytes.size() > Size - done) return false;
        done += bytes.size();
        return Emit(bytes.data(), bytes.size());
    };
    while (done < Size) {
        if (Bits.Overrun()) return false;
        if (switching) {
            const bool lz = next.Mode == kAceModeLz77 || next.Mode == kAceModeExe;
            if (!lz && !hold.empty()) {
                // Held bytes go out as they are when the LZ77 modes end.
                if (!give(hold)) return false;
                hold.clear();
                if (done == Size) break;
            }
            if (next.Mode != mode.Mode) {
                if (next.Mode >= kAceModeSound8 && next.Mode <= kAceModeSound32B)
                    sound.Reset(next.Mode);
                else if (next.Mode == kAceModePic && !pic.Reset(Bits))
                    return false;
                else if (next.Mode > kAceModePic)
                    return false;
            }
            mode = next;
            switching = false;
        }
        const std::uint64_t left = Size - done;
        chunk.clear();
        switch (mode.Mode) {
        case kAceModeLz77:
        case kAceModeExe: {
            chunk.swap(hold);
            hold.clear();
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left - chunk.size(), 1u << 20));
            const TAceLz77::TStop stop = Lz77.Produce(Bits, want, chunk, true, next);
            if (stop == TAceLz77::TStop::Bad) return false;
            switching = stop == TAceLz77::TStop::Mode;
            const bool last = done + chunk.size() == Size;
            if (last && Lz77.Pending()) return false;
            if (mode.Mode == kAceModeExe) UndoExe(chunk, done, mode.ExeMode, last, hold);
            break;
        }
        case kAceModeDelta: {
            if (mode.DeltaDist == 0 || mode.DeltaLen == 0 || mode.DeltaLen % mode.DeltaDist != 0)
                return false;
            raw.clear();
            while (raw.size() < mode.DeltaLen) {
                TAceMode m;
                const TAceLz77::TStop stop = Lz77.Produce(Bits, mode.DeltaLen - raw.size(), raw, true, m);
                if (stop == TAceLz77::TStop::Bad || Bits.Overrun()) return false;
                if (stop == TAceLz77::TStop::Mode) {
                    // A switch before the block's first byte takes effect at once; inside
                    // the block, after it.
                    next = m;
                    switching = true;
                    if (raw.empty()) break;
                }
            }
            if (raw.empty()) continue;
            // A block reaching past the file's end is bad data.
            if (raw.size() > left) return false;
            if (done + raw.size() == Size && Lz77.Pending()) return false;
            for (auto& b : raw) {
                b = static_cast<std::uint8_t>(b + lastDelta);
                lastDelta = b;
            }
            const std::size_t planeSize = mode.DeltaLen / mode.DeltaDist;
            chunk.resize(raw.size());
            std::size_t k = 0;
            for (std::size_t pos = 0; pos < planeSize; ++pos)
                for (std::size_t plane = 0; plane < mode.DeltaLen; plane += planeSize)
                    chunk[k++] = raw[plane + pos];
            break;
        }
        case kAceModeSound8:
        case kAceModeSound16:
        case kAceModeSound32A:
        case kAceModeSound32B: {
            // Samples come in fours: fewer bytes left need a switch to another mode.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20)) & ~std::size_t{3};
            const TAceSound::TGot got = sound.Read(Bits, want, chunk, next);
            if (got == TAceSound::TGot::Bad) return false;
            switching = got == TAceSound::TGot::Mode;
            Lz77.AddToWindow(chunk.data(), chunk.size());
            break;
        }
        case kAceModePic: {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20));
            const TAcePic::TGot got = pic.Read(Bits, want, chunk, next);
            if (got == TAcePic::TGot::Bad) return false;
            switching = got == TAcePic::TGot::Mode;
            Lz77.AddToWindow(chunk.data(), chunk.size());
            break;
        }
        default: return false;
        }
        if (!give(chunk)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

TAceDataResult AceDecodeEntry(const TAceBlock& Block, const TAcePull& Pull, TAceLz77& Lz77, bool Solid,
                              const TAceEmit& Emit, std::uint32_t& Crc) {
    Crc = 0xFFFFFFFFu;
    const TAceEmit counted = [&](const std::uint8_t* d, std::size_t n) {
        Crc = AceCrc32(d, n, Crc);
        return Emit(d, n);
    };
    if (Block.Method == kAceMethodStored) {
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t left = Block.Size;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            const std::size_t got = Pull(buf.data(), want);
            if (got == 0 || got > want) return TAceDataResult::BadData;
            if (!counted(buf.data(), got)) return TAceDataResult::Stopped;
            left -= got;
        }
        return TAceDataResult::Ok;
    }
    if (Block.Method != kAceMethodLz77 && Block.Method != kAceMethodBlocked)
        return TAceDataResult::Unsupported;
    Lz77.Begin(Block.DicBits(), Solid);
    TAceBitReader bits(Pull);
    bool stopped = false;
    const TAceEmit watched = [&](const std::uint8_t* d, std::size_t n) {
        if (!counted(d, n)) {
            stopped = true;
            return false;
        }
        return true;
    };
    const bool ok = Block.Method == kAceMethodLz77 ? Lz77.Decode(bits, Block.Size, watched)
                                                   : AceDecodeBlocked(bits, Lz77, Block.Size, watched);
    if (!ok) return stopped ? TAceDataResult::Stopped : TAceDataResult::BadData;
    return TAceDataResult::Ok;
}

} // namespace kv::ace
