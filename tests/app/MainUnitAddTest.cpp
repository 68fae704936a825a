// Adding and deleting at the top level: AddFiles on every road against the peer tools,
// volumes, stored paths, the folder walk, deleting by mask, compressed TARs, cancels and
// failures that leave the old archive as it was, and the small name routines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/MainUnit.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "formats/nbkFormatTable.h"
#include "formats/other/SevenZip.h"
#include "formats/other/nbkBlakHole.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"
#include "tests/formats/other/SevenZipKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunTool;

// A linear congruential generator drives the text, so the same length and seed give the same bytes
// each time and a test can rebuild the expected content. Each byte is one of the letters 'a' to
// 'k', so the text still shrinks when packed, but not to next to nothing as a run of one letter
// does. The upper half of the seed is used because the low bits of such a generator repeat after
// short cycles.
std::string Pseudo(std::size_t n, std::uint32_t seed) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += static_cast<char>('a' + (seed >> 16) % 11);
    }
    return s;
}

// Fixture for whole runs of AddFiles and DeleteFiles: a sandbox, a main form without arguments and
// a source tree of four files in src, docs and docs/sub. Results are mostly read back with other
// programs, so a mistake shared by this program's writer and reader would still show.
class AddFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The codec library of the build, in the test's program folder.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
        fForm = std::make_unique<TMainForm>(QStringList{});
        fRoot = fBox.Temp().Str();
        // A private temporary folder of the test's own, so what a run leaves there is seen.
        App().tempw = fRoot + "/priv/";
        fs::create_directories(App().tempw);
        App().curdir = "/";
        fSrc = fRoot + "/src";
        Put("src/readme.txt", "hello archive\n");
        Put("src/docs/a.txt", std::string(20000, 'A'));
        Put("src/docs/sub/b.txt", Pseudo(60000, 7));
        // The one source file whose name does not end in .txt: the tests that delete by "*.txt"
        // expect it to be the file that is left. It is also the zero-length case for the writers.
        Put("src/docs/empty.dat", "");
        // The hooks live outside the fixture, so they are cleared here and again in TearDown. Some
        // tests install lambdas that hold their own locals by reference, and these must not be
        // called once the test body has ended.
        AddHooks() = {};
    }
    void TearDown() override {
        AddHooks() = {};
        if (std::getenv("KV_SHOW_MESSAGES"))
            for (auto& m : fBox.seams.messages)
                std::fprintf(stderr, "MSG: %s\n", m.text.toUtf8().constData());
    }

    // Returns the full path, so a file can be written and named as an item within one AddFiles
    // call.
    std::string Put(const std::string& rel, const std::string& content) {
        return fBox.Temp().WriteFile(rel, content).string();
    }
    std::string P(const std::string& rel) const { return fRoot + "/" + rel; }
    // Adds the source folder's items as the add page hands them on.
    bool Add(const std::string& arc, int method = 0, int level = 2, int folderinfo = 0, int encryption = 0,
             bool solid = false, int spanning = -1, const std::string& custom = {}) {
        // The folder after the encryption argument is the base that relative names are cut from:
        // with fSrc + "/" the file src/docs/a.txt is stored as docs/a.txt. The true that follows
        // it walks into subfolders, and a Spanning of -1 asks for no volumes.
        return fForm->AddFiles(arc, {fSrc + "/readme.txt", fSrc + "/docs"}, method, level, folderinfo,
                               encryption, fSrc + "/", true, false, 1, {}, true, solid, spanning, custom);
    }
    // When a tool fails, the text starts with "FAILED" and the exit code, followed by what the
    // tool printed, so an exact comparison fails and its message shows why.
    std::string Out(const std::vector<std::string>& argv) {
        std::string out;
        const int rc = RunTool(argv, &out, fRoot);
        return rc == 0 ? out : "FAILED " + std::to_string(rc) + "\n" + out;
    }
    bool Ok(const std::vector<std::string>& argv) { return RunTool(argv, nullptr, fRoot) == 0; }
    std::size_t LeftInTemp() const { return test::FilesIn(App().tempw); }
    bool TempEmpty() const { return fs::is_empty(App().tempw); }
    // Opens Arc as the archive window does before a delete.
    void Open(const std::string& arc) {
        // Opening a compressed TAR sets RealArchive to the outer file, so a value from an earlier
        // case is cleared before the next archive is opened.
        App().RealArchive.clear();
        App().ZipFileW = arc;
        fForm->OpenFile(arc);
    }

    // Members are destroyed in reverse order, so the form goes first while the sandbox it works in
    // still stands. Keep fBox above fForm.
    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fForm;
    std::string fRoot, fSrc;
};

TEST_F(AddFilesTest, ZipAtEveryLevelStoredAndAesPassThePeers) {
    struct TCase {
        int method, level;
        const char* label;
    };
    const TCase cases[] = {{0, 0, "ultra"},     {0, 1, "maximum"}, {0, 2, "normal"}, {0, 3, "fast"},
                           {0, 4, "superfast"}, {1, 2, "store"},   {5, 0, "other"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string arc = P(std::string(c.label) + ".zip");
        ASSERT_TRUE(Add(arc, c.method, c.level));
        EXPECT_TRUE(Ok({"unzip", "-tqq", arc}));
        const std::string v = Out({"unzip", "-v", arc});
        // Super fast is the engine's stored level.
        const bool stored = c.method == 1 || c.level == 4;
        EXPECT_NE(v.find(stored ? "Stored" : "Defl:"), std::string::npos) << v;
        // Only the stored cases are checked both ways. In a deflated archive unzip can list the
        // empty file and the folders as "Stored" too, so that word would prove nothing there.
        if (stored) {
            EXPECT_EQ(v.find("Defl:"), std::string::npos) << v;
        }
    }
    App().lastpass = "s3cret pass";
    ASSERT_TRUE(Add(P("aes.zip"), 0, 2, 0, 1));
    EXPECT_TRUE(Ok({"7z", "t", "-ps3cret pass", P("aes.zip")}));
    // The wrong password has to fail, or the passing check above would not show that the data is
    // encrypted at all.
    EXPECT_FALSE(Ok({"7z", "t", "-pwrong", P("aes.zip")}));
    EXPECT_NE(Out({"7z", "l", "-slt", "-ps3cret pass", P("aes.zip")}).find("AES-256"), std::string::npos);
    EXPECT_TRUE(TempEmpty());
}

// Folderinfo chooses the stored names: 0 keeps them relative to the base folder, 1 keeps the full
// path, 2 drops the folders.
TEST_F(AddFilesTest, StoredPathsRelativeFullAndNone) {
    ASSERT_TRUE(Add(P("rel.zip"), 0, 2, 0));
    ASSERT_TRUE(Add(P("full.zip"), 0, 2, 1));
    ASSERT_TRUE(Add(P("none.zip"), 0, 2, 2));
    const std::string rel = Out({"unzip", "-Z1", P("rel.zip")});
    EXPECT_NE(rel.find("\ndocs/sub/b.txt\n"), std::string::npos) << rel;
    EXPECT_NE(rel.find("readme.txt\n"), std::string::npos) << rel;
    // ZIP names carry no leading slash, so the source path is looked for without its first
    // character: /t/src as t/src. It must be absent here and present in the full-path archive
    // below.
    EXPECT_EQ(rel.find(fSrc.substr(1)), std::string::npos) << rel;
    const std::string full = Out({"unzip", "-Z1", P("full.zip")});
    EXPECT_NE(full.find(fSrc.substr(1) + "/docs/sub/b.txt"), std::string::npos) << full;
    EXPECT_EQ(full.find("\n/"), std::string::npos) << full;
    // Without paths, folders are names of their own.
    const std::string none = Out({"unzip", "-Z1", P("none.zip")});
    // The exact text fixes the order as well as the names. Each entry keeps only its last part, so
    // docs/sub/ becomes sub/ and docs/sub/b.txt becomes b.txt.
    EXPECT_EQ(none, "readme.txt\ndocs/\na.txt\nempty.dat\nsub/\nb.txt\n");
    EXPECT_NE(none.find("b.txt"), std::string::npos) << none;
}

TEST_F(AddFilesTest, ZipVolumesOfTheTableAndCustomSizes) {
    // A result of 0 means no volumes and -1 a custom size that cannot be used. Index 4 is 200 *
    // 1024 * 1024 = 209715200 bytes; index 8 takes the custom text in units of 1024 bytes, so
    // "1440" gives 1440 * 1024 = 1474560.
    EXPECT_EQ(ZipPartSize(4, {}), 209715200);
    EXPECT_EQ(ZipPartSize(3, {}), 104857600);
    EXPECT_EQ(ZipPartSize(0, {}), 0);
    EXPECT_EQ(ZipPartSize(9, {}), 0);
    EXPECT_EQ(ZipPartSize(8, "1440"), 1474560);
    EXPECT_EQ(ZipPartSize(8, "14a0"), -1);
    EXPECT_EQ(ZipPartSize(8, ""), -1);
    // The 7z table differs from the ZIP one: index 4 is 650 * 1024 * 1024 = 681574400, index 2 is
    // a decimal 100000000, and the custom size sits at index 7, not 8.
    EXPECT_EQ(SevenZipSpanSize(4, {}), 681574400);
    EXPECT_EQ(SevenZipSpanSize(2, {}), 100000000);
    EXPECT_EQ(SevenZipSpanSize(7, "x"), -1);
    EXPECT_EQ(SevenZipSpanSize(8, {}), 0);

    // A new archive in 64 kB volumes: joined by zip, checked by unzip.
    Put("src/docs/big.bin", Pseudo(200000, 3) + test::ReadWholeFile(fs::path(fSrc) / "docs/sub/b.txt"));
    // Method 1 stores, so the volumes can be reckoned from the sources: 14 + 20000 + 60000 +
    // 260000 = 340014 bytes, a little over five volumes of 65536. With compression their number
    // would depend on the data.
    ASSERT_TRUE(Add(P("vol.zip"), 1, 2, 0, 0, false, 8, "64"));
    // The writer names its volumes vol.zip.z01 ...; zip wants vol.z01 ... beside vol.zip.
    ASSERT_TRUE(fs::exists(P("vol.zip.z02")));
    EXPECT_EQ(fs::file_size(P("vol.zip.z01")), 65536u);
    fs::create_directories(P("join"));
    fs::copy_file(P("vol.zip"), P("join/vol.zip"));
    // Copies volumes until the first number that is missing. The names are built with one digit
    // after "z0", so the set has to stay below ten such volumes.
    for (int i = 1; fs::exists(P("vol.zip.z0" + std::to_string(i))); ++i)
        fs::copy_file(P("vol.zip.z0" + std::to_string(i)), P("join/vol.z0" + std::to_string(i)));
    EXPECT_TRUE(Ok({"7z", "t", P("join/vol.zip")}));
    // zip -s 0 joins the set; zip 3.0 here damages entries that cross a volume boundary when
    // joining (its own sets too), so only the entries that lie in one volume are checked.
    ASSERT_TRUE(Ok({"zip", "-q", "-s", "0", P("join/vol.zip"), "--out", P("joined.zip")}));
    EXPECT_TRUE(Ok({"unzip", "-tqq", P("joined.zip"), "readme.txt", "docs/a.txt", "docs/empty.dat"}));

    // Index 4 for an existing archive adds normally, without volumes.
    ASSERT_TRUE(Add(P("plain.zip")));
    ASSERT_TRUE(fForm->AddFiles(P("plain.zip"), {Put("src2/new.txt", "new")}, 0, 2, 0, 0, P("src2/"), true,
                                false, 1, {}, true, false, 4, {}));
    EXPECT_FALSE(fs::exists(P("plain.z01")));
    EXPECT_NE(Out({"unzip", "-Z1", P("plain.zip")}).find("new.txt"), std::string::npos);

    // A custom size that is no number: one message, nothing written.
    fBox.seams.messages.clear();
    // The whole custom text must be a number; "12kb" is not read as 12.
    EXPECT_FALSE(Add(P("bad.zip"), 0, 2, 0, 0, false, 8, "12kb"));
    EXPECT_FALSE(fs::exists(P("bad.zip")));
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_NE(fBox.seams.messages[0].text.indexOf("Error in custom sizes for ZIP volumes."), -1);
}

TEST_F(AddFilesTest, SevenZipMethodsSolidAndVolumesPassThePeers) {
    struct TCase {
        int method;
        bool solid;
        const char* label;
        const char* methodText;
    };
    // The method numbers mean something else than for ZIP: 4 stores here, where ZIP stores with 1.
    // "LZMA:" is written with its colon because a bare "LZMA" would match LZMA2 as well. Method 0
    // is expected to end up with PPMD for this tree of texts.
    const TCase cases[] = {{0, false, "optimized", "PPMD"}, {1, false, "lzma", "LZMA:"},
                           {2, false, "lzma2", "LZMA2"},    {3, false, "ppmd", "PPMD"},
                           {4, false, "store", "Copy"},     {1, true, "solid", "LZMA:"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string arc = P(std::string(c.label) + ".7z");
        ASSERT_TRUE(Add(arc, c.method, 3, 0, 0, c.solid));
        EXPECT_TRUE(Ok({"7z", "t", arc}));
        const std::string slt = Out({"7z", "l", "-slt", arc});
        EXPECT_NE(slt.find(c.methodText), std::string::npos) << slt;
        EXPECT_NE(slt.find("Path = docs/sub/b.txt"), std::string::npos) << slt;
        EXPECT_NE(slt.find(c.solid ? "Solid = +" : "Solid = -"), std::string::npos) << slt;
    }
    App().lastpass = "pw";
    ASSERT_TRUE(Add(P("enc.7z"), 1, 3, 0, 1));
    EXPECT_TRUE(Ok({"7z", "t", "-ppw", P("enc.7z")}));
    EXPECT_FALSE(Ok({"7z", "t", "-pno", P("enc.7z")}));

    // Volumes of a custom 32 kB.
    Put("src/docs/rnd.bin", Pseudo(90000, 11));
    // Stored again, so the size is known: 14 + 20000 + 60000 + 90000 = 170014 bytes fill more than
    // five volumes of 32 * 1024 = 32768. 7z is given the first volume and finds the others by
    // their numbers.
    ASSERT_TRUE(Add(P("vol.7z"), 4, 2, 0, 0, false, 7, "32"));
    ASSERT_TRUE(fs::exists(P("vol.7z.002")));
    EXPECT_EQ(fs::file_size(P("vol.7z.001")), 32768u);
    EXPECT_TRUE(Ok({"7z", "t", P("vol.7z.001")}));
    EXPECT_TRUE(TempEmpty());
}

TEST_F(AddFilesTest, TarAndCompressedTarsPassTar) {
    // The flags name the decompressor (z, j, J), so tar fails if the outer format is not the one
    // the extension promises. Automatic detection would hide that.
    const std::pair<const char*, const char*> cases[] = {
        {"a.tar", "tf"},  {"b.tar.gz", "tzf"}, {"c.tar.bz2", "tjf"}, {"d.tar.xz", "tJf"},
        {"e.tgz", "tzf"}, {"f.tbz2", "tjf"},   {"g.txz", "tJf"},     {"h.tbz", "tjf"}};
    for (const auto& [name, flags] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> spec{fSrc + "/readme.txt", fSrc + "/docs"};
        ASSERT_TRUE(
            fForm->AddFiles(P(name), spec, 0, 0, 0, 0, fSrc + "/", true, false, 1, {}, true, true, -1, {}));
        const std::string list = Out({"tar", flags, P(name)});
        EXPECT_NE(list.find("docs/sub/b.txt"), std::string::npos) << list;
        EXPECT_NE(list.find("readme.txt"), std::string::npos) << list;
        EXPECT_TRUE(TempEmpty());
    }
    // A second add to an existing compressed TAR starts from an empty TAR: only what is added now.
    ASSERT_TRUE(fForm->AddFiles(P("b.tar.gz"), {Put("src2/only.txt", "x")}, 0, 0, 0, 0, P("src2/"), true,
                                false, 1, {}, true, true, -1, {}));
    EXPECT_EQ(Out({"tar", "tzf", P("b.tar.gz")}), "only.txt\n");
}

TEST_F(AddFilesTest, NamesNoRoadWritesSaySo) {
    // CompressedTarOf knows .tar.z and .taz as compressed TAR names, yet adding to them is refused
    // in the same way as adding to an unknown extension.
    for (const char* name : {"x.arj", "x.ace", "x.tar.z", "x.taz", "x.unknown"}) {
        SCOPED_TRACE(name);
        fBox.seams.messages.clear();
        EXPECT_FALSE(Add(P(name)));
        EXPECT_FALSE(fs::exists(P(name)));
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_NE(fBox.seams.messages[0].text.indexOf("25244"), -1);
    }
}

TEST_F(AddFilesTest, CabLhaAndBhPassTheirReaders) {
    for (int method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        const std::string cab = P("m" + std::to_string(method) + ".cab");
        ASSERT_TRUE(Add(cab, method, 1));
        std::string log;
        EXPECT_EQ(RunTool({"cabextract", "-t", cab}, &log), 0) << log;
        EXPECT_NE(log.find("docs/sub/b.txt"), std::string::npos) << log;
        const std::string lzh = P("m" + std::to_string(method) + ".lzh");
        ASSERT_TRUE(Add(lzh, method));
        EXPECT_TRUE(Ok({"lha", "t", lzh}));
    }
    // Encryption is not written into CAB or LHA.
    App().lastpass = "pw";
    ASSERT_TRUE(Add(P("enc.lzh"), 0, 2, 0, 1));
    EXPECT_TRUE(Ok({"lha", "t", P("enc.lzh")}));

    ASSERT_TRUE(Add(P("a.bh"), 0, 2));
    // The program's own reader unpacks this format. The content is compared with a freshly
    // generated text, so the length and seed below must stay the same as in SetUp.
    TUnBh r;
    r.SetArchiveFile(P("a.bh"));
    r.SetExtractDir(P("bhout"));
    r.SetFileSpec({"*"});
    EXPECT_EQ(r.Extract(), 6); // four files and two folders
    EXPECT_EQ(test::ReadWholeFile(P("bhout/docs/sub/b.txt")), Pseudo(60000, 7));
}

// Each extension the engine's writers serve gives an archive of its format, which a delete by
// the same extension then edits.
TEST_F(AddFilesTest, EachWriterExtensionWritesAndDeletesItsFormat) {
    const std::pair<const char*, TArcType> cases[] = {{"w.zip", atZip}, {"w.zipx", atZip}, {"w.exe", atZip},
                                                      {"w.lzh", atLzh}, {"w.lha", atLha},  {"w.cab", atCab},
                                                      {"w.bh", atBh}};
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const TFormatRow* row = FormatForType(type);
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(Add(P(name), 0, 2));
        EXPECT_EQ(FormatForArchive(P(name)), row);
        Open(P(name));
        // The mask reaches into folders: "*.txt" takes readme.txt, docs/a.txt and docs/sub/b.txt.
        // Folder entries are left out of the comparison below, and the set makes the order of the
        // listing irrelevant.
        ASSERT_TRUE(fForm->DeleteFiles({}, {"*.txt"}));
        std::vector<TFormatEntry> entries;
        ASSERT_TRUE(row->List(P(name), entries));
        std::set<std::string> files;
        for (const TFormatEntry& e : entries)
            if (!e.Folder) files.insert(e.Name);
        EXPECT_EQ(files, (std::set<std::string>{"docs/empty.dat"}));
    }
}

TEST_F(AddFilesTest, SelectDirOfTheRootAddsNothingAndWithoutRecurseNamesOnly) {
    std::vector<std::string> list;
    SelectDir(list, "/", true, true);
    EXPECT_TRUE(list.empty());
    SelectDir(list, fSrc + "/docs/", true, false);
    // Folders are told from files by their closing slash. The start folder itself comes first, and
    // sub/ is listed although nothing below it is.
    const std::vector<std::string> want{fSrc + "/docs/", fSrc + "/docs/a.txt", fSrc + "/docs/empty.dat",
                                        fSrc + "/docs/sub/"};
    EXPECT_EQ(list, want);
    list.clear();
    SelectDir(list, fSrc + "/docs/", true, true);
    EXPECT_NE(std::find(list.begin(), list.end(), fSrc + "/docs/sub/b.txt"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), fSrc + "/docs/sub/"), list.end());

    // An archive made without recursion holds the subfolder as an entry, not its contents.
    ASSERT_TRUE(fForm->AddFiles(P("flat.zip"), {fSrc + "/docs"}, 0, 2, 0, 0, fSrc + "/", false, false, 1, {},
                                true, false, -1, {}));
    const std::string names = Out({"unzip", "-Z1", P("flat.zip")});
    EXPECT_NE(names.find("docs/sub/"), std::string::npos) << names;
    EXPECT_EQ(names.find("b.txt"), std::string::npos) << names;
}

TEST_F(AddFilesTest, DeletingByMaskFromEveryWritableFormat) {
    for (const char* name : {"d.zip", "d.7z", "d.tar", "d.lzh"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Add(P(name), 0, 2));
        Open(P(name));
        // DeleteFiles takes no archive name and works on the state that opening leaves, so the
        // test first makes sure that this state names the right archive.
        ASSERT_EQ(App().ZipFileW, P(name));
        ASSERT_TRUE(fForm->DeleteFiles({}, {"*.txt"}));
        std::string log;
        EXPECT_EQ(RunTool({"7z", "l", P(name)}, &log), 0) << log;
        EXPECT_EQ(log.find("a.txt"), std::string::npos) << log;
        EXPECT_EQ(log.find("readme.txt"), std::string::npos) << log;
        // An archive emptied by mistake would pass the two absence checks above, so one surviving
        // entry is asked for as well.
        EXPECT_NE(log.find("empty.dat"), std::string::npos) << log;
    }
    // A cabinet is rebuilt with the entries that are left.
    ASSERT_TRUE(Add(P("d.cab"), 0, 2));
    Open(P("d.cab"));
    ASSERT_EQ(App().ZipFileW, P("d.cab"));
    fBox.seams.messages.clear();
    ASSERT_TRUE(fForm->DeleteFiles({}, {"*.txt"}));
    EXPECT_TRUE(fBox.seams.messages.empty());
    std::string log;
    EXPECT_EQ(RunTool({"cabextract", "-t", P("d.cab")}, &log), 0) << log;
    EXPECT_EQ(log.find("a.txt"), std::string::npos) << log;
    EXPECT_EQ(log.find("readme.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("empty.dat"), std::string::npos) << log;

    // RAR is left as it is.
    const std::string rar = Put("r.rar", "Rar!\x1a\x07\x00 not really");
    App().Ext = ".rar";
    App().ZipFileW = rar;
    EXPECT_FALSE(fForm->DeleteFiles({}, {"*"}));
    EXPECT_EQ(test::ReadWholeFile(rar), "Rar!\x1a\x07\x00 not really");
}

TEST_F(AddFilesTest, ACompressedTarIsPackedBackAfterADelete) {
    for (const char* name : {"p.tar.gz", "p.tgz", "p.tar.bz2"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Add(P(name)));
        Open(P(name));
        // While a compressed TAR is open, Ext is that of the inner TAR and RealArchive names the
        // compressed file. A delete therefore has to reach the outer file too, which is the one
        // tar lists below.
        ASSERT_EQ(App().Ext, ".tar");
        ASSERT_EQ(App().RealArchive, P(name));
        ASSERT_TRUE(fForm->DeleteFiles({}, {"docs/a.txt"}));
        const std::string list = Out({"tar", "taf", P(name)});
        EXPECT_EQ(list.find("docs/a.txt"), std::string::npos) << list;
        EXPECT_NE(list.find("docs/sub/b.txt"), std::string::npos) << list;
        // The TAR holds the entries themselves, not a TAR inside a TAR.
        EXPECT_EQ(list.find(".tar"), std::string::npos) << list;
    }
}

TEST_F(AddFilesTest, CancelHalfWayOrAFailureLeavesTheOldArchive) {
    // The archives and the private folder on a small file system of their own, to fill it.
    test::TSmallFileSystem small(P("small"), 2u << 20);
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs here";
    App().tempw = P("small/priv/");
    fs::create_directories(App().tempw);
    for (int i = 0; i < 6; ++i)
        Put("more/f" + std::to_string(i) + ".txt", Pseudo(80000, 100 + i));
    Put("noise/n.bin", test::NoiseBytes(3u << 20));
    const std::vector<std::string> more{P("more")};
    ASSERT_TRUE(Add(P("small/u.zip")));
    ASSERT_TRUE(Add(P("small/u.7z"), 1));
    ASSERT_TRUE(Add(P("small/s.7z"), 1, 2, 0, 0, true));
    for (const char* name : {"small/u.zip", "small/u.7z", "small/s.7z"}) {
        SCOPED_TRACE(name);
        // The old archive is compared byte for byte after each failure. EXPECT_TRUE on == keeps
        // the binary content out of the failure text, where EXPECT_EQ would print it.
        const std::string before = test::ReadWholeFile(P(name));
        const auto add = [&](const std::vector<std::string>& items) {
            return fForm->AddFiles(P(name), items, 4, 2, 0, 0, fRoot + "/", true, false, 1, {}, true, true,
                                   -1, {});
        };
        // Cancel at half way: no message.
        AddHooks().OnProgress = [](int, int total) {
            // Clearing arc_working is what stops the running add. The test is for 50 or more
            // because the progress need not pass through 50 exactly.
            if (total >= 50) App().arc_working = false;
        };
        fBox.seams.messages.clear();
        EXPECT_FALSE(add(more));
        // Taken out at once, or the adds that follow could be cancelled too instead of failing for
        // their own reasons.
        AddHooks().OnProgress = nullptr;
        EXPECT_TRUE(test::ReadWholeFile(P(name)) == before);
        EXPECT_TRUE(TempEmpty()) << LeftInTemp();
        EXPECT_TRUE(fBox.seams.messages.empty());
        // A source that is gone, among others: named with its number.
        EXPECT_FALSE(add({P("more/f1.txt"), P("more/gone.txt")}));
        EXPECT_TRUE(test::ReadWholeFile(P(name)) == before);
        EXPECT_TRUE(TempEmpty()) << LeftInTemp();
        ASSERT_FALSE(fBox.seams.messages.empty());
        EXPECT_NE(fBox.seams.messages.back().text.indexOf("25192"), -1);
        // A write error: the file system fills up.
        fBox.seams.messages.clear();
        EXPECT_FALSE(add({P("noise/n.bin")}));
        EXPECT_TRUE(test::ReadWholeFile(P(name)) == before);
        EXPECT_TRUE(TempEmpty()) << LeftInTemp();
        EXPECT_FALSE(fBox.seams.messages.empty());
    }
}

TEST_F(AddFilesTest, AddingToASolidArchiveRebuildsItBesideAndReplacesIt) {
    ASSERT_TRUE(Add(P("s.7z"), 1, 2, 0, 0, true));
    ASSERT_TRUE(fForm->AddFiles(P("s.7z"), {Put("src2/new.txt", Pseudo(5000, 9))}, 1, 2, 0, 0, P("src2/"),
                                true, false, 1, {}, true, true, -1, {}));
    // A rebuild could lose the old entries, the new one or the solid layout, so all three are
    // looked for.
    const std::string slt = Out({"7z", "l", "-slt", P("s.7z")});
    EXPECT_NE(slt.find("Path = new.txt"), std::string::npos) << slt;
    EXPECT_NE(slt.find("Path = docs/sub/b.txt"), std::string::npos) << slt;
    EXPECT_NE(slt.find("Solid = +"), std::string::npos) << slt;
    EXPECT_TRUE(Ok({"7z", "t", P("s.7z")}));
    EXPECT_TRUE(TempEmpty()) << LeftInTemp();
    // An empty file of that name becomes a new archive.
    Put("z.7z", "");
    ASSERT_TRUE(Add(P("z.7z"), 1, 2, 0, 0, true));
    EXPECT_TRUE(Ok({"7z", "t", P("z.7z")}));
}

TEST_F(AddFilesTest, EncryptionWithoutAPasswordAsksForOne) {
    App().lastpass.clear();
    int asked = 0;
    // The hook's result says whether a password was given. On false the add fails and no archive
    // is made; the counter shows that the question comes once per add.
    AddHooks().AskNewPassword = [&](std::string&) {
        ++asked;
        return false;
    };
    EXPECT_FALSE(Add(P("e.zip"), 0, 2, 0, 1));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(P("e.zip")));
    AddHooks().AskNewPassword = [&](std::string& pw) {
        ++asked;
        pw = "given";
        return true;
    };
    ASSERT_TRUE(Add(P("e.zip"), 0, 2, 0, 1));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(Ok({"7z", "t", "-pgiven", P("e.zip")}));
    EXPECT_FALSE(Ok({"7z", "t", "-p", P("e.zip")}));
}

// Adding many files, to a ZIP and to a 7z, leaves the settings store alone while it runs; the
// window's close writes it once, and not at all when nothing changed since the last close.
TEST_F(AddFilesTest, ManyFilesLeaveTheSettingsStoreAloneUntilClose) {
    for (int i = 0; i < 300; ++i)
        Put("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
            "file " + std::to_string(i));
    // This first save brings the store up to date, so the later saves can be measured against a
    // state that has not changed since.
    fForm->SaveState();
    const std::string hive = fRoot + "/registry/" + HiveFileName(HKEY_CURRENT_USER);
    const std::string stored = test::ReadWholeFile(hive);
    ASSERT_FALSE(stored.empty());
    const std::uint64_t start = HiveWriteCount();
    for (const char* name : {"many.zip", "many.7z"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fForm->AddFiles(P(name), {P("many")}, 0, 2, 0, 0, fRoot + "/", true, false, 1, {}, true,
                                    false, -1, {}));
        EXPECT_NE(Out({"7z", "l", P(name)}).find("300 files"), std::string::npos);
    }
    EXPECT_EQ(HiveWriteCount() - start, 0u) << "the store was written while adding";
    fForm->SaveState();
    EXPECT_EQ(HiveWriteCount() - start, 0u) << "an unchanged state was written again";
    EXPECT_EQ(test::ReadWholeFile(hive), stored);
    // One changed value makes the state differ and must cost exactly one write. It is then read
    // back from the store through a separate registry object.
    App().lastaddfolder = P("many");
    fForm->SaveState();
    EXPECT_EQ(HiveWriteCount() - start, 1u);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kProductKey) + "\\Files"));
    EXPECT_EQ(reg.ReadString("LastAddFolder"), P("many"));
}

TEST(AddNames, CompressedTarNames) {
    struct TCase {
        const char *name, *outer, *inner;
    };
    // Outer comes in lower case and in its plain form (.tgz gives .gz, .tar.bz gives .bz2), while
    // InnerTar keeps the case of the name, as R.TAR shows. Where the part before the last
    // extension does not end in .tar, as in r.tar[1], .tar is appended: r.tar[1].tar. Both are
    // empty for a name that is no compressed TAR, and for /a/.tar.gz, which has nothing before its
    // .tar.
    const TCase cases[] = {{"/a/r.tar.gz", ".gz", "r.tar"},
                           {"/a/r.TGZ", ".gz", "r.tar"},
                           {"/a/r.tbz", ".bz2", "r.tar"},
                           {"/a/r.tbz2", ".bz2", "r.tar"},
                           {"/a/r.txz", ".xz", "r.tar"},
                           {"/a/r.taz", ".z", "r.tar"},
                           {"/a/r.tar.bz", ".bz2", "r.tar"},
                           {"/a/r.tar[1].gz", ".gz", "r.tar[1].tar"},
                           {"/a/r.tar(2).xz", ".xz", "r.tar(2).tar"},
                           {"/a/R.TAR.Z", ".z", "R.TAR"},
                           {"/a/.tar.gz", "", ""},
                           {"/a/r.gz", "", ""},
                           {"/a/r.tar", "", ""},
                           {"/a/r.zip", "", ""}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TCompressedTarName t = CompressedTarOf(c.name);
        EXPECT_EQ(t.Outer, c.outer);
        EXPECT_EQ(t.InnerTar, c.inner);
    }
}

TEST(AddNames, GetFileNameAndFileSizeTexts) {
    test::TAppSandbox box;
    const std::string dir = box.Temp().Str();
    const std::string a = box.Temp().WriteFile("proj/report.final.txt", std::string(1536, 'x')).string();
    const std::string b = box.Temp().WriteFile("proj/b.txt", "").string();
    // The start value shows that an empty list leaves the result alone. One file gives its path
    // without the last extension only, several give their folder's name inside that folder
    // (proj/proj), and a folder gives its own path.
    std::string r = "unchanged";
    getfilename({}, r);
    EXPECT_EQ(r, "unchanged");
    getfilename({a}, r);
    EXPECT_EQ(r, dir + "/proj/report.final");
    getfilename({a, b}, r);
    EXPECT_EQ(r, dir + "/proj/proj");
    getfilename({dir + "/proj"}, r);
    EXPECT_EQ(r, dir + "/proj");

    EXPECT_EQ(mygetfilesize(b), "0 bytes");
    EXPECT_EQ(mygetfilesize(a), "2 KB"); // 1.5 rounds to the even 2
    // 2621440 / 1048576 is exactly 2.5, the case that tells rounding to even from rounding up,
    // which would give 3. The 1.5 above gives 2 either way.
    const std::string c = box.Temp().WriteFile("c.bin", std::string(2621440, 'c')).string();
    EXPECT_EQ(mygetfilesize(c), "2 MB"); // 2.5 rounds to the even 2
}

} // namespace
} // namespace kv
