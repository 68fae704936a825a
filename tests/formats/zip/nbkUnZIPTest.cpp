// Shrink and reduce decoders: round trips through the test encoders (input served in
// slices of several sizes), hand-made streams for the cases the encoders never produce,
// damaged streams, and the component's error numbers.
#include "formats/zip/nbkUnZIP.h"

#include "engine/nbkBase.h"
#include "tests/formats/zip/LegacyTestKit.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using test::Bytes;
using test::PackCodes;
using test::TMemoryIO;

struct TSample {
    const char* name;
    ByteArray data;
};

std::vector<TSample> Samples() {
    ByteArray mixed = test::TextBytes(400);
    const ByteArray noise = test::RandomBytes(3000, 7);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    ByteArray markers(5000);
    for (std::size_t i = 0; i < markers.size(); ++i)
        markers[i] = (i % 7 == 0 || i % 11 == 0) ? 0x90 : static_cast<std::uint8_t>("abc"[i % 3]);
    return {{"short", Bytes("to be or not to be, that is the question")},
            {"text", test::TextBytes(700)},
            {"random", test::RandomBytes(20000, 1)},
            {"one byte repeated", ByteArray(30000, 'z')},
            {"text then noise", mixed},
            {"marker bytes", markers}};
}

// Decoding the test encoder's output gives the data back, whatever the read slices.
TEST(nbkUnZIP, ShrinkRoundTrips) {
    for (const TSample& s : Samples()) {
        const ByteArray packed = test::ShrinkEncode(s.data);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{32768}}) {
            TMemoryIO m(packed, static_cast<std::int64_t>(s.data.size()), chunk);
            EXPECT_EQ(UnShrinkData(m.io), usOK) << s.name;
            EXPECT_EQ(m.out, s.data) << s.name << " chunk " << chunk;
        }
    }
}

// A long text fills the table (codes grow to 13 bits) and forces partial clears; clears
// requested early leave most of the table free for reuse.
TEST(nbkUnZIP, ShrinkFullTableAndPartialClears) {
    ByteArray data = test::TextBytes(6000);
    const ByteArray noise = test::RandomBytes(40000, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    for (const std::set<std::size_t>& clears : {std::set<std::size_t>{}, std::set<std::size_t>{3, 50, 700}}) {
        TMemoryIO m(test::ShrinkEncode(data, clears), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(UnShrinkData(m.io), usOK);
        EXPECT_EQ(m.out, data);
        EXPECT_GT(m.blocks, 1);
    }
}

// Hand-made code streams: the code defined by the step that uses it, and the reuse of freed
// codes from the lowest after a partial clear.
TEST(nbkUnZIP, ShrinkHandMadeStreams) {
    const struct {
        const char* name;
        std::vector<int> codes;
        std::string expected;
    } cases[] = {
        // 'a', then 257 before it exists: "a" + "a"; then 258 likewise: "aa" + "a".
        {"code used by the step that defines it", {'a', 257, 258}, "aaaaaa"},
        // a b ab ab: 257 = ab has a child (259 = ab+a), 258 = ba and 259 are leaves. The
        // clear frees 258 first, so 'x' defines 258 = ab+x.
        {"freed codes reused from the lowest", {'a', 'b', 257, 257, 256, 2, 'x', 258}, "abababxabx"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> codes;
        for (int code : c.codes)
            codes.emplace_back(code, 9);
        TMemoryIO m(PackCodes(codes));
        EXPECT_EQ(UnShrinkData(m.io), usOK) << c.name;
        EXPECT_EQ(m.out, Bytes(c.expected)) << c.name;
    }
}

// A component sees the numbered failures through OnError, then as E_RAISE.
class TLegacyComponent : public ::testing::Test {
protected:
    void SetUp() override {
        c.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t code) { errors.push_back(code); };
    }
    // Runs Decode and answers the error number raised (0 when none).
    template <typename F>
    int Raised(F&& decode) {
        try {
            decode();
        } catch (const E_RAISE& e) {
            return e.ECode();
        }
        return 0;
    }
    TZipCommon c;
    std::vector<std::int32_t> errors;
};

TEST_F(TLegacyComponent, ShrinkFailuresRaiseTheirNumbers) {
    const struct {
        const char* name;
        ByteArray packed;
        int expected;
        std::string written;
    } cases[] = {
        {"no packed byte", {}, kErrBadBlock, ""},
        {"first code is no byte", PackCodes({{300, 9}}), kErrBadBlock, ""},
        {"control code 3", PackCodes({{'a', 9}, {256, 9}, {3, 9}}), kErrBadBlock, "a"},
        {"codes wider than 13 bits",
         PackCodes({{'a', 9},
                    {256, 9},
                    {1, 9},
                    {256, 10},
                    {1, 10},
                    {256, 11},
                    {1, 11},
                    {256, 12},
                    {1, 12},
                    {256, 13},
                    {1, 13}}),
         kErrBadBlock, "a"},
        // 258 (bc) is the previous code when the clear frees it; 'x' then defines 257 on it.
        {"string through an unused code",
         PackCodes({{'a', 9}, {'b', 9}, {'c', 9}, {258, 9}, {256, 9}, {2, 9}, {'x', 9}, {257, 9}}),
         kErrBadBlock, "abcbcx"},
        // 257 is freed by the clear while it is the previous code, so 'x' makes 257 its own
        // prefix: the string never ends.
        {"string in a cycle", PackCodes({{'a', 9}, {'b', 9}, {257, 9}, {256, 9}, {2, 9}, {'x', 9}, {257, 9}}),
         kErrStackOverflow, "ababx"},
    };
    for (const auto& k : cases) {
        errors.clear();
        TMemoryIO m(k.packed);
        EXPECT_EQ(Raised([&] { UnShrink(c, m.io); }), k.expected) << k.name;
        EXPECT_EQ(errors, std::vector<std::int32_t>{k.expected}) << k.name;
        EXPECT_EQ(m.out, Bytes(k.written)) << k.name;
    }
}

TEST_F(TLegacyComponent, FailedWritesRaise25136) {
    const ByteArray data = test::TextBytes(3000);
    {
        TMemoryIO m(test::ShrinkEncode(data));
        m.failWrites = true;
        EXPECT_EQ(Raised([&] { UnShrink(c, m.io); }), kErrWrite);
    }
    {
        TMemoryIO m(test::ReduceEncode(data, 2));
        m.failWrites = true;
        EXPECT_EQ(Raised([&] { UnReduce(c, m.io, 3); }), kErrWrite);
    }
    EXPECT_EQ(errors, (std::vector<std::int32_t>{kErrWrite, kErrWrite}));
}

// Progress follows the blocks written; a set cancel flag ends the input quietly.
TEST_F(TLegacyComponent, ProgressAndCancel) {
    const ByteArray data = test::TextBytes(4000);
    c.TotalUnpackedSize = static_cast<std::int64_t>(data.size()) * 2;
    c.ProgressPosUnpacked = c.TotalUnpackedSize;
    std::vector<int> byFile;
    c.DoProgress = [&](std::uint8_t f, std::uint8_t) { byFile.push_back(f); };
    TMemoryIO m(test::ShrinkEncode(data), static_cast<std::int64_t>(data.size()));
    UnShrink(c, m.io);
    EXPECT_EQ(m.out, data);
    ASSERT_FALSE(byFile.empty());
    EXPECT_EQ(byFile.back(), 100);
    EXPECT_EQ(c.ProgressPosUnpacked, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(c.PercentByArchive, 50);

    bool cancel = true;
    TMemoryIO n(test::ShrinkEncode(data), static_cast<std::int64_t>(data.size()));
    n.io.Cancel = &cancel;
    EXPECT_EQ(UnShrinkData(n.io), usCancelled);
    TMemoryIO r(test::ReduceEncode(data, 1), static_cast<std::int64_t>(data.size()));
    r.io.Cancel = &cancel;
    EXPECT_EQ(UnReduceData(r.io, 1), usCancelled);
    EXPECT_TRUE(r.out.empty());
}

TEST(nbkUnZIP, ReduceRoundTripsEveryFactor) {
    for (const TSample& s : Samples())
        for (int f = 1; f <= 4; ++f)
            for (int followers : {32, 3, 0}) {
                const ByteArray packed = test::ReduceEncode(s.data, f, followers);
                for (std::size_t chunk : {std::size_t{3}, std::size_t{32768}}) {
                    TMemoryIO m(packed, static_cast<std::int64_t>(s.data.size()), chunk);
                    EXPECT_EQ(UnReduceData(m.io, f), usOK);
                    EXPECT_EQ(m.out, s.data)
                        << s.name << " factor " << f << " followers " << followers << " chunk " << chunk;
                }
            }
}

// Streams with every follower set empty: the bytes follow as plain 8-bit values.
ByteArray PlainReduced(const ByteArray& mid) {
    test::TBitWriter w;
    for (int i = 0; i < 256; ++i)
        w.Put(0, 6);
    for (std::uint8_t b : mid)
        w.PutByte(b);
    return w.Finish();
}

TEST(nbkUnZIP, ReduceHandMadeStreams) {
    const struct {
        const char* name;
        int factor;
        ByteArray mid;
        ByteArray expected;
    } cases[] = {
        {"marker then 0 is a literal 144", 4, {'a', 0x90, 0, 'b'}, {'a', 0x90, 'b'}},
        // factor 1: length 1 + 3, distance 9 + 1, all before the first byte.
        {"match before the first byte reads zeros", 1, {0x90, 0x01, 9, 'A'}, {0, 0, 0, 0, 'A'}},
        // factor 4, length mask 15 then 2 more: 15 + 2 + 3 = 20 bytes from distance 2.
        {"long length byte", 4, {'x', 'y', 0x90, 0x0F, 2, 1}, Bytes("xyxyxyxyxyxyxyxyxyxyxy")},
        // factor 2: high bits 1 of the distance give 256 + 255 + 1 = 512 back.
        {"far distance", 2, {0x90, 0x41, 0xFF}, ByteArray(4, 0)},
    };
    for (const auto& k : cases) {
        TMemoryIO m(PlainReduced(k.mid), static_cast<std::int64_t>(k.expected.size()));
        EXPECT_EQ(UnReduceData(m.io, k.factor), usOK) << k.name;
        EXPECT_EQ(m.out, k.expected) << k.name;
    }
}

// Follower sets hold 32 bytes: a larger stored size, or an index beyond its set, ends the
// entry before anything is written, and the component raises nothing (the CRC check fails).
TEST_F(TLegacyComponent, ReduceBoundsItsFollowerSets) {
    test::TBitWriter big;
    big.Put(33, 6);
    for (int i = 0; i < 33; ++i)
        big.PutByte('q');
    const ByteArray tooLarge = big.Finish();

    test::TBitWriter idx; // set of 255 (read first) empty; set of byte 0 = {'a'}; index 1
    for (int i = 255; i >= 1; --i)
        idx.Put(0, 6);
    idx.Put(1, 6);
    idx.PutByte('a');
    idx.Put(0, 1);
    idx.Put(1, 1);
    const ByteArray beyond = idx.Finish();

    for (const ByteArray& packed : {tooLarge, beyond}) {
        TMemoryIO m(packed, 100);
        EXPECT_EQ(UnReduceData(m.io, 4), usBadData);
        EXPECT_TRUE(m.out.empty());
        TMemoryIO n(packed, 100);
        bool decoded = true;
        EXPECT_EQ(Raised([&] { decoded = UnReduce(c, n.io, 5); }), 0);
        EXPECT_FALSE(decoded) << "bad data fails the entry";
    }
    EXPECT_TRUE(errors.empty());
}

// The decoders never write past the entry's size, so a stream that decodes on (a bomb, or
// padding bits) cannot produce more than the entry declares.
TEST(nbkUnZIP, OutputStopsAtTheUnpackedSize) {
    const ByteArray data = test::TextBytes(500);
    const std::int64_t half = static_cast<std::int64_t>(data.size() / 2);
    const ByteArray expected(data.begin(), data.begin() + half);
    TMemoryIO s(test::ShrinkEncode(data), half);
    EXPECT_EQ(UnShrinkData(s.io), usOK);
    EXPECT_EQ(s.out, expected);
    TMemoryIO r(test::ReduceEncode(data, 3), half);
    EXPECT_EQ(UnReduceData(r.io, 3), usOK);
    EXPECT_EQ(r.out, expected);
}

// Real tools accept the shrink encoder's output, which shows the test streams are the format.
TEST(nbkUnZIP, ShrunkFixturesPassUnzipTest) {
    test::TTempFolder tmp;
    ByteArray big = test::TextBytes(6000);
    const ByteArray noise = test::RandomBytes(40000, 4);
    big.insert(big.end(), noise.begin(), noise.end());
    std::vector<test::TZipItem> items;
    int n = 0;
    for (const ByteArray& data : {test::TextBytes(700), big, ByteArray(30000, 'z')})
        for (const std::set<std::size_t>& clears : {std::set<std::size_t>{}, std::set<std::size_t>{2, 40}}) {
            test::TZipItem it;
            it.name = "shrunk" + std::to_string(n++) + ".txt";
            it.version = 10;
            it.method = 1;
            it.crc = test::Crc32Of(data);
            it.usize = data.size();
            it.data = test::ShrinkEncode(data, clears);
            items.push_back(it);
        }
    const auto zip = tmp.Path() / "shrunk.zip";
    test::WriteBytes(zip, test::BuildZip(items));
    std::string out;
    EXPECT_EQ(test::RunTool({"unzip", "-t", zip.string()}, &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
}

} // namespace
} // namespace kv
