// The LZH encoder (the stream layout is drawn in nbkLzh3.cpp).
//
// Match finding keeps a tree of every string that starts in the window (a Patricia tree over
// the text). Internal nodes are 1 .. DICSIZ-1, the 256 roots (one per first byte) are
// DICSIZ .. DICSIZ+255 and the leaves are the text positions DICSIZ .. 2*DICSIZ-1. A node's
// children hang in hash chains keyed by (node, next byte). Each position is inserted once and
// deleted once when it leaves the window; an internal node remembers the newest position
// below it, carried upward lazily (PERC_FLAG marks a node whose parent still has to learn it).
//
// Codes go into a code buffer (a flag byte per eight codes, a literal as one byte, a match as
// its length symbol and a 16-bit position); when the buffer is nearly full the block's
// Huffman codes are built from the counted frequencies and the block is written.
#include "formats/other/nbkLzh5.h"

#include "engine/nbkCompBase.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kv {

namespace {

// Compresses one input into the blocks that the decoder reads back. Encode checks the settings and
// builds a TEncoder for that single call; its Run slides over the text, lets InsertNode find the
// longest earlier match at each position, and hands literals and matches to OutPut. When the code
// buffer fills up, and once more at the end, SendBlock turns it into Huffman codes that leave
// through PutBits, PutByte and FlushOutput. Two conditions cut the work short: Unpackable, a flag
// the loops test, and TWriteFailed, an exception that Encode catches. nbkEncode wraps the same
// path around a component's read and write calls.
constexpr int CHAR_BIT_ = 8;
constexpr int UCHAR_MAX_ = 255;
constexpr int MAXMATCH = 256;
constexpr int THRESHOLD = 3;
constexpr int NC = UCHAR_MAX_ + MAXMATCH + 2 - THRESHOLD;
constexpr int CBIT = 9;
constexpr int CODE_BIT = 16;
constexpr int NT = CODE_BIT + 3;
constexpr int TBIT = 5;
constexpr int NPT = 19;
// Shares a word with a text position in Position. Encode admits at most 14 dictionary bits, so
// positions stay below 2 * 16384 = 0x8000 and this bit is free.
constexpr std::uint32_t PERC_FLAG = 0x8000;
// Internal nodes start at 1, so index 0 can mean "no node", end the hash chains and serve as the
// sentinel in Child.
constexpr std::uint32_t NUL = 0;

// Thrown by FlushOutput to leave the nested bit and block writers at once.
struct TWriteFailed {};

// Everything one call uses.
class TEncoder {
public:
    // MAX_HASH_VAL is the largest value Hash can give: node DICSIZ + 255 with byte 255 yields 3 *
    // DICSIZ + 255 + 255 * (DICSIZ / 512). Next therefore has room for the nodes, the leaves and
    // each hash slot. The extra MAXMATCH bytes of Text are the lookahead behind the last position.
    TEncoder(const TLzhEncIO& io, int dicbit, int pbit, std::int32_t bufferSize)
        : fIO(io), DICBIT(dicbit), DICSIZ(1u << dicbit), PBIT(pbit), NP(dicbit + 1), BufferSize(bufferSize),
          MAX_HASH_VAL(3 * DICSIZ + (DICSIZ / 512 + 1) * UCHAR_MAX_), Text(2 * DICSIZ + MAXMATCH + 1),
          level(DICSIZ + UCHAR_MAX_ + 1), ChildCount(DICSIZ + UCHAR_MAX_ + 1),
          Position(DICSIZ + UCHAR_MAX_ + 1), Parent(2 * DICSIZ + 2), prev(2 * DICSIZ + 2),
          Next(MAX_HASH_VAL + 1), inbuf(static_cast<std::size_t>(bufferSize) + 1),
          outbuf(static_cast<std::size_t>(bufferSize) + 1) {}

    // Set once the result would outgrow the input read so far. Run still answers true then, so a
    // caller has to look at this flag as well.
    bool Unpackable = false;
    std::int64_t CompSize = 0;

    // Answers false when cancelled.
    bool Run() {
        InitializeSlide();
        HuffEncodeStart();
        // The text starts in the upper half of the window, so that match positions from an earlier
        // lap can be addressed in the lower half. Both start routines must have run before this:
        // ReadFile relies on fInputLeft and adds to OriginalSize.
        Remainder = ReadFile(&Text[DICSIZ], DICSIZ + MAXMATCH);
        MatchLen = 0;
        Poss = DICSIZ;
        InsertNode();
        // Bytes behind the end of the input may match by chance. Cutting the length to Remainder
        // keeps such bytes out of the stream and keeps the unsigned Remainder from running below
        // zero while a match is skipped.
        if (MatchLen > Remainder) MatchLen = Remainder;
        while (Remainder > 0 && !Unpackable) {
            if (Cancelled()) return false;
            const std::uint32_t LastMatchlen = MatchLen;
            const std::uint32_t LastMatchPos = MatchPos;
            GetNextMatch();
            if (MatchLen > Remainder) MatchLen = Remainder;
            // A match is held back for one position: if the next position has a longer one, only
            // the first byte goes out, as a literal, and the longer match becomes the candidate.
            // Poss has already moved on, hence Poss - 1.
            if (MatchLen > LastMatchlen || LastMatchlen < THRESHOLD) {
                OutPut(Text[Poss - 1], 0);
            } else {
                // Length 3 becomes symbol 256, the first above the literals, and 256 becomes 509.
                // The position is the distance less one: a match starting at 5000 with its source
                // at 4990 has Poss at 5001 by now, giving 9 for distance 10. The mask corrects the
                // result if the window slid in between.
                OutPut(LastMatchlen + (UCHAR_MAX_ + 1 - THRESHOLD), (Poss - LastMatchPos - 2) & (DICSIZ - 1));
                if (OutputPos > OriginalSize) Unpackable = true;
                // The matched positions still have to enter the tree for later matches. One step
                // was taken above, so a match of 5 needs 4 more.
                for (std::uint32_t k = LastMatchlen - 1; k > 0 && !Unpackable; --k)
                    GetNextMatch();
                if (MatchLen > Remainder) MatchLen = Remainder;
            }
            // Eight literals take nine bytes in the code buffer, flag byte included, so an
            // eight-byte input without a match is given up here before a block is built.
            if (OutputPos > OriginalSize) Unpackable = true;
        }
        if (Cancelled()) return false;
        HuffEncodeEnd();
        // The rest below a full output buffer. Buffers that filled up earlier have been written
        // already, even if the result then turns out unpackable.
        if (!Unpackable && outbufptr > 0) FlushOutput();
        return true;
    }

private:
    bool Cancelled() const { return fIO.Cancel && *fIO.Cancel; }

    // --- input --------------------------------------------------------------------
    std::uint32_t ReadFile(std::uint8_t* at, std::uint32_t count) {
        // Read may deliver less than asked, so this repeats until count is reached. An answer of
        // zero or less ends the input for good, and what came before it is compressed as the whole
        // input.
        std::uint32_t total = 0;
        while (total < count && fInputLeft > 0) {
            const std::int64_t want = std::min<std::int64_t>(count - total, fInputLeft);
            const std::int64_t got = fIO.Read ? fIO.Read(at + total, want) : 0;
            if (got <= 0) {
                fInputLeft = 0;
                break;
            }
            total += static_cast<std::uint32_t>(got);
            fInputLeft -= got;
        }
        OriginalSize += total;
        return total;
    }

    // --- the string tree ------------------------------------------------------------
    void InitializeSlide() {
        // A root stands for one matched byte, hence level 1. Its Position stays free of PERC_FLAG,
        // which is what stops the upward walks in InsertNode and DeleteNode.
        for (std::uint32_t i = DICSIZ; i <= DICSIZ + UCHAR_MAX_; ++i) {
            level[i] = 1;
            Position[i] = NUL;
        }
        for (std::uint32_t i = DICSIZ; i < 2 * DICSIZ; ++i)
            Parent[i] = NUL;
        // Unused internal nodes form a free list through Next. DICSIZ - 1 of them suffice, because
        // an internal node has at least two children and there are at most DICSIZ leaves.
        Available = 1;
        for (std::uint32_t i = 1; i < DICSIZ - 1; ++i)
            Next[i] = i + 1;
        Next[DICSIZ - 1] = NUL;
        for (std::uint32_t i = 2 * DICSIZ; i <= MAX_HASH_VAL; ++i)
            Next[i] = NUL;
    }

    // Slots start at 2 * DICSIZ, above the nodes and leaves that share Next. Different pairs can
    // meet in one slot: with DICBIT 13, node 1 with byte 1 and node 17 with byte 0 both give
    // 16401.
    std::uint32_t Hash(std::uint32_t p, std::uint8_t c) const {
        return p + (static_cast<std::uint32_t>(c) << (DICBIT - 9)) + 2 * DICSIZ;
    }

    // Comparing the parent is enough to tell chain members apart, since two different bytes under
    // the same node hash to different slots. The sentinel makes the search stop at NUL when there
    // is no such child, and NUL is then the answer.
    std::uint32_t Child(std::uint32_t q, std::uint8_t c) {
        std::uint32_t r = Next[Hash(q, c)];
        Parent[NUL] = q; // sentinel
        while (Parent[r] != q)
            r = Next[r];
        return r;
    }

    // Links r in at the head of its chain. The prev of a first member is the hash slot itself, so
    // unlinking through Next[prev] needs no special case. With an empty chain the write to
    // prev[NUL] is harmless.
    void MakeChild(std::uint32_t q, std::uint8_t c, std::uint32_t r) {
        const std::uint32_t h = Hash(q, c);
        const std::uint32_t t = Next[h];
        Next[h] = r;
        Next[r] = t;
        prev[t] = r;
        prev[r] = h;
        Parent[r] = q;
        ++ChildCount[q];
    }

    // Node n takes old's place in old's sibling list.
    void TakePlace(std::uint32_t n, std::uint32_t old) {
        std::uint32_t t = prev[old];
        prev[n] = t;
        Next[t] = n;
        t = Next[old];
        Next[n] = t;
        prev[t] = n;
    }

    // Cuts the edge above old where the new string departs from it. For "abcd" in the tree and
    // "abce" at Poss, MatchLen is 3: the new node gets level 3, with old under 'd' and Poss under
    // 'e'. TakePlace and the copy of the parent must come first, because MakeChild overwrites the
    // links of old.
    void Split(std::uint32_t old) {
        const std::uint32_t n = Available;
        Available = Next[n];
        ChildCount[n] = 0;
        TakePlace(n, old);
        Parent[n] = Parent[old];
        level[n] = MatchLen;
        Position[n] = Poss;
        MakeChild(n, Text[MatchPos + MatchLen], old);
        MakeChild(n, Text[Poss + MatchLen], Poss);
    }

    // Adds the string at Poss and leaves its longest earlier match in MatchLen and MatchPos. On
    // entry these still describe the previous position: if that matched n bytes, this one matches
    // at least n - 1 bytes one further on, so for n of 4 or more the descent starts there instead
    // of at the root.
    void InsertNode() {
        std::uint32_t q, r, t;
        if (MatchLen >= 4) {
            --MatchLen;
            r = (MatchPos + 1) | DICSIZ;
            // A leaf without a parent was replaced by a newer equal string, and its Next leads to
            // the successor.
            while ((q = Parent[r]) == NUL)
                r = Next[r];
            // Climbs to the lowest node that lies above the known match. MatchLen is at least 3
            // here and a root has level 1, so the climb ends at a root at the latest.
            while (level[q] >= MatchLen) {
                r = q;
                q = Parent[q];
            }
            // Passes the new position upward: flagged nodes take it and lose their flag, and the
            // first unflagged one takes it and gains the flag. Roots are left out.
            t = q;
            while (Position[t] & PERC_FLAG) {
                Position[t] = Poss;
                t = Parent[t];
            }
            if (t < DICSIZ) Position[t] = Poss | PERC_FLAG;
        } else {
            q = Text[Poss] + DICSIZ;
            const std::uint8_t c = Text[Poss + 1];
            if ((r = Child(q, c)) == NUL) {
                MakeChild(q, c, Poss);
                // Only the first byte is known to match. This is below THRESHOLD, so the stale
                // MatchPos is not used.
                MatchLen = 1;
                return;
            }
            MatchLen = 2;
        }
        for (;;) {
            std::uint32_t j;
            if (r >= DICSIZ) {
                j = MAXMATCH;
                MatchPos = r;
            } else {
                j = level[r];
                MatchPos = Position[r] & ~PERC_FLAG;
            }
            // A number not below Poss belongs to the previous lap, whose text now lies DICSIZ
            // lower. With DICSIZ 8192 and Poss 8200, leaf 9000 is found at 808, a distance of
            // 7392.
            if (MatchPos >= Poss) MatchPos -= DICSIZ;
            const std::uint8_t* t1 = &Text[Poss + MatchLen];
            const std::uint8_t* t2 = &Text[MatchPos + MatchLen];
            while (MatchLen < j) {
                if (*t1 != *t2) {
                    Split(r);
                    return;
                }
                ++MatchLen;
                ++t1;
                ++t2;
            }
            if (MatchLen >= MAXMATCH) break;
            Position[r] = Poss;
            q = r;
            if ((r = Child(q, *t1)) == NUL) {
                MakeChild(q, *t1, Poss);
                return;
            }
            // Child was looked up by this very byte, so it already matches.
            ++MatchLen;
        }
        // The new position replaces the old leaf, which keeps a link to it.
        t = prev[r];
        prev[Poss] = t;
        Next[t] = Poss;
        t = Next[r];
        Next[Poss] = t;
        prev[t] = Poss;
        Parent[Poss] = q;
        // Two strings equal over MAXMATCH bytes cannot be told apart by the tree, so only the
        // newer stays. The cleared parent makes DeleteNode skip the old leaf, and the forward link
        // serves the search at the top of this method. Next[r] must have been read before it is
        // overwritten.
        Parent[r] = NUL;
        Next[r] = Poss;
    }

    // Removes the string that last used the leaf number Poss, one dictionary size back, before
    // InsertNode reuses that number. A node left with a single child is dissolved and its child
    // moves up.
    void DeleteNode() {
        if (Parent[Poss] == NUL) return;
        std::uint32_t r = prev[Poss];
        std::uint32_t s = Next[Poss];
        Next[r] = s;
        prev[s] = r;
        r = Parent[Poss];
        Parent[Poss] = NUL;
        if (r >= DICSIZ || --ChildCount[r] > 1) return;
        // The dissolved node may hold a newer position that its ancestors have not learned, so it
        // is carried up through the flagged ones. Subtracting DICSIZ from the previous lap's
        // numbers makes a larger number mean a newer string, and OR with DICSIZ restores the
        // number: with Poss 9000, 9500 compares as 1308 and is stored as 9500 again.
        std::uint32_t t = Position[r] & ~PERC_FLAG;
        if (t >= Poss) t -= DICSIZ;
        s = t;
        std::uint32_t q = Parent[r];
        std::uint32_t u;
        while ((u = Position[q]) & PERC_FLAG) {
            u &= ~PERC_FLAG;
            if (u >= Poss) u -= DICSIZ;
            if (u > s) s = u;
            Position[q] = s | DICSIZ;
            q = Parent[q];
        }
        if (q < DICSIZ) {
            if (u >= Poss) u -= DICSIZ;
            if (u > s) s = u;
            Position[q] = s | DICSIZ | PERC_FLAG;
        }
        // The byte that follows the node's string in any text below it names the one child that is
        // left.
        s = Child(r, Text[t + level[r]]);
        t = prev[s];
        u = Next[s];
        Next[t] = u;
        prev[u] = t;
        TakePlace(s, r);
        Parent[s] = Parent[r];
        Parent[r] = NUL;
        Next[r] = Available;
        Available = r;
    }

    void GetNextMatch() {
        --Remainder;
        if (++Poss == 2 * DICSIZ) {
            // At the end of the window the upper half and the lookahead move down and the gap is
            // refilled. Tree entries stay untouched, because leaf numbers are reused from DICSIZ
            // on and older ones are adjusted when read.
            std::copy(Text.begin() + DICSIZ, Text.begin() + 2 * DICSIZ + MAXMATCH, Text.begin());
            Remainder += ReadFile(&Text[DICSIZ + MAXMATCH], DICSIZ);
            Poss = DICSIZ;
        }
        DeleteNode();
        InsertNode();
    }

    // --- the code buffer ---------------------------------------------------------------
    void HuffEncodeStart() {
        inbuf[0] = 0;
        std::fill(std::begin(cFreq), std::end(cFreq), 0);
        std::fill(std::begin(pFreq), std::end(pFreq), 0);
        OutputPos = OutputMask = 0;
        cPos = 0;
        CompSize = 0;
        OriginalSize = 0;
        outbufptr = 0;
        bitcount = CHAR_BIT_;
        subbitbuf = 0;
        Unpackable = false;
        fInputLeft = fIO.InputSize;
    }

    // OutputMask walks through the current flag byte, and when it runs out a new group of eight
    // codes begins. A group takes at most 1 + 8 * 3 = 25 bytes, so testing the room once per group
    // is enough, and a block starts with a fresh flag byte.
    void OutPut(std::uint32_t c, std::uint32_t p) {
        if ((OutputMask >>= 1) == 0) {
            OutputMask = 1u << (CHAR_BIT_ - 1);
            if (OutputPos >= static_cast<std::uint32_t>(BufferSize) - 3 * CHAR_BIT_) {
                SendBlock();
                if (Unpackable) return;
                OutputPos = 0;
            }
            cPos = OutputPos++;
            inbuf[cPos] = 0;
        }
        // Only the low byte is kept, so symbol 259 is stored as 3; the flag bit tells SendBlock to
        // add 256 back.
        inbuf[OutputPos++] = static_cast<std::uint8_t>(c);
        ++cFreq[c];
        if (c >= (1u << CHAR_BIT_)) {
            inbuf[cPos] |= static_cast<std::uint8_t>(OutputMask);
            inbuf[OutputPos++] = static_cast<std::uint8_t>(p >> CHAR_BIT_);
            inbuf[OutputPos++] = static_cast<std::uint8_t>(p);
            ++pFreq[BitLength(p)];
        }
    }

    static int BitLength(std::uint32_t p) {
        int c = 0;
        for (; p; p >>= 1)
            ++c;
        return c;
    }

    void HuffEncodeEnd() {
        if (Unpackable) return;
        SendBlock();
        // Seven zero bits push out a partly filled byte but add none when the last byte was
        // complete.
        if (!Unpackable) PutBits(CHAR_BIT_ - 1, 0);
    }

    // --- blocks ---------------------------------------------------------------------------
    void SendBlock() {
        // The root's frequency is the number of codes in the block, also when the root is the only
        // symbol that occurs.
        std::uint32_t root = MakeTree(NC, cFreq, cLen, cCode);
        const std::uint32_t size = cFreq[root];
        PutBits(16, size);
        if (root >= NC) {
            count_t_freq();
            // PtLen and PtCode first hold the code for the code lengths and later the position
            // code, so write_c_len must finish before the tree for pFreq is built.
            root = MakeTree(NT, TFreq, PtLen, PtCode);
            if (root >= NT) {
                write_pt_len(NT, TBIT, 3);
            } else {
                PutBits(TBIT, 0);
                PutBits(TBIT, root);
            }
            write_c_len();
        } else {
            // With one distinct symbol, zero counts announce single-symbol codes. Its code length
            // is 0, so the codes below cost no bits for it.
            PutBits(TBIT, 0);
            PutBits(TBIT, 0);
            PutBits(CBIT, 0);
            PutBits(CBIT, root);
        }
        root = MakeTree(NP, pFreq, PtLen, PtCode);
        if (root >= static_cast<std::uint32_t>(NP)) {
            write_pt_len(NP, PBIT, -1);
        } else {
            PutBits(PBIT, 0);
            PutBits(PBIT, root);
        }
        std::uint32_t pos = 0;
        std::uint32_t flags = 0;
        for (std::uint32_t i = 0; i < size && !Unpackable; ++i) {
            if (i % CHAR_BIT_ == 0)
                flags = inbuf[pos++];
            else
                flags <<= 1;
            if (flags & (1u << (CHAR_BIT_ - 1))) {
                EncodeChar(inbuf[pos++] + (1u << CHAR_BIT_));
                std::uint32_t k = static_cast<std::uint32_t>(inbuf[pos++]) << CHAR_BIT_;
                k += inbuf[pos++];
                encode_p(k);
            } else {
                EncodeChar(inbuf[pos++]);
            }
        }
        std::fill(cFreq, cFreq + NC, 0);
        std::fill(pFreq, pFreq + NP, 0);
    }

    void EncodeChar(std::uint32_t c) { PutBits(cLen[c], cCode[c]); }

    // The bit length of p is the symbol, and the bits below the leading one follow. For p = 9 that
    // is symbol 4 and the three bits 001, which the decoder reads as 8 + 1.
    void encode_p(std::uint32_t p) {
        const int c = BitLength(p);
        PutBits(PtLen[c], PtCode[c]);
        if (c > 1) PutBits(c - 1, p & (0xFFFFu >> (17 - c)));
    }

    // How many code lengths the tree sends: the trailing zero ones are left out.
    int SentCLens() const {
        int n = NC;
        while (n > 0 && cLen[n - 1] == 0)
            --n;
        return n;
    }

    // The length of the run of zero code lengths whose first one was just taken (i is past
    // it); i moves past the run.
    int ZeroRun(int& i, int n) const {
        int count = 1;
        while (i < n && cLen[i] == 0) {
            ++i;
            ++count;
        }
        return count;
    }

    // Walks the sent code lengths as symbols of the code-length code, handing each to
    // Symbol(symbol, extra bit count, extra bits): a length k is symbol k + 2; a run of zeros
    // is symbol 0 once for each zero of a run of one or two, symbol 1 with 4 bits (count - 3)
    // for 3 to 18 zeros, symbols 0 and 1 (with 15) for 19, symbol 2 with CBIT bits
    // (count - 20) for more.
    template <class TSymbol>
    void ForEachCLenSymbol(TSymbol&& Symbol) {
        const int n = SentCLens();
        int i = 0;
        while (i < n) {
            const int k = cLen[i++];
            if (k != 0) {
                Symbol(k + 2, 0, 0u);
                continue;
            }
            const int count = ZeroRun(i, n);
            if (count <= 2) {
                for (int z = 0; z < count; ++z)
                    Symbol(0, 0, 0u);
            } else if (count <= 18) {
                Symbol(1, 4, static_cast<std::uint32_t>(count - 3));
            } else if (count == 19) {
                Symbol(0, 0, 0u);
                Symbol(1, 4, 15u);
            } else {
                // A run is shorter than NC, so the value is at most 489 and fits into CBIT bits.
                Symbol(2, CBIT, static_cast<std::uint32_t>(count - 20));
            }
        }
    }

    // Counting and writing share one walk over the same lengths, so a symbol that write_c_len
    // sends has been counted and has a code.
    void count_t_freq() {
        std::fill(TFreq, TFreq + NT, 0);
        ForEachCLenSymbol([this](int symbol, int, std::uint32_t) { ++TFreq[symbol]; });
    }

    void write_pt_len(int n, int nbit, int i_special) {
        while (n > 0 && PtLen[n - 1] == 0)
            --n;
        PutBits(nbit, static_cast<std::uint32_t>(n));
        int i = 0;
        while (i < n) {
            const int k = PtLen[i++];
            // Longer lengths are ones closed by a zero: 7 is sent as 1110 and 9 as 111110.
            if (k <= 6)
                PutBits(3, static_cast<std::uint32_t>(k));
            else
                PutBits(k - 3, (1u << (k - 3)) - 2);
            if (i == i_special) {
                // After the third length up to three zero lengths are replaced by a two-bit count.
                // With -1 as i_special this does not happen.
                while (i < 6 && PtLen[i] == 0)
                    ++i;
                PutBits(2, static_cast<std::uint32_t>(i - 3) & 3);
            }
        }
    }

    void write_c_len() {
        PutBits(CBIT, static_cast<std::uint32_t>(SentCLens()));
        ForEachCLenSymbol([this](int symbol, int extraBits, std::uint32_t extra) {
            PutBits(PtLen[symbol], PtCode[symbol]);
            PutBits(extraBits, extra);
        });
    }

    // --- Huffman trees ------------------------------------------------------------------------
    // Builds the code of n symbols from freq (whose entries from n on take the inner nodes);
    // answers the root, a symbol below n when fewer than two symbols occur.
    std::uint32_t MakeTree(int n, std::uint16_t* freq, std::uint8_t* len, std::uint16_t* code) {
        fN = n;
        fFreq = freq;
        int avail = n;
        heapsize = 0;
        heap[1] = 0;
        for (int i = 0; i < n; ++i) {
            len[i] = 0;
            if (freq[i]) heap[++heapsize] = static_cast<std::int16_t>(i);
        }
        // With no symbol or one, the length stays 0 and no tree is needed; heap[1] was preset to 0
        // for the empty case.
        if (heapsize < 2) {
            code[heap[1]] = 0;
            return static_cast<std::uint32_t>(heap[1]);
        }
        for (int i = heapsize / 2; i >= 1; --i)
            DownHeap(i);
        // Until MakeCode fills it, code serves as scratch space for the leaves in rising order of
        // frequency.
        std::uint16_t* SortPTR = code;
        int k = 0;
        do {
            const int i = heap[1];
            if (i < n) *SortPTR++ = static_cast<std::uint16_t>(i);
            heap[1] = heap[heapsize--];
            DownHeap(1);
            const int j = heap[1];
            if (j < n) *SortPTR++ = static_cast<std::uint16_t>(j);
            k = avail++;
            freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
            heap[1] = static_cast<std::int16_t>(k);
            DownHeap(1);
            left[k] = static_cast<std::uint16_t>(i);
            right[k] = static_cast<std::uint16_t>(j);
        } while (heapsize > 1);
        MakeLen(k, len, code);
        MakeCode(n, len, code);
        return static_cast<std::uint32_t>(k);
    }

    // Restores the heap, with the least frequent node at index 1, after entry i has changed.
    void DownHeap(int i) {
        const int k = heap[i];
        int j;
        while ((j = 2 * i) <= heapsize) {
            if (j < heapsize && fFreq[heap[j]] > fFreq[heap[j + 1]]) ++j;
            if (fFreq[k] <= fFreq[heap[j]]) break;
            heap[i] = heap[j];
            i = j;
        }
        heap[i] = static_cast<std::int16_t>(k);
    }

    void CountLen(int i, int depth) {
        if (i < fN) {
            ++LenCount[depth < 16 ? depth : 16];
        } else {
            CountLen(left[i], depth + 1);
            CountLen(right[i], depth + 1);
        }
    }

    // Lengths from the tree, the deepest ones folded to 16 bits; the leaves taken first from
    // the heap (SortPTR order, kept in code) get the longest codes.
    void MakeLen(int root, std::uint8_t* len, const std::uint16_t* SortPTR) {
        std::fill(std::begin(LenCount), std::end(LenCount), 0);
        CountLen(root, 0);
        // cum adds up the code space in units of a 16-bit code, and a complete code gives exactly
        // 65536, as the decoder demands. Counting deeper leaves as 16 makes it too large. Each
        // pass drops one 16-bit leaf and splits a shorter one into two that are one bit longer:
        // the number of leaves stays and the sum falls by one.
        std::uint32_t cum = 0;
        for (int i = 16; i > 0; --i)
            cum += static_cast<std::uint32_t>(LenCount[i]) << (16 - i);
        while (cum != (1u << 16)) {
            --LenCount[16];
            for (int i = 15; i > 0; --i) {
                if (LenCount[i] != 0) {
                    --LenCount[i];
                    LenCount[i + 1] = static_cast<std::uint16_t>(LenCount[i + 1] + 2);
                    break;
                }
            }
            --cum;
        }
        for (int i = 16; i > 0; --i) {
            for (int k = LenCount[i]; k > 0; --k)
                len[*SortPTR++] = static_cast<std::uint8_t>(i);
        }
    }

    // Hands out consecutive codes within each length: lengths 1, 2, 2 give 0, 10 and 11. Symbols
    // of length 0 get a number too, but PutBits writes nothing for them.
    void MakeCode(int n, const std::uint8_t* len, std::uint16_t* code) {
        std::uint16_t start[18] = {};
        for (int i = 1; i <= 16; ++i)
            start[i + 1] = static_cast<std::uint16_t>((start[i] + LenCount[i]) << 1);
        for (int i = 0; i < n; ++i)
            code[i] = start[len[i]]++;
    }

    // --- bits out ---------------------------------------------------------------------------------
    void PutByte(std::uint32_t b) {
        // The output may equal the input read so far but not exceed it. For empty input the first
        // byte already ends here.
        if (CompSize >= OriginalSize) {
            Unpackable = true;
            return;
        }
        outbuf[outbufptr++] = static_cast<std::uint8_t>(b);
        ++CompSize;
        if (outbufptr >= static_cast<std::uint32_t>(BufferSize)) FlushOutput();
    }

    void FlushOutput() {
        const auto n = static_cast<std::int64_t>(outbufptr);
        outbufptr = 0;
        if (n > 0 && (!fIO.Write || fIO.Write(outbuf.data(), n) != n)) throw TWriteFailed{};
    }

    // bitcount is the free room in subbitbuf, 1 to 8 bits, filled from the top. After 3 bits 101
    // the buffer is A0 with 5 free; 9 one bits then send BF and leave F0 with 4 free. With n at
    // most 16, one further whole byte is the most that can follow the first.
    void PutBits(int n, std::uint32_t x) {
        if (n <= 0) return;
        x &= (1u << n) - 1;
        if (n < bitcount) {
            bitcount -= n;
            subbitbuf |= x << bitcount;
            return;
        }
        n -= bitcount;
        PutByte(subbitbuf | (x >> n));
        if (n >= CHAR_BIT_) {
            n -= CHAR_BIT_;
            PutByte((x >> n) & 0xFF);
        }
        bitcount = CHAR_BIT_ - n;
        subbitbuf = (x << bitcount) & 0xFF;
    }

    // Only a reference: the caller's io must outlive the encoder. The sizes below stay ahead of
    // the vectors because members are initialized in the order of declaration.
    const TLzhEncIO& fIO;
    const int DICBIT;
    const std::uint32_t DICSIZ;
    const int PBIT;
    const int NP;
    const std::int32_t BufferSize;
    const std::uint32_t MAX_HASH_VAL;

    std::vector<std::uint8_t> Text;
    // level, ChildCount and Position are indexed by internal nodes and roots; Parent, prev and
    // Next by internal nodes and leaves. Roots and leaves can therefore share numbers from DICSIZ
    // up without a clash.
    std::vector<std::uint32_t> level;
    std::vector<std::uint32_t> ChildCount;
    std::vector<std::uint32_t> Position;
    std::vector<std::uint32_t> Parent;
    std::vector<std::uint32_t> prev;
    std::vector<std::uint32_t> Next;
    std::vector<std::uint8_t> inbuf;
    std::vector<std::uint8_t> outbuf;

    std::uint8_t cLen[NC] = {};
    std::uint16_t cCode[NC] = {};
    std::uint8_t PtLen[NPT] = {};
    std::uint16_t PtCode[NPT] = {};
    std::uint16_t cFreq[2 * NC - 1] = {};
    std::uint16_t pFreq[2 * NPT - 1] = {};
    std::uint16_t TFreq[2 * NT - 1] = {};
    std::uint16_t left[2 * NC - 1] = {};
    std::uint16_t right[2 * NC - 1] = {};
    std::int16_t heap[NC + 1] = {};
    std::uint16_t LenCount[17] = {};
    int heapsize = 0;
    int fN = 0;
    std::uint16_t* fFreq = nullptr;

    std::uint32_t Poss = 0, MatchPos = 0, MatchLen = 0, Available = 1;
    std::uint32_t Remainder = 0;
    std::int64_t OriginalSize = 0;
    std::int64_t fInputLeft = 0;
    std::uint32_t OutputPos = 0, OutputMask = 0, cPos = 0;
    int bitcount = CHAR_BIT_;
    std::uint32_t subbitbuf = 0;
    std::uint32_t outbufptr = 0;
};

} // namespace

// Answers false for settings outside the limits, a cancelled run or a failed write. PBIT must be
// wide enough to hold the count of DICBIT + 2 - 1 position symbols, so 4 bits serve up to 14
// dictionary bits.
bool TLzhEncoder::Encode(const TLzhEncIO& io) {
    fUnpackable = false;
    fCompSize = 0;
    if (DICBIT < 10 || DICBIT > 14 || (1 << PBIT) <= DICBIT + 1 || PBIT > 5 || BufferSize < 1024)
        return false;
    try {
        auto enc = std::make_unique<TEncoder>(io, DICBIT, PBIT, BufferSize);
        const bool done = enc->Run();
        fUnpackable = enc->Unpackable;
        fCompSize = enc->CompSize;
        return done;
    } catch (const TWriteFailed&) {
        return false;
    }
}

// Feeds Encode from Sender's remaining bytes. The CRC width goes to the read call, which sees the
// plain data, and the encryption flag to the write call, which gets the packed data. An exception
// from any of these calls becomes the answer false.
bool TLzhEncoder::nbkEncode(TCompressClass* Sender, TMStream32* Infile, TMStream32* Outfile, bool Encrypted) {
    if (!Sender) return false;
    try {
        const std::int64_t fSize = Sender->Bytes_To_Go;
        TLzhEncIO io;
        io.InputSize = fSize;
        io.Read = [this, Sender, Infile, fSize](std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
            const std::int64_t want = std::min<std::int64_t>(Count, Sender->Bytes_To_Go);
            if (want <= 0) return 0;
            const std::int32_t got = Sender->ReadBlock(Infile, nullptr, Buf, false, CrcBitSize,
                                                       static_cast<std::int32_t>(want), dtData);
            if (got <= 0) return 0;
            Sender->Bytes_To_Go -= got;
            Sender->ProgressPosUnpacked -= got;
            Sender->doBranchProgress(
                static_cast<std::uint64_t>(std::max<std::int64_t>(Sender->TotalUnpackedSize, 0)),
                static_cast<std::uint64_t>(fSize), static_cast<std::uint64_t>(fSize - Sender->Bytes_To_Go));
            return got;
        };
        io.Write = [Sender, Outfile, Encrypted](std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
            // The captured pointer is const inside this lambda, so the call gets a copy it may
            // change.
            TMStream32* out = Outfile;
            return Sender->CompressWriteBlock(out, Buf, Encrypted, 0, static_cast<std::int32_t>(Count),
                                              dtData);
        };
        io.Cancel = Sender->pCancel;
        if (!Encode(io)) return false;
    } catch (...) {
        return false;
    }
    // The flag can be set after the last test in Run, so it is asked once more.
    return !Sender->GetCancel();
}

} // namespace kv
