// The universal lister: its events, totals and queries, and its ZIP walker on archives made by
// zip, 7z and python3's zipfile (the oracle of names, sizes, CRCs and header offsets).
#include "formats/nbkNorbeck.h"

#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "tests/formats/other/NorbeckTestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ListArchive;
using test::TListRun;

// What python3's zipfile says of an archive's entries: name -> (packed, unpacked, crc, offset, flags).
struct TZipTruth {
    // Packed is the whole size in the archive as zipfile counts it, so for a password entry it
    // takes in the 12-byte encryption header that the lister leaves out.
    std::int64_t Packed = 0, Unpacked = 0;
    std::uint32_t Crc = 0;
    std::int64_t Offset = 0;
    int Flags = 0;
};

// Runs a short Python script that prints one tab-separated line for each entry of the directory,
// then splits each line into its six fields. The archive must still have its central directory,
// because zipfile reads its entries from there, so tests that cut or damage an archive have to ask
// before they do so.
std::map<std::string, TZipTruth> ZipTruth(const fs::path& archive) {
    const std::string script =
        "import sys,zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  print('%s\\t%d\\t%d\\t%d\\t%d\\t%d'%(i.filename,i.compress_size,i.file_size,"
        "i.CRC,i.header_offset,i.flag_bits))\n";
    std::istringstream in(test::ToolOutput({"python3", "-c", script, archive.string()}));
    std::map<std::string, TZipTruth> out;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string part; std::getline(ls, part, '\t');)
            f.push_back(part);
        // The conversions below index six fields and throw on text that is no number, so a line
        // with another count, such as one from a name that holds a tab, is passed over.
        if (f.size() != 6) continue;
        // Names are the keys, so for two entries of one name the later line would replace the
        // earlier. The CRC is printed as an unsigned decimal up to 4294967295, which is why it
        // goes through stoul and not stoi.
        out[f[0]] = {std::stoll(f[1]), std::stoll(f[2]), static_cast<std::uint32_t>(std::stoul(f[3])),
                     std::stoll(f[4]), std::stoi(f[5])};
    }
    return out;
}

// A small tree: two files in the root, one in a folder, an empty folder.
struct TZipTree {
    // Must stay declared before src: members are initialised in the order of declaration, and src
    // is built from tmp.Path().
    test::TTempFolder tmp;
    fs::path src = tmp.Path() / "src";
    TZipTree() {
        // The sizes are what later tests count on: 3000 bytes here, 1 in one.bin and 32 in
        // guide.txt, 3033 together.
        tmp.WriteFile("src/readme.txt", std::string(3000, 'r'));
        tmp.WriteFile("src/one.bin", "1");
        tmp.WriteFile("src/docs/guide.txt", "guide text guide text guide text");
        fs::create_directories(src / "empty");
    }
    // Runs zip inside src, so that the stored names are relative ("docs/guide.txt") and equal to
    // the ones the tests look for. The options go before the archive name, and the archive itself
    // lies beside src, not in it.
    fs::path Zip(const std::string& name, std::vector<std::string> options) {
        const fs::path arc = tmp.Path() / name;
        std::vector<std::string> argv = {"zip", "-qr"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(arc.string());
        // zip keeps this order, and tests compare name lists in it: readme.txt, one.bin, docs/,
        // docs/guide.txt, empty/. That makes five headers for three files.
        for (const char* f : {"readme.txt", "one.bin", "docs", "empty"})
            argv.push_back(f);
        // An ASSERT would not compile here, since it returns without a value and this method
        // returns a path.
        EXPECT_EQ(test::RunTool(argv, nullptr, src), 0);
        return arc;
    }
};

// Checks every file entry of Run against the oracle (less the 12-byte header when Less12).
void ExpectMatchesTruth(const TListRun& run, const std::map<std::string, TZipTruth>& truth, bool less12,
                        bool offsets = true) {
    // Names that end in '/' are folders; they are kept out of the wanted set because the lister
    // does not report them unless ShowEmptyDirs is set.
    std::set<std::string> want, got;
    for (const auto& [name, t] : truth)
        if (name.back() != '/') want.insert(name);
    for (const test::TSeenEntry& e : run.Entries) {
        got.insert(e.Name);
        const auto t = truth.find(e.Name);
        // Guards the use of t below. ASSERT leaves this helper only, so the calling test goes on
        // after a failure.
        ASSERT_NE(t, truth.end()) << e.Name;
        EXPECT_EQ(e.Unpacked, t->second.Unpacked) << e.Name;
        // With less12 an entry of one stored byte, which zipfile gives as 13 packed bytes, has to
        // be listed as 1.
        EXPECT_EQ(e.Packed, t->second.Packed - (less12 ? 12 : 0)) << e.Name;
        EXPECT_EQ(e.Crc, t->second.Crc) << e.Name;
        if (offsets) {
            EXPECT_EQ(e.Offset, t->second.Offset) << e.Name;
        }
    }
    // Finds the entries the walk missed, which the loop above cannot notice because it goes over
    // the listed ones.
    EXPECT_EQ(got, want);
}

// Cuts a ZIP archive before its central directory.
void CutBeforeDirectory(const fs::path& arc) {
    // Finds the end record from the back of the file, reads the directory's start out of it and
    // shortens the file to that length. The local headers, the data and the data descriptors stay;
    // the directory and the end record go.
    std::ifstream in(arc, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    const std::size_t end = data.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    // The directory's offset is the 4-byte field at byte 16 of the end record: 4 of signature, 2 +
    // 2 of disk numbers, 2 + 2 of entry counts and 4 of directory size come before it.
    const std::uint32_t dir = GetLE32(reinterpret_cast<const unsigned char*>(data.data()) + end + 16);
    fs::resize_file(arc, dir);
}

// ---------------------------------------------------------------------------
// The component

TEST(Norbeck, EventsComeAroundEveryEntryAndTotalsOnceAtTheEnd) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    const TListRun run = ListArchive(arc.string());
    ASSERT_TRUE(run.Result);
    ASSERT_EQ(run.Entries.size(), 3u);
    // The expected sequence is built in full, so an event that is missing, doubled or out of place
    // fails the comparison: activate, three times begin, read, end, then totals and deactivate.
    std::vector<std::string> want = {"activate"};
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), {"begin", "read", "end"});
    want.insert(want.end(), {"totals", "deactivate"});
    EXPECT_EQ(run.Events, want);
    // File numbers count from 1 in the order of the walk, and the two folder headers leave no gaps
    // in them.
    for (std::size_t i = 0; i < run.Entries.size(); ++i)
        EXPECT_EQ(run.Entries[i].Filenum, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(run.NumFiles, 3);
    EXPECT_EQ(run.TotalUnpacked, 3000 + 1 + 32);
    std::int64_t packed = 0;
    for (const auto& e : run.Entries)
        packed += e.Packed;
    EXPECT_EQ(run.TotalPacked, packed);
    // Every header read is announced, folders too.
    EXPECT_EQ(run.ReadFiles.size(), 5u);
}

TEST(Norbeck, FailuresBeforeTheWalkRaiseNoTotals) {
    test::TTempFolder tmp;
    {
        const TListRun run = ListArchive((tmp.Path() / "missing.zip").string());
        EXPECT_FALSE(run.Result);
        // Comparing the whole vector also proves that the failure is raised once and that no
        // second error follows it.
        EXPECT_EQ(run.Errors, std::vector<std::int32_t>{kErrFileNotFound});
        EXPECT_EQ(run.Totals, 0);
    }
    {
        TZipTree t;
        const fs::path arc = t.Zip("a.zip", {});
        // The callback takes away the read handler but leaves the error handler, which is how the
        // refusal still reaches run.Errors.
        const TListRun run = ListArchive(arc.string(), [](TNorbeck& L) { L.OnRead = nullptr; });
        EXPECT_FALSE(run.Result);
        EXPECT_EQ(run.Errors, std::vector<std::int32_t>{kErrEventNotAssigned});
        EXPECT_EQ(run.Totals, 0);
    }
}

// Once the walk has begun, totals and deactivate must come even when a handler throws. The
// exception may not leave Activate; it turns into the result false.
TEST(Norbeck, AFailedWalkStillEndsWithTotalsAndFalse) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    TListRun run;
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    test::Wire(L, run);
    // Set after Wire, so that it takes the place of the recording handler; in the other order Wire
    // would put its own back and nothing would throw.
    L.OnRead = [&run](TObject*, std::int64_t, std::int32_t) {
        run.Events.push_back("read");
        throw std::runtime_error("handler failed");
    };
    EXPECT_FALSE(L.Activate());
    EXPECT_EQ(run.Totals, 1);
    EXPECT_EQ(run.Events.back(), "deactivate");
    // The component is usable again.
    run = {};
    test::Wire(L, run);
    EXPECT_TRUE(L.Activate());
    EXPECT_EQ(run.Entries.size(), 3u);
}

TEST(Norbeck, ANestedActivateIsRefusedAndTheWalkGoesOn) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    TListRun run;
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    test::Wire(L, run);
    std::vector<bool> nested;
    // A copy, not a reference: L.OnRead is replaced on the next line, and the new handler still
    // has to call the recording one.
    const TOnRead outer = L.OnRead;
    L.OnRead = [&](TObject* s, std::int64_t o, std::int32_t n) {
        outer(s, o, n);
        nested.push_back(L.Activate());
    };
    EXPECT_TRUE(L.Activate());
    // One refusal for each of the three entries. The outer walk must not lose its place through
    // them, so it still lists three entries and raises its totals once.
    EXPECT_EQ(nested, std::vector<bool>(3, false));
    EXPECT_EQ(run.Entries.size(), 3u);
    EXPECT_EQ(run.Totals, 1);
}

// Cancelling is not a failure: the entry being reported is finished, the next one is not begun,
// the totals come once and the result stays true.
TEST(Norbeck, CancelFromAHandlerEndsTheWalkWithTrue) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    TListRun run;
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    test::Wire(L, run);
    const TOnRead outer = L.OnRead;
    L.OnRead = [&](TObject* s, std::int64_t o, std::int32_t n) {
        outer(s, o, n);
        L.SetCancel(true);
    };
    EXPECT_TRUE(L.Activate());
    EXPECT_EQ(run.Entries.size(), 1u);
    EXPECT_EQ(run.Totals, 1);
}

TEST(Norbeck, FoldersAreReportedOnlyWithShowEmptyDirs) {
    test::TTempFolder tmp;
    // Two nested folders without files, so the archive holds the headers a/ and a/b/ and nothing
    // else.
    fs::create_directories(tmp.Path() / "src" / "a" / "b");
    const fs::path arc = tmp.Path() / "dirs.zip";
    ASSERT_EQ(test::RunTool({"zip", "-qr", arc.string(), "a"}, nullptr, tmp.Path() / "src"), 0);
    const TListRun hidden = ListArchive(arc.string());
    EXPECT_TRUE(hidden.Result);
    EXPECT_TRUE(hidden.Entries.empty());
    EXPECT_EQ(hidden.NumFiles, 0);
    const TListRun shown = ListArchive(arc.string(), [](TNorbeck& L) { L.ShowEmptyDirs = true; });
    EXPECT_EQ(shown.Names(), (std::vector<std::string>{"a/", "a/b/"}));
    for (const auto& e : shown.Entries) {
        // 0x10 is the DOS directory attribute. Callers can tell a folder by it as well as by the
        // slash that ends its name.
        EXPECT_TRUE(e.Attr & 0x10) << e.Name;
        EXPECT_EQ(e.MethodText, "") << e.Name;
    }
    // Folders count as entries in ZIP, but add nothing to the sizes.
    EXPECT_EQ(shown.NumFiles, 2);
    EXPECT_EQ(shown.TotalUnpacked, 0);
}

// A mask without a folder also reaches into folders: "*.txt" selects docs/guide.txt beside
// readme.txt. An exclude mask that names the folder takes out what lies in it and leaves the order
// of the rest.
TEST(Norbeck, FileSpecAndExcludeSpecSelect) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    const TListRun txt = ListArchive(arc.string(), [](TNorbeck& L) { L.SetFileSpec({"*.txt"}); });
    EXPECT_EQ(txt.Names(), (std::vector<std::string>{"readme.txt", "docs/guide.txt"}));
    const TListRun noDocs = ListArchive(arc.string(), [](TNorbeck& L) { L.SetExcludeSpec({"docs/*"}); });
    EXPECT_EQ(noDocs.Names(), (std::vector<std::string>{"readme.txt", "one.bin"}));
}

// The queries for a missing name run after successful ones on the same lister, so a value left
// over from an earlier entry would show up here.
TEST(Norbeck, QueriesAnswerTheNamedEntryOrTheirFailureValues) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    const auto truth = ZipTruth(arc);
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    EXPECT_TRUE(L.GetFileInfo("docs/guide.txt"));
    EXPECT_EQ(L.GetFileCrc("docs/guide.txt"), truth.at("docs/guide.txt").Crc);
    EXPECT_EQ(L.GetFileUnpackedSize("readme.txt"), 3000);
    EXPECT_EQ(L.GetFilePackedSize("readme.txt"), truth.at("readme.txt").Packed);
    EXPECT_NE(L.GetFileDate("one.bin"), kDosDateDefault);
    // A name that is not there gives the failure values, not the last entry's.
    EXPECT_FALSE(L.GetFileInfo("nothere.txt"));
    EXPECT_EQ(L.GetFileCrc("nothere.txt"), 0xFFFFFFFFu);
    EXPECT_EQ(L.GetFilePackedSize("nothere.txt"), -1);
    EXPECT_EQ(L.GetFileUnpackedSize("nothere.txt"), -1);
    EXPECT_EQ(L.GetFileDate("nothere.txt"), kDosDateDefault);
    EXPECT_FALSE(L.GetFileInfo(""));
    // The queries leave the caller's masks and events alone.
    EXPECT_TRUE(L.FileSpec().empty());
    EXPECT_FALSE(static_cast<bool>(L.OnRead));
}

TEST(Norbeck, FilesInArchiveNamesTheSelectedEntriesAndStaysEmptyOnFailure) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    TNorbeck L;
    L.SetArchiveFile(arc.string());
    std::vector<std::string> names;
    L.FilesInArchive(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "one.bin", "docs/guide.txt"}));
    // A null list must be accepted without a crash.
    L.FilesInArchive(nullptr);

    const fs::path junk = t.tmp.WriteFile("junk.zip", std::string(4000, 'x'));
    TNorbeck J;
    J.SetArchiveFile(junk.string());
    // The stale name shows that the list is emptied even when the file is not recognised as an
    // archive; on an empty vector the test would prove nothing.
    std::vector<std::string> none = {"stale"};
    J.FilesInArchive(&none);
    EXPECT_TRUE(none.empty());
}

// No archive name is set: the lister works from the stream alone, first one of the library's own
// and then a std::ifstream, and must find the same three entries in both.
TEST(Norbeck, ListsAnArchiveFromAStream) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    TFileStream32 in(arc.string(), fmOpenRead);
    TListRun run;
    TNorbeck L;
    test::Wire(L, run);
    EXPECT_TRUE(L.Activate(in));
    EXPECT_EQ(run.Entries.size(), 3u);
    std::ifstream source(arc, std::ios::binary);
    run = {};
    test::Wire(L, run);
    EXPECT_TRUE(L.Activate(source));
    EXPECT_EQ(run.Entries.size(), 3u);
}

// ---------------------------------------------------------------------------
// ZIP

TEST(NorbeckZip, CentralDirectoryMatchesTheOracle) {
    TZipTree t;
    struct TCase {
        const char* name;
        std::vector<std::string> options;
        // Says two things of a case: that zipfile's packed sizes hold the 12-byte encryption
        // header, and that the entries must be listed as encrypted. Only the password case sets
        // it.
        bool less12;
    };
    const TCase cases[] = {
        {"plain.zip", {}, false},
        {"pw.zip", {"-P", "secret"}, true},
        {"stored.zip", {"-0"}, false},
        {"descr.zip", {"-fd"}, false},
    };
    for (const TCase& c : cases) {
        const fs::path arc = t.Zip(c.name, c.options);
        const TListRun run = ListArchive(arc.string());
        EXPECT_TRUE(run.Result) << c.name;
        EXPECT_TRUE(run.Errors.empty()) << c.name;
        ExpectMatchesTruth(run, ZipTruth(arc), c.less12);
        for (const auto& e : run.Entries)
            EXPECT_EQ(e.Encrypted, c.less12) << c.name << " " << e.Name;
    }
}

// An archive with no entries (all deleted): an end record alone, with or without a comment.
TEST(NorbeckZip, AnArchiveWithNoEntriesListsEmptyWithoutError) {
    test::TTempFolder tmp;
    // The signature and 16 zero bytes for the disk numbers, counts, size and offset. Each case
    // adds the two-byte comment length, which makes the smallest end record of 22 bytes. The
    // second case gives length 5 for "notes".
    const std::string end = std::string("PK\x05\x06", 4) + std::string(16, '\0');
    const std::pair<const char*, std::string> cases[] = {
        {"empty.zip", end + std::string(2, '\0')},
        {"comment.zip", end + std::string("\x05\0", 2) + "notes"},
    };
    for (const auto& [name, bytes] : cases) {
        const TListRun run = ListArchive(tmp.WriteFile(name, bytes).string());
        EXPECT_TRUE(run.Result) << name;
        EXPECT_TRUE(run.Errors.empty()) << name << ": " << (run.Errors.empty() ? 0 : run.Errors[0]);
        EXPECT_TRUE(run.Entries.empty()) << name;
    }
}

// Method 99 marks AES in ZIP, with the real method kept in an extra field. The packed size is
// compared whole, since the 12-byte header belongs to the older password scheme and must not be
// taken off here.
TEST(NorbeckZip, AesEntriesKeepTheirWholePackedSize) {
    TZipTree t;
    const fs::path arc = t.tmp.Path() / "aes.zip";
    ASSERT_EQ(test::RunTool(
                  {"7z", "a", "-bd", "-tzip", "-mem=AES256", "-psecret", arc.string(), "readme.txt", "docs"},
                  nullptr, t.src),
              0);
    const TListRun run = ListArchive(arc.string());
    ASSERT_EQ(run.Entries.size(), 2u);
    ExpectMatchesTruth(run, ZipTruth(arc), false);
    for (const auto& e : run.Entries) {
        EXPECT_TRUE(e.Encrypted);
        EXPECT_EQ(e.Method, 99);
        // The text names the method the AES field holds, as for the same entry unencrypted.
        EXPECT_NE(e.MethodText, "Unsupported") << e.Name;
        // rfind with position 0 tests for a prefix: the text must begin with "DFLT-", whatever
        // level follows.
        EXPECT_EQ(e.MethodText.rfind("DFLT-", 0), 0u) << e.Name << ": " << e.MethodText;
    }
}

TEST(NorbeckZip, WithoutItsDirectoryTheLocalHeadersAreListed) {
    TZipTree t;
    for (const char* name : {"cut.zip", "cutdescr.zip"}) {
        const fs::path arc = t.Zip(name, std::string(name) == "cut.zip" ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{"-fd"});
        // Must be asked before the cut, as zipfile cannot open the archive without its directory.
        // The second archive also has data descriptors, which the walk over local headers has to
        // pass.
        const auto truth = ZipTruth(arc);
        CutBeforeDirectory(arc);
        const TListRun run = ListArchive(arc.string());
        EXPECT_TRUE(run.Result);
        // Without OnCorruptZipHeader the missing directory is reported, and the walk goes on.
        EXPECT_EQ(run.Count(kErrEventNotAssigned), 1) << name;
        ExpectMatchesTruth(run, truth, false);

        bool asked = false;
        const TListRun refused = ListArchive(arc.string(), [&asked](TNorbeck& L) {
            // The handler is called with cancel already true and leaves it so, which refuses the
            // walk: no entries, but the totals still come once. A caller who wants the local
            // headers has to set it to false.
            L.OnCorruptZipHeader = [&asked](TObject*, THeaderTypeState, bool& cancel) {
                asked = true;
                EXPECT_TRUE(cancel);
            };
        });
        EXPECT_TRUE(asked);
        EXPECT_TRUE(refused.Entries.empty());
        EXPECT_EQ(refused.Totals, 1);
    }
}

TEST(NorbeckZip, StreamedEntriesWithDescriptorsAreSteppedOver) {
    // Written to a stream that cannot seek: sizes and CRCs only in the data descriptors, one of
    // the entries holding the descriptor's signature in its data.
    test::TTempFolder tmp;
    const fs::path arc = tmp.Path() / "streamed.zip";
    // The writer class has no seek or tell that works, so zipfile sets flag bit 3 and puts sizes
    // and CRCs behind the data. ZIP_STORED keeps the 160 bytes of sig.bin as they are: 40
    // descriptor signatures in a row, none of which ends the entry.
    const std::string script = "import io,sys,zipfile\n"
                               "class W(io.RawIOBase):\n"
                               "  def __init__(s): s.b=bytearray()\n"
                               "  def writable(s): return True\n"
                               "  def write(s,d): s.b+=d; return len(d)\n"
                               "w=W()\n"
                               "with zipfile.ZipFile(w,'w',zipfile.ZIP_STORED) as z:\n"
                               "  z.writestr('a.txt','hello '*100)\n"
                               "  z.writestr('sig.bin',b'PK\\x07\\x08'*40)\n"
                               "  z.writestr('c.txt','last')\n"
                               "open(sys.argv[1],'wb').write(bytes(w.b))\n";
    ASSERT_EQ(test::RunTool({"python3", "-c", script, arc.string()}), 0);
    const auto truth = ZipTruth(arc);
    ASSERT_EQ(truth.size(), 3u);
    // Checks the premise: without bit 3 (value 8) the local headers would hold the sizes and the
    // test would prove nothing.
    EXPECT_TRUE(truth.at("a.txt").Flags & 8);
    CutBeforeDirectory(arc);
    const TListRun run = ListArchive(arc.string());
    ExpectMatchesTruth(run, truth, false);
}

TEST(NorbeckZip, ADamagedDirectoryRecord) {
    // A first record that recognition already finds damaged leaves the directory unused: the
    // local headers are listed. A later damaged record ends the listing quietly.
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    std::ifstream in(arc, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::size_t first = data.find(std::string("PK\x01\x02", 4));
    const std::size_t second = data.find(std::string("PK\x01\x02", 4), first + 4);
    ASSERT_NE(second, std::string::npos);
    for (std::size_t at : {first, second}) {
        std::string broken = data;
        // Spoils the last byte of the four-byte signature, so the record is no longer taken for a
        // directory record.
        broken[at + 3] = 'X';
        const fs::path out = t.tmp.WriteFile("broken.zip", broken);
        const TListRun run = ListArchive(out.string());
        EXPECT_TRUE(run.Result);
        EXPECT_EQ(run.Count(kErrBadFileHeader), 0);
        // With the first record broken the three files come from their local headers. With the
        // second broken only readme.txt, whose record stands before it, is listed.
        EXPECT_EQ(run.Entries.size(), at == first ? 3u : 1u) << ::testing::PrintToString(run.Errors);
    }
}

TEST(NorbeckZip, ADamagedFirstRecordIsReportedOnceAndEndsTheWalk) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    std::ifstream in(arc, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::size_t first = data.find(std::string("PK\x01\x02", 4));
    // The name length of the first central record runs past the end of the file.
    std::string broken = data;
    // The name length is the 2-byte field at byte 28 of a central record. The signature stays
    // whole, so the directory is still used and the fault shows only when the name is read.
    PutLE16(reinterpret_cast<unsigned char*>(broken.data()) + first + 28, 0xFFFF);
    const TListRun run = ListArchive(t.tmp.WriteFile("long.zip", broken).string());
    EXPECT_EQ(run.Count(kErrBadFileHeader), 1);
    EXPECT_TRUE(run.Entries.empty());
}

TEST(NorbeckZip, SplitSetsNameTheVolumeOfEachEntry) {
    test::TTempFolder tmp;
    // Random data does not compress, so 150000 bytes need more than two volumes of 65536: big.bin
    // begins in set.z01 and ends in set.zip, where small.txt follows it.
    tmp.WriteFile("src/big.bin", test::ToolOutput({"head", "-c", "150000", "/dev/urandom"}));
    tmp.WriteFile("src/small.txt", "small");
    const fs::path arc = tmp.Path() / "set.zip";
    ASSERT_EQ(test::RunTool({"zip", "-q", "-s", "64k", arc.string(), "big.bin", "small.txt"}, nullptr,
                            tmp.Path() / "src"),
              0);
    // Volumes named the way zip names them (set.z01, ..., set.zip).
    const TListRun run = ListArchive(arc.string(), [](TNorbeck& L) { L.SpanMode = 1; });
    ASSERT_EQ(run.Entries.size(), 2u);
    EXPECT_EQ(run.Entries[0].Name, "big.bin");
    EXPECT_EQ(run.Entries[0].Unpacked, 150000);
    // An entry that spans volumes is named with the one it begins in, not the one it ends in.
    EXPECT_EQ(run.Entries[0].Volume, (tmp.Path() / "set.z01").string());
    EXPECT_EQ(run.Entries[1].Name, "small.txt");
    EXPECT_EQ(run.Entries[1].Volume, arc.string());
}

TEST(NorbeckZip, EntryCommentsAreHeldWhileTheEntryIsReported) {
    TZipTree t;
    const fs::path arc = t.Zip("a.zip", {});
    // In append mode zipfile rewrites the directory on close only if the archive counts as
    // changed. Setting the archive comment does that, and the entry's comment is written along
    // with it.
    const std::string script = "import sys,zipfile\n"
                               "z=zipfile.ZipFile(sys.argv[1],'a')\n"
                               "z.getinfo('one.bin').comment=b'the one'\n"
                               "z.comment=b'archive'\n"
                               "z.close()\n";
    ASSERT_EQ(test::RunTool({"python3", "-c", script, arc.string()}), 0);
    const TListRun run = ListArchive(arc.string());
    ASSERT_NE(run.Find("one.bin"), nullptr);
    EXPECT_EQ(run.Find("one.bin")->Comment, "the one");
    // An entry without a comment must show neither a neighbour's nor the archive's.
    EXPECT_EQ(run.Find("readme.txt")->Comment, "");
    EXPECT_EQ(run.Entries.size(), 3u);
}

} // namespace
} // namespace kv
