// The entry table: rows from the lister's entries, the 7-Zip library and the RAR layer; the
// folder, up-folder and pseudo rows; the ratio rule; the 25 orders; the worker-thread listing.
#include "app/windows/ArchiveUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/Utils.h"
#include "formats/other/SevenZip.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/RarTestWriter.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The visible texts of every row of files: "name|size|p_size|ratio|path|attr".
std::vector<std::string> Rows(const TEntryTable& t) {
    // Rows are numbered from 1 to NrFiles() inclusive, so row r of the table lands at index r - 1
    // of the result.
    std::vector<std::string> out;
    for (int r = 1; r <= t.NrFiles(); ++r) {
        const TFile& f = t.files(r);
        out.push_back(std::string(f.name) + "|" + SizeText(f.size) + "|" + SizeText(f.p_size) + "|" +
                      RatioText(f.ratio) + "|" + t.PathOf(f) + "|" + AttrText(f.Attr));
    }
    return out;
}

// Names keep the table's current row order, so a caller checks which rows exist and how they are
// sorted in one comparison. Folder rows carry a trailing slash in their name.
std::vector<std::string> Names(const TEntryTable& t) {
    std::vector<std::string> out;
    for (int r = 1; r <= t.NrFiles(); ++r)
        out.push_back(std::string(t.files(r).name));
    return out;
}

// The defaults describe a plain file: 10 bytes packed to 5, with attribute 0x20, which AttrText
// shows as "A". Tests override only the values they check.
TListerEntry Entry(const std::string& name, std::int64_t size = 10, std::int64_t packed = 5,
                   std::uint16_t attr = 0x20) {
    TListerEntry e;
    e.fFileName = name;
    e.fUnpackedSize = size;
    e.fPackedSize = packed;
    e.fExternalAttr = attr;
    e.fsCompressType = "Deflate";
    e.fCRC = 0xABCDEF01;
    e.GlobalDate = 45000.5;
    e.Count = 1;
    return e;
}

class ArchiveUnitTest : public ::testing::Test {
protected:
    // A lister over Entries (as the engine's lister reports them), its rows built for Curdir.
    TArchiveLister& Listed(const std::vector<TListerEntry>& entries, const std::string& curdir = "/",
                           const std::string& ext = ".zip") {
        // Each call replaces the lister and destroys the one before, so a reference returned by an
        // earlier call must not be used after the next one.
        fLister = std::make_unique<TArchiveLister>(fSz);
        // The extension is set before any entry is fed in, because the sizes shown depend on the
        // archive kind: the same entry shows "?" under .enc and its size under .zip.
        fLister->Ext = ext;
        fLister->curdir = curdir;
        for (std::size_t i = 0; i < entries.size(); ++i)
            fLister->Norbeck1Read(entries[i], 0, static_cast<int>(i));
        // No sort runs here, so tests that look at the rows straight after this call see them in
        // the order BuildRows made them.
        fLister->BuildRows();
        return *fLister;
    }
    // Rebuilds the rows from the entries already read, so changes a test made through ffiles()
    // stay in effect. curdir decides which rows BuildRows makes and sortorder is read by the sort,
    // so both are set first.
    void Rebuild(const std::string& curdir, int sortorder = 1) {
        fLister->curdir = curdir;
        fLister->sortorder = sortorder;
        fLister->BuildRows();
        fLister->sortfiles();
    }
    // Runs a tool inside the sandbox's temporary folder and returns its output. A non-zero exit
    // code is recorded as a failure but does not stop the test, so the checks that follow still
    // run.
    std::string Tool(std::vector<std::string> argv) {
        std::string out;
        EXPECT_EQ(test::RunTool(argv, &out, fBox.Temp().Path()), 0) << argv[0] << " " << argv.back();
        return out;
    }
    // Lists File as the window does (worker thread, shared state in and out).
    void ListShared(const std::string& file, const std::string& ext, const std::string& lastpass = {}) {
        // The inputs travel through the App() state rather than through arguments, and the results
        // come back the same way: the rows in App().table, with ZipFileW and lastpass possibly
        // emptied after a failure.
        App().ZipFileW = file;
        App().Ext = ext;
        App().lastpass = lastpass;
        App().curdir = "/";
        App().sortorder = 1;
        // True is expected even for damaged, locked or missing archives; those are told apart by
        // the messages and by the state left behind. An ASSERT inside a helper leaves only the
        // helper, so the calling test carries on after a failure.
        ASSERT_TRUE(ListArchiveTable(fSz, NorbeckListing(), true, false, nullptr));
    }

    // Members are destroyed in reverse order, so the lister goes before the fSz it was built on,
    // and the sandbox goes last.
    test::TAppSandbox fBox;
    TSevenZip fSz;
    std::unique_ptr<TArchiveLister> fLister;
};

TEST(ArchiveTableTest, RatioRuleTexts) {
    // The first number is the packed size, the second the unpacked one. The ratio is the share
    // saved, rounded to a whole percent with halves going to the even number, and it stays at 0%
    // when the packed data is larger. For 3 of 8 the saving is 62.5, which gives 62; for 1 of 8 it
    // is 87.5, which gives 88. The last case would overflow 64 bits if the packed size were simply
    // multiplied by 100.
    const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
        {0, 0, "0%"},     // empty entry
        {2, 0, "0%"},     // empty entry with a stored header's worth of packed data
        {1, 1, "0%"},     // one byte stored
        {3, 1, "0%"},     // one byte deflated: packed larger than unpacked
        {100, 100, "0%"}, // stored
        {150, 100, "0%"}, // grew
        {0, 100, "100%"}, // nothing packed
        {95, 100, "5%"},  // a saving of 5 %
        {90, 100, "10%"}, // 10 %
        {1, 8, "88%"},    // 87.5 -> 88 (even)
        {3, 8, "62%"},    // 62.5 -> 62 (even)
        {199, 200, "0%"}, // 0.5 -> 0
        {197, 200, "2%"}, // 1.5 -> 2
        {1, 200, "100%"}, // 99.5 -> 100
        {3, 200, "98%"},  // 98.5 -> 98
        {INT64_MAX / 2 + 1, INT64_MAX, "50%"}};
    for (const auto& [packed, unpacked, text] : cases)
        EXPECT_EQ(RatioText(RatioOf(packed, unpacked)), text) << packed << "/" << unpacked;
    // An unknown ratio and no ratio at all are different values: the first shows "?", the second
    // leaves the column blank, as folder rows do.
    EXPECT_EQ(RatioText(kRatioUnknown), "?");
    EXPECT_EQ(RatioText(kRatioNone), "");
    EXPECT_EQ(SizeText(kSizeSubDir), "SUB-DIR");
    EXPECT_EQ(SizeText(kSizeUpDir), "UP---DIR");
    // The letters come out in the fixed order H, S, A, R. The directory bit overrides the others,
    // so a hidden folder shows only "D".
    EXPECT_EQ(AttrText(kAttrHidden | kAttrSystem | kAttrArchive | kAttrReadOnly), "HSAR");
    EXPECT_EQ(AttrText(kAttrDirectory | kAttrHidden), "D");
    // hasCRC keeps a missing checksum apart from a checksum that happens to be zero: the first is
    // blank, the second is eight zeros. Shorter values are padded to eight digits.
    TFile f;
    EXPECT_EQ(CRCText(f), "");
    f.hasCRC = true;
    EXPECT_EQ(CRCText(f), "00000000");
    f.CRC = 0xBEEF;
    EXPECT_EQ(CRCText(f), "0000BEEF");
}

TEST_F(ArchiveUnitTest, OneDeepFileMakesAFolderRowAtEachLevel) {
    // The archive holds a single file and no folder entries, so the folder rows can come only from
    // the parts of its path. 1536 bytes packed to 512 save 66.7 percent, shown as 67% once the
    // listing reaches a/b/.
    TArchiveLister& l = Listed({Entry("a/b/c.txt", 1536, 512)});
    EXPECT_EQ(Rows(*l.table), (std::vector<std::string>{"a/|SUB-DIR|SUB-DIR|||D"}));
    Rebuild("a/");
    EXPECT_EQ(Rows(*l.table),
              (std::vector<std::string>{"../|UP---DIR|UP---DIR||a/|D", "b/|SUB-DIR|SUB-DIR||a/|D"}));
    Rebuild("a/b/");
    EXPECT_EQ(Rows(*l.table),
              (std::vector<std::string>{"../|UP---DIR|UP---DIR||a/b/|D", "c.txt|1536|512|67%|a/b/|A"}));
    const TFile& c = l.table->files(2);
    EXPECT_EQ(CRCText(c), "ABCDEF01");
    // The row holds only a reference to the method's text, which the table resolves through
    // Text().
    EXPECT_EQ(l.table->Text(c.Method), "Deflate");
    // NrFFiles counts the archive's entries, not the rows on view: two rows are shown here, the up
    // row and the file, for one entry.
    EXPECT_EQ(l.table->NrFFiles(), 1);
}

TEST_F(ArchiveUnitTest, ListerEntriesBecomeRows) {
    // Folder entries by attribute alone, separators of the other system, empty and root
    // names, and folder names that differ only in case (two folders here).
    TArchiveLister& l =
        Listed({Entry("Docs/x", 1, 1), Entry("docs/y", 1, 1), Entry("dir", 0, 0, 0x10), Entry("/", 0, 0),
                Entry(""), Entry("win\\sub\\f.txt"), Entry("top.txt", 0, 0, 0x03)});
    // The backslash path becomes a win/ folder, and "dir" is a folder because of its attribute
    // 0x10 although its name has no slash. The entries named "/" and "" give no row.
    EXPECT_EQ(Names(*l.table), (std::vector<std::string>{"Docs/", "docs/", "dir/", "win/", "top.txt"}));
    // Seven entries were fed in and five are kept: the root name and the empty name are dropped
    // from the entries as well, not just from the rows.
    EXPECT_EQ(l.table->NrFFiles(), 5);
    Rebuild("win/");
    EXPECT_EQ(Names(*l.table), (std::vector<std::string>{"../", "sub/"}));
    Rebuild("win/sub/");
    EXPECT_EQ(Names(*l.table), (std::vector<std::string>{"../", "f.txt"}));
    Rebuild("/");
    // Attribute 0x03 combines read-only and hidden, shown as "HR". The file is the last row
    // because the folders come first.
    EXPECT_EQ(Rows(*l.table).back(), "top.txt|0|0|0%||HR");
}

TEST_F(ArchiveUnitTest, ManyEntriesKeepTheirRowsAcrossTheTablesBlocks) {
    // Rows are kept in blocks of 32,768 and names in blocks of 1 and 2 MiB: entries on both
    // sides of each boundary keep their own values, in the root and in a folder, and a text
    // longer than a block is kept whole. A root of over 100,000 rows is sorted by several
    // threads: every order comes out whole.
    constexpr int kEntries = 160000;
    // The number is padded to six digits so that name order equals number order, which the sort
    // checks below rely on. Every third entry goes into the folder f/, starting with entry 0.
    const auto name = [](int i) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%06d", i);
        return std::string(i % 3 == 0 ? "f/" : "") + "entry_" + digits + "_with_a_longer_name.txt";
    };
    std::vector<TListerEntry> entries;
    for (int i = 0; i < kEntries; ++i)
        entries.push_back(Entry(name(i), i, i / 2));
    TArchiveLister& l = Listed(entries);
    const TEntryTable& t = *l.table;
    ASSERT_EQ(t.NrFFiles(), kEntries);
    // The picked numbers lie on both sides of multiples of 32,768, plus the first and last entry.
    // Entry i is ffiles(i + 1), because entries are numbered from 1.
    for (const int i : {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 131072, kEntries - 1}) {
        const TFile& f = t.ffiles(i + 1);
        EXPECT_EQ(t.PathOf(f) + std::string(f.name), name(i)) << i;
        EXPECT_EQ(f.size, i);
        EXPECT_EQ(f.p_size, i / 2);
    }
    // Counts the multiples of 3 from 0 to 159,999: 160,002 / 3 = 53,334. The root then has 106,666
    // files and one folder row, 106,667 rows in all.
    const int inFolder = (kEntries + 2) / 3;
    ASSERT_EQ(t.NrFiles(), 1 + kEntries - inFolder);
    EXPECT_EQ(t.files(1).name, "f/");
    // Here i walks the numbers that are not multiples of 3. From 1 it steps by 1 to 2, then by 2
    // to 4, then to 5 and 7, so row 2 must hold size 1, row 3 size 2 and row 4 size 4.
    for (int r = 2, i = 1; r <= t.NrFiles(); ++r, i += i % 3 == 1 ? 1 : 2)
        ASSERT_EQ(t.files(r).size, i) << r;
    // Order 8 is the archive's own order, so behind the up row the sizes must run 0, 3, 6 and so
    // on: row r holds 3 * (r - 2).
    Rebuild("f/", 8);
    ASSERT_EQ(l.table->NrFiles(), 1 + inFolder);
    EXPECT_EQ(l.table->files(1).name, "../");
    for (int r = 2; r <= l.table->NrFiles(); ++r)
        ASSERT_EQ(l.table->files(r).size, 3 * (r - 2)) << r;
    // The last entry, 159,999, is a multiple of 3 and so sits in the folder. substr(2) takes the
    // "f/" off its full name.
    EXPECT_EQ(l.table->files(1 + inFolder).name, name(kEntries - 1).substr(2));

    Rebuild("/", 8);
    auto& rows = l.table->FileRows();
    std::mt19937 rng(5);
    // Code 1 sorts by name, code 4 by size with the largest first and code 10 by name reversed. As
    // names and sizes rise together, the sizes alone show whether each order is right.
    for (const auto& [code, ascending] : {std::pair{1, true}, std::pair{4, false}, std::pair{10, false}}) {
        std::shuffle(rows.begin() + 1, rows.end(), rng); // the folder row stays first
        int swaps = 0;
        sortfiles(*l.table, code, swaps);
        EXPECT_EQ(l.table->files(1).name, "f/");
        // Row 1 is the folder, so the first pair compared is rows 2 and 3. All sizes differ, so a
        // lost or doubled row would break the strict steps of the ascending order.
        for (int r = 3; r <= l.table->NrFiles(); ++r)
            ASSERT_EQ(l.table->files(r).size > l.table->files(r - 1).size, ascending) << code << " " << r;
    }

    // 5 MiB is more than the largest name block holds. The short text stored next shows that the
    // table still takes ordinary names after such a long one.
    const std::string longText(5 << 20, 'x');
    EXPECT_EQ(l.table->StoreName(longText), longText);
    EXPECT_EQ(l.table->StoreName("after"), "after");
}

TEST_F(ArchiveUnitTest, ListerSizesFollowTheArchiveKind) {
    // Under .enc neither size is believed, although the entry reports 100 and 50.
    TArchiveLister& enc = Listed({Entry("a.txt", 100, 50)}, "/", ".enc");
    EXPECT_EQ(Rows(*enc.table), (std::vector<std::string>{"a.txt|?|?|?||A"}));
    // Under .cab the unpacked size is kept and only the packed one is unknown. Without a packed
    // size there is no ratio either, so that shows "?" too.
    TArchiveLister& cab = Listed({Entry("a.txt", 100, 50)}, "/", ".cab");
    EXPECT_EQ(Rows(*cab.table), (std::vector<std::string>{"a.txt|100|?|?||A"}));
}

TEST_F(ArchiveUnitTest, UpFolderRowComesFirstInTheArchiveOrder) {
    TArchiveLister& l =
        Listed({Entry("sub/new/x"), Entry("sub/z.txt"), Entry("sub/(old)/y"), Entry("sub/a.txt")});
    // Under order 8 the up row leads, then the folders, then the files, each group in the order of
    // the archive. So new/ precedes (old)/ and z.txt precedes a.txt.
    Rebuild("sub/", 8);
    EXPECT_EQ(Names(*l.table), (std::vector<std::string>{"../", "new/", "(old)/", "z.txt", "a.txt"}));
    Rebuild("sub/", 1);
    // "(" sorts below ".": the folder (old) comes before the up row.
    EXPECT_EQ(Names(*l.table), (std::vector<std::string>{"(old)/", "../", "new/", "a.txt", "z.txt"}));
}

TEST_F(ArchiveUnitTest, TwentyFiveOrders) {
    // Holds just the columns the orders look at. The sizes, dates and other values of zeta/x and
    // Alpha/y never reach the root, where only their folder rows show.
    struct TRow {
        const char* name;
        std::int64_t size, packed;
        double date;
        std::uint32_t crc;
        std::uint16_t attr;
        const char* method;
        bool enc;
    };
    const TRow rows[] = {{"a.TXT", 300, 100, 3, 0x10, 0x20, "Deflate", false},
                         {"b.txt", 100, 99, 1, 0xFF, 0x01, "Store", true},
                         {"zeta/x", 1, 1, 9, 0, 0, "Store", false},
                         {"C.doc", 200, 50, 2, 0x01, 0x22, "Deflate64", false},
                         {"readme", 10, 9, 4, 0, 0, "BZip2", false},
                         {"Alpha/y", 1, 1, 9, 0, 0, "Store", false},
                         {"d.bin", 0, 0, 5, 0xABCDEF00, 0x04, "LZMA", false}};
    std::vector<TListerEntry> entries;
    for (const TRow& r : rows) {
        TListerEntry e = Entry(r.name, r.size, r.packed, r.attr);
        e.GlobalDate = r.date;
        e.fCRC = r.crc;
        e.fsCompressType = r.method;
        e.fEncrypted = r.enc;
        entries.push_back(e);
    }
    TArchiveLister& l = Listed(entries);
    // d.bin has no known size (as a bzip2 stream has none).
    for (int i = 1; i <= l.table->NrFFiles(); ++i)
        if (l.table->ffiles(i).name == "d.bin") {
            // The ratio is stored in the entry and not worked out again from the sizes, so all
            // three fields have to be set. This is done on the entries, before Rebuild makes and
            // sorts the rows.
            l.table->ffiles(i).size = kSizeUnknown;
            l.table->ffiles(i).p_size = kSizeUnknown;
            l.table->ffiles(i).ratio = kRatioUnknown;
        }
    using V = std::vector<std::string>;
    const V byName{"a.TXT", "b.txt", "C.doc", "d.bin", "readme"};
    // Sizes run from the largest down, and a row of unknown size goes behind all the known ones.
    const V bySize{"a.TXT", "C.doc", "b.txt", "readme", "d.bin"};
    const V byPacked{"a.TXT", "b.txt", "C.doc", "readme", "d.bin"};
    // The savings are 75% for C.doc, 67% for a.TXT, 10% for readme and 1% for b.txt. Unlike an
    // unknown size, an unknown ratio comes ahead of the largest.
    const V byRatio{"d.bin", "C.doc", "a.TXT", "readme", "b.txt"};
    const V byDate{"d.bin", "readme", "a.TXT", "C.doc", "b.txt"};
    // Types rise alphabetically, and a name without an extension has an empty type, so readme
    // leads.
    const V byType{"readme", "d.bin", "C.doc", "a.TXT", "b.txt"};
    const V byCRC{"d.bin", "b.txt", "a.TXT", "C.doc", "readme"};
    // The order follows the texts in descending order, S, R, HA, A and blank, and not the numbers:
    // by number C.doc with 0x22 would come first.
    const V byAttr{"d.bin", "b.txt", "C.doc", "a.TXT", "readme"};
    const V byMethod{"b.txt", "d.bin", "C.doc", "a.TXT", "readme"};
    // The one encrypted file leads. The four others follow in the order of byType, not of byName.
    const V byEnc{"b.txt", "readme", "d.bin", "C.doc", "a.TXT"};
    // Takes its list by value, so the named lists stay as they are and can be used again for the
    // ascending codes.
    const auto rev = [](V v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    const std::pair<int, V> cases[] = {
        {1, byName},       {2, byName},         {3, byType},        {4, bySize},       {5, byPacked},
        {6, byRatio},      {7, byDate},         {10, rev(byName)},  {11, rev(byName)}, {12, rev(byType)},
        {13, rev(bySize)}, {14, rev(byPacked)}, {15, rev(byRatio)}, {16, rev(byDate)}, {17, byCRC},
        {18, rev(byCRC)},  {19, byAttr},        {21, rev(byAttr)},  {22, byMethod},    {23, rev(byMethod)},
        {24, byEnc},       {25, rev(byEnc)},    {9, byName}};
    // Codes 1, 2 and 9 share one expectation. Code 9 orders by path, and all files in the root
    // have the same one, so their names decide.
    for (const auto& [code, files] : cases) {
        Rebuild("/", code);
        // The folder rows stay on top in name order under each of these codes, the reversed ones
        // included; only the files behind them turn round.
        V expected{"Alpha/", "zeta/"};
        expected.insert(expected.end(), files.begin(), files.end());
        EXPECT_EQ(Names(*l.table), expected) << "code " << code;
    }
    Rebuild("/", 8);
    // The archive's own order, folders moved ahead of the files without reordering either.
    EXPECT_EQ(Names(*l.table), (V{"zeta/", "Alpha/", "a.TXT", "b.txt", "C.doc", "readme", "d.bin"}));
}

// Ratios order as numbers: 100% above 67%, 10% above 9%, "?" first when the largest come first.
TEST_F(ArchiveUnitTest, RatiosSortAsNumbers) {
    TArchiveLister& l =
        Listed({Entry("r10", 100, 90), Entry("r100", 100, 0), Entry("r0", 100, 100), Entry("r9", 100, 91),
                Entry("r67", 300, 100), Entry("r5", 100, 95), Entry("unknown", 100, 50)});
    // Only the ratio is overwritten. The sizes 100 and 50 stay, so the row would otherwise sort as
    // 50%, between r67 and r10.
    for (int i = 1; i <= l.table->NrFFiles(); ++i)
        if (l.table->ffiles(i).name == "unknown") l.table->ffiles(i).ratio = kRatioUnknown;
    using V = std::vector<std::string>;
    // Code 6 puts the largest saving first. Compared as text, "9%" would come ahead of both "67%"
    // and "10%".
    Rebuild("/", 6);
    EXPECT_EQ(Names(*l.table), (V{"unknown", "r100", "r67", "r10", "r9", "r5", "r0"}));
    Rebuild("/", 15);
    EXPECT_EQ(Names(*l.table), (V{"r0", "r5", "r9", "r10", "r67", "r100", "unknown"}));
}

TEST_F(ArchiveUnitTest, ShorterNamesFirstAndTiesInOnePlace) {
    // Folders whose names begin alike sort shorter first, as files do. Rows equal under an
    // order go by name, then (names equal but for case) in the archive's order, in both
    // directions, whatever order the rows had before.
    TArchiveLister& l = Listed({Entry("binutils-common/c"), Entry("same"), Entry("apt-transport-https/x"),
                                Entry("Same"), Entry("b"), Entry("binutils/r"), Entry("a"), Entry("apt/y")});
    using V = std::vector<std::string>;
    // Folder names are compared without their slash. With it, "apt-transport-https/" would come
    // before "apt/", since "-" sorts below "/".
    const V folders{"apt/", "apt-transport-https/", "binutils/", "binutils-common/"};
    // Code 10 reverses the names but keeps "same" ahead of "Same", which is their order in the
    // archive. Under the other codes all files are equal in the sorted column, so both directions,
    // such as 4 and 13, expect the same list.
    const std::pair<int, V> cases[] = {{1, {"a", "b", "same", "Same"}},  {10, {"same", "Same", "b", "a"}},
                                       {4, {"a", "b", "same", "Same"}},  {13, {"a", "b", "same", "Same"}},
                                       {7, {"a", "b", "same", "Same"}},  {16, {"a", "b", "same", "Same"}},
                                       {3, {"a", "b", "same", "Same"}},  {22, {"a", "b", "same", "Same"}},
                                       {23, {"a", "b", "same", "Same"}}, {24, {"a", "b", "same", "Same"}}};
    std::mt19937 rng(3);
    for (const auto& [code, files] : cases) {
        V expected = folders;
        expected.insert(expected.end(), files.begin(), files.end());
        Rebuild("/", code);
        EXPECT_EQ(Names(*l.table), expected) << "code " << code;
        for (int round = 0; round < 3; ++round) {
            auto& rows = l.table->FileRows();
            // The four folder rows are left in place and only the files behind them are shuffled,
            // so each round starts the sort from another order of the tied rows.
            std::shuffle(rows.begin() + 4, rows.end(), rng);
            l.sortfiles();
            EXPECT_EQ(Names(*l.table), expected) << "code " << code << ", sorted again";
        }
        // Rows already in their order stay so; the two names equal but for case, swapped, go
        // back to the archive's order.
        l.sortfiles();
        EXPECT_EQ(Names(*l.table), expected) << "code " << code << ", in order already";
        auto& rows = l.table->FileRows();
        // The row list holds references, which Row() turns into the entries themselves. The lookup
        // is by exact name, so "same" and "Same" are found separately.
        const auto at = [&](std::string_view name) {
            return std::find_if(rows.begin(), rows.end(),
                                [&](std::uint32_t ref) { return l.table->Row(ref).name == name; });
        };
        // Only the two references change places; the entries stay where they are, so the archive's
        // order can still be recovered.
        std::iter_swap(at("same"), at("Same"));
        l.sortfiles();
        EXPECT_EQ(Names(*l.table), expected) << "code " << code << ", ties swapped";
    }
}

TEST_F(ArchiveUnitTest, UnknownSizesSortCleanlyInLargeFolders) {
    // Many rows without a size among sized ones: a strict order, whatever their number.
    std::vector<TListerEntry> entries;
    // Multiplying by 7919 and taking the remainder by 1000 scatters the sizes and repeats many of
    // them. Every third entry gets 0 at first, as it loses its size below.
    for (int i = 0; i < 3000; ++i)
        entries.push_back(Entry("f" + std::to_string(i), i % 3 == 0 ? 0 : (i * 7919) % 1000, 1));
    TArchiveLister& l = Listed(entries);
    // Entries 1, 4, 7 and so on are those made with i = 0, 3, 6, so exactly 1,000 of the 3,000
    // rows end up without a size.
    for (int i = 1; i <= l.table->NrFFiles(); i += 3)
        l.table->ffiles(i).size = kSizeUnknown;
    Rebuild("/", 4);
    const int n = l.table->NrFiles();
    for (int r = 1; r < n; ++r) {
        const std::int64_t a = l.table->files(r).size, b = l.table->files(r + 1).size;
        // A row without a size may follow anything, but once one appears, only others like it may
        // come after it. Two known sizes must not rise.
        ASSERT_TRUE(b == kSizeUnknown || (a != kSizeUnknown && a >= b)) << r;
    }
    EXPECT_EQ(l.table->files(n).size, kSizeUnknown);
    // The reversed order moves the rows without a size to the front.
    Rebuild("/", 13);
    EXPECT_EQ(l.table->files(1).size, kSizeUnknown);
}

TEST(ArchiveSortTest, KeysAgreeWithTheFullComparison) {
    // The sort decides most pairs by a key made past the beginning every row shares; each
    // order must still be the one less() gives. Names share long beginnings, differ only in
    // case, past eight characters, or by letters whose lower case is ASCII (the Kelvin sign),
    // by a supplementary letter against U+E000 and U+FFFD (their UTF-16 order is not their
    // code-point order), by an embedded NUL; one set holds a lone surrogate and invalid bytes.
    const std::vector<std::string> common = {"IMG_2024_000",
                                             "img_2024_000",
                                             "IMG_2024_00",
                                             "IMG_2024_0001x",
                                             "IMG_2024_",
                                             "IMG_2024_0",
                                             "\xE2\x84\xAA"
                                             "elvin",
                                             "kelvin",
                                             "Kelvin2",
                                             "\xF0\x9D\x92\x9C",
                                             "\xEE\x80\x80",
                                             "\xEF\xBF\xBD",
                                             "\xC3\xA9t\xC3\xA9",
                                             "\xC3\x89T\xC3\x89",
                                             std::string("a\0b", 3),
                                             "a"};
    const std::vector<std::string> broken = {"\xED\xA0\x80x", "\xFF\xFE", "\xED\xB0\x80"};
    const std::vector<std::string> tails = {"", "1.JPG", "2.jpg", "10.Png", ".txt", "1.JPGX", "1.jpg"};
    // Four tables are tried: with and without the broken names, and with and without a
    // 13-character beginning common to every name. The shared beginning pushes the differences
    // past the first eight characters of the raw name.
    for (const bool withBroken : {false, true}) {
        for (const std::string& shared : {std::string(), std::string("Common Start ")}) {
            TEntryTable t;
            std::mt19937 rng(5);
            for (std::string head : common) {
                for (const std::string& tail : tails) {
                    TFile& f = t.AddEntry();
                    const std::string name = shared + head + tail;
                    // The local string ends with each pass, while f.name is still read after the
                    // sort, so the name has to live in the table's own storage.
                    f.name = t.StoreName(name);
                    // Paths, types, methods, sizes and dates are drawn from few values, so many
                    // pairs tie in the sorted column and the later rules of the comparison have to
                    // decide.
                    f.path = t.Intern(rng() % 2 ? shared + head + "/" : shared + "x/");
                    f.FType = t.Intern(rng() % 3 ? shared + tail : shared);
                    f.Method = t.Intern(rng() % 2 ? head : tail);
                    f.size = static_cast<std::int64_t>(rng() % 4) - 1;
                    f.Date = static_cast<double>(rng() % 5);
                    // The row list is filled by hand with the number of the entry just added,
                    // without BuildRows, so the table has neither folder rows nor an up row.
                    t.AddFileRow(t.NrFFiles());
                }
            }
            if (withBroken)
                for (const std::string& b : broken) {
                    TFile& f = t.AddEntry();
                    f.name = t.StoreName(shared + b);
                    f.path = t.Intern(shared + b + "/");
                    f.FType = t.Intern(b);
                    f.Method = t.Intern(b);
                    t.AddFileRow(t.NrFFiles());
                }
            for (int code : {1, 2, 3, 4, 7, 9, 20, 22, 24}) {
                std::shuffle(t.FileRows().begin(), t.FileRows().end(), rng);
                int swaps = 0;
                // The bounds are row numbers from 1, and both ends belong to the range.
                quicksort(t, code, 1, t.NrFiles(), swaps);
                // less() is true when its first row belongs behind its second, so in a sorted list
                // it must be false for each row and the one after it.
                for (int r = 1; r < t.NrFiles(); ++r)
                    ASSERT_FALSE(less(t, code, t.files(r), t.files(r + 1)))
                        << "code " << code << " rows " << r << " '" << t.files(r).name << "' '"
                        << t.files(r + 1).name << "'" << (withBroken ? " (broken set)" : "");
            }
        }
    }
    // Rows of one folder share their path: code 9 then orders them by name.
    TEntryTable t;
    for (const char* name : {"b", "A", "c"}) {
        TFile& f = t.AddEntry();
        f.name = t.StoreName(name);
        f.path = t.Intern("same/");
        t.AddFileRow(t.NrFFiles());
    }
    int swaps = 0;
    quicksort(t, 9, 1, 3, swaps);
    EXPECT_EQ(Names(t), (std::vector<std::string>{"A", "b", "c"}));
}

TEST_F(ArchiveUnitTest, SevenZipArchivesListIntoTheirTrees) {
    fBox.Temp().WriteFile("src/docs/img/p.png", std::string(3000, 'p'));
    fBox.Temp().WriteFile("src/docs/readme.txt", "hello hello hello hello hello");
    fBox.Temp().WriteFile("src/empty.txt", "");
    fs::create_directories(fBox.Temp().Path() / "src/void");
    const std::string archive = fBox.Temp().Str() + "/t.7z";
    // With this pattern the stored names begin at docs/, void/ and empty.txt, without a src/
    // level, as the expected root below shows.
    Tool({"7z", "a", "-bd", archive, "./src/*"});
    ListShared(archive, ".7z");
    const TEntryTable& t = *App().table;
    EXPECT_EQ(App().ZipFileW, archive);
    EXPECT_EQ(Names(t), (std::vector<std::string>{"docs/", "void/", "empty.txt"}));
    EXPECT_EQ(Rows(t)[2], "empty.txt|0|0|0%||A");
    App().curdir = "docs/";
    // Moving to another folder only changes curdir and lists again, this time with false as the
    // third argument. The listing callback can be empty here, since a 7z archive is read without
    // it.
    ASSERT_TRUE(ListArchiveTable(fSz, {}, false, false, nullptr));
    EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"../", "img/", "readme.txt"}));
    // Comparing the first four letters accepts both LZMA and LZMA2, and whatever settings the
    // library adds behind the name.
    EXPECT_EQ(App().table->Text(App().table->files(3).Method).substr(0, 4), "LZMA");

    // A TAR inside: folders are folders whether or not their attributes say so.
    const std::string tar = fBox.Temp().Str() + "/t.tar";
    // The -C option makes tar store the names from docs and void on, so they match the tree listed
    // from the 7z archive.
    Tool({"tar", "-cf", tar, "-C", fBox.Temp().Str() + "/src", "docs", "void"});
    ListShared(tar, ".tar");
    EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"docs/", "void/"}));
    for (int i = 1; i <= App().table->NrFFiles(); ++i)
        EXPECT_EQ(App().table->Text(App().table->ffiles(i).Method), "") << i;
}

TEST_F(ArchiveUnitTest, ZipArchivesListThroughTheEnginesLister) {
    fBox.Temp().WriteFile("src/a/b/c.txt", std::string(3000, 'c'));
    fBox.Temp().WriteFile("src/docs/x.txt", "x");
    const std::string only = fBox.Temp().Str() + "/only.zip";
    // -D leaves out folder entries, so the src/ row in the root is derived from the file's path
    // alone.
    Tool({"zip", "-q", "-D", only, "src/a/b/c.txt"});
    ListShared(only, ".zip");
    EXPECT_EQ(Rows(*App().table), (std::vector<std::string>{"src/|SUB-DIR|SUB-DIR|||D"}));
    App().curdir = "src/a/b/";
    ASSERT_TRUE(ListArchiveTable(fSz, NorbeckListing(), false, false, nullptr));
    ASSERT_EQ(App().table->NrFiles(), 2);
    const TFile& c = App().table->files(2);
    EXPECT_EQ(c.name, "c.txt");
    EXPECT_EQ(c.size, 3000);
    // The packed size depends on the zip tool, so the expected ratio is worked out from the size
    // actually listed.
    EXPECT_EQ(RatioText(c.ratio), RatioText(RatioOf(c.p_size, 3000)));
    EXPECT_EQ(App().table->Text(c.Method), "DFLT-N"); // the method as the engine words it
    EXPECT_EQ(CRCText(c).size(), 8u);

    // Folder entries, and a self-extractor's stub before the archive.
    const std::string full = fBox.Temp().Str() + "/full.zip";
    // -r without -D stores folder entries as well. A folder known both from its own entry and from
    // the paths of its files must still give a single row.
    Tool({"zip", "-q", "-r", full, "src"});
    const std::string sfx = fBox.Temp().Str() + "/full.exe";
    {
        std::ofstream out(sfx, std::ios::binary);
        // The stub is 2 + 2046 = 2048 bytes long and shifts the whole archive by that much.
        out << "MZ" << std::string(2046, '\0') << test::ReadWholeFile(full);
    }
    // -A corrects the offsets inside the archive for the stub in front of it.
    Tool({"zip", "-q", "-A", sfx});
    for (const auto& [file, ext] : {std::pair{full, ".zip"}, std::pair{sfx, ".exe"}}) {
        ListShared(file, ext);
        EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"src/"})) << ext;
        App().curdir = "src/";
        ASSERT_TRUE(ListArchiveTable(fSz, NorbeckListing(), false, false, nullptr));
        EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"../", "a/", "docs/"})) << ext;
    }

    // Folders that hold nothing exist only as folder entries, and are shown all the same: an
    // archive of empty folders, and an empty folder beside a file.
    fs::create_directories(fBox.Temp().Path() / "src/empty/inner");
    // These folders are made only after full.zip was packed; an earlier src/empty would have added
    // a row to its src/ listing.
    fs::create_directories(fBox.Temp().Path() / "src/docs/none");
    const std::string folders = fBox.Temp().Str() + "/folders.zip";
    Tool({"zip", "-q", "-r", folders, "src/empty"});
    ListShared(folders, ".zip");
    EXPECT_EQ(Rows(*App().table), (std::vector<std::string>{"src/|SUB-DIR|SUB-DIR|||D"}));
    // Each step goes one level down through folders that hold no file. The innermost has nothing
    // but its up row, which is still shown.
    for (const auto& [dir, names] :
         {std::pair<std::string, std::vector<std::string>>{"src/", {"../", "empty/"}},
          {"src/empty/", {"../", "inner/"}},
          {"src/empty/inner/", {"../"}}}) {
        App().curdir = dir;
        ASSERT_TRUE(ListArchiveTable(fSz, NorbeckListing(), false, false, nullptr));
        EXPECT_EQ(Names(*App().table), names) << dir;
    }
    const std::string mixed = fBox.Temp().Str() + "/mixed.zip";
    Tool({"zip", "-q", "-r", mixed, "src/docs"});
    ListShared(mixed, ".zip");
    App().curdir = "src/docs/";
    ASSERT_TRUE(ListArchiveTable(fSz, NorbeckListing(), false, false, nullptr));
    EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"../", "none/", "x.txt"}));

    // A ZIP cut short: the user is told, with the engine's error.
    const std::string whole = test::ReadWholeFile(full);
    // A ZIP without a comment ends in a 22-byte end record, so cutting 30 bytes removes that
    // record and the tail of the central directory before it.
    const std::string cut = fBox.Temp().WriteFile("cut.zip", whole.substr(0, whole.size() - 30)).string();
    fBox.seams.messages.clear();
    ListShared(cut, ".zip");
    // This has to be an ASSERT, because the next line reads the first message and would go out of
    // range on an empty list.
    ASSERT_FALSE(fBox.seams.messages.empty());
    EXPECT_EQ(fBox.seams.messages[0].type, mtError);
}

TEST_F(ArchiveUnitTest, DamagedAndLockedSevenZipArchivesSayTheyCannotBeOpened) {
    fBox.Temp().WriteFile("src/a.txt", "secret text");
    const std::string locked = fBox.Temp().Str() + "/locked.7z";
    // -mhe=on encrypts the headers too, so without the password not even the file names can be
    // listed.
    Tool({"7z", "a", "-bd", "-pqwerty", "-mhe=on", locked, "./src/a.txt"});
    // The length 8 is given because the bytes include a NUL, at which a plain C string would end.
    // The start looks like a 7z archive and the rest is junk.
    const std::string damaged =
        fBox.Temp().WriteFile("bad.7z", std::string("7z\xBC\xAF\x27\x1C\0\4", 8) + "junk").string();
    for (const std::string& file : {damaged, locked}) {
        fBox.seams.messages.clear();
        ListShared(file, ".7z");
        // With no password given, a locked archive is reported like a damaged one: one error
        // message, an emptied file name and an empty table.
        ASSERT_EQ(fBox.seams.messages.size(), 1u) << file;
        EXPECT_TRUE(fBox.seams.messages[0].text.contains("cannot open this file"));
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
        EXPECT_EQ(App().ZipFileW, "");
        EXPECT_EQ(App().table->NrFiles(), 0);
    }
    fBox.seams.messages.clear();
    // A password that fails gets a message of its own, and lastpass is emptied so that the wrong
    // one is not kept for the next try.
    ListShared(locked, ".7z", "wrong");
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Error: The password is incorrect.");
    EXPECT_EQ(App().lastpass, "");
    ListShared(locked, ".7z", "qwerty");
    EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(App().table->files(1).enc);
}

TEST_F(ArchiveUnitTest, SingleStreamsAreOneFileNamedAfterTheArchive) {
    fBox.Temp().WriteFile("notes.txt", std::string(5000, 'n'));
    // -k keeps notes.txt, which the xz command after it still needs.
    Tool({"bzip2", "-k", fBox.Temp().Str() + "/notes.txt"});
    Tool({"xz", "-k", fBox.Temp().Str() + "/notes.txt"});
    // A bzip2 stream tells no size.
    ListShared(fBox.Temp().Str() + "/notes.txt.bz2", ".bz2");
    ASSERT_EQ(App().table->NrFiles(), 1);
    // The row takes the archive's name without its last extension: notes.txt.bz2 gives notes.txt.
    EXPECT_EQ(App().table->files(1).name, "notes.txt");
    EXPECT_EQ(SizeText(App().table->files(1).size), "?");
    EXPECT_EQ(RatioText(App().table->files(1).ratio), "?");
    ListShared(fBox.Temp().Str() + "/notes.txt.xz", ".xz");
    ASSERT_EQ(App().table->NrFiles(), 1);
    EXPECT_EQ(App().table->files(1).name, "notes.txt");
    // Unlike bzip2, an xz stream records its unpacked size, so the row shows the real 5,000 bytes.
    EXPECT_EQ(App().table->files(1).size, 5000);
}

TEST_F(ArchiveUnitTest, RarArchivesAndTheirVolumes) {
    using test::TRarTestEntry;
    const std::vector<TRarTestEntry> entries = {{"dir", "", true},
                                                {"dir/a.txt", "hello world\n"},
                                                {"win", "", true, false},
                                                {"win/b.txt", std::string(3000, 'q'), false, false, 0x21},
                                                {"last.txt", "zzz"}};
    const std::string dir = fBox.Temp().Str();
    const auto one = test::WriteRarSet(dir, "one", test::TRarTestFormat::Rar5, entries);
    ListShared(one[0], ".rar");
    EXPECT_EQ(Names(*App().table), (std::vector<std::string>{"dir/", "win/", "last.txt"}));
    App().curdir = "win/";
    ASSERT_TRUE(ListArchiveTable(fSz, {}, false, false, nullptr));
    // Row 0 of the result is the up row, so the file is at index 1. Its attribute 0x21 is archive
    // plus read-only, shown as "AR", and equal sizes mean it is stored without packing.
    EXPECT_EQ(Rows(*App().table)[1], "b.txt|3000|3000|0%|win/|AR");

    test::TRarTestOptions opt;
    opt.volumes = 3;
    opt.splitEntry = 1;
    const auto set = test::WriteRarSet(dir, "set", test::TRarTestFormat::Rar4, entries, opt);
    fBox.seams.messages.clear();
    // set[1] is the second volume. It is refused with an information message instead of an error,
    // and the file name is emptied as after a failed opening.
    ListShared(set[1], ".rar");
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Please open first volume of this spanned set.");
    EXPECT_EQ(fBox.seams.messages[0].type, mtInformation);
    EXPECT_EQ(App().ZipFileW, "");

    fBox.seams.messages.clear();
    ListShared(fBox.Temp().WriteFile("junk.rar", "Rar!\x1a\x07\x00 not really").string(), ".rar");
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(App().ZipFileW, "");
}

TEST_F(ArchiveUnitTest, EncryptedSingleFilesAreOneRow) {
    // This kind carries the original name as text, on the "File:" line of its header.
    const fs::path qxe = fBox.Temp().WriteFile("r.qxe", "AES-256\r\nFile: Report.pdf\r\nbinary...");
    std::string header(40, '\0');
    const std::string stored = "Grüße.txt";
    // Byte 32 of the 40-byte header holds the length of the name, which follows the header
    // directly. The length counts bytes, not characters: in UTF-8 this name has 9 characters but
    // 11 bytes.
    header[32] = static_cast<char>(stored.size());
    const fs::path qxe2 = fBox.Temp().WriteFile("s.qxe2", header + stored + "data");
    const fs::path gpg = fBox.Temp().WriteFile("report.docx.gpg", std::string(70000, 'g'));
    // Without a "File:" line the row falls back to the archive's own name without its extension,
    // "plain".
    const fs::path noName = fBox.Temp().WriteFile("plain.qxe", "AES\nno name here\n");
    const std::tuple<fs::path, const char*, std::string, bool> cases[] = {{qxe, ".qxe", "Report.pdf", true},
                                                                          {qxe2, ".qxe2", stored, true},
                                                                          {gpg, ".gpg", "report.docx", false},
                                                                          {noName, ".qxe", "plain", true}};
    for (const auto& [file, ext, name, enc] : cases) {
        ListShared(file.string(), ext);
        ASSERT_EQ(App().table->NrFiles(), 1) << ext;
        const TFile& f = App().table->files(1);
        EXPECT_EQ(f.name, name);
        // The unpacked size cannot be told, so the ratio is unknown as well. The packed size is
        // that of the whole file on disk, header included.
        EXPECT_EQ(f.size, kSizeUnknown);
        EXPECT_EQ(f.p_size, static_cast<std::int64_t>(fs::file_size(file)));
        EXPECT_EQ(RatioText(f.ratio), "?");
        EXPECT_EQ(f.enc, enc);
    }
}

TEST_F(ArchiveUnitTest, MissingArchiveListsNothingAndNothingElseRunsMeanwhile) {
    ListShared(fBox.Temp().Str() + "/gone.7z", ".7z");
    EXPECT_EQ(App().table->NrFiles(), 0);
    // A missing file is not an error for the user: the listing returns true with an empty table
    // and no message.
    EXPECT_TRUE(fBox.seams.messages.empty());
    // arc_working marks an archive job in progress. While it is set, a new listing is refused with
    // false; the test set it by hand and so clears it by hand.
    App().arc_working = true;
    EXPECT_FALSE(ListArchiveTable(fSz, {}, true, false, nullptr));
    App().arc_working = false;
}

TEST_F(ArchiveUnitTest, WorkerExceptionsReachTheCaller) {
    App().ZipFileW = fBox.Temp().WriteFile("x.zip", "PK").string();
    App().Ext = ".zip";
    // Stands in for the ZIP lister and throws on the worker thread. The file has to exist, since a
    // missing one is listed as empty without an error.
    const auto failing = [](TArchiveLister&) { throw std::runtime_error("Bad file header"); };
    EXPECT_THROW(ListArchiveTable(fSz, failing, true, false, nullptr), std::runtime_error);
    EXPECT_EQ(App().table->NrFiles(), 0);
    // The flag has to be cleared on the way out of a failed listing too, or every later listing
    // would be refused.
    EXPECT_FALSE(App().arc_working);
}

} // namespace
} // namespace kv
