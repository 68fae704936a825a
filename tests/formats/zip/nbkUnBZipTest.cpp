// bzip2 entries: archives made by zip and 7z extract byte-exact; damaged, short, padded
// and split entries end cleanly with the CRC result the reader checks.
#include "formats/nbkUnBZip.h"

#include "tests/formats/zip/LegacyTestKit.h"

#include <gtest/gtest.h>

#include <bzlib.h>

namespace kv {
namespace {

using test::TMemoryIO;

// A whole bzip2 stream of Data.
ByteArray BzCompress(const ByteArray& data) {
    ByteArray out(data.size() + data.size() / 100 + 1000);
    auto len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                       const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

class TBzEntries : public ::testing::Test {
protected:
    void SetUp() override {
        c.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t code) { errors.push_back(code); };
    }
    TDecompressClass c;
    std::vector<std::int32_t> errors;
};

// Archives of real tools: every bzip2 entry found by its local header decodes to the file.
TEST_F(TBzEntries, ToolArchivesExtract) {
    test::TTempFolder tmp;
    ByteArray big = test::TextBytes(30000); // more than one 900 KB block
    const ByteArray noise = test::RandomBytes(200000, 6);
    big.insert(big.end(), noise.begin(), noise.end());
    ByteArray letters = test::RandomBytes(70000, 1); // random, yet packs well enough
    for (auto& b : letters)
        b = static_cast<std::uint8_t>('a' + b % 16);
    const std::vector<std::pair<std::string, ByteArray>> files = {
        {"small.txt", test::TextBytes(3)}, {"big.bin", big}, {"letters.txt", letters}};
    std::vector<std::string> names;
    for (const auto& [name, data] : files) {
        test::WriteBytes(tmp.Path() / name, data);
        names.push_back(name);
    }
    const std::vector<std::vector<std::string>> tools = {{"zip", "-q", "-Z", "bzip2", "zip.zip"},
                                                         {"7z", "a", "-bd", "-tzip", "-mm=BZip2", "7z.zip"}};
    for (std::vector<std::string> cmd : tools) {
        const std::string archive = cmd.back();
        cmd.insert(cmd.end(), names.begin(), names.end());
        std::string log;
        ASSERT_EQ(test::RunTool(cmd, &log, tmp.Path()), 0) << log;
        const auto items = test::ParseZip(test::ReadBytes(tmp.Path() / archive));
        ASSERT_EQ(items.size(), files.size());
        for (const test::TZipItem& it : items) {
            EXPECT_EQ(it.method, 12) << archive << " " << it.name;
            ByteArray out;
            EXPECT_TRUE(test::ExtractEntry(c, it, out)) << archive << " " << it.name;
            for (const auto& [name, data] : files) {
                if (name == it.name) {
                    EXPECT_EQ(out, data) << archive << " " << it.name;
                }
            }
        }
    }
    EXPECT_TRUE(errors.empty());
}

// Damaged data fails the CRC check with 25151; nothing is raised from the decoder.
TEST_F(TBzEntries, CorruptEntryFailsItsCrcCheck) {
    const ByteArray data = test::TextBytes(5000);
    test::TZipItem it;
    it.name = "corrupt.txt";
    it.method = 12;
    it.crc = test::Crc32Of(data);
    it.usize = data.size();
    it.data = BzCompress(data);
    for (std::size_t at : {std::size_t{2}, std::size_t{60}, it.data.size() / 2, it.data.size() - 3}) {
        test::TZipItem bad = it;
        bad.data[at] ^= 0x5A;
        errors.clear();
        ByteArray out;
        EXPECT_FALSE(test::ExtractEntry(c, bad, out)) << at;
        EXPECT_EQ(errors, std::vector<std::int32_t>{kErrCrc}) << at;
    }
}

// Short, padded and oversized entries end without waiting for bytes that never come.
TEST_F(TBzEntries, EntryEnds) {
    const ByteArray data = test::TextBytes(3000);
    const ByteArray packed = BzCompress(data);
    const std::uint32_t crc = test::Crc32Of(data);
    {
        // The archive ends before the entry's packed size.
        TMemoryIO m(ByteArray(packed.begin(), packed.end() - 40), static_cast<std::int64_t>(data.size()));
        m.io.PackedSize = static_cast<std::int64_t>(packed.size());
        EXPECT_EQ(BzDecompressFile(c, m.io), 0xFFFFFFFFu);
    }
    {
        // Bytes after the end of the bzip2 stream are ignored.
        ByteArray padded(packed);
        padded.insert(padded.end(), 100, 0x42);
        TMemoryIO m(padded, static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(BzDecompressFile(c, m.io), crc);
        EXPECT_EQ(m.out, data);
    }
    {
        // More output than the entry declares.
        TMemoryIO m(packed, static_cast<std::int64_t>(data.size()) - 1);
        EXPECT_EQ(BzDecompressFile(c, m.io), 0xFFFFFFFFu);
        EXPECT_LT(m.out.size(), data.size());
    }
    {
        // No packed bytes: nothing is read or written.
        TMemoryIO m(packed, static_cast<std::int64_t>(data.size()));
        m.io.PackedSize = 0;
        EXPECT_EQ(BzDecompressFile(c, m.io), 0xFFFFFFFFu);
        EXPECT_EQ(m.pos, 0u);
        EXPECT_TRUE(m.out.empty());
    }
    {
        // A failed write reports 25136 and ends the entry.
        TMemoryIO m(packed, static_cast<std::int64_t>(data.size()));
        m.failWrites = true;
        EXPECT_EQ(BzDecompressFile(c, m.io), 0xFFFFFFFFu);
        EXPECT_EQ(errors, std::vector<std::int32_t>{kErrWrite});
    }
    {
        // Cancelled: the input ends.
        bool cancel = true;
        TMemoryIO m(packed, static_cast<std::int64_t>(data.size()));
        m.io.Cancel = &cancel;
        m.io.Read = [](std::uint8_t*, std::int64_t) -> std::int64_t { return 0; };
        int asked = 0;
        EXPECT_EQ(BzDecompressFile(c, m.io, {}, [&] { return ++asked, true; }), 0xFFFFFFFFu);
        EXPECT_EQ(asked, 0);
    }
}

// The packed data continues on the next volume: the read goes on there seamlessly; without
// a next volume the entry ends early.
TEST_F(TBzEntries, EntryAcrossTwoVolumes) {
    const ByteArray data = test::TextBytes(20000);
    const ByteArray packed = BzCompress(data);
    const std::size_t cut = packed.size() / 3;
    std::vector<ByteArray> volumes = {
        ByteArray(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)),
        ByteArray(packed.begin() + static_cast<std::ptrdiff_t>(cut), packed.end())};
    for (bool haveNext : {true, false}) {
        std::size_t vol = 0, pos = 0;
        int switches = 0;
        TMemoryIO m(packed, static_cast<std::int64_t>(data.size()));
        m.io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            const std::size_t n = std::min(static_cast<std::size_t>(count), volumes[vol].size() - pos);
            std::copy_n(volumes[vol].begin() + static_cast<std::ptrdiff_t>(pos), n, buf);
            pos += n;
            return static_cast<std::int64_t>(n);
        };
        auto next = [&] {
            ++switches;
            if (!haveNext || vol + 1 >= volumes.size()) return false;
            ++vol;
            pos = 0;
            return true;
        };
        const std::uint32_t result = BzDecompressFile(c, m.io, {}, next);
        if (haveNext) {
            EXPECT_EQ(result, test::Crc32Of(data));
            EXPECT_EQ(m.out, data);
            EXPECT_EQ(switches, 1);
        } else {
            EXPECT_EQ(result, 0xFFFFFFFFu);
        }
    }
}

TEST_F(TBzEntries, StreamProgressAndSeeks) {
    const ByteArray data = test::TextBytes(8000);
    const ByteArray packed = BzCompress(data);
    TMemoryIO m(packed);
    c.TotalPackedSize = static_cast<std::int64_t>(packed.size()) * 4;
    c.ProgressPosPacked = c.TotalPackedSize;
    std::vector<std::pair<int, int>> progress;
    TBzDecompressStream s(
        &c, [&](std::uint8_t f, std::uint8_t a) { progress.emplace_back(f, a); },
        static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(packed.size()), m.io.Read);
    EXPECT_EQ(s.Seek(100, soFromCurrent), 100);
    EXPECT_EQ(s.Seek(150, soFromBeginning), 150);
    EXPECT_THROW(s.Seek(10, soFromBeginning), Ebz2libError);
    EXPECT_THROW(s.Seek(-1, soFromCurrent), Ebz2libError);
    EXPECT_THROW(s.Write("x", 1), Ebz2libError);
    ByteArray rest(data.size());
    std::int64_t got = 0, n;
    while ((n = s.Read(rest.data() + got, static_cast<std::int64_t>(rest.size()) - got)) > 0)
        got += n;
    EXPECT_EQ(got, static_cast<std::int64_t>(data.size()) - 150);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + got, data.begin() + 150));
    EXPECT_TRUE(s.StreamEnded());
    EXPECT_EQ(s.Read(rest.data(), 10), 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0, 0));
    EXPECT_EQ(progress.back(), std::make_pair(100, 25));
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// Every legacy method and bzip2 in one archive, taken out again the way the ZIP reader
// does; the same entries damaged fail their CRC check (25151) and never crash or hang, and
// the next entry decodes as if the damaged one had never been there.
TEST(LegacyMethods, OneArchiveThroughTheReaderSteps) {
    const ByteArray data = test::TextBytes(1500);
    std::vector<test::TZipItem> items;
    auto add = [&](std::uint16_t method, std::uint16_t flags, ByteArray packed) {
        test::TZipItem it;
        it.name = "m" + std::to_string(method) + "f" + std::to_string(flags);
        it.method = method;
        it.flags = flags;
        it.crc = test::Crc32Of(data);
        it.usize = data.size();
        it.data = std::move(packed);
        items.push_back(std::move(it));
    };
    add(1, 0, test::ShrinkEncode(data));
    for (std::uint16_t m = 2; m <= 5; ++m)
        add(m, 0, test::ReduceEncode(data, m - 1));
    for (std::uint16_t f : {0, 2, 4, 6})
        add(6, f, test::ImplodeEncode(data, f));
    add(12, 0, BzCompress(data));
    const auto parsed = test::ParseZip(test::BuildZip(items));
    ASSERT_EQ(parsed.size(), items.size());

    TDecompressClass c;
    std::vector<std::int32_t> errors;
    c.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t code) {
        errors.push_back(code);
    };
    for (const test::TZipItem& it : parsed) {
        ByteArray out;
        EXPECT_TRUE(test::ExtractEntry(c, it, out)) << it.name;
        EXPECT_EQ(out, data) << it.name;
    }
    EXPECT_TRUE(errors.empty());
    // A failed entry leaves nothing behind: the same entry intact right after it decodes.
    for (const test::TZipItem& intact : parsed) {
        test::TZipItem it = intact;
        it.data[it.data.size() / 2] ^= 0x10;
        errors.clear();
        ByteArray out;
        EXPECT_FALSE(test::ExtractEntry(c, it, out)) << it.name;
        ASSERT_FALSE(errors.empty()) << it.name;
        EXPECT_EQ(errors.back(), kErrCrc) << it.name;
        EXPECT_LE(out.size(), data.size()) << it.name;
        out.clear();
        EXPECT_TRUE(test::ExtractEntry(c, intact, out)) << it.name;
        EXPECT_EQ(out, data) << it.name;
    }
}

} // namespace
} // namespace kv
