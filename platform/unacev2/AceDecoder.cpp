#include "platform/unacev2/AceDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
constexpr std::size_t kFileFixed = 35; // a file block up to its name
constexpr std::size_t kMainFixed = 30; // a main header up to its optional parts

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
    if (Block.Type == kAceBlockFile) {
        if (head.size() < kFileFixed) return TAceHeaderResult::Bad;
        Block.PackedSize = Le32(head.data() + 7);
        Block.Size = Le32(head.data() + 11);
        Block.Time = Le32(head.data() + 15);
        Block.Attr = Le32(head.data() + 19);
        Block.Crc32 = Le32(head.data() + 23);
        Block.Method = head[27];
        Block.Quality = head[28];
        Block.Parm = Le16(head.data() + 29);
        const std::size_t nameSize = Le16(head.data() + 33);
        if (nameSize > head.size() - kFileFixed) return TAceHeaderResult::Bad;
        Block.Name.assign(reinterpret_cast<const char*>(head.data() + kFileFixed), nameSize);
        added = Block.PackedSize;
    } else if ((Block.Flags & kAceFlagAddSize) && head.size() >= 11) {
        added = Le32(head.data() + 7);
    }
    Block.DataPos = Pos + head.size();
    Block.Next = Block.DataPos + added;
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
    if (!Solid) {
        fTotal = 0;
        std::fill(std::begin(fHist), std::end(fHist), 0u);
    }
    fBlockLeft = 0;
}

bool TAceLz77::ReadTables(TAceBitReader& Bits) {
    if (!fMain.ReadFrom(Bits, kMaxCodeWidth, kMainCodes) || !fLen.ReadFrom(Bits, kMaxCodeWidth, kLenCodes))
        return false;
    fBlockLeft = Bits.Bits(15);
    return !Bits.Overrun();
}

bool TAceLz77::Decode(TAceBitReader& Bits, std::uint64_t Size, const TAceEmit& Emit) {
    if (fWindow.empty()) Begin(10, false);
    std::vector<std::uint8_t> out;
    out.reserve(65536);
    auto flush = [&]() {
        if (out.empty()) return true;
        const bool go = Emit(out.data(), out.size());
        out.clear();
        return go;
    };
    auto put = [&](std::uint8_t b) {
        fWindow[fTotal & fMask] = b;
        ++fTotal;
        out.push_back(b);
    };
    std::uint64_t left = Size;
    while (left > 0) {
        if (fBlockLeft == 0 && !ReadTables(Bits)) return false;
        if (fBlockLeft == 0) continue; // an empty block: tables again
        --fBlockLeft;
        const int sym = fMain.Read(Bits);
        if (sym < 0 || Bits.Overrun()) return false;
        if (sym < 256) {
            put(static_cast<std::uint8_t>(sym));
            --left;
        } else {
            std::uint32_t dist;
            unsigned len;
            if (sym >= 260) {
                const unsigned bits = static_cast<unsigned>(sym) - 260;
                if (bits > kMaxDicBits) return false; // a mode switch of the blocked coder
                dist = bits < 2 ? bits : (Bits.Bits(bits - 1) | (1u << (bits - 1)));
                fHist[3] = fHist[2];
                fHist[2] = fHist[1];
                fHist[1] = fHist[0];
                fHist[0] = dist;
                len = 2 + (dist > 255 ? 1 : 0) + (dist > 8191 ? 1 : 0);
            } else {
                const unsigned back = static_cast<unsigned>(sym) - 256;
                dist = fHist[back];
                for (unsigned i = back; i > 0; --i)
                    fHist[i] = fHist[i - 1];
                fHist[0] = dist;
                len = back > 1 ? 3 : 2;
            }
            const int lenSym = fLen.Read(Bits);
            if (lenSym < 0 || Bits.Overrun()) return false;
            len += static_cast<unsigned>(lenSym);
            const std::uint64_t from = std::uint64_t{dist} + 1;
            if (from > fTotal || from > fWindow.size() || len > left) return false;
            for (unsigned i = 0; i < len; ++i)
                put(fWindow[(fTotal - from) & fMask]);
            left -= len;
        }
        if (out.size() >= 60000 && !flush()) return false;
    }
    return flush();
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
    if (Block.Method != kAceMethodLz77) return TAceDataResult::Unsupported;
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
    if (!Lz77.Decode(bits, Block.Size, watched))
        return stopped ? TAceDataResult::Stopped : TAceDataResult::BadData;
    return TAceDataResult::Ok;
}

} // namespace kv::ace
