// The LZH encoder: what it writes decodes to the input (also with the dictionary that
// "-lh6-" readers use), it gives up on data it cannot shrink, and it stops when cancelled.
#include "formats/other/nbkLzh5.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kv::test {
namespace {

struct TEncoded {
    bool done = false;
    bool unpackable = false;
    std::string packed;
};

TEncoded EncodeLzh(const std::string& data, int dicbit, int pbit, std::size_t slice = 0,
                   const bool* cancel = nullptr) {
    TLzhEncoder enc;
    enc.DICBIT = dicbit;
    enc.PBIT = pbit;
    std::size_t pos = 0;
    TEncoded r;
    TLzhEncIO io;
    io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        std::size_t n = std::min(static_cast<std::size_t>(count), data.size() - pos);
        if (slice) n = std::min(n, slice);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    };
    io.Write = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        r.packed.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
        return count;
    };
    io.InputSize = static_cast<std::int64_t>(data.size());
    io.Cancel = cancel;
    r.done = enc.Encode(io);
    r.unpackable = enc.Unpackable();
    if (!r.unpackable) {
        EXPECT_EQ(enc.CompSize(), static_cast<std::int64_t>(r.packed.size()));
    }
    return r;
}

// Bytes of every value but 10 to 28, so the character code has a run of exactly 19 zero
// lengths in its middle.
std::string NineteenZeroLengths() {
    std::string s = TextBytes(60000, 21);
    std::mt19937 rng(22);
    for (int i = 0; i < 30000; ++i) {
        auto b = static_cast<unsigned char>(rng() % 256);
        if (b >= 10 && b <= 28) b = static_cast<unsigned char>(b + 19);
        s.push_back(static_cast<char>(b));
    }
    return s + s.substr(0, 20000);
}

std::string CorpusSlice() {
    std::string s;
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/usr/share/common-licenses/GPL-3",
                             "/usr/share/common-licenses/Apache-2.0"})
        if (std::filesystem::exists(path)) s += ReadWholeFile(path);
    return s.empty() ? TextBytes(200000, 23) : s;
}

TEST(LzhEncoder, RoundTripsThroughTheDecoder) {
    struct TCase {
        const char* label;
        std::string data;
        bool unpackable;
    };
    const TCase cases[] = {
        {"empty", "", true},
        {"one byte", "x", true},
        {"random", RandomBytes(100000, 31), true},
        {"one byte value", std::string(300000, '\x5A'), false},
        {"1 MB text", TextBytes(1 << 20, 32), false},
        {"corpus slice", CorpusSlice(), false},
        {"19 zero lengths", NineteenZeroLengths(), false},
        {"blocks wrapping the text", RepeatedBlock(6000, 150000, 33), false},
    };
    struct TVariant {
        int dicbit, pbit;
        int decodeDicbit; // the dictionary a reader of the method uses
    };
    for (const TVariant v : {TVariant{13, 4, 13}, TVariant{14, 5, 15}}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " dicbit " + std::to_string(v.dicbit));
            const TEncoded e = EncodeLzh(c.data, v.dicbit, v.pbit, 1000);
            ASSERT_TRUE(e.done);
            EXPECT_EQ(e.unpackable, c.unpackable);
            if (e.unpackable) continue;
            EXPECT_LT(e.packed.size(), c.data.size());
            const TLzhRun run =
                DecodeLzh(e.packed, static_cast<std::int64_t>(c.data.size()), v.decodeDicbit, v.pbit);
            EXPECT_EQ(run.status, lzOK);
            EXPECT_TRUE(run.out == c.data);
        }
    }
}

TEST(LzhEncoder, CancelAndBadSettingsFail) {
    const bool cancelled = true;
    EXPECT_FALSE(EncodeLzh(TextBytes(100000, 41), 13, 4, 0, &cancelled).done);
    EXPECT_FALSE(EncodeLzh(TextBytes(1000, 42), 15, 5).done); // larger than the tree's positions allow
    EXPECT_FALSE(EncodeLzh(TextBytes(1000, 42), 14, 3).done); // PBIT too narrow for 15 position codes
}

} // namespace
} // namespace kv::test
