// The ZOO reader. No ZOO tool is in the distribution, so a helper here writes the archives:
// stored, LZW (a small encoder below) and "-lh5-" entries; unar reads the same archives as a
// second opinion.
//
// Layout written (little-endian): a 43-byte archive header (text, tag FDC4A7DC, START 43,
// Minus -43, version 2.1, type 1), then per entry a 56-byte directory entry (type 2: the
// 51-byte fixed part, variable-part length 0, time zone 127, directory CRC 0) followed by its
// data, and a final directory entry with Next 0.
#include "formats/other/nbkUnZoo.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "formats/other/nbkLzh5.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// ZOO's LZW: codes of 9 to 13 bits, least significant bit first, 256 clear, 257 end. The
// encoder follows the decoder's table so that both change width on the same code. ClearAt:
// the decoder's next free entry at which the encoder clears the table.
std::string LzwEncode(const std::string& data, int ClearAt = 8192) {
    // acc collects bits with the oldest at the bottom. At most 7 bits stay between calls, so
    // adding a 13-bit code makes 20 and never overflows 32 bits.
    std::string out;
    std::uint32_t acc = 0;
    int accBits = 0;
    // dfree is the next free entry as the decoder sees it, efree as the encoder does. The encoder
    // can enter a string as soon as it writes the prefix, the decoder one code later, so efree
    // runs one ahead: after the first data code efree is 259 while dfree is still 258. Code width
    // must follow dfree, or the two sides would switch at different codes.
    int nbits = 9, maxcode = 512, dfree = 258;
    bool first = true;
    // Key: code of the string so far and the byte that follows it. Value: the code of the longer
    // string.
    std::map<std::pair<int, int>, int> dict;
    int efree = 258;
    auto put = [&](int code) {
        acc |= static_cast<std::uint32_t>(code) << accBits;
        accBits += nbits;
        while (accBits >= 8) {
            out.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            accBits -= 8;
        }
    };
    // The decoder's bookkeeping after it took a data code.
    auto decoderTook = [&]() {
        // The first data code after a clear has no string before it to extend, so the decoder adds
        // no entry and dfree stays put.
        if (first) {
            first = false;
            return;
        }
        // The width grows as soon as the next free entry no longer fits it. After a clear, the
        // 255th data code brings dfree to 512, so the 256th is written with 10 bits. Growth stops
        // at 13 bits.
        if (++dfree >= maxcode && nbits < 13) {
            ++nbits;
            maxcode <<= 1;
        }
    };
    auto clear = [&]() {
        // The clear code goes out at the old width, since the decoder is still reading at that
        // width; the reset to 9 bits must come after it.
        put(256);
        nbits = 9;
        maxcode = 512;
        dfree = 258;
        efree = 258;
        first = true;
        dict.clear();
    };
    // The stream opens with a clear code even for empty data, which gives 256 and 257 at 9 bits
    // each: bytes 00 03 02.
    clear();
    if (!data.empty()) {
        int w = static_cast<unsigned char>(data[0]);
        for (std::size_t i = 1; i < data.size(); ++i) {
            const int c = static_cast<unsigned char>(data[i]);
            const auto it = dict.find({w, c});
            // Keep extending the match while the longer string is known. For "aaaa" the codes are
            // 97, 258, 97: 258 is entered when the first 97 is written and used at once, before
            // the decoder has it, which is the code == FreeCode case.
            if (it != dict.end()) {
                w = it->second;
                continue;
            }
            put(w);
            decoderTook();
            dict[{w, c}] = efree++;
            w = c;
            // With the default ClearAt the newest entry here is number 8192, which would need 14
            // bits. It is never written, because w is now a single byte that is flushed and the
            // table cleared right after. A ClearAt above 8192 would lose that guarantee.
            if (dfree >= ClearAt) {
                put(w);
                decoderTook();
                clear();
                // The flushed w already covered data[i], so matching restarts at the byte after
                // it. If there is none, -1 tells the code after the loop that nothing is pending.
                if (++i >= data.size()) {
                    w = -1;
                    break;
                }
                w = static_cast<unsigned char>(data[i]);
            }
        }
        if (w >= 0) {
            put(w);
            // Counted for the last string too, because it may widen the codes and the end code
            // must go out at the width the decoder then expects.
            decoderTook();
        }
    }
    put(257);
    if (accBits > 0) out.push_back(static_cast<char>(acc & 0xFF));
    return out;
}

std::uint16_t Crc16Of(const std::string& s) {
    std::uint16_t crc = 0;
    Crc16_buf(s.data(), s.size(), crc);
    return crc;
}

// Packs data with TLzhEncoder from memory to memory. The callbacks hold references to locals, so
// enc must run within this call. A failed expectation marks the test as failed but the bytes so
// far are still returned.
std::string Lh5(const std::string& data) {
    TLzhEncoder enc;
    std::size_t pos = 0;
    std::string out;
    TLzhEncIO io;
    io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        // Clamped to what is left, so reading at the end of data returns 0.
        const std::size_t n = std::min(static_cast<std::size_t>(count), data.size() - pos);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    };
    io.Write = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
        return count;
    };
    io.InputSize = static_cast<std::int64_t>(data.size());
    EXPECT_TRUE(enc.Encode(io));
    EXPECT_FALSE(enc.Unpackable());
    return out;
}

// One archive member. Method is 0 for stored, 1 for LZW and 2 for "-lh5-". Names in the variable
// part have one-byte lengths that include the NUL, so longName and dir may have at most 254
// characters.
struct TZooItem {
    std::string name;
    std::string data;
    int method = 0;
    bool deleted = false;
    // The variable part: a long name and a folder.
    std::string longName = {};
    std::string dir = {};
};

constexpr std::uint32_t kTag = 0xFDC4A7DC;
constexpr std::size_t kEntrySize = 56;

// A null item gives the closing entry: tag, type and time zone, with Next and the other fields
// zero. The CRC and size at 18 and 20 are of the unpacked data, the size at 24 of the packed data.
std::string ZooDirEntryBytes(const TZooItem* item, std::uint32_t next, std::uint32_t offset,
                             std::uint32_t packed) {
    std::string e(kEntrySize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(e.data());
    PutLE32(p, kTag);
    p[4] = 2;
    if (item) {
        p[5] = static_cast<unsigned char>(item->method);
        PutLE32(p + 6, next);
        PutLE32(p + 10, offset);
        PutLE16(p + 14, 0x5A21); // 2025-01-01
        PutLE16(p + 16, 0x5C2E); // 11:33:28
        PutLE16(p + 18, Crc16Of(item->data));
        PutLE32(p + 20, static_cast<std::uint32_t>(item->data.size()));
        PutLE32(p + 24, packed);
        p[28] = 2;
        p[29] = item->method == 2 ? 1 : 0;
        p[30] = item->deleted ? 1 : 0;
        // At most 12 bytes, so the byte at 50 stays a terminating NUL and the variable-part length
        // at 51 is not overwritten.
        std::memcpy(p + 38, item->name.data(), std::min<std::size_t>(item->name.size(), 12));
    }
    p[53] = 127; // time zone unknown
    if (item && (!item->longName.empty() || !item->dir.empty())) {
        // Lengths count the names' terminating NULs; then system id 0 (Unix), attributes,
        // version flag and version.
        std::string v;
        v.push_back(static_cast<char>(item->longName.empty() ? 0 : item->longName.size() + 1));
        v.push_back(static_cast<char>(item->dir.empty() ? 0 : item->dir.size() + 1));
        if (!item->longName.empty()) v += item->longName + '\0';
        if (!item->dir.empty()) v += item->dir + '\0';
        v += std::string(9, '\0');
        // Written before e grows, since appending may move the string's buffer and leave p
        // dangling. For a 28-character long name and the folder "docs/notes" the length is 2 + 29
        // + 11 + 9 = 51.
        PutLE16(p + 51, static_cast<std::uint16_t>(v.size()));
        e += v;
    }
    return e;
}

std::string BuildZoo(const std::vector<TZooItem>& items) {
    std::string a(43, '\0');
    std::memcpy(a.data(), "ZOO 2.10 Archive.\x1a", 18);
    auto* h = reinterpret_cast<unsigned char*>(a.data());
    PutLE32(h + 20, kTag);
    PutLE32(h + 24, 43);
    // START and Minus add up to zero, which lets a reader check the header.
    PutLE32(h + 28, static_cast<std::uint32_t>(-43));
    h[32] = 2;
    h[33] = 1;
    h[34] = 1;
    for (const TZooItem& it : items) {
        std::string packed;
        if (it.method == 0) packed = it.data;
        if (it.method == 1) packed = LzwEncode(it.data);
        if (it.method == 2 && !it.data.empty()) packed = Lh5(it.data);
        const auto at = static_cast<std::uint32_t>(a.size());
        // A trial entry built just for its length, which depends on the names but not on the
        // offsets. With a 5-byte stored file first, the entry is at 43, its data at 99 and the
        // next entry at 104.
        const std::size_t entrySize = ZooDirEntryBytes(&it, 0, 0, 0).size();
        const auto offset = static_cast<std::uint32_t>(at + entrySize);
        const auto next = static_cast<std::uint32_t>(offset + packed.size());
        a += ZooDirEntryBytes(&it, next, offset, static_cast<std::uint32_t>(packed.size()));
        a += packed;
    }
    // The last item's Next points here, and the zero Next of this entry ends the chain.
    a += ZooDirEntryBytes(nullptr, 0, 0, 0);
    return a;
}

// A scratch folder with one archive and one output folder. root must stay the first member,
// because arc and out are initialised from it.
struct TZooRun {
    TTempFolder root;
    fs::path arc = root.Path() / "a.zoo";
    fs::path out = root.Path() / "out";
    std::vector<int> codes;

    std::int32_t Extract(const std::string& archive) {
        // The temporary stream is closed at the end of this statement, so the archive is complete
        // on disk before the reader opens it.
        std::ofstream(arc, std::ios::binary) << archive;
        fs::remove_all(out);
        TUnZoo r;
        // Codes add up over repeated calls on one TZooRun, whereas the output folder is emptied
        // for each call.
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        r.SetArchiveFile(arc.string());
        r.SetExtractDir(out.string());
        r.SetFileSpec({"*"});
        return r.Extract();
    }
    static std::map<std::string, std::string> Files(const fs::path& dir) {
        std::map<std::string, std::string> files;
        // A missing folder counts as no files, so a run that extracted nothing can be compared
        // like the others. Empty folders do not show up in the result.
        if (!fs::exists(dir)) return files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
        return files;
    }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

TEST(ZooReader, ExtractsWhatUnarExtracts) {
    const std::vector<TZooItem> items = {
        {"stored.txt", "stored bytes\n", 0},
        {"lzw.txt", TextBytes(60000, 131), 1},
        {"lzwrnd.bin", RandomBytes(30000, 132), 1}, // fills the table: FreeCode reaches 8,192
        {"runs.bin", std::string(20000, 'a'), 1},   // code == FreeCode over and over
        {"empty.txt", "", 1},                       // clear code, then end code
        {"lh5.txt", TextBytes(50000, 133), 2},
        {"deleted.txt", "still here", 0, true},
    };
    std::map<std::string, std::string> want;
    for (const TZooItem& it : items)
        want[it.name] = it.data;
    TZooRun r;
    // The count includes deleted.txt: the reader is expected to extract entries marked as deleted,
    // while the comparison with unar leaves them out.
    EXPECT_EQ(r.Extract(BuildZoo(items)), static_cast<std::int32_t>(items.size()));
    EXPECT_EQ(TZooRun::Files(r.out), want);
    EXPECT_TRUE(r.codes.empty());

    // The peer gets the same archive without the entry that fills the table and the long run
    // of one byte: unar 1.10 crashes on both.
    std::vector<TZooItem> forPeer;
    for (const TZooItem& it : items)
        if (it.name != "lzwrnd.bin" && it.name != "runs.bin" && !it.deleted) forPeer.push_back(it);
    want.erase("lzwrnd.bin");
    want.erase("runs.bin");
    want.erase("deleted.txt");
    std::ofstream(r.arc, std::ios::binary) << BuildZoo(forPeer);
    TTempFolder peer;
    // -D keeps unar from adding a folder around the files, which would change the relative paths
    // compared below.
    ASSERT_EQ(RunTool({"unar", "-q", "-D", "-o", peer.Str(), r.arc.string()}), 0);
    const std::map<std::string, std::string> byPeer = TZooRun::Files(peer.Path());
    EXPECT_EQ(byPeer, want);
}

// Long names and folders from the variable part of a directory entry; a folder that climbs
// out is refused like any other name.
TEST(ZooReader, LongNamesAndFoldersComeFromTheVariablePart) {
    // The long name must win over short.txt, while inDir has a folder but no long name and so
    // keeps its short one.
    TZooItem deep{"short.txt", "deep", 0};
    deep.longName = "a rather long file name.text";
    deep.dir = "docs/notes";
    TZooItem plain{"plain.txt", "plain", 1};
    TZooItem inDir{"f.txt", "in a folder", 0};
    inDir.dir = "top";
    TZooItem evil{"e.txt", "evil", 0};
    evil.dir = "../up";
    TZooRun r;
    r.Extract(BuildZoo({deep, plain, inDir, evil}));
    const std::map<std::string, std::string> want = {{"docs/notes/a rather long file name.text", "deep"},
                                                     {"plain.txt", "plain"},
                                                     {"top/f.txt", "in a folder"}};
    EXPECT_EQ(TZooRun::Files(r.out), want);
    EXPECT_TRUE(r.Has(kErrInvalidFileName));
    // The output folder is root/out, so "../up" would land here if it were followed.
    EXPECT_FALSE(fs::exists(r.root.Path() / "up"));

    std::ofstream(r.arc, std::ios::binary) << BuildZoo({deep, plain, inDir});
    TTempFolder peer;
    ASSERT_EQ(RunTool({"unar", "-q", "-D", "-o", peer.Str(), r.arc.string()}), 0);
    EXPECT_EQ(TZooRun::Files(peer.Path()), want);
}

TEST(ZooReader, BrokenArchivesEndWithNumberedErrors) {
    // Both files are stored, which fixes the offsets patched below: entry a at 43, its 5 data
    // bytes at 99, entry b at 104, 221 bytes in all.
    const std::string good = BuildZoo({{"a.txt", "alpha", 0}, {"b.txt", "bravo", 0}});
    struct TCase {
        const char* label;
        std::string bytes;
        int code;
        std::size_t extracted;
    };
    std::string badTag = good;
    badTag[43 + 56 + 5] = '\x55'; // the second entry's lo_tag
    std::string loop = good;
    PutLE32(reinterpret_cast<unsigned char*>(loop.data()) + 43 + 56 + 5 + 6, 43); // b's Next points back to a
    std::string pastEnd = good;
    // Next of a is left intact, so b is still reached and extracted; just a, whose data would run
    // beyond the 221 bytes, fails.
    PutLE32(reinterpret_cast<unsigned char*>(pastEnd.data()) + 43 + 24, 1000000); // a's packed size
    std::string badCrc = good;
    badCrc[43 + 18] ^= 1; // a's CRC-16
    // A broken chain expects 0 files although entry a is itself intact, so the chain has to be
    // checked before anything is extracted. Damage to one entry's name, CRC or size costs that
    // entry alone.
    const TCase cases[] = {
        {"names climbing out or absolute",
         BuildZoo({{"../x", "evil", 0}, {"/x", "evil", 0}, {"ok.txt", "fine", 0}}), kErrInvalidFileName, 1},
        {"CRC mismatch", badCrc, kErrCrc, 1},
        {"bad tag", badTag, kErrBadFileHeader, 0},
        {"chain pointing back", loop, kErrBadFileHeader, 0},
        {"data past the end", pastEnd, kErrBadFileHeader, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZooRun r;
        r.Extract(c.bytes);
        EXPECT_TRUE(r.Has(c.code));
        EXPECT_EQ(TZooRun::Files(r.out).size(), c.extracted);
        EXPECT_FALSE(fs::exists(r.root.Path() / "x"));
    }
}

TEST(ZooReader, LzwDecoderRejectsWhatItCannotDecode) {
    struct TCase {
        const char* label;
        std::vector<int> codes; // 9-bit codes
        TLzhStatus status;
        std::string out;
    };
    // After 'a' the next free entry is 258, so 300 is corrupt but 258 means the previous string
    // plus its own first byte, "aa", giving "aaa". Output decoded before an error is still
    // expected to be delivered.
    const TCase cases[] = {
        {"code past the next free entry", {256, 'a', 300, 257}, lzCorrupt, "a"},
        {"no end code", {256, 'a', 'b'}, lzCorrupt, "ab"},
        {"literal after clear above 255", {256, 258, 257}, lzCorrupt, ""},
        {"code equal to the next free entry", {256, 'a', 258, 257}, lzOK, "aaa"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string packed;
        std::uint32_t acc = 0;
        int bits = 0;
        for (int code : c.codes) {
            // A fixed 9 bits is enough, as these streams are far too short to reach the first
            // width change.
            acc |= static_cast<std::uint32_t>(code) << bits;
            bits += 9;
            while (bits >= 8) {
                packed.push_back(static_cast<char>(acc & 0xFF));
                acc >>= 8;
                bits -= 8;
            }
        }
        // The last byte is padded with zero bits: three codes take 27 bits, so 4 bytes, and the 5
        // spare bits are too few for another code.
        if (bits) packed.push_back(static_cast<char>(acc));
        std::string out;
        std::size_t pos = 0;
        TLzhIO io;
        io.Read = [&](std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            const std::size_t m = std::min(static_cast<std::size_t>(n), packed.size() - pos);
            std::memcpy(buf, packed.data() + pos, m);
            pos += m;
            return static_cast<std::int64_t>(m);
        };
        io.Write = [&](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            return n;
        };
        io.PackedSize = static_cast<std::int64_t>(packed.size());
        // Larger than any expected output. The last case must return lzOK after 3 bytes, so the
        // end code finishes the stream, not this size.
        io.UnpackedSize = 100;
        EXPECT_EQ(lzd(io), c.status);
        EXPECT_EQ(out, c.out);
    }
}

} // namespace
} // namespace kv::test
