// The LHA writer: what it writes the outside tools accept and our decoder returns, and it
// updates archives the tools made (levels 0, 1 and 2) without losing an entry.
#include "formats/other/lha/nbkLha.h"
#include "engine/nbkBaseUtils.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// The fields of one level-0 entry. A wrong checksum or header length is only noted in sumOk, so
// the test can name the entry, while a size that runs past the file makes the walker throw.
struct TLhaRecord {
    int level = 0;
    std::string method;
    std::string name;
    std::uint32_t packed = 0, unpacked = 0;
    std::uint16_t crc16 = 0;
    bool sumOk = true;
    std::string data;
};

// Walks an archive the writer made: level-0 entries up to the terminating zero byte.
std::vector<TLhaRecord> ReadLevel0Archive(const std::string& a) {
    std::vector<TLhaRecord> out;
    const auto* b = reinterpret_cast<const unsigned char*>(a.data());
    std::size_t p = 0;
    while (p < a.size() && b[p] != 0) {
        TLhaRecord r;
        // The length byte does not count itself or the checksum byte after it, so a header takes
        // headLen + 2 bytes. For "one.bin" that is 29 + 2 = 31.
        const std::size_t headLen = b[p];
        if (p + headLen + 2 > a.size()) throw std::runtime_error("truncated header");
        r.level = b[p + 20];
        r.method = a.substr(p + 2, 5);
        r.packed = GetLE32(b + p + 7);
        r.unpacked = GetLE32(b + p + 11);
        const std::size_t n = b[p + 21];
        r.name = a.substr(p + 22, n);
        // The name has a variable length, so the CRC is found right behind it, at 22 + n.
        r.crc16 = GetLE16(b + p + 22 + n);
        // The checksum is the sum modulo 256 of every header byte after the first two; the 8-bit
        // type does the wrapping.
        std::uint8_t sum = 0;
        for (std::size_t i = 2; i < headLen + 2; ++i)
            sum = static_cast<std::uint8_t>(sum + b[p + i]);
        // Bytes 2 to 21, the name and the two CRC bytes make n + 22. Equality means that the
        // header carries nothing beyond them.
        r.sumOk = sum == b[p + 1] && headLen == n + 22;
        p += headLen + 2;
        if (p + r.packed > a.size()) throw std::runtime_error("truncated data");
        r.data = a.substr(p, r.packed);
        p += r.packed;
        out.push_back(r);
    }
    // The loop stops at a zero length byte or at the end of the file. Only a zero that is the very
    // last byte passes; a missing terminator fails as well as bytes after it.
    if (p + 1 != a.size()) throw std::runtime_error("no single terminator at the end");
    return out;
}

// This CRC starts at 0 and is used as it comes, without a final inversion. The header holds it for
// the unpacked data.
std::uint16_t Crc16Of(const std::string& s) {
    std::uint16_t crc = 0;
    Crc16_buf(s.data(), s.size(), crc);
    return crc;
}

// ASSERT_EQ returns from the function it stands in and so needs one that returns void, which Src,
// returning a path, is not.
void SetMTime(const fs::path& p, std::time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

// One writer serves the whole fixture, so options set by a test stay in force for its later runs.
// The root must stay first because the paths are built from it, and the archive has its own folder
// outside src.
struct TLhaRun {
    TTempFolder root;
    fs::path src = root.Path() / "src";
    fs::path arc = root.Path() / "out" / "a.lzh";
    TLha w;
    std::vector<int> codes;

    TLhaRun() {
        fs::create_directories(src);
        fs::create_directories(arc.parent_path());
        w.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        // Agrees to every replacement, so a changed file takes the place of its old entry unless a
        // test sets another handler.
        w.OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                             std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                             bool& replace) { replace = true; };
        w.StoredDirNames = sdRelative;
        w.SetStoreFilesOfType({});
    }
    // The fixed default time keeps date comparisons independent of the clock; a test makes a file
    // newer by passing a larger value.
    fs::path Src(const std::string& rel, const std::string& content, std::time_t mtime = 1700000000) {
        fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        SetMTime(p, mtime);
        return p;
    }
    // Codes are cleared first, so Has speaks of the latest run only. The patterns are disk paths
    // for adding and refreshing, but stored names for deleting.
    std::int32_t Run(TSwitch sw, const std::vector<std::string>& spec) {
        codes.clear();
        w.Switch = sw;
        w.SetArchiveFile(arc.string());
        w.SetFileSpec(spec);
        return w.Compress();
    }
    std::int32_t AddAll(TSwitch sw = swAdd) { return Run(sw, {(src / "*").string()}); }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
    // What lhasa extracts from the archive: name -> content.
    std::map<std::string, std::string> Extracted() const {
        // A new folder for every call, so files extracted earlier cannot hide an entry that has
        // since been lost.
        TTempFolder out;
        EXPECT_EQ(RunTool({"lhasa", "xqf", arc.string()}, nullptr, out.Path()), 0);
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(out.Path()))
            if (e.is_regular_file())
                files[fs::relative(e.path(), out.Path()).string()] = ReadWholeFile(e.path());
        return files;
    }
};

TEST(LhaWriter, EntriesPassTheToolsAndDecodeBack) {
    const std::map<std::string, std::string> files = {
        {"empty.bin", ""},
        {"one.bin", "x"},
        {"random.bin", RandomBytes(70000, 51)},
        {"same.bin", std::string(100000, '\x33')},
        {"text.txt", TextBytes(1 << 20, 52)},
        {"sub/dir/blocks.bin", RepeatedBlock(7000, 120000, 53)},
    };
    for (const TCompressMethod method : {cmFrozen5, cmFrozen6}) {
        SCOPED_TRACE(method == cmFrozen5 ? "lh5" : "lh6");
        TLhaRun r;
        for (const auto& [name, data] : files)
            r.Src(name, data);
        r.w.SetCompressMethod(method);
        ASSERT_EQ(r.AddAll(), static_cast<std::int32_t>(files.size()));
        const std::string bytes = ReadWholeFile(r.arc);
        const auto entries = ReadLevel0Archive(bytes);
        ASSERT_EQ(entries.size(), files.size());
        const std::string packedMethod = method == cmFrozen5 ? "-lh5-" : "-lh6-";
        for (const TLhaRecord& e : entries) {
            SCOPED_TRACE(e.name);
            std::string name = e.name;
            // Folders are separated by backslashes in the stored names, while the keys of the map
            // use slashes.
            std::replace(name.begin(), name.end(), '\\', '/');
            const std::string& data = files.at(name);
            EXPECT_TRUE(e.sumOk);
            EXPECT_EQ(e.level, 0);
            EXPECT_EQ(e.unpacked, data.size());
            EXPECT_EQ(e.crc16, Crc16Of(data));
            // None of these three gets smaller by packing: nothing, a single byte and random data.
            // They are expected as plain copies under either method.
            const bool stored = name == "empty.bin" || name == "one.bin" || name == "random.bin";
            EXPECT_EQ(e.method, stored ? "-lh0-" : packedMethod);
            if (stored) {
                EXPECT_TRUE(e.data == data);
                continue;
            }
            // The decoder must be given the dictionary the method implies: 13 bits or 8192 bytes
            // for lh5, 15 bits or 32768 bytes for lh6.
            const TLzhRun run =
                DecodeLzh(e.data, e.unpacked, method == cmFrozen5 ? 13 : 15, method == cmFrozen5 ? 4 : 5, 0);
            EXPECT_EQ(run.status, lzOK);
            EXPECT_TRUE(run.out == data);
        }
        EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
        EXPECT_EQ(RunTool({"7z", "t", r.arc.string()}), 0);
        std::string jlhaOut;
        RunTool({"jlha", "t", r.arc.string()}, &jlhaOut);
        // jlha is judged by its output; "rror" matches both "Error" and "error".
        EXPECT_EQ(jlhaOut.find("rror"), std::string::npos) << jlhaOut;
        EXPECT_EQ(r.Extracted(), files);
    }
}

TEST(LhaWriter, StoredTypesFoldersAndNameLimits) {
    TLhaRun r;
    // Text that would shrink well, so finding it stored proves that the type list decided and not
    // the data.
    r.Src("keep.zip", TextBytes(50000, 61));
    // The header length has to fit in one byte. With 22 bytes besides the name, 233 characters
    // give exactly 255 and 234 would give 256.
    r.Src(std::string(233, 'n'), "fits");
    r.Src(std::string(234, 'm'), "too long");
    fs::create_directories(r.src / "empty");
    r.w.SetStoreFilesOfType({"zip"});
    // The name that is too long is reported and skipped without ending the run. The empty folder
    // is not counted, as storing such folders has not been switched on yet.
    ASSERT_EQ(r.AddAll(), 2);
    EXPECT_TRUE(r.Has(kErrInvalidFileName));
    auto entries = ReadLevel0Archive(ReadWholeFile(r.arc));
    std::map<std::string, std::string> methods;
    for (const TLhaRecord& e : entries)
        methods[e.name] = e.method;
    EXPECT_EQ(methods,
              (std::map<std::string, std::string>{{"keep.zip", "-lh0-"}, {std::string(233, 'n'), "-lh0-"}}));

    // Starting without an archive makes the next count cover all entries: two files and the empty
    // folder.
    fs::remove(r.arc);
    r.w.StoreEmptySubDirs = true;
    fs::remove(r.src / std::string(234, 'm'));
    ASSERT_EQ(r.AddAll(), 3);
    entries = ReadLevel0Archive(ReadWholeFile(r.arc));
    const auto dir =
        std::find_if(entries.begin(), entries.end(), [](const TLhaRecord& e) { return e.method == "-lhd-"; });
    // Stops the test before the iterator is dereferenced if no folder entry was written.
    ASSERT_NE(dir, entries.end());
    // A folder is told by its own method and by the backslash that ends its name.
    EXPECT_EQ(dir->name, "empty\\");
    EXPECT_TRUE(dir->sumOk);
    EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
}

// Archives jlha wrote with each header level are added to, refreshed, pruned and renamed in;
// every entry the run does not touch survives byte for byte.
TEST(LhaWriter, UpdatesArchivesOfEveryHeaderLevel) {
    for (const char* level : {"a0", "a1", "a2"}) {
        SCOPED_TRACE(level);
        TLhaRun r;
        const std::string one = TextBytes(20000, 71), two = RandomBytes(3000, 72),
                          three = TextBytes(5000, 73);
        r.Src("one.txt", one, 1600000000);
        r.Src("two.bin", two, 1600000000);
        r.Src("d/three.txt", three, 1600000000);
        // Run inside src, so that jlha stores the relative names that later runs have to match.
        ASSERT_EQ(
            RunTool({"jlha", level, r.arc.string(), "one.txt", "two.bin", "d/three.txt"}, nullptr, r.src), 0);

        // Add a new file.
        r.Src("four.txt", "four", 1600000000);
        EXPECT_EQ(r.Run(swAdd, {(r.src / "four.txt").string()}), 1);
        EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
        EXPECT_EQ(r.Extracted(),
                  (std::map<std::string, std::string>{
                      {"one.txt", one}, {"two.bin", two}, {"d/three.txt", three}, {"four.txt", "four"}}));

        // Refresh one with a newer copy.
        const std::string oneNew = TextBytes(30000, 74);
        // Newer than the archived 1600000000, while the other files keep their time. The refresh
        // therefore counts exactly one.
        r.Src("one.txt", oneNew, 1800000000);
        EXPECT_EQ(r.Run(swRefresh, {(r.src / "*").string()}), 1);
        EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
        EXPECT_EQ(r.Extracted()["one.txt"], oneNew);

        // Delete one.
        EXPECT_EQ(r.Run(swDelete, {"two.bin"}), 1);
        EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
        // two.bin is gone from the archive only; its source file is still on disk.
        EXPECT_EQ(r.Extracted(), (std::map<std::string, std::string>{
                                     {"one.txt", oneNew}, {"d/three.txt", three}, {"four.txt", "four"}}));

        // Rename: the old copy of a changed file is kept under a new name.
        r.w.OnReplaceFile = nullptr;
        // With no replace handler set, this one supplies the name under which the old entry lives
        // on, and the new content takes over "d/three.txt".
        r.w.OnRenameDupeFile = [](TObject*, const std::string&, std::string& newName, bool&) {
            newName = "d/three-old.txt";
        };
        r.Src("d/three.txt", "three again", 1900000000);
        // Otherwise AddAll would find the file on disk and add the deleted entry again.
        fs::remove(r.src / "two.bin");
        EXPECT_EQ(r.AddAll(), 1);
        EXPECT_EQ(RunTool({"lhasa", "t", r.arc.string()}), 0);
        EXPECT_EQ(r.Extracted(), (std::map<std::string, std::string>{{"one.txt", oneNew},
                                                                     {"d/three.txt", "three again"},
                                                                     {"d/three-old.txt", three},
                                                                     {"four.txt", "four"}}));
    }
}

// An archive with a header the writer cannot read is left as it was.
TEST(LhaWriter, UnreadableOldArchiveIsNotRewritten) {
    TLhaRun r;
    r.Src("a.txt", "alpha");
    // A sound archive comes first, so that the run below meets one readable entry before the
    // damage.
    ASSERT_EQ(r.AddAll(), 1);
    std::string bytes = ReadWholeFile(r.arc);
    bytes.back() = '\x07'; // no terminator: a header follows that is not one
    bytes += "garbage bytes that are no header";
    std::ofstream(r.arc, std::ios::binary) << bytes;
    r.Src("b.txt", "bravo");
    // The file to add is fine, so 0 shows that the unreadable archive alone stops the run.
    EXPECT_EQ(r.Run(swAdd, {(r.src / "b.txt").string()}), 0);
    EXPECT_TRUE(r.Has(kErrBadFileHeader));
    // Compared in full, with the garbage at the end, so neither a shortened nor a partly rewritten
    // archive would pass.
    EXPECT_EQ(ReadWholeFile(r.arc), bytes);
}

} // namespace
} // namespace kv::test
