// The LZH decoder against the streams outside tools write, and against broken streams.
#include "formats/other/nbkLzh3.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kv::test {
namespace {

struct TToolCase {
    const char* label;
    const char* switches; // jlha's "a0o5" etc.
    int dicbit;
    int pbit;
    std::string data;
};

// jlha writes the level-0 archive; its packed data must decode byte for byte. The repeated
// blocks put matches further back than 26,624 bytes and make the window wrap many times.
TEST(LzhDecoder, DecodesWhatJlhaWrites) {
    const TToolCase cases[] = {
        {"lh5 text", "a0o5", 13, 4, TextBytes(300000, 1)},
        {"lh5 blocks", "a0o5", 13, 4, RepeatedBlock(8000, 200000, 2)},
        {"lh6 blocks past 26624", "a0o6", 15, 5, RepeatedBlock(30000, 250000, 3)},
        {"lh7 blocks past 32768", "a0o7", 16, 5, RepeatedBlock(50000, 400000, 4)},
        {"lh7 text", "a0o7", 16, 5, TextBytes(200000, 5)},
    };
    for (const TToolCase& c : cases) {
        SCOPED_TRACE(c.label);
        TTempFolder dir;
        dir.WriteFile("data.bin", c.data);
        ASSERT_EQ(RunTool({"jlha", c.switches, "t.lzh", "data.bin"}, nullptr, dir.Path()), 0);
        const TLhaEntry0 e = FirstLhaEntry(ReadWholeFile(dir.Path() / "t.lzh"));
        ASSERT_EQ(e.method, std::string("-lh") + c.switches[3] + "-");
        for (std::size_t slice : {std::size_t{0}, std::size_t{5}}) {
            const TLzhRun run = DecodeLzh(e.data, e.unpacked, c.dicbit, c.pbit, slice);
            EXPECT_EQ(run.status, lzOK);
            EXPECT_TRUE(run.out == c.data) << "slice " << slice;
        }
    }
}

TEST(LzhDecoder, DecodesArjMethodOne) {
    TTempFolder dir;
    const std::string data = TextBytes(150000, 7) + RandomBytes(3000, 8) + TextBytes(50000, 9);
    dir.WriteFile("data.txt", data);
    ASSERT_EQ(RunTool({"arj", "a", "-m1", "-y", "t.arj", "data.txt"}, nullptr, dir.Path()), 0);
    const TArjEntry e = FirstArjEntry(ReadWholeFile(dir.Path() / "t.arj"));
    ASSERT_EQ(e.method, 1);
    const TLzhRun run = DecodeLzh(e.data, e.unpacked, 16, 5);
    EXPECT_EQ(run.status, lzOK);
    EXPECT_TRUE(run.out == data);
}

TEST(LzhDecoder, BrokenStreamsEndAsCorrupt) {
    struct TCase {
        const char* label;
        std::string packed;
        std::size_t maxOut;
    };
    auto stream = [](auto&& body) {
        TLzhBitWriter w;
        body(w);
        return w.Bytes();
    };
    const TCase cases[] = {
        {"block size 0", stream([](TLzhBitWriter& w) { w.Put(16, 0); }), 0},
        {"code-length count above NT", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 20);
         }),
         0},
        {"single code-length symbol outside NT", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 25);
         }),
         0},
        {"character count above NC", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 3); // every code-length symbol is "length 1", no bits
             w.Put(9, 511);
         }),
         0},
        {"single character outside NC", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 3);
             w.Put(9, 0);
             w.Put(9, 510);
         }),
         0},
        {"zero run past the lengths", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 2); // every code-length symbol is "20 + 9 bits zeros", no bits
             w.Put(9, 2);
             w.Put(9, 500); // 520 zeros
             w.Put(9, 0);
         }),
         0},
        {"incomplete character code", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 3); // each entry is a length of 1
             w.Put(9, 3); // three codes of length 1: over-full
         }),
         0},
        {"position code of length 17", stream([](TLzhBitWriter& w) {
             w.Put(16, 1);
             w.Put(5, 0);
             w.Put(5, 3);
             w.Put(9, 0);
             w.Put(9, 65);
             w.Put(4, 1);
             w.Put(16, 0xFFFF); // "111" then thirteen one bits
             w.Put(16, 0xFFFF);
         }),
         0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const TLzhRun run = DecodeLzh(c.packed, 1000, 13, 4);
        EXPECT_EQ(run.status, lzCorrupt);
        EXPECT_LE(run.out.size(), c.maxOut);
    }
}

// A stream that runs out does not spin on zero bits up to a huge announced size.
TEST(LzhDecoder, TruncatedInputStopsSoonAfterItsEnd) {
    TTempFolder dir;
    dir.WriteFile("data.bin", TextBytes(200000, 11));
    ASSERT_EQ(RunTool({"jlha", "a0o5", "t.lzh", "data.bin"}, nullptr, dir.Path()), 0);
    const TLhaEntry0 e = FirstLhaEntry(ReadWholeFile(dir.Path() / "t.lzh"));
    const TLzhRun run = DecodeLzh(e.data.substr(0, 100), std::int64_t{1} << 32, 13, 4);
    EXPECT_EQ(run.status, lzCorrupt);
    EXPECT_LT(run.out.size(), 100u * 8 * 256);
}

// One symbol everywhere: the character code and the position code in their one-symbol
// forms, the window filled by a match straddling its end.
TEST(LzhDecoder, SingleSymbolBlocksAndWrappingMatches) {
    // One block: the literal 'A' (code "0") and the match symbol 509, 256 bytes (code "1").
    // Their lengths go through a code-length code of four 2-bit codes (symbols 0 to 3).
    TLzhBitWriter b;
    const std::uint32_t count = 1 + 200;
    b.Put(16, count);
    // code-length code: 4 lengths of 2 bits each: symbols 0,1,2,3
    b.Put(5, 4);
    b.Put(3, 2);
    b.Put(3, 2);
    b.Put(3, 2);
    b.Put(2, 0); // no extra zeros after the third
    b.Put(3, 2);
    // character code lengths: 65 zeros, length 1 for 'A', 443 zeros, length 1 for 509.
    b.Put(9, 510);
    b.Put(2, 2); // t = 2: 20 + v zeros
    b.Put(9, 45);
    b.Put(2, 3); // t = 3: length 1 ('A')
    b.Put(2, 2);
    b.Put(9, 423); // 443 zeros
    b.Put(2, 3);   // length 1 (symbol 509)
    // position code: single symbol 0 (distance 1 back)
    b.Put(4, 0);
    b.Put(4, 0);
    b.Put(1, 0); // 'A'
    for (std::uint32_t i = 1; i < count; ++i)
        b.Put(1, 1); // 256 more 'A's each
    const std::int64_t total = 1 + 200 * 256;
    const TLzhRun run = DecodeLzh(b.Bytes(), total, 13, 4, 3);
    EXPECT_EQ(run.status, lzOK);
    EXPECT_EQ(run.out, std::string(static_cast<std::size_t>(total), 'A'));
}

TEST(LzhDecoder, RefusesVariantsOutsideItsRange) {
    TLzhDecoder dec;
    EXPECT_FALSE(dec.lzh_initialize(16, 17, 5, 0));
    EXPECT_FALSE(dec.lzh_initialize(16, 13, 6, 0));
    EXPECT_TRUE(dec.lzh_initialize(32, 16, 5, 2));
    EXPECT_EQ(dec.WindowSize(), 65536);
    EXPECT_TRUE(dec.lzh_initialize(32, 13, 4, 0));
    EXPECT_EQ(dec.WindowSize(), 26624);
}

} // namespace
} // namespace kv::test
