// The LZH decoder (see nbkLzh3.h for what it promises on bad input).
//
// Stream layout. Bits run most significant first; there is no stream header and no end
// code: decoding stops after the entry's unpacked size. The stream is a row of blocks:
//
//   16 bits      number of codes in the block
//   TBIT  bits   n: count of code-length code lengths (0: TBIT more bits, the one symbol)
//                   each length: 3 bits when below 7, else 7 as "111" followed by one bits
//                   and a zero; after the third length 2 bits of further zero lengths
//   CBIT  bits   n: count of character/length code lengths (0: CBIT more bits, the symbol)
//                   each as a code-length symbol t: 0 one zero, 1 + 4 bits v: v+3 zeros,
//                   2 + 9 bits v: v+20 zeros, t >= 3: the length t-2
//   PBIT  bits   n: count of position code lengths, read like the code-length code
//                   (without the 2-bit zero run)
//   codes        a character/length symbol c: below 256 a literal; else a match of c-253
//                bytes, followed by a position symbol k and k-1 further bits v: the match
//                copies from d+1 bytes back, d = 0 for k = 0, else 2^(k-1) + v
//
// Codes are canonical: a length table (up to 16 bits) gives the code. Short codes are found
// in a direct table (12 bits for characters, 8 for the others); longer ones continue as a
// small tree behind the table entry.
#include "formats/other/nbkLzh3.h"

#include "engine/nbkBase.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// Zero bits past the end of the packed data that a stream may use up before it counts as
// truncated (a whole missing tail reads as zeros, which could otherwise repeat a match until
// the unpacked size is reached).
constexpr std::int64_t kPadBitsAllowed = 32;
constexpr std::int32_t kInBufSize = 32768;

constexpr int kCTableBits = 12;
constexpr int kPTableBits = 8;

// Builds the lookup table of a canonical code from its lengths. Answers false for a code that
// is neither complete nor empty (an empty code decodes every entry as symbol 0, using no bits).
bool MakeTable(int nchar, const std::uint8_t* bitlen, int tablebits, std::uint16_t* table,
               std::uint16_t* left, std::uint16_t* right, int nodes) {
    std::uint32_t count[17] = {};
    std::uint32_t start[18] = {};
    std::uint32_t weight[17] = {};
    for (int i = 0; i < nchar; ++i) {
        if (bitlen[i] > 16) return false;
        ++count[bitlen[i]];
    }
    for (int i = 1; i <= 16; ++i)
        start[i + 1] = start[i] + (count[i] << (16 - i));
    const std::uint32_t tableSize = 1u << tablebits;
    if (start[17] == 0) {
        std::fill(table, table + tableSize, 0);
        return true;
    }
    if (start[17] != 0x10000) return false;

    const int jutbits = 16 - tablebits;
    for (int i = 1; i <= tablebits; ++i) {
        start[i] >>= jutbits;
        weight[i] = 1u << (tablebits - i);
    }
    for (int i = tablebits + 1; i <= 16; ++i)
        weight[i] = 1u << (16 - i);
    for (std::uint32_t i = start[tablebits + 1] >> jutbits; i < tableSize; ++i)
        table[i] = 0;

    int avail = nchar;
    const std::uint32_t mask = 1u << (15 - tablebits);
    for (int ch = 0; ch < nchar; ++ch) {
        const int len = bitlen[ch];
        if (len == 0) continue;
        std::uint32_t k = start[len];
        const std::uint32_t nextcode = k + weight[len];
        if (len <= tablebits) {
            for (std::uint32_t i = k; i < nextcode; ++i)
                table[i] = static_cast<std::uint16_t>(ch);
        } else {
            std::uint16_t* p = &table[k >> jutbits];
            for (int n = len - tablebits; n > 0; --n) {
                if (*p == 0) {
                    if (avail >= nodes) return false;
                    left[avail] = right[avail] = 0;
                    *p = static_cast<std::uint16_t>(avail++);
                } else if (*p < nchar) {
                    return false; // a shorter code is a prefix of this one
                }
                p = (k & mask) ? &right[*p] : &left[*p];
                k <<= 1;
            }
            *p = static_cast<std::uint16_t>(ch);
        }
        start[len] = nextcode;
    }
    return true;
}

} // namespace

// Everything one decoding uses: the bit reader, the tables and the window.
struct TLzhDecoder::TState {
    // --- input ------------------------------------------------------------------
    const TLzhIO* io = nullptr;
    std::vector<std::uint8_t> inbuf = std::vector<std::uint8_t>(kInBufSize);
    std::size_t inptr = 0;
    std::size_t InBufSize = 0;
    std::int64_t packedLeft = 0;
    bool inputEnded = false;
    // The next bits of the stream, left-aligned; bitcount of them are valid.
    std::uint64_t bitbuf = 0;
    int bitcount = 0;
    // Zero bits appended after the packed data ran out.
    std::int64_t padBits = 0;

    // --- block state ----------------------------------------------------------------
    std::uint32_t blocksize = 0;
    std::uint8_t c_len[NC] = {};
    std::uint8_t pt_len[NPT] = {};
    std::uint16_t c_table[1 << kCTableBits] = {};
    std::uint16_t pt_table[1 << kPTableBits] = {};
    std::uint16_t c_left[2 * NC] = {}, c_right[2 * NC] = {};
    std::uint16_t p_left[2 * NPT] = {}, p_right[2 * NPT] = {};

    // --- output ---------------------------------------------------------------------
    std::vector<std::uint8_t> window;

    bool FillInput() {
        if (inputEnded || packedLeft <= 0) return inputEnded = true, false;
        const std::int64_t want = std::min<std::int64_t>(packedLeft, kInBufSize);
        const std::int64_t got = io->Read ? io->Read(inbuf.data(), want) : 0;
        if (got <= 0) return inputEnded = true, false;
        InBufSize = static_cast<std::size_t>(std::min(got, want));
        packedLeft -= static_cast<std::int64_t>(InBufSize);
        inptr = 0;
        return true;
    }

    // Makes at least 57 bits ready (zeros once the input has ended).
    void Refill() {
        while (bitcount <= 56) {
            std::uint8_t b = 0;
            if (inptr < InBufSize || FillInput())
                b = inbuf[inptr++];
            else
                padBits += 8;
            bitbuf |= static_cast<std::uint64_t>(b) << (56 - bitcount);
            bitcount += 8;
        }
    }
    // Whether the stream has used more of the zero padding than a whole stream would.
    bool Overrun() const { return padBits > 0 && padBits - bitcount > kPadBitsAllowed; }

    std::uint32_t Peek16() const { return static_cast<std::uint32_t>(bitbuf >> 48); }
    void Drop(int n) {
        bitbuf <<= n;
        bitcount -= n;
    }
    std::uint32_t GetBits(int n) {
        if (n == 0) return 0;
        const auto v = static_cast<std::uint32_t>(bitbuf >> (64 - n));
        Drop(n);
        return v;
    }

    // The code-length code (nn = NT) or the position code (nn = NP).
    bool read_pt_len(int nn, int nbit, int i_special) {
        Refill();
        const int n = static_cast<int>(GetBits(nbit));
        if (n == 0) {
            const int c = static_cast<int>(GetBits(nbit));
            if (c >= nn) return false;
            std::fill(pt_len, pt_len + nn, 0);
            std::fill(std::begin(pt_table), std::end(pt_table), static_cast<std::uint16_t>(c));
            return true;
        }
        if (n > nn) return false;
        int i = 0;
        while (i < n) {
            Refill();
            int c = static_cast<int>(Peek16() >> 13);
            if (c == 7) {
                std::uint32_t mask = 1u << 12;
                while (mask & Peek16()) {
                    mask >>= 1;
                    ++c;
                }
                if (c > 16) return false;
            }
            Drop(c < 7 ? 3 : c - 3);
            pt_len[i++] = static_cast<std::uint8_t>(c);
            if (i == i_special) {
                int zeros = static_cast<int>(GetBits(2));
                if (i + zeros > nn) return false;
                while (zeros-- > 0)
                    pt_len[i++] = 0;
            }
        }
        std::fill(pt_len + i, pt_len + nn, 0);
        return MakeTable(nn, pt_len, kPTableBits, pt_table, p_left, p_right, 2 * NPT);
    }

    bool read_c_len() {
        Refill();
        const int n = static_cast<int>(GetBits(CBIT));
        if (n == 0) {
            const int c = static_cast<int>(GetBits(CBIT));
            if (c >= NC) return false;
            std::fill(std::begin(c_len), std::end(c_len), 0);
            std::fill(std::begin(c_table), std::end(c_table), static_cast<std::uint16_t>(c));
            return true;
        }
        if (n > NC) return false;
        int i = 0;
        while (i < n) {
            Refill();
            int c = pt_table[Peek16() >> 8];
            if (c >= NT) {
                std::uint32_t mask = 1u << 7;
                do {
                    if (mask == 0 || c >= 2 * NPT) return false;
                    c = (Peek16() & mask) ? p_right[c] : p_left[c];
                    mask >>= 1;
                } while (c >= NT);
            }
            Drop(pt_len[c]);
            if (c <= 2) {
                int zeros = c == 0   ? 1
                            : c == 1 ? static_cast<int>(GetBits(4)) + 3
                                     : static_cast<int>(GetBits(CBIT)) + 20;
                if (i + zeros > NC) return false;
                while (zeros-- > 0)
                    c_len[i++] = 0;
            } else {
                c_len[i++] = static_cast<std::uint8_t>(c - 2);
            }
        }
        std::fill(c_len + i, c_len + NC, 0);
        return MakeTable(NC, c_len, kCTableBits, c_table, c_left, c_right, 2 * NC);
    }

    // The next character/length symbol; -1 for a tree that does not end.
    int decode_c() {
        int j = c_table[Peek16() >> (16 - kCTableBits)];
        if (j >= NC) {
            std::uint32_t mask = 1u << (15 - kCTableBits);
            do {
                if (mask == 0 || j >= 2 * NC) return -1;
                j = (Peek16() & mask) ? c_right[j] : c_left[j];
                mask >>= 1;
            } while (j >= NC);
        }
        Drop(c_len[j]);
        return j;
    }

    // The next match distance less one; -1 for a tree that does not end.
    int decode_p(int np) {
        int j = pt_table[Peek16() >> (16 - kPTableBits)];
        if (j >= np) {
            std::uint32_t mask = 1u << (15 - kPTableBits);
            do {
                if (mask == 0 || j >= 2 * NPT) return -1;
                j = (Peek16() & mask) ? p_right[j] : p_left[j];
                mask >>= 1;
            } while (j >= np);
        }
        Drop(pt_len[j]);
        if (j > 1) j = static_cast<int>((1u << (j - 1)) + GetBits(j - 1));
        return j;
    }
};

TLzhDecoder::TLzhDecoder() = default;
TLzhDecoder::~TLzhDecoder() = default;

bool TLzhDecoder::lzh_initialize(int crc_bit_size, int aDICBIT, int aPBIT, int CM) {
    fValid = aDICBIT >= 10 && aDICBIT <= 16 && aPBIT >= 4 && aPBIT <= 5;
    crc_size = crc_bit_size;
    DICBIT = aDICBIT;
    PBIT = aPBIT;
    NP = aDICBIT + 1;
    LocalCryptMethod = CM;
    // Distances reach 2^DICBIT back, so the window holds at least that much.
    fWindowSize = fValid ? std::max<std::int32_t>(MinBufSize, 1 << aDICBIT) : MinBufSize;
    return fValid;
}

TLzhStatus TLzhDecoder::Decode(const TLzhIO& io) {
    if (!fValid) return lzCorrupt;
    if (!fState) fState = std::make_unique<TState>();
    TState& s = *fState;
    s.io = &io;
    s.inptr = s.InBufSize = 0;
    s.packedLeft = io.PackedSize;
    s.inputEnded = false;
    s.bitbuf = 0;
    s.bitcount = 0;
    s.padBits = 0;
    s.blocksize = 0;
    s.window.assign(static_cast<std::size_t>(fWindowSize), 0);

    std::uint8_t* const win = s.window.data();
    const std::int32_t W = fWindowSize;
    std::int32_t r = 0;
    std::int64_t left = std::max<std::int64_t>(io.UnpackedSize, 0);
    TLzhStatus status = lzOK;

    auto flush = [&](std::int32_t n) {
        if (n <= 0) return true;
        return io.Write && io.Write(win, n) == n;
    };

    while (left > 0) {
        if (io.Cancel && *io.Cancel) {
            status = lzCancelled;
            break;
        }
        s.Refill();
        if (s.Overrun()) {
            status = lzCorrupt;
            break;
        }
        if (s.blocksize == 0) {
            s.blocksize = s.GetBits(16);
            if (s.blocksize == 0 || !s.read_pt_len(NT, TBIT, 3) || !s.read_c_len() ||
                !s.read_pt_len(NP, PBIT, -1)) {
                status = lzCorrupt;
                break;
            }
            s.Refill();
        }
        --s.blocksize;
        const int c = s.decode_c();
        if (c < 0) {
            status = lzCorrupt;
            break;
        }
        if (c <= UCHAR_MAX_) {
            win[r++] = static_cast<std::uint8_t>(c);
            --left;
            if (r == W) {
                if (!flush(r)) return lzWriteFailed;
                r = 0;
            }
            continue;
        }
        std::int32_t j = c - (UCHAR_MAX_ + 1 - THRESHOLD);
        const int d = s.decode_p(NP);
        if (d < 0) {
            status = lzCorrupt;
            break;
        }
        if (j > left) j = static_cast<std::int32_t>(left);
        left -= j;
        std::int32_t i = r - d - 1;
        if (i < 0) i += W;
        if (i < r && r < W - MAXMATCH - 1) {
            // Neither side wraps; a forward copy repeats an overlapping source correctly.
            std::uint8_t* dst = win + r;
            const std::uint8_t* src = win + i;
            for (std::int32_t k = 0; k < j; ++k)
                dst[k] = src[k];
            r += j;
        } else {
            while (j-- > 0) {
                win[r] = win[i];
                if (++r == W) {
                    if (!flush(r)) return lzWriteFailed;
                    r = 0;
                }
                if (++i == W) i = 0;
            }
        }
    }
    if (!flush(r)) return lzWriteFailed;
    return status;
}

TLzhIO ReaderEntryIO(TZipCommon* Sender, TMStream32* Infile, TMStream32*& Outfile, bool Decipher, int CrcBits,
                     std::int64_t EntrySize) {
    TLzhIO io;
    io.Read = [Sender, Infile, Decipher](std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
        const std::int64_t want = std::min<std::int64_t>(Count, Sender->Bytes_To_Go);
        if (want <= 0) return 0;
        const std::int32_t got =
            Sender->ReadBlock(Infile, nullptr, Buf, Decipher, 0, static_cast<std::int32_t>(want), dtData);
        if (got <= 0) return 0;
        Sender->Bytes_To_Go -= got;
        return got;
    };
    io.Write = [Sender, &Outfile, CrcBits, EntrySize,
                done = std::int64_t{0}](const std::uint8_t* Buf, std::int64_t Count) mutable -> std::int64_t {
        // The block is not enciphered, so the write procedure leaves it as it is.
        const std::int32_t n = Sender->ExtractWriteBlock(Outfile, const_cast<std::uint8_t*>(Buf), false,
                                                         CrcBits, static_cast<std::int32_t>(Count), dtData);
        if (n > 0) {
            done += n;
            Sender->ProgressPosUnpacked -= n;
            Sender->doBranchProgress(
                static_cast<std::uint64_t>(std::max<std::int64_t>(Sender->TotalUnpackedSize, 0)),
                static_cast<std::uint64_t>(EntrySize), static_cast<std::uint64_t>(done));
        }
        return n;
    };
    io.PackedSize = Sender->Bytes_To_Go;
    io.UnpackedSize = EntrySize;
    io.Cancel = Sender->pCancel;
    return io;
}

TLzhStatus TLzhDecoder::lzh_decode(TZipCommon* Sender, TMStream32* Infile, TMStream32*& Outfile,
                                   const TInflateRec& IR) {
    if (!Sender) return lzCorrupt;
    const bool decipher = LocalCryptMethod == 1 || LocalCryptMethod == 2;
    const std::int64_t entrySize = std::max<std::int64_t>(IR.UnpackedSize, 0);
    TLzhIO io = ReaderEntryIO(Sender, Infile, Outfile, decipher, crc_size, entrySize);
    io.PackedSize = std::max<std::int64_t>(Sender->Bytes_To_Go, 0);
    const TLzhStatus status = Decode(io);
    if (status == lzWriteFailed) Sender->RaiseError(Sender->ActualFileName, "", "", kErrWrite);
    return status;
}

} // namespace kv
