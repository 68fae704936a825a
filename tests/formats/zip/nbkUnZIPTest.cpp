// The ZIP reader. First its shrink and reduce decoders: round trips through the test encoders
// (input served in slices of several sizes), hand-made streams for the cases the encoders
// never produce, damaged streams, and the component's error numbers. Then the reader against
// archives of the usual tools (zip, python3 zipfile, 7z, jar) and against damaged and hostile
// ones made here; listings are compared with zipinfo's.
#include "formats/zip/nbkUnZIP.h"

#include "engine/mytools.h"
#include "engine/nbkBase.h"
#include "engine/nbkCrypt.h"
#include "formats/zip/SBZipStrongEncryption.h"
#include "tests/formats/other/SevenZipKit.h"
#include "tests/formats/zip/LegacyTestKit.h"
#include "tests/formats/zip/ZipTestKit.h"

#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the heap in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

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

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TZipItem;

struct TRun {
    std::int32_t extracted = 0;
    std::vector<int> errors;
    std::vector<std::string> begun;
    bool Has(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
};

// Extracts the whole archive into Dir.
TRun ExtractAll(const fs::path& zip, const fs::path& dir, const std::string& password = {},
                std::function<void(TUnZip&)> setup = {}) {
    TRun r;
    TUnZip z;
    z.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t code) {
        r.errors.push_back(code);
    };
    z.OnBegin = [&](TObject*, const std::string& name, std::int32_t, bool&) { r.begun.push_back(name); };
    z.SetArchiveFile(zip.string());
    fs::create_directories(dir);
    z.SetExtractDir(dir.string());
    z.SetFileSpec({"*"});
    if (!password.empty()) z.SetPassword(password);
    if (setup) setup(z);
    r.extracted = z.Extract();
    return r;
}

// Every regular file below Root, by its relative path: its size and CRC-32, or for a short
// file its content.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string data = test::ReadWholeFile(e.path());
        out[fs::relative(e.path(), root).string()] =
            data.size() < 40 ? data
                             : std::to_string(data.size()) + "/" +
                                   std::to_string(test::Crc32Of(ByteArray(data.begin(), data.end())));
    }
    return out;
}

struct TListed {
    std::string name;
    std::int64_t usize = 0, csize = 0;
    std::string date; // yyyymmdd.hhmmss
    std::uint32_t crc = 0;
    bool operator==(const TListed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TListed& l) {
    return os << l.name << " " << l.usize << " " << l.csize << " " << l.date << " " << std::hex << l.crc
              << std::dec;
}

std::string DosStamp(std::uint32_t dos) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u%02u%02u.%02u%02u%02u", 1980 + (dos >> 25), (dos >> 21) & 15,
                  (dos >> 16) & 31, (dos >> 11) & 31, (dos >> 5) & 63, (dos & 31) * 2);
    return buf;
}

// zipinfo's view: names and sizes from -l, DOS dates and CRCs from -v.
std::vector<TListed> ZipInfo(const fs::path& zip) {
    std::vector<TListed> out;
    std::string text;
    test::RunTool({"zipinfo", "-l", "-T", zip.string()}, &text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string perm, ver, host, type, method;
        TListed l;
        if (!(f >> perm >> ver >> host >> l.usize >> type >> l.csize >> method >> l.date)) continue;
        if (ver.find('.') == std::string::npos) continue; // not an entry line
        std::getline(f >> std::ws, l.name);
        out.push_back(l);
    }
    test::RunTool({"zipinfo", "-v", zip.string()}, &text);
    std::istringstream v(text);
    std::size_t i = 0;
    while (std::getline(v, line)) {
        static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const auto dos = line.find("(DOS date/time):");
        if (dos != std::string::npos && i < out.size()) {
            std::istringstream f(line.substr(dos + 16));
            int y = 0, d = 0, hh = 0, mm = 0, ss = 0;
            std::string mon;
            char c;
            f >> y >> mon >> d >> hh >> c >> mm >> c >> ss;
            const int m = static_cast<int>(std::find(kMonths, kMonths + 12, mon) - kMonths) + 1;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d%02d", y, m, d, hh, mm, ss);
            out[i].date = buf;
        }
        const auto at = line.find("32-bit CRC value (hex):");
        if (at != std::string::npos && i < out.size())
            out[i++].crc = static_cast<std::uint32_t>(std::stoul(line.substr(at + 23), nullptr, 16));
    }
    return out;
}

std::vector<TListed> OurListing(const fs::path& zip) {
    TUnZip z;
    z.SetArchiveFile(zip.string());
    z.SetFileSpec({"*"});
    std::unique_ptr<TMStream32> in;
    EXPECT_TRUE(z.OpenArchive(in, zip.string()));
    TMStream32* s = in.get();
    z.BuildHeadArray(s);
    std::vector<TListed> out;
    const TZipHeadList& list = z.HeadList();
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        const TZipHeadEntry& e = list.Entries[static_cast<std::size_t>(i)];
        out.push_back({list.Name(i), e.UnpackedSize, e.PackedSize, DosStamp(e.Central.ZC.FileDate),
                       e.Central.ZC.CRC32});
    }
    return out;
}

class ZipReader : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp.Path() / "src";
        tmp.WriteFile("src/hello.txt", "hello\n");
        const ByteArray text = test::TextBytes(4000);
        tmp.WriteFile("src/docs/lines.txt", std::string(text.begin(), text.end()));
        const ByteArray rnd = test::RandomBytes(100003, 7);
        tmp.WriteFile("src/docs/deep/random.bin", std::string(rnd.begin(), rnd.end()));
        tmp.WriteFile("src/empty", "");
    }
    // Runs a tool in the source folder.
    void Make(std::vector<std::string> argv) {
        std::string log;
        ASSERT_EQ(test::RunTool(argv, &log, src), 0) << argv[0] << ": " << log;
    }
    // Extracts and compares with the source tree, and the listing with zipinfo's.
    void ExpectExact(const fs::path& zip, const std::string& label, const std::string& password = {}) {
        const fs::path out = tmp.Path() / ("out-" + label);
        const TRun r = ExtractAll(zip, out, password);
        EXPECT_TRUE(r.errors.empty()) << label << " first error " << (r.errors.empty() ? 0 : r.errors[0]);
        EXPECT_EQ(Tree(out), Tree(src)) << label;
        EXPECT_EQ(OurListing(zip), ZipInfo(zip)) << label;
    }
    test::TTempFolder tmp;
    fs::path src;
};

TEST_F(ZipReader, ArchivesOfTheUsualToolsExtractExactly) {
    struct Row {
        std::string label;
        std::vector<std::string> argv;
    };
    const std::vector<Row> rows = {
        {"zip-store", {"zip", "-q", "-r", "-0", "ARC", "."}},
        {"zip-store-fz", {"zip", "-q", "-r", "-0", "-fz", "ARC", "."}},
        {"7z-copy", {"7z", "a", "-tzip", "-mm=Copy", "ARC", "."}},
        {"zip-deflate", {"zip", "-q", "-r", "ARC", "."}},
        {"zip-9", {"zip", "-q", "-r", "-9", "ARC", "."}},
        {"7z-deflate", {"7z", "a", "-tzip", "-mm=Deflate", "ARC", "."}},
        {"7z-deflate64", {"7z", "a", "-tzip", "-mm=Deflate64", "ARC", "."}},
        {"7z-bzip2", {"7z", "a", "-tzip", "-mm=BZip2", "ARC", "."}},
        {"7z-lzma", {"7z", "a", "-tzip", "-mm=LZMA", "ARC", "."}},
        {"7z-ppmd", {"7z", "a", "-tzip", "-mm=PPMd", "ARC", "."}},
        {"jar", {"jar", "cfM", "ARC", "."}},
    };
    for (const Row& row : rows) {
        const fs::path zip = tmp.Path() / (row.label + ".zip");
        std::vector<std::string> argv = row.argv;
        for (auto& a : argv)
            if (a == "ARC") a = zip.string();
        Make(argv);
        ExpectExact(zip, row.label);
    }
}

TEST_F(ZipReader, PythonZip64AndManyEntries) {
    const fs::path zip64 = tmp.Path() / "py64.zip";
    const fs::path many = tmp.Path() / "many.zip";
    const std::string script =
        "import os, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for root, dirs, files in os.walk('.'):\n"
        "        for f in files:\n"
        "            p = os.path.join(root, f)[2:]\n"
        "            with open(p, 'rb') as i, z.open(p, 'w', force_zip64=True) as o: o.write(i.read())\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:\n"
        "    for i in range(70000): z.writestr('m/%05d.txt' % i, str(i))\n";
    Make({"python3", "-c", script, zip64.string(), many.string()});
    ExpectExact(zip64, "py64");

    const std::vector<TListed> ours = OurListing(many);
    ASSERT_EQ(ours.size(), 70000u);
    EXPECT_EQ(ours, ZipInfo(many));
    const TRun r =
        ExtractAll(many, tmp.Path() / "many", {}, [](TUnZip& u) { u.SetFileSpec({"m/69999.txt"}); });
    EXPECT_EQ(r.extracted, 1);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "many/m/69999.txt"), "69999");
}

TEST_F(ZipReader, AesEntriesOf7z) {
    const fs::path zip = tmp.Path() / "aes.zip";
    Make({"7z", "a", "-tzip", "-mem=AES256", "-psecret pass", zip.string(), "."});
    ExpectExact(zip, "aes", "secret pass");
    const fs::path out = tmp.Path() / "aes-wrong";
    const TRun r = ExtractAll(zip, out, "wrong");
    EXPECT_TRUE(Tree(out).empty());
}

// Sizes that only the central record holds: a stream written with data descriptors and Zip64
// (local sizes 0), and comments on the archive and its entries.
TEST_F(ZipReader, DescriptorsZip64AndComments) {
    const fs::path zip = tmp.Path() / "stream.zip";
    const std::string script =
        "import os, sys, zipfile\n"
        "class Pipe:\n"
        "    def __init__(s, f): s.f = f; s.n = 0\n"
        "    def write(s, b): s.f.write(b); s.n += len(b); return len(b)\n"
        "    def tell(s): return s.n\n"
        "    def flush(s): s.f.flush()\n"
        "with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_STORED) as z:\n"
        "    z.comment = b'archive comment'\n"
        "    for root, dirs, files in os.walk('.'):\n"
        "        for n in files:\n"
        "            p = os.path.join(root, n)[2:]\n"
        "            with open(p, 'rb') as i, z.open(p, 'w', force_zip64=True) as o: o.write(i.read())\n"
        "            z.getinfo(p).comment = b'entry comment ' + p.encode()\n";
    Make({"python3", "-c", script, zip.string()});
    const std::vector<TZipItem> items = test::ParseZip(test::ReadBytes(zip));
    ASSERT_FALSE(items.empty());
    EXPECT_NE(items.front().flags & 0x0008, 0);
    ExpectExact(zip, "stream");
}

TEST_F(ZipReader, SelfExtractorsWithAndWithoutAdjustedOffsets) {
    const fs::path plain = tmp.Path() / "plain.zip";
    Make({"zip", "-q", "-r", "-0", plain.string(), "."});
    const std::string stub = "MZ" + std::string(5000, '\x90');
    const std::string body = test::ReadWholeFile(plain);
    const fs::path concat = tmp.Path() / "concat.zip";
    const fs::path adjusted = tmp.Path() / "adjusted.zip";
    {
        std::string all = stub + body;
        test::WriteBytes(concat, ByteArray(all.begin(), all.end()));
        test::WriteBytes(adjusted, ByteArray(all.begin(), all.end()));
    }
    Make({"zip", "-q", "-A", adjusted.string()});
    for (const fs::path& zip : {concat, adjusted}) {
        const fs::path out = tmp.Path() / ("out-" + zip.stem().string());
        const TRun r = ExtractAll(zip, out);
        EXPECT_TRUE(r.errors.empty()) << zip;
        EXPECT_EQ(Tree(out), Tree(src)) << zip;
    }
}

TEST_F(ZipReader, CutDirectoryIsReadFromLocalHeadersWhenTheHandlerAllows) {
    const fs::path zip = tmp.Path() / "a.zip";
    Make({"zip", "-q", "-r", "-0", zip.string(), "."});
    const ByteArray whole = test::ReadBytes(zip);
    const std::vector<TZipItem> items = test::ParseZip(whole);
    ByteArray cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(items.front().centralOffset));
    const fs::path damaged = tmp.Path() / "cut.zip";
    test::WriteBytes(damaged, cut);

    bool asked = false;
    TRun refused = ExtractAll(damaged, tmp.Path() / "refused", {}, [&](TUnZip& u) {
        u.OnCorruptZipHeader = [&](TObject*, THeaderTypeState, bool&) { asked = true; };
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.extracted, 0);
    const fs::path out = tmp.Path() / "recovered";
    TRun r = ExtractAll(damaged, out, {}, [](TUnZip& u) {
        u.OnCorruptZipHeader = [](TObject*, THeaderTypeState, bool& cancel) { cancel = false; };
    });
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(Tree(out), Tree(src));
}

TEST_F(ZipReader, RussianNamesFromDosHostsFollowTheLocale) {
    const fs::path zip = tmp.Path() / "ru.zip";
    // Written as a Windows tool does: code page 866 bytes, no UTF-8 flag, host MS-DOS; plus one
    // name flagged UTF-8.
    const std::string script = "import sys, zipfile\n"
                               "class I(zipfile.ZipInfo):\n"
                               "    def _encodeFilenameFlags(self):\n"
                               "        if self.filename.startswith('u'): return "
                               "self.filename.encode('utf-8'), self.flag_bits | 0x800\n"
                               "        return self.filename.encode('cp866'), self.flag_bits\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    for n in ['Привет.txt', 'Папка/Файл.txt', 'uЁжик.txt']:\n"
                               "        i = I(n); i.create_system = 0; z.writestr(i, n)\n";
    Make({"python3", "-c", script, zip.string()});
    // The locale comes from the first of LC_ALL, LC_CTYPE, LANG that is set: only LANG is.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        saved[var] = v ? std::optional<std::string>(v) : std::nullopt;
        unsetenv(var);
    }
    for (const std::string lang : {"ru_RU.UTF-8", "en_US.UTF-8"}) {
        setenv("LANG", lang.c_str(), 1);
        const fs::path out = tmp.Path() / ("out-" + lang);
        const TRun r = ExtractAll(zip, out);
        EXPECT_TRUE(r.errors.empty()) << lang;
        const auto tree = Tree(out);
        EXPECT_EQ(tree.count("uЁжик.txt"), 1u) << lang;
        if (lang[0] == 'r') {
            EXPECT_EQ(tree.at("Привет.txt"), "Привет.txt");
            EXPECT_EQ(tree.at("Папка/Файл.txt"), "Папка/Файл.txt");
        } else {
            EXPECT_EQ(tree.count("Привет.txt"), 0u);
        }
    }
    for (const auto& [var, value] : saved) {
        if (value)
            setenv(var.c_str(), value->c_str(), 1);
        else
            unsetenv(var.c_str());
    }
}

TEST_F(ZipReader, FlippedByteFailsItsCrcAndLeavesNoFile) {
    const fs::path zip = tmp.Path() / "a.zip";
    Make({"zip", "-q", "-r", "-0", zip.string(), "."});
    ByteArray b = test::ReadBytes(zip);
    for (const TZipItem& it : test::ParseZip(b))
        if (it.name == "docs/lines.txt") b[it.localOffset + it.localSize + 100] ^= 0x20;
    test::WriteBytes(zip, b);
    const fs::path out = tmp.Path() / "out";
    const TRun r = ExtractAll(zip, out);
    EXPECT_TRUE(r.Has(kErrCrc));
    EXPECT_FALSE(fs::exists(out / "docs/lines.txt"));
    EXPECT_TRUE(fs::exists(out / "docs/deep/random.bin"));
    for (const auto& e : fs::recursive_directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().find("lines"), std::string::npos) << e.path();
}

// Whether Password passes the one-byte check of some traditionally encrypted entry of Zip.
bool SomeHeaderAccepts(const fs::path& zip, const std::string& password) {
    const ByteArray b = test::ReadBytes(zip);
    for (std::size_t p = 0; p + 30 <= b.size();) {
        if (GetLE32(&b[p]) != 0x04034b50) break;
        const std::uint16_t flags = GetLE16(&b[p + 6]);
        const std::size_t data = p + 30 + GetLE16(&b[p + 26]) + GetLE16(&b[p + 28]);
        const std::uint32_t packed = GetLE32(&b[p + 18]);
        if (data + 12 > b.size()) break;
        unsigned char head[24];
        std::memcpy(head + 12, &b[data], 12);
        if ((flags & 1) && decrypt_pw(head, flags, GetLE32(&b[p + 14]), password, GetLE32(&b[p + 10])))
            return true;
        // zip -0 stores the size after the data when it writes a descriptor: find the next header.
        std::size_t next = data + ((flags & 8) ? 12 : packed);
        while (next + 4 <= b.size() && GetLE32(&b[next]) != 0x04034b50 && GetLE32(&b[next]) != 0x02014b50)
            ++next;
        if (next + 4 > b.size() || GetLE32(&b[next]) != 0x04034b50) break;
        p = next;
    }
    return false;
}

TEST_F(ZipReader, TraditionalPasswordsRightAndWrong) {
    const fs::path zip = tmp.Path() / "p.zip";
    // A wrong password passes an entry's one-byte check in 1 of 256 cases; an empty entry then
    // "extracts". This run keeps to archives where the wrong password below fails every check.
    for (int tries = 0; tries < 50; ++tries) {
        fs::remove(zip);
        Make({"zip", "-q", "-r", "-0", "-P", "sécret", zip.string(), "."});
        if (!SomeHeaderAccepts(zip, "wrong")) break;
    }
    EXPECT_NE(test::ParseZip(test::ReadBytes(zip)).front().flags & 0x0008, 0) << "zip writes a descriptor";
    ExpectExact(zip, "right", "sécret");

    const fs::path out = tmp.Path() / "wrong";
    int asked = 0;
    const TRun r = ExtractAll(zip, out, {}, [&](TUnZip& u) {
        u.PasswordAttempts = 2;
        u.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                              bool&) {
            ++asked;
            pw = "wrong";
        };
    });
    EXPECT_EQ(asked, 2) << "asked once, the other entries fail without asking";
    EXPECT_TRUE(r.Has(kErrInvalidPassword));
    EXPECT_EQ(r.extracted, 2) << "the two folders";
    EXPECT_TRUE(Tree(out).empty());
}

TEST_F(ZipReader, APasswordFormPassingTheCheckByChanceGivesWayToTheNext) {
    // zip keys the entries with the password's UTF-8 bytes; the reader tries the ANSI form
    // first. Archives are made until that form passes some entry's one-byte check.
    const fs::path zip = tmp.Path() / "chance.zip";
    bool found = false;
    for (int tries = 0; tries < 3000 && !found; ++tries) {
        fs::remove(zip);
        Make({"zip", "-q", "-r", "-0", "-P", "sécret", zip.string(), "."});
        found = SomeHeaderAccepts(zip, UnicodeToAnsi("sécret"));
    }
    ASSERT_TRUE(found);
    ExpectExact(zip, "chance", "sécret");
}

TEST_F(ZipReader, HostileNamesAreRefusedAndTheOthersExtracted) {
    const fs::path zip = tmp.Path() / "evil.zip";
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for n in ['../x', '/tmp/kv-evil-x', 'a/../../x', 'good/ok.txt']: z.writestr(n, 'data')\n"
        "    i = zipfile.ZipInfo('link'); i.create_system = 3; i.external_attr = (0o120777 << 16)\n"
        "    z.writestr(i, '/etc/passwd')\n";
    Make({"python3", "-c", script, zip.string()});
    const fs::path root = tmp.Path() / "t";
    const fs::path out = root / "out";
    const TRun r = ExtractAll(zip, out);
    EXPECT_TRUE(r.Has(kErrInvalidFileName));
    EXPECT_EQ(r.extracted, 2);
    EXPECT_EQ(test::ReadWholeFile(out / "good/ok.txt"), "data");
    EXPECT_FALSE(fs::exists("/tmp/kv-evil-x"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "x"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
    EXPECT_EQ(test::ReadWholeFile(out / "link"), "/etc/passwd");
}

TEST_F(ZipReader, AnEntryRefusedForItsPathReportsThatAlone) {
    const fs::path zip = tmp.Path() / "planted.zip";
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    z.writestr('dirlink/evil.txt', 'through?')\n"
                               "    z.writestr('ok.txt', 'fine')\n";
    Make({"python3", "-c", script, zip.string()});
    const fs::path outside = tmp.Path() / "outside";
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(outside);
    fs::create_directories(out);
    fs::create_directory_symlink(outside, out / "dirlink");
    const TRun r = ExtractAll(zip, out);
    EXPECT_EQ(r.extracted, 1);
    EXPECT_FALSE(fs::exists(outside / "evil.txt"));
    // One number for the refused entry: its own, never a CRC failure besides.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0], kErrCrc);
}

TEST_F(ZipReader, AFolderInAFilesPlaceIsReportedAndKept) {
    const fs::path zip = tmp.Path() / "over.zip";
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    z.writestr('sub/name.txt', 'file data ' * 20)\n"
                               "    z.writestr('ok.txt', 'fine')\n";
    Make({"python3", "-c", script, zip.string()});
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(out / "sub/name.txt");
    test::WriteBytes(out / "sub/name.txt/inside", test::TextBytes(10));
    const TRun r = ExtractAll(zip, out);
    EXPECT_EQ(r.extracted, 1);
    EXPECT_EQ(r.errors, std::vector<int>{kErrIsDirectory});
    EXPECT_TRUE(fs::is_directory(out / "sub/name.txt"));
    EXPECT_TRUE(fs::exists(out / "sub/name.txt/inside"));
    EXPECT_EQ(test::ReadWholeFile(out / "ok.txt"), "fine");
    // Nothing half-made is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out / "sub"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"name.txt"});
}

// What already holds an entry's name gets the same answer whether the file system makes
// nameless files or the files take a temporary name first: a file or a link is replaced (the
// link's target untouched), a folder is reported under its own number and kept, and no
// temporary name is left anywhere.
TEST_F(ZipReader, WhatHoldsANameGetsTheSameAnswerOnEveryFileSystem) {
    const fs::path zip = tmp.Path() / "names.zip";
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    for n in ['new.txt', 'file.txt', 'link.txt', 'folder.txt', 'last.txt']:\n"
                               "        z.writestr('d/' + n, n * 20)\n";
    Make({"python3", "-c", script, zip.string()});
    for (const bool nameless : {true, false}) {
        SCOPED_TRACE(nameless ? "nameless" : "named");
        TSafeOutputFile::SetNamelessFiles(nameless);
        const fs::path root = tmp.Path() / (nameless ? "nameless" : "named");
        const fs::path out = root / "out";
        tmp.WriteFile((nameless ? "nameless" : "named") + std::string("/victim"), "keep");
        fs::create_directories(out / "d/folder.txt");
        test::WriteBytes(out / "d/folder.txt/inside", test::TextBytes(3));
        test::WriteBytes(out / "d/file.txt", test::TextBytes(7));
        fs::create_symlink(root / "victim", out / "d/link.txt");
        const TRun r = ExtractAll(zip, out);
        EXPECT_EQ(r.extracted, 4);
        EXPECT_EQ(r.errors, std::vector<int>{kErrIsDirectory});
        EXPECT_EQ(test::ReadWholeFile(root / "victim"), "keep");
        for (const char* n : {"new.txt", "file.txt", "link.txt", "last.txt"}) {
            std::string want;
            for (int i = 0; i < 20; ++i)
                want += n;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "d" / n))) << n;
            EXPECT_EQ(test::ReadWholeFile(out / "d" / n), want) << n;
        }
        EXPECT_TRUE(fs::exists(out / "d/folder.txt/inside"));
        std::size_t names = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            EXPECT_NE(e.path().filename().string().rfind(".kvz", 0), 0u) << e.path();
            ++names;
        }
        EXPECT_EQ(names, 7u); // d, its four files, the folder and what is inside it
    }
    TSafeOutputFile::SetNamelessFiles(true);
}

// Entries no tool here writes, wrapped by the test kit: the legacy methods, strong encryption,
// and AES fields the reader must refuse.
class ZipReaderEntries : public ::testing::Test {
protected:
    TRun Run(const std::vector<TZipItem>& items, const std::string& password = {}) {
        const fs::path zip = tmp.Path() / "built.zip";
        test::WriteBytes(zip, test::BuildZip(items));
        return ExtractAll(zip, tmp.Path() / "out", password);
    }
    std::string Out(const std::string& name) { return test::ReadWholeFile(tmp.Path() / "out" / name); }
    test::TTempFolder tmp;
};

TZipItem Item(const std::string& name, const ByteArray& plain, std::uint16_t method, ByteArray data) {
    TZipItem it;
    it.name = name;
    it.method = method;
    it.crc = test::Crc32Of(plain);
    it.usize = plain.size();
    it.data = std::move(data);
    return it;
}

ByteArray StrongEncrypt(const ByteArray& plain, std::uint16_t alg, const std::string& password) {
    TElZipStrongEncryptionEncryptingUnit unit;
    unit.SetEncryptionAlgorithm(alg);
    unit.SetUseTripleDES(false);
    unit.SetPassword(password);
    ByteArray out;
    unit.SetOutputEvent([&](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        out.insert(out.end(), b + i, b + i + n);
    });
    unit.InitializeProcessing();
    unit.ProcessBlock(plain.data(), 0, static_cast<std::int32_t>(plain.size()));
    unit.FinalizeProcessing();
    return out;
}

TZipItem StrongItem(TZipItem it, std::uint16_t alg, const std::string& password) {
    it.flags = 0x0041;
    it.version = 51;
    it.extra = {0x17,
                0,
                8,
                0,
                2,
                0,
                static_cast<std::uint8_t>(alg),
                static_cast<std::uint8_t>(alg >> 8),
                static_cast<std::uint8_t>(StrongDefaultKeyBits(alg)),
                static_cast<std::uint8_t>(StrongDefaultKeyBits(alg) >> 8),
                1,
                0};
    it.data = StrongEncrypt(it.data, alg, password);
    return it;
}

TEST_F(ZipReaderEntries, LegacyMethodsAndStrongEncryption) {
    const ByteArray text = test::TextBytes(3000);
    const ByteArray bin = test::RandomBytes(5000, 3);
    std::vector<TZipItem> items = {
        Item("shrunk.txt", text, 1, test::ShrinkEncode(text)),
        Item("reduced.txt", text, 5, test::ReduceEncode(text, 4)),
        Item("imploded.txt", text, 6, test::ImplodeEncode(text, 0x0006)),
        StrongItem(Item("strong-stored.bin", bin, 0, bin), kZipAlgAes256, "pw"),
        StrongItem(Item("strong-3des.bin", bin, 0, bin), kZipAlg3Des168, "pw"),
        StrongItem(Item("strong-shrunk.txt", text, 1, test::ShrinkEncode(text)), kZipAlgAes128, "pw"),
    };
    items[2].flags = 0x0006;
    const TRun r = Run(items, "pw");
    EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " first " << (r.errors.empty() ? 0 : r.errors[0]);
    EXPECT_EQ(r.extracted, 6);
    for (const char* name : {"shrunk.txt", "reduced.txt", "imploded.txt", "strong-shrunk.txt"})
        EXPECT_EQ(Out(name), std::string(text.begin(), text.end())) << name;
    for (const char* name : {"strong-stored.bin", "strong-3des.bin"})
        EXPECT_EQ(Out(name), std::string(bin.begin(), bin.end())) << name;
}

TEST_F(ZipReaderEntries, StrongEntryWithAFlippedByteFailsItsCrc) {
    const ByteArray bin = test::RandomBytes(5000, 4);
    TZipItem it = StrongItem(Item("s.bin", bin, 0, bin), kZipAlgAes128, "pw");
    it.data[it.data.size() - 100] ^= 1;
    const TRun r = Run({it}, "pw");
    EXPECT_TRUE(r.Has(kErrCrc));
    EXPECT_FALSE(fs::exists(tmp.Path() / "out/s.bin"));
}

TEST_F(ZipReaderEntries, UnknownEncryptionFormsAreRefused) {
    const ByteArray d = test::Bytes("data");
    TZipItem aes = Item("aes4.bin", d, 99, d);
    aes.flags = 1;
    aes.extra = test::AesExtra(2, 4, 0);
    TZipItem blowfish = StrongItem(Item("bf.bin", d, 0, d), kZipAlgAes128, "pw");
    blowfish.extra[6] = 0x20;
    blowfish.extra[7] = 0x67;
    TZipItem plain = Item("plain.txt", d, 0, d);
    const TRun r = Run({aes, blowfish, plain}, "pw");
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), kErrUnsupportedEncryption), 2);
    EXPECT_EQ(r.extracted, 1);
    EXPECT_EQ(Out("plain.txt"), "data");
}

TEST_F(ZipReaderEntries, UnsupportedMethodFailsOnlyItsEntry) {
    const ByteArray d = test::Bytes("data");
    const TRun r = Run({Item("odd.bin", d, 19, d), Item("plain.txt", d, 0, d)});
    EXPECT_TRUE(r.Has(kErrUnsupportedMethod));
    EXPECT_FALSE(fs::exists(tmp.Path() / "out/odd.bin"));
    EXPECT_EQ(Out("plain.txt"), "data");
}

// Lengths that run past the data: every such header ends cleanly with a numbered error.
TEST_F(ZipReaderEntries, LengthsBeyondTheDataAreCorruptNotRead) {
    const ByteArray d = test::Bytes("some data here");
    const ByteArray good = test::BuildZip({Item("a.txt", d, 0, d), Item("b.txt", d, 0, d)});
    const std::vector<TZipItem> parsed = test::ParseZip(good);
    struct Row {
        const char* label;
        std::size_t at; // offset of a 16-bit or 32-bit field to set
        std::uint32_t value;
        int width;
    };
    const std::size_t c0 = parsed[0].centralOffset, c1 = parsed[1].centralOffset, l1 = parsed[1].localOffset;
    const std::vector<Row> rows = {
        {"central name length", c1 + 28, 0xFFFF, 2},    {"central extra length", c1 + 30, 0xFFF0, 2},
        {"central comment length", c0 + 32, 0xFFFF, 2}, {"local name length", l1 + 26, 0xFFFF, 2},
        {"local extra length", l1 + 28, 0x8000, 2},     {"packed size", c1 + 20, 0x7FFFFFF0, 4},
        {"local offset", c1 + 42, 0x7FFFFFF0, 4},
    };
    for (const Row& row : rows) {
        ByteArray b = good;
        if (row.width == 2)
            PutLE16(&b[row.at], static_cast<std::uint16_t>(row.value));
        else
            PutLE32(&b[row.at], row.value);
        const fs::path zip = tmp.Path() / "bad.zip";
        test::WriteBytes(zip, b);
        const fs::path out = tmp.Path() / "bad" / row.label;
        const TRun r = ExtractAll(zip, out);
        EXPECT_FALSE(r.errors.empty()) << row.label;
        EXPECT_EQ(test::ReadWholeFile(out / "a.txt"), "some data here") << row.label;
        EXPECT_FALSE(fs::exists(out / "b.txt") && test::ReadWholeFile(out / "b.txt") != "some data here")
            << row.label;
    }
}

// Zip64 end records whose numbers are garbage never turn into offsets by wrapping around.
TEST_F(ZipReaderEntries, GarbageZip64EndRecords) {
    const ByteArray d = test::Bytes("some data here");
    const ByteArray good = test::BuildZip({Item("a.txt", d, 0, d)});
    for (const std::uint64_t value : {0x8000000000000001ull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFF0ull}) {
        ByteArray b(good.begin(), good.end() - 22);
        ByteArray end64(56 + 20, 0);
        PutLE32(&end64[0], kEnd64Sig);
        PutLE64(&end64[40], value); // directory size
        PutLE64(&end64[48], value); // directory offset
        PutLE32(&end64[56], kLocator64Sig);
        PutLE64(&end64[64], value); // where the Zip64 end record is
        b.insert(b.end(), end64.begin(), end64.end());
        b.insert(b.end(), good.end() - 22, good.end());
        const fs::path zip = tmp.Path() / "garbage64.zip";
        test::WriteBytes(zip, b);
        const TRun r = ExtractAll(zip, tmp.Path() / "g64", {}, [](TUnZip& u) {
            u.OnCorruptZipHeader = [](TObject*, THeaderTypeState, bool& cancel) { cancel = false; };
        });
        EXPECT_LE(r.extracted, 1);
    }
}

// A Zip64 offset near the top of the 64-bit range in a directory that spans several disks
// (no file bounds it there), with and without a stub in front: the reader's sums never wrap;
// the entry is reported damaged and the run ends cleanly.
TEST(ZipReaderZip64Offsets, HugeOffsetsOverSeveralDisksAreDamaged) {
    struct TRow {
        std::uint64_t offset;
        std::size_t stub;
    };
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    for (const TRow row :
         {TRow{static_cast<std::uint64_t>(top), 0}, TRow{static_cast<std::uint64_t>(top), 100},
          TRow{static_cast<std::uint64_t>(top - 29), 0}, TRow{static_cast<std::uint64_t>(top - 29), 100}}) {
        const ByteArray d = test::Bytes("some data here");
        TZipItem it = Item("a.txt", d, 0, d);
        it.extra = {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        PutLE64(&it.extra[4], row.offset);
        ByteArray b = test::BuildZip({it});
        const std::size_t eocd = b.size() - 22;
        const std::size_t central = GetLE32(&b[eocd + 16]);
        PutLE32(&b[central + 42], 0xFFFFFFFFu); // the offset is in the Zip64 field
        PutLE16(&b[central + 34], 1);           // on the second disk
        PutLE16(&b[eocd + 4], 1);               // the last of two disks
        PutLE16(&b[eocd + 6], 1);
        b.insert(b.begin(), row.stub, 0x5A);
        TMemoryStream32 archive;
        archive.Write(b.data(), static_cast<std::int64_t>(b.size()));
        archive.SetPosition(0);
        TUnZip reader;
        std::vector<int> errors;
        reader.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&,
                             std::int32_t code) { errors.push_back(code); };
        reader.SetFileSpec({"*"});
        reader.SetArcType(reader.GetArcType(&archive));
        ASSERT_TRUE(Zip_ArcType.Contains(reader.ArcType())) << row.offset << " " << row.stub;
        reader.WriteMethod = faNul;
        TMStream32* in = &archive;
        EXPECT_EQ(reader.UnBase_Execute(in, nullptr), 0) << row.offset << " " << row.stub;
        EXPECT_NE(std::find(errors.begin(), errors.end(), kErrBadFileHeader), errors.end())
            << row.offset << " " << row.stub;
    }
}

// Inputs the fuzz target once failed on (tests/fixtures/zipreader/fuzz-*.bin): each runs the
// target's path (recognition in memory, every entry to nowhere) and ends cleanly.
TEST(ZipReaderFuzzFinds, EndCleanly) {
    for (int i = 1;; ++i) {
        const fs::path p = test::FixturePath("zipreader/fuzz-" + std::to_string(i) + ".bin");
        if (!fs::exists(p)) {
            EXPECT_GT(i, 1);
            break;
        }
        const std::string bytes = test::ReadWholeFile(p);
        TMemoryStream32 archive;
        archive.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        archive.SetPosition(0);
        TUnZip reader;
        reader.SetFileSpec({"*"});
        reader.SetPassword("password");
        reader.OnCorruptZipHeader = [](TObject*, THeaderTypeState, bool& cancel) { cancel = false; };
        reader.SetArcType(reader.GetArcType(&archive));
        reader.WriteMethod = faNul;
        TMStream32* in = &archive;
        EXPECT_GE(reader.UnBase_Execute(in, nullptr), 0) << p;
    }
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// One AES entry that fails (wrong password, damaged data) fails alone: the plain file and
// folder behind it extract.
TEST_F(ZipReader, AFailedAesEntryFailsAlone) {
    const fs::path zip = tmp.Path() / "mixed.zip";
    Make({"7z", "a", "-tzip", "-mem=AES256", "-psecret", zip.string(), "hello.txt"});
    Make({"zip", "-q", "-r", zip.string(), "docs", "empty"});
    ByteArray damaged = test::ReadBytes(zip);
    for (const TZipItem& it : test::ParseZip(damaged))
        if (it.name == "hello.txt") damaged[it.localOffset + it.localSize + 20] ^= 0x01;
    const fs::path zipDamaged = tmp.Path() / "mixed-damaged.zip";
    test::WriteBytes(zipDamaged, damaged);
    struct Row {
        const char* label;
        fs::path zip;
        std::string password;
        int error;
    };
    for (const Row& row : {Row{"wrong password", zip, "wrong", kErrInvalidPassword},
                           Row{"damaged data", zipDamaged, "secret", kErrCrc}}) {
        const fs::path out = tmp.Path() / row.label;
        const TRun r = ExtractAll(row.zip, out, {}, [&](TUnZip& u) {
            u.PasswordAttempts = 1;
            u.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&,
                                  TSeedKeyRecord&, bool&) { pw = row.password; };
        });
        EXPECT_TRUE(r.Has(row.error)) << row.label;
        // The AES entry's own failure, and no other.
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), kErrCrc), 1) << row.label;
        EXPECT_FALSE(fs::exists(out / "hello.txt")) << row.label;
        std::map<std::string, std::string> expected = Tree(src);
        expected.erase("hello.txt");
        EXPECT_EQ(Tree(out), expected) << row.label;
        EXPECT_TRUE(fs::is_directory(out / "docs/deep")) << row.label;
    }
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// An entry's output must have its declared size, whatever its CRC field says: a CRC of 0
// matches no output at all.
TEST_F(ZipReaderEntries, OutputOfAnotherSizeThanDeclaredFails) {
    test::TBitWriter badSet; // the follower set of byte 255 holds 33 bytes: more than a set can
    badSet.Put(33, 6);
    for (int i = 0; i < 40; ++i)
        badSet.PutByte('q');
    const ByteArray ten = test::Bytes("0123456789");
    struct Row {
        const char* name;
        std::uint16_t method;
        std::uint32_t crc;
        std::uint64_t usize;
        ByteArray data;
    };
    const std::vector<Row> rows = {
        {"reduced-bad-set.txt", 5, 0, 100, badSet.Finish()},
        {"stored-no-data.txt", 0, 0, 5, {}},
        {"stored-long.txt", 0, test::Crc32Of(ten), 5, ten},
    };
    std::vector<TZipItem> items;
    for (const Row& row : rows) {
        TZipItem it = Item(row.name, {}, row.method, row.data);
        it.crc = row.crc;
        it.usize = row.usize;
        items.push_back(it);
    }
    items.push_back(Item("good.txt", ten, 0, ten));
    const TRun r = Run(items);
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), kErrCrc), 3);
    for (const Row& row : rows)
        EXPECT_FALSE(fs::exists(tmp.Path() / "out" / row.name)) << row.name;
    EXPECT_EQ(Out("good.txt"), "0123456789");
    EXPECT_EQ(r.extracted, 1);
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// A full disk: Extract answers the entries written, and each failed one leaves nothing.
TEST_F(ZipReader, ADiskFullRunCountsOnlyWhatWasWritten) {
    const fs::path zip = tmp.Path() / "five.zip";
    std::vector<std::string> argv = {"zip", "-q", "-0", "-j", zip.string()};
    for (int i = 1; i <= 5; ++i) {
        const ByteArray rnd = test::RandomBytes(100003, static_cast<std::uint32_t>(i));
        const std::string name = "f" + std::to_string(i) + ".bin";
        tmp.WriteFile(name, std::string(rnd.begin(), rnd.end()));
        argv.push_back((tmp.Path() / name).string());
    }
    Make(argv);
    // Room for two of the files.
    const fs::path small = tmp.Path() / "small";
    test::TSmallFileSystem fsys(small, 256 * 1024);
    if (!fsys.Mounted()) GTEST_SKIP() << "mounting a small file system is not allowed here";
    const TRun r = ExtractAll(zip, small);
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), kErrDiskFull), 3);
    EXPECT_EQ(r.extracted, 2);
    EXPECT_EQ(test::FilesIn(small), 2u);
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// A file that is no archive, or whose directory is not where its end record points, is
// reported; an empty archive is not. (An end record with one wrong field is repaired by
// recognition and reads normally.)
TEST_F(ZipReaderEntries, FilesWithoutAReadableDirectoryAreReported) {
    const ByteArray d = test::Bytes("some data here");
    const ByteArray good = test::BuildZip({Item("a.txt", d, 0, d)});
    const std::size_t end = good.size() - 22;
    struct Row {
        const char* label;
        ByteArray bytes;
        bool reported;
    };
    std::vector<Row> rows = {
        {"text", test::Bytes("just some text, no archive at all\n"), true},
        {"zeros", ByteArray(5000, 0), true},
        {"directory offset and size past the end", good, true},
        {"end record alone", ByteArray(good.begin() + static_cast<std::ptrdiff_t>(end), good.end()), true},
        {"local headers only", ByteArray(good.begin(), good.begin() + 44), true},
        {"empty archive", ByteArray(good.begin() + static_cast<std::ptrdiff_t>(end), good.end()), false},
    };
    PutLE32(&rows[2].bytes[end + 12], 0x00100000);
    PutLE32(&rows[2].bytes[end + 16], 0x00100000);
    PutLE32(&rows[3].bytes[16], 0x00100000);
    for (const int at : {8, 10, 12, 16})
        PutLE16(&rows[5].bytes[static_cast<std::size_t>(at)], 0);
    for (const Row& row : rows) {
        const fs::path zip = tmp.Path() / "x.zip";
        test::WriteBytes(zip, row.bytes);
        const TRun r = ExtractAll(zip, tmp.Path() / "out" / row.label);
        EXPECT_EQ(r.extracted, 0) << row.label;
        EXPECT_EQ(!r.errors.empty(), row.reported)
            << row.label << " " << (r.errors.empty() ? 0 : r.errors[0]);
    }
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// Entries that share bytes of the archive: the directory is refused whole and nothing is
// written.
TEST_F(ZipReaderEntries, OverlappingEntriesAreRefused) {
    const ByteArray d = test::Bytes("some data here");
    const ByteArray good =
        test::BuildZip({Item("a.txt", d, 0, d), Item("b.txt", d, 0, d), Item("c.txt", d, 0, d)});
    const std::vector<TZipItem> parsed = test::ParseZip(good);
    struct Row {
        const char* label;
        std::function<void(ByteArray&)> change;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"untouched", [](ByteArray&) {}, false},
        // Many records over one local header: what a small file that writes gigabytes does.
        {"shared local header",
         [&](ByteArray& b) {
             PutLE32(&b[parsed[1].centralOffset + 42], 0);
             PutLE32(&b[parsed[2].centralOffset + 42], 0);
         },
         true},
        // The first entry's data runs over the second's header.
        {"data over the next header",
         [&](ByteArray& b) {
             const auto longer = static_cast<std::uint32_t>(d.size() + parsed[1].localSize);
             PutLE32(&b[parsed[0].centralOffset + 20], longer);
             PutLE32(&b[parsed[0].centralOffset + 24], longer);
         },
         true},
    };
    for (const Row& row : rows) {
        ByteArray b = good;
        row.change(b);
        const fs::path zip = tmp.Path() / "overlap.zip";
        test::WriteBytes(zip, b);
        const fs::path out = tmp.Path() / "out" / row.label;
        const TRun r = ExtractAll(zip, out);
        EXPECT_EQ(r.Has(kErrBadFileHeader), row.refused) << row.label;
        EXPECT_EQ(r.extracted, row.refused ? 0 : 3) << row.label;
        EXPECT_EQ(test::FilesIn(out), row.refused ? 0u : 3u) << row.label;
    }
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// Bytes of the heap in use (the sanitizer's count in the test build).
std::int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

// An LZMA entry whose properties ask for a 1.5 GB dictionary decodes with one of its own size.
TEST_F(ZipReader, AnLzmaDictionaryIsBoundedByTheEntrysSize) {
    const fs::path zip = tmp.Path() / "lzma.zip";
    // More than 1 MB packed: the entry streams through the codec's worker while progress is
    // reported.
    const ByteArray rnd = test::RandomBytes(1300000, 11);
    tmp.WriteFile("big.bin", std::string(rnd.begin(), rnd.end()));
    Make({"python3", "-c",
          "import sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA) as z: z.write(sys.argv[2], 'big.bin')\n",
          zip.string(), (tmp.Path() / "big.bin").string()});
    ByteArray b = test::ReadBytes(zip);
    const std::vector<TZipItem> items = test::ParseZip(b);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].method, 14);
    ASSERT_GT(items[0].data.size(), 1u << 20);
    PutLE32(&b[items[0].localOffset + items[0].localSize + 5], 1536u << 20);
    test::WriteBytes(zip, b);

    const std::int64_t before = HeapInUse();
    std::int64_t peak = before;
    const fs::path out = tmp.Path() / "out";
    const TRun r = ExtractAll(zip, out, {}, [&](TUnZip& u) {
        u.OnProgress = [&](TObject*, std::uint8_t, std::uint8_t) { peak = std::max(peak, HeapInUse()); };
    });
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.extracted, 1);
    EXPECT_EQ(test::ReadBytes(out / "big.bin"), rnd);
    EXPECT_GT(peak, before) << "progress was reported while the entry was decoded";
    EXPECT_LT(peak - before, 64 << 20);
}

} // namespace
} // namespace kv
