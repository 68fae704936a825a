// BH archives: what TBlakHole writes TUnBh extracts (no other tool reads the format), with and
// without a password, by every method; hand-built entries for what the writer never makes.
#include "formats/other/nbkBlakHole.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkCrypt.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the heap in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// One entry as the walker found it. The data is kept exactly as stored, so for an encrypted entry
// it begins with the 12-byte encryption header and is still enciphered.
struct TBhRecord {
    TBh h;
    std::string name;
    std::string data; // PackedSize bytes after name and comment
};

// Walks a whole archive; throws unless its entries end exactly at the end of the file.
std::vector<TBhRecord> ReadBhArchive(const std::string& a) {
    std::vector<TBhRecord> out;
    std::size_t p = 0;
    while (p < a.size()) {
        // Read gets a bare pointer without a length, so the full fixed header must be known to be
        // present before it is called.
        if (p + TBh::kSize > a.size()) throw std::runtime_error("short header");
        TBhRecord r;
        r.h.Read(reinterpret_cast<const unsigned char*>(a.data() + p));
        // HdrSize has to equal the fixed part plus both variable lengths, because the walk steps
        // by those lengths and would otherwise land off the next header.
        if (r.h.SignAtr != TBh::kSign || r.h.HdrSize != TBh::kSize + r.h.FileNameLen + r.h.CommentLen)
            throw std::runtime_error("bad header");
        p += TBh::kSize;
        r.name = a.substr(p, r.h.FileNameLen);
        // The comment is stepped over together with the name and is not kept in the record.
        p += r.h.FileNameLen + r.h.CommentLen;
        // Entries follow each other without padding or an end marker. This check keeps p within
        // the file, so the loop can only end with p exactly at its size.
        if (p + r.h.PackedSize > a.size()) throw std::runtime_error("truncated data");
        r.data = a.substr(p, r.h.PackedSize);
        p += r.h.PackedSize;
        out.push_back(r);
    }
    return out;
}

// Crc32_buf updates a running value in place. Starting from the mask and applying it again at the
// end gives the finished form that the header holds for the unpacked data.
std::uint32_t Crc32Of(const std::string& s) {
    std::uint32_t crc = CRC_MASK;
    Crc32_buf(s.data(), s.size(), crc);
    return crc ^ CRC_MASK;
}

// One hand-built entry.
std::string BhEntry(const std::string& name, const std::string& data, std::uint8_t method, std::uint8_t flags,
                    std::uint8_t version, std::uint32_t crc, std::uint32_t unpacked) {
    TBh h;
    // Both version fields get the same value. The tests pass 2 for an older entry and 3 for the
    // others.
    h.VerNum = h.MinVerNum = version;
    h.BitFlag = flags;
    h.CompressType = method;
    h.FileDate = 0x5A215C2E;
    // The packed size is whatever the caller passes as data, so an encrypted entry must bring its
    // encryption header along. The unpacked size is a separate argument because it leaves that
    // header out.
    h.PackedSize = static_cast<std::uint32_t>(data.size());
    h.UnpackedSize = unpacked;
    h.CRC32 = crc;
    h.ExternalAttr = 0x20;
    h.FileNameLen = static_cast<std::uint16_t>(name.size());
    // No comment is written, so the header is the fixed part plus the name: kSize + 6 for
    // "ok.txt".
    h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + name.size());
    std::string out(TBh::kSize, '\0');
    h.Write(reinterpret_cast<unsigned char*>(out.data()));
    return out + name + data;
}

// Runs the LZH encoder over a string in memory with the encoder's default settings. The result is
// a bare stream without any archive header, ready to be the data of a hand-built entry.
std::string Lh5Stream(const std::string& data) {
    TLzhEncoder enc;
    std::size_t pos = 0;
    std::string out;
    TLzhEncIO io;
    io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        // Reads are cut to what is left, so the encoder gets a short count on the last block and 0
        // after it.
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
    // The input has to be compressible: a caller passing random bytes would fail here and not
    // later in extraction.
    EXPECT_FALSE(enc.Unpackable());
    return out;
}

struct TBhRun {
    TTempFolder root;
    fs::path src = root.Path() / "src";
    fs::path arc = root.Path() / "a.bh";
    fs::path out = root.Path() / "out";
    // Error codes from both writing and extracting pile up here; a test that wants those of one
    // run has to clear the list first.
    std::vector<int> codes;
    std::vector<std::string> failedPasswords;

    TBhRun() { fs::create_directories(src); }
    // Accepts names with folders, such as "d/small.txt", and replaces a file that exists. The
    // temporary stream is closed at the end of the statement, so the content is on disk on return.
    void Src(const std::string& rel, const std::string& content) {
        fs::create_directories((src / rel).parent_path());
        std::ofstream(src / rel, std::ios::binary) << content;
    }
    // Each call uses a new writer on the same archive path, so a second call updates the archive
    // the first one left. The return value is the number of files this run wrote, not the number
    // of entries in the archive.
    std::int32_t Write(TCompressMethod method, TDeflateType level, const std::string& password) {
        TBlakHole w;
        w.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        // Names are stored relative to src, which lets the tests look entries up by the same keys
        // they gave to Src.
        w.StoredDirNames = sdRelative;
        // With no types listed, no file is stored merely because of its extension, and the method
        // in the header follows from the chosen method and the data.
        w.SetStoreFilesOfType({});
        w.SetArchiveFile(arc.string());
        w.SetFileSpec({(src / "*").string()});
        w.SetCompressMethod(method);
        w.DeflateType = level;
        w.SetPassword(password);
        return w.Compress();
    }
    // Clears the output folder first, so that Files(out) shows what this run extracted and nothing
    // from an earlier one.
    std::int32_t Extract(const std::string& password) {
        fs::remove_all(out);
        TUnBh r;
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        r.OnPasswordFailed = [this](TObject*, const std::string& name, bool&) {
            failedPasswords.push_back(name);
        };
        r.SetArchiveFile(arc.string());
        r.SetExtractDir(out.string());
        r.SetFileSpec({"*"});
        r.SetPassword(password);
        // With a single attempt a wrong password is reported once per entry, which the exact
        // comparison of failedPasswords relies on.
        r.PasswordAttempts = 1;
        return r.Extract();
    }
    // Maps relative paths to contents, so one comparison covers missing, extra and damaged files.
    // Folders are left out, and a folder that does not exist gives an empty map, as after an
    // extraction that wrote nothing.
    std::map<std::string, std::string> Files(const fs::path& dir) const {
        std::map<std::string, std::string> files;
        if (!fs::exists(dir)) return files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
        return files;
    }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

// The four files cover data that shrinks, data that does not, no data at all and a name with a
// folder.
TEST(BhArchive, EveryMethodRoundTripsWithAndWithoutAPassword) {
    const std::map<std::string, std::string> files = {
        {"text.txt", TextBytes(300000, 81)},
        {"random.bin", RandomBytes(40000, 82)},
        {"empty.dat", ""},
        {"d/small.txt", "abc"},
    };
    struct TCase {
        const char* label;
        TCompressMethod method;
        TDeflateType level;
        std::uint8_t textMethod; // what the text file is stored with
    };
    const TCase cases[] = {
        {"store", cmStore, dtDeflateN, 0},
        {"deflate fast", cmDeflate, dtDeflateF, 8},
        {"deflate normal", cmDeflate, dtDeflateN, 8},
        {"deflate maximum", cmDeflate, dtDeflateX, 8},
        {"bzip2", cmBz2, dtDeflateN, 12},
        {"fuse", cmFuse, dtDeflateN, 3},
    };
    for (const TCase& c : cases) {
        for (const std::string password : {"", "secret"}) {
            SCOPED_TRACE(std::string(c.label) + (password.empty() ? "" : " with password"));
            // A new folder for each case keeps entries of the previous method out of the archive;
            // with an old archive in place Write would update it and the count of 4 would not
            // hold.
            TBhRun r;
            for (const auto& [name, data] : files)
                r.Src(name, data);
            ASSERT_EQ(r.Write(c.method, c.level, password), 4);
            for (const TBhRecord& e : ReadBhArchive(ReadWholeFile(r.arc))) {
                SCOPED_TRACE(e.name);
                // A name that was not a source makes at() throw, which fails the test.
                const std::string& data = files.at(e.name);
                EXPECT_EQ(e.h.VerNum, TBh::kVersion);
                EXPECT_EQ(e.h.UnpackedSize, data.size());
                EXPECT_EQ(e.h.CRC32, Crc32Of(data));
                // An empty file is not enciphered even when a password is set. It therefore gets
                // no encryption header, and its packed size stays 0 instead of 12.
                EXPECT_EQ(e.h.Encrypted(), !password.empty() && !data.empty());
                // The method is checked for the text only, since a file that does not shrink may
                // be stored instead, as random data is under fuse.
                if (e.name == "text.txt") {
                    EXPECT_EQ(e.h.CompressType, c.textMethod);
                }
                if (e.name == "empty.dat") {
                    EXPECT_EQ(e.h.PackedSize, 0u);
                }
            }
            EXPECT_EQ(r.Extract(password), 4);
            EXPECT_EQ(r.Files(r.out), files);
        }
    }
}

// Bytes of the heap in use (the sanitizer's count in the test build).
std::int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    // glibc counts large blocks obtained by mmap in hblkhd and not in uordblks, so both are needed
    // to see big buffers.
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

// A deflate entry of 24 MB extracts in a few megabytes of memory, as stored and bzip2 entries
// do: the codec no longer holds the whole packed and unpacked entry at once.
TEST(BhArchive, ALargeDeflateEntryExtractsInLittleMemory) {
    TBhRun r;
    const std::string text = TextBytes(24 << 20, 17);
    r.Src("big.txt", text);
    ASSERT_EQ(r.Write(cmDeflate, dtDeflateN, ""), 1);
    ASSERT_EQ(ReadBhArchive(ReadWholeFile(r.arc)).at(0).h.CompressType, 8);
    // A reader of its own instead of r.Extract, because the progress hook is needed to sample the
    // heap.
    TUnBh u;
    u.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t c) {
        r.codes.push_back(c);
    };
    // The baseline is taken while the source text is already in memory, so those 24 MB drop out of
    // the difference.
    const std::int64_t before = HeapInUse();
    std::int64_t peak = before;
    // The heap is sampled only when progress is reported; a peak between two reports goes unseen.
    u.OnProgress = [&](TObject*, std::uint8_t, std::uint8_t) { peak = std::max(peak, HeapInUse()); };
    u.SetArchiveFile(r.arc.string());
    u.SetExtractDir(r.out.string());
    u.SetFileSpec({"*"});
    EXPECT_EQ(u.Extract(), 1);
    EXPECT_TRUE(r.codes.empty());
    // Compared as a bool so that a failure does not print 24 MB of text.
    EXPECT_TRUE(ReadWholeFile(r.out / "big.txt") == text);
    // Without a single report during decoding the peak would equal the baseline, and the limit
    // below would pass without having measured anything.
    EXPECT_GT(peak, before) << "progress was reported while the entry was decoded";
    // 12 << 20 is 12582912 bytes, half the unpacked size, so a buffer for the whole text would
    // break the limit.
    EXPECT_LT(peak - before, 12 << 20);
}

TEST(BhArchive, FuseFallsBackToStoredEntries) {
    TBhRun r;
    const std::string random = RandomBytes(30000, 91);
    const std::string text = TextBytes(100000, 92);
    r.Src("random.bin", random);
    r.Src("empty.dat", "");
    r.Src("text.txt", text);
    ASSERT_EQ(r.Write(cmFuse, dtDeflateN, "pw"), 3);
    std::map<std::string, TBhRecord> entries;
    for (const TBhRecord& e : ReadBhArchive(ReadWholeFile(r.arc)))
        entries[e.name] = e;
    const TBh& rnd = entries.at("random.bin").h;
    EXPECT_EQ(rnd.CompressType, 0);
    EXPECT_EQ(rnd.CRC32, Crc32Of(random));
    // The stored data follows the 12-byte encryption header: 30000 + 12 = 30012 bytes.
    EXPECT_EQ(rnd.PackedSize, random.size() + 12);
    const TBh& empty = entries.at("empty.dat").h;
    EXPECT_EQ(empty.CompressType, 0);
    EXPECT_FALSE(empty.Encrypted());
    EXPECT_EQ(empty.PackedSize, 0u);
    const TBhRecord& t = entries.at("text.txt");
    EXPECT_EQ(t.h.CompressType, 3);
    EXPECT_TRUE(t.h.Encrypted());
    // Still smaller than the source although the packed size includes the encryption header.
    EXPECT_LT(t.h.PackedSize, text.size());
    // The stored copy after the abandoned attempt deciphers with the keys of the header.
    EXPECT_EQ(r.Extract("pw"), 3);
    EXPECT_EQ(r.Files(r.out), (std::map<std::string, std::string>{
                                  {"random.bin", random}, {"empty.dat", ""}, {"text.txt", text}}));
}

TEST(BhArchive, DeflateEntriesAreRawDeflateAndMethodTwoReadsAsEight) {
    TBhRun r;
    const std::string text = TextBytes(80000, 101);
    r.Src("t.txt", text);
    ASSERT_EQ(r.Write(cmDeflate, dtDeflateN, ""), 1);
    std::string bytes = ReadWholeFile(r.arc);
    const TBhRecord e = ReadBhArchive(bytes).at(0);
    ASSERT_EQ(e.h.CompressType, 8);

    z_stream z{};
    // Negative window bits tell zlib to expect raw deflate with a 15-bit window and no zlib header
    // or checksum around it.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // The 16 spare bytes let a stream that decodes to too much show up in total_out instead of
    // stopping at the expected size.
    std::string plain(text.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
    z.avail_in = static_cast<uInt>(e.data.size());
    z.next_out = reinterpret_cast<Bytef*>(plain.data());
    z.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    plain.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_TRUE(plain == text);

    // The only entry starts at offset 0, so this is the method byte of its header. The data stays
    // untouched, and the 8 replaced by 2 must lead to the same decoder.
    bytes[10] = 2;
    std::ofstream(r.arc, std::ios::binary) << bytes;
    EXPECT_EQ(r.Extract(""), 1);
    EXPECT_EQ(r.Files(r.out), (std::map<std::string, std::string>{{"t.txt", text}}));
}

// Hand-built: an older entry stored "encrypted" holds its data as it is; names that climb out
// or are absolute are refused while the others are extracted; a broken CRC or a wrong
// password leaves no file.
TEST(BhArchive, OldEntriesBadNamesAndFailuresLeaveNothingBehind) {
    TBhRun r;
    const std::string raw = "stored as it is, behind an encryption header";
    std::string head;
    nbkEncryptHead("pw", 0, Crc32Of(raw), head);
    // Flag 1 marks the entry as encrypted and version 2 as old. The header made from "pw" lets the
    // password be checked, yet the 44 bytes behind it are plain and must not be deciphered.
    std::string archive =
        BhEntry("old.txt", head + raw, 0, 1, 2, Crc32Of(raw), static_cast<std::uint32_t>(raw.size()));
    // From the output folder this name would lead to "x" directly under the root, the path checked
    // after extraction.
    archive += BhEntry("../x", "evil", 0, 0, 3, Crc32Of("evil"), 4);
    archive += BhEntry("/x", "evil", 0, 0, 3, Crc32Of("evil"), 4);
    // The data is whole, but flipping the lowest bit of the CRC makes the check fail once the data
    // has been unpacked.
    archive += BhEntry("bad-crc.txt", "damaged", 0, 0, 3, Crc32Of("damaged") ^ 1, 7);
    archive += BhEntry("ok.txt", "fine", 0, 0, 3, Crc32Of("fine"), 4);
    // Method 1: the LZH stream with the 13-bit dictionary.
    const std::string text = TextBytes(40000, 121);
    archive +=
        BhEntry("lzh1.txt", Lh5Stream(text), 1, 0, 3, Crc32Of(text), static_cast<std::uint32_t>(text.size()));
    std::ofstream(r.arc, std::ios::binary) << archive;
    EXPECT_EQ(r.Extract("pw"), 3); // only what was written counts
    EXPECT_EQ(r.Files(r.out),
              (std::map<std::string, std::string>{{"old.txt", raw}, {"ok.txt", "fine"}, {"lzh1.txt", text}}));
    EXPECT_TRUE(r.Has(kErrInvalidFileName));
    EXPECT_TRUE(r.Has(kErrCrc));
    EXPECT_FALSE(fs::exists(r.root.Path() / "x"));

    // A wrong password: the encrypted entry is skipped without a file, the rest extracted.
    r.codes.clear();
    EXPECT_EQ(r.Extract("wrong"), 2);
    // Only old.txt carries the encryption flag, so a wrong password concerns no other entry.
    EXPECT_EQ(r.failedPasswords, std::vector<std::string>{"old.txt"});
    EXPECT_EQ(r.Files(r.out), (std::map<std::string, std::string>{{"ok.txt", "fine"}, {"lzh1.txt", text}}));
}

TEST(BhArchive, UpdatesKeepEveryOtherEntry) {
    TBhRun r;
    r.Src("a.txt", TextBytes(20000, 111));
    r.Src("b.txt", "bravo");
    ASSERT_EQ(r.Write(cmFuse, dtDeflateN, ""), 2);
    r.Src("c.txt", "charlie");
    fs::remove(r.src / "a.txt");
    // Only c.txt counts. b.txt is on disk unchanged and is not written again, and a.txt, now gone
    // from disk, must stay in the archive.
    ASSERT_EQ(r.Write(cmDeflate, dtDeflateN, ""), 1);
    TBlakHole del;
    del.SetArchiveFile(r.arc.string());
    del.Switch = swDelete;
    // Deletion matches names as stored in the archive, not paths on disk.
    del.SetFileSpec({"b.txt"});
    EXPECT_EQ(del.Compress(), 1);
    // a.txt has now been carried through two rewrites without a source file. TextBytes with the
    // same seed gives the same text again for the comparison.
    EXPECT_EQ(r.Extract(""), 2);
    EXPECT_EQ(r.Files(r.out),
              (std::map<std::string, std::string>{{"a.txt", TextBytes(20000, 111)}, {"c.txt", "charlie"}}));
}

} // namespace
} // namespace kv::test
