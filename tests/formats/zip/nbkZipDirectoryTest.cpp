// The directory unit: where it places a directory, what it refuses, and that every road that
// walks a ZIP directory (extraction, the lister, the writer's update, the header editor, the
// splitter, the self-extractor's offset rewrite) refuses the same hostile end records.
#include "formats/zip/nbkZipDirectory.h"

#include "engine/nbkStreams.h"
#include "formats/nbkArchiveEditor.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "formats/zip/nbkZipSfx.h"
#include "tests/formats/other/NorbeckTestKit.h"
#include "tests/formats/zip/ZipTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEndLen = 22;

test::TZipItem Item(const std::string& name, const std::string& text) {
    test::TZipItem it;
    it.name = name;
    it.data.assign(text.begin(), text.end());
    it.usize = it.data.size();
    it.crc = test::Crc32Of(it.data);
    return it;
}

// Two stored entries, as the tools write them; large enough for the splitter to cut.
ByteArray Plain() {
    return test::BuildZip({Item("a.txt", "alpha alpha"), Item("b.txt", std::string(150000, 'b'))});
}

// The plain archive with a Zip64 end record and locator in front of its end record, every
// field of the end record marked; the locator points at LocatorTarget (the Zip64 record's own
// place when negative).
ByteArray Zip64(std::int64_t LocatorTarget) {
    ByteArray z = Plain();
    const std::size_t end = z.size() - kEndLen;
    const std::uint64_t count = GetLE16(&z[end + 10]);
    const std::uint64_t size = GetLE32(&z[end + 12]);
    const std::uint64_t offset = GetLE32(&z[end + 16]);
    ByteArray tail(56 + 20);
    PutLE32(&tail[0], kEnd64Sig);
    PutLE64(&tail[4], 44);
    PutLE16(&tail[12], 45);
    PutLE16(&tail[14], 45);
    PutLE64(&tail[24], count);
    PutLE64(&tail[32], count);
    PutLE64(&tail[40], size);
    PutLE64(&tail[48], offset);
    PutLE32(&tail[56], kLocator64Sig);
    PutLE64(&tail[64], LocatorTarget < 0 ? end : static_cast<std::uint64_t>(LocatorTarget));
    PutLE32(&tail[72], 1);
    z.insert(z.begin() + static_cast<std::ptrdiff_t>(end), tail.begin(), tail.end());
    const std::size_t moved = z.size() - kEndLen;
    PutLE16(&z[moved + 8], 0xFFFF);
    PutLE16(&z[moved + 10], 0xFFFF);
    PutLE32(&z[moved + 12], 0xFFFFFFFF);
    PutLE32(&z[moved + 16], 0xFFFFFFFF);
    return z;
}

// End records that lead nowhere sound; Fault is what the directory unit names. Where
// recognition already finds no directory to trust, the lister lists the local headers (as it
// does for any archive without a directory); ListedLocally says so.
struct THostile {
    const char* label;
    ByteArray bytes;
    const char* fault;
    bool listedLocally;
};

std::vector<THostile> Hostile() {
    std::vector<THostile> rows;
    ByteArray past = Plain();
    const std::size_t end = past.size() - kEndLen;
    // The offset far behind the file, the size leading to no record either.
    PutLE32(&past[end + 16], 0x7FFFFFF0);
    PutLE32(&past[end + 12], 1);
    rows.push_back({"directory offset past the end", past, "offset", true});
    ByteArray count = Plain();
    PutLE16(&count[end + 8], 1000);
    PutLE16(&count[end + 10], 1000);
    rows.push_back({"count larger than the directory", count, "count", false});
    rows.push_back({"Zip64 locator pointing outside the file", Zip64(0x7FFFFFFF00), "Zip64", true});
    return rows;
}

TZipDirectory Locate(const ByteArray& z) {
    const TZipByteSource source = [&z](std::int64_t at, std::int64_t count) -> const unsigned char* {
        return at >= 0 && count >= 0 && at + count <= static_cast<std::int64_t>(z.size()) ? z.data() + at
                                                                                          : nullptr;
    };
    return ZipLocateDirectory(source, static_cast<std::int64_t>(z.size()), TZipHeaderForms{});
}

std::vector<std::string> Names(const ByteArray& z, const TZipDirectory& d) {
    const TZipByteSource source = [&z](std::int64_t at, std::int64_t count) -> const unsigned char* {
        return at >= 0 && count >= 0 && at + count <= static_cast<std::int64_t>(z.size()) ? z.data() + at
                                                                                          : nullptr;
    };
    std::vector<std::string> out;
    TZipDirectoryReader reader(source, d);
    TZipCentralEntry e;
    while (reader.Next(e) == TZipCentralCursor::csEntry)
        out.push_back(e.Name);
    EXPECT_TRUE(reader.Whole());
    return out;
}

// Where the unit places sound directories: at the recorded offset, behind a program whose
// offsets were left as they were, through a Zip64 end record (also when the archive was moved
// behind a program), and an archive without entries.
TEST(ZipDirectoryReader, PlacesSoundDirectories) {
    const ByteArray plain = Plain();
    const std::string stub = "MZ" + std::string(998, '\x90');
    ByteArray shifted(stub.begin(), stub.end());
    shifted.insert(shifted.end(), plain.begin(), plain.end());
    const ByteArray z64 = Zip64(-1);
    ByteArray z64Shifted(stub.begin(), stub.end());
    z64Shifted.insert(z64Shifted.end(), z64.begin(), z64.end());
    ByteArray empty(plain.end() - kEndLen, plain.end());
    for (const std::size_t at : {8, 10, 12, 16})
        PutLE32(&empty[at], 0);
    struct TRow {
        const char* label;
        const ByteArray& bytes;
        std::int64_t shift;
        std::size_t entries;
    } const rows[] = {
        {"plain", plain, 0, 2},      {"behind a program", shifted, 1000, 2},
        {"Zip64", z64, 0, 2},        {"Zip64 behind a program", z64Shifted, 1000, 2},
        {"no entries", empty, 0, 0},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.label);
        const TZipDirectory d = Locate(r.bytes);
        ASSERT_TRUE(d.Found()) << d.Fault;
        EXPECT_EQ(d.Shift, r.shift);
        EXPECT_EQ(d.Count, r.entries);
        const std::vector<std::string> names = Names(r.bytes, d);
        EXPECT_EQ(names.size(), r.entries);
        if (r.entries == 2) EXPECT_EQ(names[1], "b.txt");
    }
}

TEST(ZipDirectoryReader, RefusesEndRecordsThatLeadNowhere) {
    for (const THostile& h : Hostile()) {
        SCOPED_TRACE(h.label);
        const TZipDirectory d = Locate(h.bytes);
        EXPECT_EQ(d.State, TZipDirectory::zdDamaged);
        EXPECT_STREQ(d.Fault, h.fault);
        // A reader over a refused directory yields nothing.
        TZipDirectoryReader reader([&](std::int64_t, std::int64_t) { return h.bytes.data(); }, d);
        TZipCentralEntry e;
        EXPECT_EQ(reader.Next(e), TZipCentralCursor::csEnd);
    }
}

bool HasCode(const std::vector<std::int32_t>& codes, std::int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every road refuses each hostile archive with 25114 and writes nothing.
TEST(ZipDirectoryReader, EveryRoadRefusesTheHostileEndRecords) {
    for (const THostile& h : Hostile()) {
        SCOPED_TRACE(h.label);
        test::TTempFolder tmp;
        const fs::path arc = tmp.Path() / "x.zip";
        test::WriteBytes(arc, h.bytes);
        auto record = [](std::vector<std::int32_t>& codes) {
            return [&codes](TObject*, const std::string&, const std::string&, const std::string&,
                            std::int32_t code) { codes.push_back(code); };
        };

        {
            SCOPED_TRACE("extraction");
            std::vector<std::int32_t> codes;
            TUnZip z;
            z.OnError = record(codes);
            z.SetArchiveFile(arc.string());
            const fs::path out = tmp.Path() / "out";
            fs::create_directories(out);
            z.SetExtractDir(out.string());
            z.SetFileSpec({"*"});
            EXPECT_EQ(z.Extract(), 0);
            EXPECT_TRUE(HasCode(codes, kErrBadFileHeader));
            EXPECT_TRUE(fs::is_empty(out));
        }
        {
            SCOPED_TRACE("lister");
            const test::TListRun run = test::ListArchive(arc.string());
            if (h.listedLocally) {
                ASSERT_EQ(run.Entries.size(), 2u);
                EXPECT_EQ(run.Entries[1].Name, "b.txt");
            } else {
                EXPECT_EQ(run.Count(kErrBadFileHeader), 1);
                EXPECT_TRUE(run.Entries.empty());
            }
        }
        {
            SCOPED_TRACE("writer's update");
            std::vector<std::int32_t> codes;
            tmp.WriteFile("c.txt", "charlie");
            fs::create_directories(tmp.Path() / "tmp");
            TZip w;
            w.OnError = record(codes);
            w.SetTempDir((tmp.Path() / "tmp").string());
            w.Switch = swAdd;
            w.SetArchiveFile(arc.string());
            w.SetFileSpec({(tmp.Path() / "c.txt").string()});
            EXPECT_EQ(w.Compress(), 0);
            EXPECT_TRUE(HasCode(codes, kErrBadFileHeader));
            EXPECT_EQ(test::ReadBytes(arc), h.bytes);
        }
        {
            SCOPED_TRACE("editor");
            fs::create_directories(tmp.Path() / "work");
            std::vector<std::int32_t> codes;
            TArchiveEditor e;
            e.SetTempDir((tmp.Path() / "work").string());
            e.OnError = record(codes);
            e.SetArchiveFile(arc.string());
            EXPECT_ANY_THROW(e.StartEdit());
            EXPECT_EQ(e.GetFileCount(), 0);
            EXPECT_TRUE(HasCode(codes, kErrBadFileHeader));
            EXPECT_EQ(test::ReadBytes(arc), h.bytes);
        }
        {
            SCOPED_TRACE("splitter");
            const fs::path out = tmp.Path() / "split";
            fs::create_directories(out);
            std::vector<std::int32_t> codes;
            TArchiveSplitter sp;
            sp.OnError = record(codes);
            sp.SetArchiveFile(arc.string());
            sp.SplitArchiveFile = (out / "s.zip").string();
            sp.SpanMode = 1;
            sp.SetPartType(ptOtherSize);
            sp.SetPartSize(65536);
            EXPECT_FALSE(sp.Activate());
            EXPECT_TRUE(HasCode(codes, kErrBadFileHeader));
            EXPECT_TRUE(fs::is_empty(out));
        }
        {
            SCOPED_TRACE("self-extractor");
            const std::string stub(4096, '\x7F');
            ByteArray sfx(stub.begin(), stub.end());
            sfx.insert(sfx.end(), h.bytes.begin(), h.bytes.end());
            const fs::path exe = tmp.Path() / "x.exe";
            test::WriteBytes(exe, sfx);
            {
                TFileStream32 f(exe.string(), fmOpenReadWrite);
                ASSERT_GE(f.Handle(), 0);
                EXPECT_FALSE(
                    ZipSlideOffsets(f, static_cast<std::int64_t>(stub.size()), TZipHeaderForms{}, {}));
            }
            EXPECT_EQ(test::ReadBytes(exe), sfx);
        }
    }
}

} // namespace
} // namespace kv
