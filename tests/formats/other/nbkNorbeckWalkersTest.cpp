// The lister's walkers of the formats other than ZIP, on archives made by the usual tools
// (GNU tar, gzip, bzip2, jlha, gcab, uuencode) with their own listings as oracles, and on small
// archives built here from the formats' layouts (BH, ZOO, ACE, HA, MsGZ, cabinet sets).
#include "formats/nbkNorbeck.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "formats/other/nbkBlakHole.h"
#include "tests/formats/other/AceTestKit.h"
#include "tests/formats/other/CabKit.h"
#include "tests/formats/other/NorbeckTestKit.h"
#include "tests/support/RarTestWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ListArchive;
using test::TListRun;

// Makes the parent folder first, as opening a file in a missing folder fails. The stream is a
// temporary, so the file is closed, and its data written out, before the caller goes on to list
// it.
void WriteBytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Builds the string with an explicit length, because a zero byte would otherwise end it: LE16(4)
// is the bytes 04 00.
std::string LE16(std::uint16_t v) {
    unsigned char b[2];
    PutLE16(b, v);
    return std::string(reinterpret_cast<char*>(b), 2);
}

// The same for four bytes, low byte first: LE32(54) is 36 00 00 00.
std::string LE32(std::uint32_t v) {
    unsigned char b[4];
    PutLE32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

// Packs a date into the DOS form, the date in the high word and the time in the low one. Seconds
// are kept in steps of two, so the tests use even ones. For 2021-03-04 05:06:08 the words are
// 0x5264 and 0x28C4. Years before 1980 cannot be held.
std::uint32_t DosDate(int y, int mo, int d, int h, int mi, int s) {
    return (static_cast<std::uint32_t>(y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) |
           (s / 2);
}

// ---------------------------------------------------------------------------
// Every type the lister walks has a walker in its row

TEST(NorbeckWalkers, TheListedTypesReachTheirWalkerThroughTheTable) {
    for (TArcType t : {atZip, atZipExe, atZipMV, atJar, atTar, atGZip, atBz2, atLha, atLzh, atCab, atRar,
                       atAce, atBh, atZoo, atUUE, atB64, atHA, atMsGZ}) {
        const TFormatRow* row = FormatForType(t);
        // The row is used on the next line, so a type without one has to end the test here.
        ASSERT_NE(row, nullptr) << t;
        EXPECT_NE(row->MakeWalker, nullptr) << row->Name;
    }
}

// ---------------------------------------------------------------------------
// TAR

TEST(NorbeckTar, NamesAndSizesMatchGnuTar) {
    test::TTempFolder tmp;
    // Names of 100, 101 and 600 bytes (the last in folders; ustar holds only what its prefix
    // field can take).
    const std::string n100(100, 'a'), n101(101, 'b');
    // 150 + 1 + 200 + 1 + 240 = 592 bytes. No slash divides it into a prefix of at most 155 bytes
    // and a name of at most 100, so ustar cannot store it.
    const std::string deep =
        std::string(150, 'c') + "/" + std::string(200, 'd') + "/" + std::string(240, 'e');
    // 211 bytes that ustar can store: 120 go into the prefix field and 90 into the name field, and
    // the lister has to join them with a slash again.
    const std::string prefixed = std::string(120, 'f') + "/" + std::string(90, 'g');
    for (const std::string& f : {n100, n101, deep, prefixed})
        tmp.WriteFile("src/" + f, f.substr(0, 7));
    tmp.WriteFile("src/dir/small.txt", "s");
    fs::create_directories(tmp.Path() / "src" / "empty");
    for (const std::string format : {"gnu", "ustar", "pax"}) {
        const fs::path arc = tmp.Path() / (format + ".tar");
        std::vector<std::string> argv = {"tar", "--format", format, "-cf",  arc.string(),
                                         n100,  prefixed,   "dir",  "empty"};
        // n101 is one byte over the name field and has no slash to split at, so it is left out for
        // ustar together with deep; tar would fail on them.
        if (format != "ustar") argv.insert(argv.end(), {n101, deep});
        ASSERT_EQ(test::RunTool(argv, nullptr, tmp.Path() / "src"), 0) << format;
        std::map<std::string, std::int64_t> files, folders;
        // A line of tar tvf splits into mode, owner, size, date, time and name. The first letter
        // of the mode sorts the line into folders or files, so a folder listed as a file fails
        // both comparisons.
        for (const auto& f : test::Fields(test::ToolOutput({"tar", "tvf", arc.string()}))) {
            ASSERT_GE(f.size(), 6u);
            (f[0][0] == 'd' ? folders : files)[f.back()] = std::stoll(f[2]);
        }
        const TListRun run = ListArchive(arc.string(), [](TNorbeck& L) { L.ShowEmptyDirs = true; });
        EXPECT_TRUE(run.Errors.empty()) << format;
        std::map<std::string, std::int64_t> gotFiles, gotFolders;
        for (const auto& e : run.Entries) {
            (e.Attr & 0x10 ? gotFolders : gotFiles)[e.Name] = e.Unpacked;
            // TAR stores its data uncompressed, so the packed size must equal the unpacked one.
            EXPECT_EQ(e.Packed, e.Unpacked);
            EXPECT_GT(e.Date, kDosDateDefault);
        }
        EXPECT_EQ(gotFiles, files) << format;
        EXPECT_EQ(gotFolders, folders) << format;
        // With ShowEmptyDirs on, the number of files counts the folders as well.
        EXPECT_EQ(run.NumFiles, static_cast<std::int32_t>(files.size() + folders.size())) << format;
        // Without ShowEmptyDirs only the files.
        EXPECT_EQ(ListArchive(arc.string()).Entries.size(), files.size()) << format;
    }
}

TEST(NorbeckTar, ALongNameRecordLongerThanAnyBufferIsSteppedOver) {
    test::TTempFolder tmp;
    // 90 + 1 + 90 + 1 + 200 = 382 bytes, far over the 100 of the name field, so tar writes the
    // name in a record of its own ahead of the entry. after.txt shows that the walk finds the next
    // header behind it.
    const std::string longName =
        std::string(90, 'p') + "/" + std::string(90, 'q') + "/" + std::string(200, 'r');
    tmp.WriteFile("src/" + longName, "long");
    tmp.WriteFile("src/after.txt", "after");
    const fs::path arc = tmp.Path() / "long.tar";
    ASSERT_EQ(test::RunTool({"tar", "-cf", arc.string(), longName, "after.txt"}, nullptr, tmp.Path() / "src"),
              0);
    const TListRun run = ListArchive(arc.string());
    EXPECT_EQ(run.Names(), (std::vector<std::string>{longName, "after.txt"}));
}

// ---------------------------------------------------------------------------
// GZip and bzip2

// gzip -lv's crc, uncompressed size and name of a file.
struct TGzipTruth {
    std::uint32_t Crc = 0;
    std::int64_t Size = 0;
    std::string Name;
};

// Reads the second line of gzip -lv, below the headings. Its fields are method, CRC, month, day,
// time, compressed size, uncompressed size, ratio and name, hence the indices 1, 6 and 8. With
// fewer fields the result stays zero, which makes the comparisons fail.
TGzipTruth GzipTruth(const fs::path& file) {
    const auto lines = test::Fields(test::ToolOutput({"gzip", "-lv", file.string()}));
    TGzipTruth t;
    if (lines.size() < 2 || lines[1].size() < 9) return t;
    t.Crc = static_cast<std::uint32_t>(std::stoul(lines[1][1], nullptr, 16));
    t.Size = std::stoll(lines[1][6]);
    t.Name = fs::path(lines[1][8]).filename().string();
    return t;
}

TEST(NorbeckGZip, OneEntryNamedByTheStoredOrTheFilesName) {
    test::TTempFolder tmp;
    const std::string text(5000, 'g');
    tmp.WriteFile("src/notes.txt", text);
    const fs::path src = tmp.Path() / "src" / "notes.txt";
    // With the stored name, without it (-n), with an extra field put in front of the name.
    ASSERT_EQ(test::RunTool(
                  {"sh", "-c", "gzip -c \"$0\" > \"$1\"", src.string(), (tmp.Path() / "named.gz").string()}),
              0);
    ASSERT_EQ(test::RunTool({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", src.string(),
                             (tmp.Path() / "data.gz").string()}),
              0);
    // Starts from the archive with a stored name and adds an extra field by hand, so the name no
    // longer stands right behind the fixed header.
    std::ifstream in(tmp.Path() / "named.gz", std::ios::binary);
    std::string named((std::istreambuf_iterator<char>(in)), {});
    std::string extra = named;
    // Bit 0x04 of the flag byte announces an extra field. Without it the inserted bytes would be
    // read as the file name.
    extra[3] = static_cast<char>(extra[3] | 0x04);
    // The extra field belongs right after the fixed 10-byte header and before the name. Its length
    // word says 6: two bytes of id, a two-byte length of 2 and the data "xy". The explicit length
    // of the string keeps its zero byte.
    extra.insert(10, LE16(6) + std::string("AB\x02\x00xy", 6));
    WriteBytes(tmp.Path() / "extra.gz", extra);
    struct TCase {
        const char* file;
        const char* name;
    };
    // data.gz holds no name, so the entry takes the archive's name without its extension; the
    // other two must give the stored one.
    for (const TCase& c :
         {TCase{"named.gz", "notes.txt"}, TCase{"data.gz", "data"}, TCase{"extra.gz", "notes.txt"}}) {
        const fs::path arc = tmp.Path() / c.file;
        const TListRun run = ListArchive(arc.string());
        ASSERT_EQ(run.Entries.size(), 1u) << c.file;
        const auto& e = run.Entries[0];
        EXPECT_EQ(e.Name, c.name);
        EXPECT_EQ(e.Unpacked, 5000) << c.file;
        // The start value for the checksum. The expected CRC is worked out from the text itself,
        // so it also covers extra.gz, which is not compared with gzip's listing.
        std::uint32_t crc = 0;
        EXPECT_EQ(e.Crc, CalcCrc32(text.data(), text.size(), crc)) << c.file;
        EXPECT_EQ(e.Method, 8);
        EXPECT_EQ(run.NumFiles, 1);
        if (std::string(c.file) != "extra.gz") {
            const TGzipTruth t = GzipTruth(arc);
            EXPECT_EQ(e.Crc, t.Crc);
            EXPECT_EQ(e.Unpacked, t.Size);
        }
    }
    // A .tgz without a stored name is a TAR inside.
    ASSERT_EQ(test::RunTool(
                  {"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", src.string(), (tmp.Path() / "a.tgz").string()}),
              0);
    TNorbeck L;
    L.SetArchiveFile((tmp.Path() / "a.tgz").string());
    // What the .tgz holds is plain text and no TAR. The name is checked only if recognition takes
    // the file for GZip; then ".tgz" must become ".tar".
    if (L.ArcType() == atGZip) {
        EXPECT_EQ(ListArchive((tmp.Path() / "a.tgz").string()).Names(), std::vector<std::string>{"a.tar"});
    }
}

TEST(NorbeckBZip2, OneEntryNamedAfterTheFile) {
    test::TTempFolder tmp;
    tmp.WriteFile("src/notes.txt", std::string(3000, 'b'));
    const fs::path src = tmp.Path() / "src" / "notes.txt";
    // The name comes from the archive's own: ".bz2" and ".bzip" are dropped, while ".tbz2" turns
    // into ".tar".
    for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
             {"notes.txt.bz2", "notes.txt"}, {"backup.tbz2", "backup.tar"}, {"x.bzip", "x"}}) {
        const fs::path arc = tmp.Path() / file;
        ASSERT_EQ(test::RunTool({"sh", "-c", "bzip2 -c \"$0\" > \"$1\"", src.string(), arc.string()}), 0);
        // Asks for the type first, since the checks below hold only for an archive that is listed
        // as bzip2.
        TNorbeck probe;
        probe.SetArchiveFile(arc.string());
        if (probe.ArcType() != atBz2) continue; // a TAR inside is the TAR's
        const TListRun run = ListArchive(arc.string());
        ASSERT_EQ(run.Entries.size(), 1u) << file;
        EXPECT_EQ(run.Entries[0].Name, name);
        // bzip2 stores no unpacked size, so the one reported is worked out from the length of the
        // archive: a file of 100 bytes is listed with 81. It is not the 3000 bytes of the text.
        EXPECT_EQ(run.Entries[0].Unpacked, static_cast<std::int64_t>(fs::file_size(arc)) - 19);
        EXPECT_EQ(run.Entries[0].Method, 9);
        EXPECT_EQ(run.Entries[0].Offset, 11);
    }
}

// ---------------------------------------------------------------------------
// LHA

TEST(NorbeckLha, EveryHeaderLevelMatchesLhasa) {
    test::TTempFolder tmp;
    tmp.WriteFile("src/readme.txt", std::string(4000, 'l') + "the end");
    tmp.WriteFile("src/sub/deeper/y.txt", "y");
    // The same two files are packed once for each header level, and the names, sizes and CRCs must
    // come out alike whichever layout holds them.
    for (const char* level : {"a0", "a1", "a2"}) {
        const fs::path arc = tmp.Path() / (std::string(level) + ".lzh");
        ASSERT_EQ(
            test::RunTool({"jlha", level, arc.string(), "readme.txt", "sub"}, nullptr, tmp.Path() / "src"),
            0);
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;
        std::map<std::string, std::uint32_t> crcs;
        for (const auto& f : test::Fields(test::ToolOutput({"lhasa", "v", arc.string()}))) {
            // Takes only the lines of entries, which begin with a bracketed field, and passes over
            // headings, rulers and totals. Folders carry the method -lhd- and are left out, as the
            // first listing does not show them.
            if (f.size() < 10 || f[0][0] != '[' || f[4] == "-lhd-") continue;
            want[f.back()] = {std::stoll(f[1]), std::stoll(f[2])};
            crcs[f.back()] = static_cast<std::uint32_t>(std::stoul(f[5], nullptr, 16));
        }
        ASSERT_EQ(want.size(), 2u) << level;
        const TListRun run = ListArchive(arc.string());
        EXPECT_TRUE(run.Errors.empty()) << level;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> got;
        for (const auto& e : run.Entries) {
            got[e.Name] = {e.Packed, e.Unpacked};
            // A name that lhasa does not know gives CRC 0 here; the comparison of the two maps
            // below catches the name itself.
            EXPECT_EQ(e.Crc, crcs[e.Name]) << level << " " << e.Name;
            // Level 2 holds a Unix time, levels 0 and 1 a DOS one: both land near now.
            EXPECT_GT(e.Date, EncodeDate(2020, 1, 1)) << level;
        }
        EXPECT_EQ(got, want) << level;
        const TListRun dirs = ListArchive(arc.string(), [](TNorbeck& L) { L.ShowEmptyDirs = true; });
        // At least one folder must come on top of the two files. The exact number is left open.
        EXPECT_GE(dirs.Entries.size(), 3u) << level;
    }
}

// ---------------------------------------------------------------------------
// CAB

TEST(NorbeckCab, CabinetsOfGcabMatchCabextract) {
    test::TTempFolder tmp;
    tmp.WriteFile("src/readme.txt", std::string(5000, 'c'));
    tmp.WriteFile("src/sub/x.bin", "xx");
    // One option makes a stored cabinet and two a compressed one; the number of options picks both
    // the file name and the method expected at the end.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-c"}, {"-c", "-z"}}) {
        const fs::path arc = tmp.Path() / (options.size() == 1 ? "plain.cab" : "zipped.cab");
        std::vector<std::string> argv = {"gcab"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {arc.string(), "readme.txt", "sub/x.bin"});
        ASSERT_EQ(test::RunTool(argv, nullptr, tmp.Path() / "src"), 0);
        std::map<std::string, std::int64_t> want;
        // An entry's line splits into size, bar, date, time, bar and name. Checking the count and
        // both bars keeps headings and the summary out of the map.
        for (const auto& f : test::Fields(test::ToolOutput({"cabextract", "-l", arc.string()})))
            if (f.size() == 6 && f[1] == "|" && f[4] == "|") want[f[5]] = std::stoll(f[0]);
        const TListRun run = ListArchive(arc.string());
        std::map<std::string, std::int64_t> got;
        for (const auto& e : run.Entries)
            got[e.Name] = e.Unpacked;
        EXPECT_EQ(got, want);
        // Method 0 is stored data and 1 is MSZIP.
        EXPECT_EQ(run.Entries.back().Method, options.size() == 1 ? 0 : 1);
    }
}

// A cabinet with reserve fields, its neighbours' names and the given files (stored data,
// one folder, one data block).
std::string Cabinet(const std::vector<std::pair<std::string, std::uint32_t>>& files, const std::string& prev,
                    const std::string& next, std::uint16_t continuedFolder = 0) {
    // 0x0004 says that reserve sizes follow the fixed header. 0x0001 and 0x0002, set below,
    // announce the names of the previous and of the next cabinet, which have to be written in that
    // order.
    std::uint16_t flags = 0x0004;
    std::string names;
    if (!prev.empty()) {
        flags |= 0x0001;
        names += prev + '\0' + "disk" + '\0';
    }
    if (!next.empty()) {
        flags |= 0x0002;
        names += next + '\0' + "disk" + '\0';
    }
    // Sizes of the reserve areas, 4 bytes in the header, 2 in each folder record and 1 in each
    // data block, and then the 4 header bytes themselves. A walker that overlooks them reads the
    // following records from the wrong place.
    const std::string reserve = LE16(4) + '\x02' + '\x01' + std::string(4, 'R');
    // The fixed header takes 36 bytes. For set1.cab the reserve adds 8 and the name of the next
    // cabinet with its disk name 14, so the folder record stands at 58 and, after its 8 + 2 bytes,
    // the files begin at 68.
    const std::uint32_t folderAt = 36 + static_cast<std::uint32_t>(reserve.size() + names.size());
    const std::uint32_t filesAt = folderAt + 8 + 2;
    std::string fileRecords;
    for (const auto& [name, size] : files) {
        const std::uint32_t date = DosDate(2021, 3, 4, 5, 6, 8);
        // Only the first file can be marked as continued: 0xFFFD in place of a folder number means
        // that it began in the previous cabinet.
        const std::uint16_t folder = fileRecords.empty() ? continuedFolder : 0;
        // Size, offset in the folder, folder number, date, time, attributes and name. The date
        // word stands before the time word, so the DOS value is split and its high half written
        // first.
        fileRecords += LE32(size) + LE32(0) + LE16(folder) + LE16(static_cast<std::uint16_t>(date >> 16)) +
                       LE16(static_cast<std::uint16_t>(date & 0xFFFF)) + LE16(0x20) + name + '\0';
    }
    const std::uint32_t dataAt = filesAt + static_cast<std::uint32_t>(fileRecords.size());
    // The block holds four bytes whatever sizes the files state. That is enough for a listing,
    // which takes the sizes from the file records.
    const std::string data = LE32(0) + LE16(4) + LE16(4) + '\x01' + "data";
    const std::uint32_t total = dataAt + static_cast<std::uint32_t>(data.size());
    // The offsets must be known before this line, since the header names the total size and the
    // start of the file records. The version bytes are minor 3 and major 1.
    std::string cab = "MSCF" + LE32(0) + LE32(total) + LE32(0) + LE32(filesAt) + LE32(0) + '\x03' + '\x01' +
                      LE16(1) + LE16(static_cast<std::uint16_t>(files.size())) + LE16(flags) + LE16(7) +
                      LE16(0);
    cab += reserve + names;
    // The folder record: where its data begins, one block, no compression, and the two reserve
    // bytes announced above.
    cab += LE32(dataAt) + LE16(1) + LE16(0) + std::string(2, 'F');
    return cab + fileRecords + data;
}

TEST(NorbeckCab, ASetIsFollowedThroughItsCabinets) {
    test::TTempFolder tmp;
    WriteBytes(tmp.Path() / "set1.cab", Cabinet({{"a.txt", 10}, {"b.txt", 20}}, "", "set2.cab"));
    WriteBytes(tmp.Path() / "set2.cab", Cabinet({{"c.txt", 30}}, "set1.cab", "..\\..\\set3.cab"));
    // c.txt stands in set2.cab and again here as continued. Counting it twice would make the total
    // 130 instead of 100.
    WriteBytes(tmp.Path() / "set3.cab", Cabinet({{"c.txt", 30}, {"d.txt", 40}}, "set2.cab", "", 0xFFFD));
    const auto accept = [](TNorbeck& L) {
        // Goes on to the next cabinet if it exists and cancels if it does not, so the same handler
        // serves the whole set and the broken one.
        L.OnNextVolume = [](TObject*, std::string&, std::int32_t, bool exists, bool& cancel) {
            cancel = !exists;
        };
    };
    const TListRun run = ListArchive((tmp.Path() / "set1.cab").string(), accept);
    // The stored name "..\..\set3.cab" is taken as "set3.cab" beside the others; the file
    // continued from set2 is listed once.
    ASSERT_EQ(run.Names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}))
        << ::testing::PrintToString(run.Errors);
    EXPECT_EQ(run.TotalUnpacked, 100);
    EXPECT_EQ(run.Entries[0].Date, nbkConvertDate(DosDate(2021, 3, 4, 5, 6, 8)));
    EXPECT_EQ(run.Entries[3].Volume, (tmp.Path() / "set3.cab").string());
    EXPECT_TRUE(run.Errors.empty());

    // A refused next cabinet cancels after the first cabinet's entries.
    fs::remove(tmp.Path() / "set2.cab");
    // The entries already reported stay, the cancel is raised as an error once, and the totals
    // still come.
    const TListRun refused = ListArchive((tmp.Path() / "set1.cab").string(), accept);
    EXPECT_EQ(refused.Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(refused.Count(kErrUserCanceled), 1);
    EXPECT_EQ(refused.Totals, 1);

    // A set whose next cabinet is the first one again ends with 25114.
    WriteBytes(tmp.Path() / "loop1.cab", Cabinet({{"a.txt", 1}}, "", "loop2.cab"));
    WriteBytes(tmp.Path() / "loop2.cab", Cabinet({{"b.txt", 1}}, "", "loop1.cab"));
    // Both cabinets exist, so the handler never cancels; the lister itself has to notice that it
    // has come back to one already read, or the walk would not end.
    const TListRun loop = ListArchive((tmp.Path() / "loop1.cab").string(), accept);
    EXPECT_EQ(loop.Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(loop.Count(kErrBadFileHeader), 1);
}

// ---------------------------------------------------------------------------
// ZOO, BH, HA, MsGZ: built here from their layouts

struct TSmallEntry {
    std::string Name;
    std::string Data;
    // Ten seconds is an even number, so the DOS form keeps it exactly.
    std::uint32_t Dos = DosDate(2020, 5, 6, 7, 8, 10);
};

// The data lengths, 3 and 300, differ clearly, so a walker that steps by the wrong size does not
// land on the second header.
const std::vector<TSmallEntry> kSmall = {{"first.txt", "one"}, {"second.dat", std::string(300, 's')}};

// Builds a header of 42 bytes, then for each entry a record of 58 bytes and its data, and last a
// record that ends the chain. With loop set, each entry gives 42 as its successor, which is the
// first entry itself.
std::string ZooArchive(const std::vector<TSmallEntry>& entries, bool loop = false) {
    std::string out = std::string("ZOO 2.10 Archive.\x1a", 18) + std::string(2, '\0');
    // The text, its end mark and two zero bytes fill 20 bytes and these fields 22 more, so the
    // first entry lies at 42. The start is written a second time as a negative number, so the two
    // add up to zero.
    out += LE32(0xFDC4A7DC) + LE32(42) + LE32(static_cast<std::uint32_t>(-42)) + '\x02' + '\x00' + '\x01' +
           LE32(0) + LE16(0) + '\0';
    auto entry = [](std::uint32_t next, std::uint32_t offset, const TSmallEntry& e) {
        std::string d = LE32(0xFDC4A7DC) + '\x02' + '\x00' + LE32(next) + LE32(offset) +
                        LE16(static_cast<std::uint16_t>(e.Dos >> 16)) +
                        LE16(static_cast<std::uint16_t>(e.Dos)) + LE16(0x1234) +
                        LE32(static_cast<std::uint32_t>(e.Data.size())) +
                        LE32(static_cast<std::uint32_t>(e.Data.size())) + '\x02' + '\x00' + '\x00' + '\x00' +
                        LE32(0) + LE16(0);
        // The name field is 13 bytes wide and filled up with zeros. With the 38 bytes before it
        // and the 7 after it the record has 58.
        std::string name = e.Name;
        name.resize(13, '\0');
        return d + name + std::string(7, '\0');
    };
    for (const auto& e : entries) {
        const auto at = static_cast<std::uint32_t>(out.size());
        // Each record names the offset of the next. The first one stands at 42 with 3 bytes of
        // data, so it points to 42 + 58 + 3 = 103.
        const std::uint32_t next = loop ? 42 : at + 58 + static_cast<std::uint32_t>(e.Data.size());
        out += entry(next, at + 58, e) + e.Data;
    }
    // A successor of 0 marks the end of the chain; this record must not be listed as an entry.
    out += entry(0, 0, TSmallEntry{"", ""}) + std::string(64, '\0');
    return out;
}

TEST(NorbeckSmallFormats, ZooEntriesAndAChainThatLoops) {
    test::TTempFolder tmp;
    const fs::path arc = tmp.Path() / "a.zoo";
    WriteBytes(arc, ZooArchive(kSmall));
    const TListRun run = ListArchive(arc.string());
    ASSERT_EQ(run.Names(), (std::vector<std::string>{"first.txt", "second.dat"}));
    EXPECT_EQ(run.Entries[1].Unpacked, 300);
    EXPECT_EQ(run.Entries[1].Crc, 0x1234u);
    EXPECT_EQ(run.Entries[0].Date, nbkConvertDate(kSmall[0].Dos));
    EXPECT_EQ(run.Entries[0].Filenum, 1);
    EXPECT_EQ(run.NumFiles, 2);
    // The oracle that reads ZOO agrees on the names.
    std::string lsar;
    // Compared only if lsar runs and succeeds, so the test also passes where the tool is not
    // installed.
    if (test::RunTool({"lsar", arc.string()}, &lsar) == 0) {
        EXPECT_NE(lsar.find("first.txt"), std::string::npos);
        EXPECT_NE(lsar.find("second.dat"), std::string::npos);
    }
    const fs::path loop = tmp.Path() / "loop.zoo";
    WriteBytes(loop, ZooArchive(kSmall, true));
    // The first entry points back to itself. It is listed once, then the chain is broken off with
    // one bad-header error while Activate still returns true.
    const TListRun looped = ListArchive(loop.string());
    EXPECT_TRUE(looped.Result);
    EXPECT_EQ(looped.Count(kErrBadFileHeader), 1);
    EXPECT_EQ(looped.Entries.size(), 1u);
}

TEST(NorbeckSmallFormats, BhEntriesWithCommentsAndEncryption) {
    test::TTempFolder tmp;
    std::string arc;
    for (std::size_t i = 0; i < kSmall.size(); ++i) {
        TBh h;
        h.FileNameLen = static_cast<std::uint16_t>(kSmall[i].Name.size());
        h.CommentLen = i == 0 ? 5 : 0;
        // The header size covers the fixed part, the name and the comment, so the data of the
        // first entry begins behind its five bytes of "notes".
        h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + h.FileNameLen + h.CommentLen);
        h.BitFlag = i == 1 ? 1 : 0;
        h.FileDate = kSmall[i].Dos;
        // Bit 0 marks the second entry as encrypted, and its packed size includes 12 bytes of
        // encryption header: 312 are stored, and the test expects 300 to be listed.
        h.PackedSize = static_cast<std::uint32_t>(kSmall[i].Data.size() + (i == 1 ? 12 : 0));
        h.UnpackedSize = static_cast<std::uint32_t>(kSmall[i].Data.size());
        h.CRC32 = 0xABCD0000u + static_cast<std::uint32_t>(i);
        unsigned char b[TBh::kSize];
        h.Write(b);
        arc += std::string(reinterpret_cast<char*>(b), TBh::kSize) + kSmall[i].Name +
               (i == 0 ? "notes" : "") + std::string(h.PackedSize, 'd');
    }
    WriteBytes(tmp.Path() / "a.bh", arc);
    const TListRun run = ListArchive((tmp.Path() / "a.bh").string());
    ASSERT_EQ(run.Names(), (std::vector<std::string>{"first.txt", "second.dat"}));
    ASSERT_EQ(run.Entries.size(), 2u);
    EXPECT_FALSE(run.Entries[0].Encrypted);
    EXPECT_TRUE(run.Entries[1].Encrypted);
    EXPECT_EQ(run.Entries[1].Packed, 300);
    EXPECT_EQ(run.Entries[1].Crc, 0xABCD0001u);
}

TEST(NorbeckSmallFormats, HaEntriesWithTheirFolders) {
    test::TTempFolder tmp;
    std::string arc = "HA" + LE16(2);
    // In the stored path the byte 0xFF separates and ends the folders. The lister must turn it
    // into slashes and put the path before the name: docs/old/second.dat.
    const std::vector<std::pair<std::string, TSmallEntry>> entries = {{"", kSmall[0]},
                                                                      {"docs\xFFold\xFF", kSmall[1]}};
    for (const auto& [path, e] : entries) {
        // The time is stored as Unix seconds, so the test expects it converted to the DOS form.
        // Path and name are two strings that each end in a zero byte, and the path of the first
        // entry is empty.
        arc += std::string(1, '\x20') + LE32(static_cast<std::uint32_t>(e.Data.size())) +
               LE32(static_cast<std::uint32_t>(e.Data.size())) + LE32(0x11223344) + LE32(1600000000) + path +
               '\0' + e.Name + '\0' + '\x01' + '\x02' + e.Data;
    }
    WriteBytes(tmp.Path() / "a.ha", arc);
    const TListRun run = ListArchive((tmp.Path() / "a.ha").string());
    ASSERT_EQ(run.Names(), (std::vector<std::string>{"first.txt", "docs/old/second.dat"}));
    ASSERT_EQ(run.Entries.size(), 2u);
    EXPECT_EQ(run.Entries[1].Unpacked, 300);
    EXPECT_EQ(run.Entries[1].Crc, 0x11223344u);
    EXPECT_EQ(run.Entries[1].Date, UnixDateToDos(1600000000));
    EXPECT_EQ(run.Entries[0].Method, 0);
}

TEST(NorbeckSmallFormats, MsGzEntriesAfterTheFolderTable) {
    test::TTempFolder tmp;
    // 4 + 37 + 4 + 9 = 54 bytes, the same number that the field at 41 holds: the folder table
    // starts right behind this header.
    std::string arc =
        std::string("\x13\x5D\x65\x8C", 4) + std::string(37, '\0') + LE32(54) + std::string(9, '\0');
    // A folder record with two files, its own length of 10 (three words and the four letters of
    // the name) and the length of the name. A record of three zero words follows it.
    arc += LE16(2) + LE16(6 + 4) + LE16(4) + "docs";
    arc += LE16(0) + LE16(0) + LE16(0);
    // Offsets beyond the end of this small file, which holds no data at all: a listing has to
    // report them without going there.
    std::uint32_t dataAt = 1000;
    for (const auto& e : kSmall) {
        // The format keeps the date word before the time word, the reverse of a DOS value in
        // low-byte order. 0x50A63905 becomes 0x390550A6, written as A6 50 05 39.
        const std::uint32_t swapped = (e.Dos << 16) | (e.Dos >> 16);
        // The record states its own length, 29 fixed bytes and the name, so 38 for first.txt; the
        // next record is found by it.
        arc += LE16(0) + LE32(static_cast<std::uint32_t>(e.Data.size())) +
               LE32(static_cast<std::uint32_t>(e.Data.size())) + LE32(dataAt) + LE32(swapped) + LE32(0x20) +
               LE16(static_cast<std::uint16_t>(29 + e.Name.size())) + LE32(0) +
               static_cast<char>(e.Name.size()) + e.Name;
        dataAt += 500;
    }
    arc += std::string(64, '\0');
    WriteBytes(tmp.Path() / "a.msgz", arc);
    const TListRun run = ListArchive((tmp.Path() / "a.msgz").string());
    ASSERT_EQ(run.Names(), (std::vector<std::string>{"first.txt", "second.dat"}));
    ASSERT_EQ(run.Entries.size(), 2u);
    EXPECT_EQ(run.Entries[1].Offset, 1500);
    EXPECT_EQ(run.Entries[0].Date, nbkConvertDate(kSmall[0].Dos));
}

// ---------------------------------------------------------------------------
// ACE

TEST(NorbeckAce, ArchivesAndVolumeSets) {
    test::TTempFolder tmp;
    const std::vector<test::TAceKitEntry> entries = {{"alpha.txt", std::string(2000, 'a')},
                                                     {"beta.txt", test::CabTextBytes(3000, 3)}};
    WriteBytes(tmp.Path() / "a.ace", test::AceKitArchive(entries));
    const TListRun run = ListArchive((tmp.Path() / "a.ace").string());
    EXPECT_EQ(run.Names(), (std::vector<std::string>{"alpha.txt", "beta.txt"}));
    ASSERT_EQ(run.Entries.size(), 2u);
    EXPECT_EQ(run.Entries[1].Unpacked, 3000);

    // The same entries are cut into pieces with a limit of 700, so that they run over several
    // volumes. The assertion below makes sure that there are at least three.
    const auto volumes = test::AceKitVolumes(entries, 700);
    ASSERT_GE(volumes.size(), 3u);
    WriteBytes(tmp.Path() / "set.ace", volumes[0]);
    for (std::size_t i = 1; i < volumes.size(); ++i) {
        // The first volume is set.ace and the others count from zero: index 1 is .c00, index 10 is
        // .c09 and index 11 is .c10.
        const std::string ext = (i - 1 < 10 ? ".c0" : ".c") + std::to_string(i - 1);
        WriteBytes(tmp.Path() / ("set" + ext), volumes[i]);
    }
    const TListRun set = ListArchive((tmp.Path() / "set.ace").string(), [](TNorbeck& L) {
        L.OnNextVolume = [](TObject*, std::string&, std::int32_t, bool exists, bool& cancel) {
            cancel = !exists;
        };
    });
    EXPECT_EQ(set.Names(), (std::vector<std::string>{"alpha.txt", "beta.txt"}));
    ASSERT_EQ(set.Entries.size(), 2u);
    // An entry split over volumes is one entry with the packed sizes of all its pieces.
    EXPECT_EQ(set.Entries[0].Packed, run.Entries[0].Packed);
    EXPECT_EQ(set.Entries[1].Packed, run.Entries[1].Packed);
    // 2000 + 3000: a split entry adds its unpacked size once, not once for each volume it appears
    // in.
    EXPECT_EQ(set.TotalUnpacked, 5000);
    EXPECT_EQ(set.NumFiles, 2);
}

// ---------------------------------------------------------------------------
// UUE

TEST(NorbeckUue, OneEntryFromTheBeginLine) {
    test::TTempFolder tmp;
    tmp.WriteFile("src/picture.png", std::string(700, 'p'));
    const fs::path arc = tmp.Path() / "mail.uue";
    // The first argument is the file to read and the second the name written into the begin line,
    // so the listed name comes from the text and not from the path.
    ASSERT_EQ(test::RunTool({"sh", "-c", "uuencode \"$0\" picture.png > \"$1\"",
                             (tmp.Path() / "src" / "picture.png").string(), arc.string()}),
              0);
    const TListRun run = ListArchive(arc.string());
    ASSERT_EQ(run.Entries.size(), 1u);
    EXPECT_EQ(run.Entries[0].Name, "picture.png");
    // The unpacked size reported is the length of the encoded file, not the 700 bytes of the
    // picture.
    EXPECT_EQ(run.Entries[0].Unpacked, static_cast<std::int64_t>(fs::file_size(arc)));
    EXPECT_EQ(run.Entries[0].Filenum, 1);
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    std::vector<std::string> names;
    L.FilesInArchive(&names);
    EXPECT_EQ(names, std::vector<std::string>{"picture.png"});
}

// ---------------------------------------------------------------------------
// RAR

TEST(NorbeckRar, EntriesComeAsTheListersOwn) {
    test::TTempFolder tmp;
    const std::vector<test::TRarTestEntry> entries = {
        {"docs", "", true}, {"docs/a.txt", "alpha"}, {"b.bin", std::string(900, 'b')}};
    for (const test::TRarTestFormat format : {test::TRarTestFormat::Rar4, test::TRarTestFormat::Rar5}) {
        const auto names = test::WriteRarSet(
            tmp.Str(), format == test::TRarTestFormat::Rar4 ? "four" : "five", format, entries);
        TListRun run;
        TNorbeck L;
        L.SetArchiveFile(names[0]);
        test::Wire(L, run);
        // Keeps the sender of each read event, to show that the events come from the lister the
        // caller made and not from another object used on the way.
        std::vector<TObject*> senders;
        // Copied before it is replaced, so the wrapper can note the sender and then hand the event
        // on to the recording handler.
        const TOnRead outer = L.OnRead;
        L.OnRead = [&](TObject* s, std::int64_t o, std::int32_t n) {
            senders.push_back(s);
            outer(s, o, n);
        };
        EXPECT_TRUE(L.Activate());
        EXPECT_EQ(run.Names(), (std::vector<std::string>{"docs/a.txt", "b.bin"}));
        ASSERT_EQ(run.Entries.size(), 2u);
        EXPECT_EQ(run.Entries[1].Unpacked, 900);
        EXPECT_EQ(senders, std::vector<TObject*>(2, &L));
        EXPECT_EQ(run.Events.front(), "activate");
        EXPECT_EQ(std::count(run.Events.begin(), run.Events.end(), "begin"), 2);
        // Here the folder is counted though it is not reported: three entries in the number of
        // files against two begin events. In ZIP a hidden folder is not counted.
        EXPECT_EQ(run.NumFiles, 3);
        // Queries must work on the lister that has just finished a walk, with its handlers still
        // set.
        EXPECT_TRUE(L.GetFileInfo("b.bin"));
        EXPECT_FALSE(L.GetFileInfo("nothere"));
    }
}

} // namespace
} // namespace kv
