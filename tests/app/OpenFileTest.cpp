// Opening an archive: the names of volume sets, the recent list, the outer layer of a
// compressed TAR, recognition and acceptance.
#include <gtest/gtest.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/Utils.h"
#include "formats/other/SevenZip.h"
#include "platform/RecentDocs.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/RarTestWriter.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Gives each test a sandbox, a folder for its archives and one main window. Open passes a path to
// the window, and the tests then read the outcome from App(): ZipFileW, Ext, RealArchive and the
// recent list AFile.
class OpenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the window exists, so that the desktop's recent list is written inside the
        // sandbox and not in the user's home.
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        fDir = fBox.Temp().Str() + "/files";
        fs::create_directories(fDir);
        Form(); // the window loads the options first
    }
    // Writes a small file and returns its full path. The volume name tests need the files to
    // exist, not to be real archives.
    std::string Touch(const std::string& name, const std::string& content = "x") {
        return fBox.Temp().WriteFile("files/" + name, content).string();
    }
    std::string F(const std::string& name) const { return fDir + "/" + name; }
    // Runs a tool inside fDir, so relative names such as "docs" are found there. On failure the
    // assertion leaves this helper, not the test that called it.
    void Tool(std::vector<std::string> argv) {
        ASSERT_EQ(test::RunTool(argv, nullptr, fDir), 0) << argv[0] << " " << argv.back();
    }
    // Makes the window at the first call and returns the same one afterwards.
    TMainForm& Form() {
        if (!fForm) fForm = std::make_unique<TMainForm>(QStringList{});
        return *fForm;
    }
    // Opens Name as a caller does: RealArchive cleared first.
    void Open(const std::string& name) {
        App().RealArchive.clear();
        App().ZipFileW = name;
        Form().OpenFile(name);
    }

    test::TAppSandbox fBox;
    std::string fDir;
    // Declared last and so destroyed first, while the sandbox it works in still stands.
    std::unique_ptr<TMainForm> fForm;
};

TEST_F(OpenFileTest, VolumeSetNames) {
    Touch("data.zip");
    Touch("data.z01");
    Touch("data.z03");
    Touch("set.zip.z01");
    Touch("x.zipx");
    Touch("x.zx02");
    Touch("y.zip.zx01");
    for (const char* n : {"n.001", "n.002", "n.005", "n.007"})
        Touch(n);
    Touch("movie.part1.rar");
    Touch("movie.part3.rar");
    Touch("film.part01.rar");
    Touch("film.part02.rar");
    Touch("clip.part2.exe");
    Touch("clip.part1.exe");
    Touch("movie.partA.rar");
    Touch("a.rar");
    Touch("a.r00");
    Touch("w.zipx");
    Touch("w.z02");
    Touch("Up.zip");
    // A ZIP set is opened by its last part. data.z03 leads to data.zip, and w.z02 to w.zipx
    // because no w.zip exists. Where the archive's extension stands inside the name, the ending is
    // just cut off: set.zip.z01 gives set.zip, which is not on disk. Numbered parts go to the
    // highest one present, n.007, across the gaps.
    const std::pair<std::string, std::string> lastZip[] = {
        {F("data.z03"), F("data.zip")}, {F("set.zip.z01"), F("set.zip")},
        {F("x.zx02"), F("x.zipx")},     {F("y.zip.zx01"), F("y.zip.zx01")},
        {F("n.002"), F("n.007")},       {F("plain"), F("plain")},
        {F("w.z02"), F("w.zipx")},      {F("v.zipx.z01"), F("v.zipx")},
        {F("Up.Z04"), F("Up.zip")},     {F("a.r00"), F("a.r00")}};
    for (const auto& [in, out] : lastZip)
        EXPECT_EQ(getlastzip(in), out) << in;
    // A RAR set is opened by its first part, and the number keeps its width: part02 becomes
    // part01, part3 becomes part1. The old naming goes from .r00 to .rar. If the first part is not
    // on disk, as for none.part4.rar, the name comes back unchanged.
    const std::pair<std::string, std::string> firstRar[] = {{F("movie.part3.rar"), F("movie.part1.rar")},
                                                            {F("film.part02.rar"), F("film.part01.rar")},
                                                            {F("clip.part2.exe"), F("clip.part1.exe")},
                                                            {F("movie.partA.rar"), F("movie.partA.rar")},
                                                            {F("a.r00"), F("a.rar")},
                                                            {F("a.R00"), F("a.rar")},
                                                            {F("data.z03"), F("data.z03")},
                                                            {F("none.part4.rar"), F("none.part4.rar")}};
    for (const auto& [in, out] : firstRar)
        EXPECT_EQ(getfirstrar(in), out) << in;
    // Works on the name alone, with no such file on disk, and keeps the number of digits.
    EXPECT_EQ(getfirstnumeric("x.7z.005"), "x.7z.001");
    EXPECT_EQ(getfirstnumeric("x.05"), "x.01");
}

TEST_F(OpenFileTest, IsArcLooksAtTheNameOnly) {
    for (const char* yes :
         {"a.zip", "/x/B.TGZ", "a.z01", "a.r00", "a.a01", "a.012", "a.zx01", "a.gpg", "a.001"})
        EXPECT_TRUE(isarc(yes)) << yes;
    // The near misses: a volume number needs two digits, so "a.z1" fails where "a.z01" passes. In
    // "a.zip/b.txt" the extension of the last part of the path counts.
    for (const char* no : {"a.qxe2", "a.txt", "a.z1", "a.zx1", "zip", "a.x01", "a.rab", "a.zip/b.txt"})
        EXPECT_FALSE(isarc(no)) << no;
}

TEST_F(OpenFileTest, RecentListMovesAndKeepsCase) {
    auto& list = App().AFile;
    // Fills all eight places, so that the next new name has to push one out.
    for (int i = 0; i < 8; ++i)
        list[static_cast<std::size_t>(i)] = F("r" + std::to_string(i + 1) + ".zip");
    const std::string r3 = list[2];
    // An entry already in the list moves to the top. r1 and r2 slide down into the gap, and r4 and
    // those after it stay where they are.
    Open(r3);
    EXPECT_EQ(list[0], r3);
    EXPECT_EQ(list[1], F("r1.zip"));
    EXPECT_EQ(list[2], F("r2.zip"));
    EXPECT_EQ(list[3], F("r4.zip"));
    // The list is now R4, r3, r1, r2, r4, r5, r6, r7. Names that differ in case are different
    // files, so r4 stays and r8 drops out.
    Open(F("R4.zip")); // another file: it goes on top, the last one falls off
    EXPECT_EQ(list[0], F("R4.zip"));
    EXPECT_EQ(list[4], F("r4.zip"));
    EXPECT_EQ(list[7], F("r7.zip"));
    // Files in the program's own temp folder do not enter the list.
    Open(App().tempw + "/inner.zip");
    EXPECT_EQ(list[0], F("R4.zip"));
}

TEST_F(OpenFileTest, RecognitionAndAcceptance) {
    fBox.Temp().WriteFile("src/a.txt", "hello hello hello");
    Tool({"zip", "-q", "-j", F("real.zip"), fBox.Temp().Str() + "/src/a.txt"});
    fs::copy_file(F("real.zip"), F("disguised.dat"));
    Tool({"7z", "a", "-bd", F("s.7z"), fBox.Temp().Str() + "/src/a.txt"});
    // A complete 7z file under the name of a first volume. Opening x.7z.005, which does not exist,
    // has to lead here.
    fs::copy_file(F("s.7z"), F("x.7z.001"));
    Touch("report.gpg", "gpg data");
    // The two letters PK at the start are not enough to be taken for a ZIP.
    Touch("report.docx", "PK not really");
    Touch("notes.qxe2", std::string(40, '\0'));
    const std::vector<std::string> rar =
        test::WriteRarSet(fDir, "r", test::TRarTestFormat::Rar5, {{"a.txt", "hello"}});
    // Input, then the expected ZipFileW and Ext. Content beats the name for disguised.dat, while
    // .gpg and .qxe2 go by the name. Two files do not exist and are accepted all the same:
    // gone.zip, and noext, which gets ".zip". Only report.docx, which exists but is no archive,
    // leaves both empty.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {F("real.zip"), F("real.zip"), ".zip"},
        {F("disguised.dat"), F("disguised.dat"), ".zip"},
        {F("s.7z"), F("s.7z"), ".7z"},
        {F("x.7z.005"), F("x.7z.001"), ".7z"},
        {F("report.gpg"), F("report.gpg"), ".gpg"},
        {F("notes.qxe2"), F("notes.qxe2"), ".qxe2"},
        {F("report.docx"), "", ""},
        {F("gone.zip"), F("gone.zip"), ".zip"},
        {F("noext"), F("noext"), ".zip"},
        {rar[0], rar[0], ".rar"}};
    for (const auto& [in, zip, ext] : cases) {
        Open(in);
        EXPECT_EQ(App().ZipFileW, zip) << in;
        EXPECT_EQ(App().Ext, ext) << in;
        EXPECT_EQ(App().RealArchive, "") << in;
        EXPECT_EQ(App().curdir, "/");
    }
}

TEST_F(OpenFileTest, AFileNoFormatTakesIsSaidSoAndJoinsNoRecentList) {
    auto& list = App().AFile;
    list[0] = F("kept.zip");
    // fake.zip shows that the extension does not help an existing file without archive data,
    // whereas a missing .zip is accepted in the test above.
    const std::string cases[] = {Touch("fake.zip", "just some text, no archive\n"),
                                 Touch("notes.txt", "some notes\n")};
    for (const std::string& file : cases) {
        SCOPED_TRACE(file);
        fBox.seams.messages.clear();
        Open(file);
        EXPECT_EQ(App().ZipFileW, "");
        EXPECT_EQ(list[0], F("kept.zip"));
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_TRUE(fBox.seams.messages[0].text.contains("does not appear to be a valid archive"));
        EXPECT_TRUE(fBox.seams.messages[0].text.contains(QString::fromStdString(file)));
    }
    // The desktop's list is not even created when nothing could be opened.
    EXPECT_FALSE(fs::exists(fBox.Temp().Path() / "data/recently-used.xbel"));
}

TEST_F(OpenFileTest, SelfExtractors) {
    // A ZIP self-extractor: a stub before the archive. A 7-Zip one: 7z data behind a stub.
    fBox.Temp().WriteFile("src/a.txt", "hello hello hello");
    Tool({"zip", "-q", "-j", F("real.zip"), fBox.Temp().Str() + "/src/a.txt"});
    // 4096 bytes in all, starting with the MZ mark of a Windows program.
    std::string stub = "MZ" + std::string(4094, '\0');
    {
        // The block closes the stream, so the whole file is on disk before zip works on it.
        std::ofstream out(F("zipsfx.exe"), std::ios::binary);
        out << stub << test::ReadWholeFile(F("real.zip"));
    }
    // -A rewrites the archive's offsets to count from the start of the file, stub included.
    Tool({"zip", "-q", "-A", F("zipsfx.exe")});
    Open(F("zipsfx.exe"));
    // A ZIP behind a stub keeps ".exe" as its type, while the RAR and 7z ones below are known by
    // the archive inside.
    EXPECT_EQ(App().Ext, ".exe");
    EXPECT_EQ(App().ZipFileW, F("zipsfx.exe"));
    test::TRarTestOptions opt;
    opt.sfxStub = stub;
    const auto rar = test::WriteRarSet(fDir, "rarsfx", test::TRarTestFormat::Rar5, {{"a.txt", "hello"}}, opt);
    Open(rar[0]);
    EXPECT_EQ(App().Ext, ".rar");
    Tool({"7z", "a", "-bd", F("s.7z"), fBox.Temp().Str() + "/src/a.txt"});
    {
        std::ofstream out(F("7zsfx.exe"), std::ios::binary);
        out << stub << test::ReadWholeFile(F("s.7z"));
    }
    Open(F("7zsfx.exe"));
    EXPECT_EQ(App().Ext, ".7z");
}

TEST_F(OpenFileTest, CompressedTarsAreUnpackedIntoAPrivateFolder) {
    fBox.Temp().WriteFile("files/docs/a.txt", std::string(2000, 'a'));
    Tool({"tar", "-czf", F("backup.tar.gz"), "docs"});
    Tool({"tar", "-cjf", F("disguised.bz2"), "docs"});
    fBox.Temp().WriteFile("files/notes.txt", std::string(3000, 'n'));
    Tool({"gzip", "-k", F("notes.txt")});
    Tool({"bzip2", "-k", F("notes.txt")});
    App().tempw = fBox.Temp().Str() + "/tmp/";
    fs::create_directories(App().tempw);

    // The outer layer is unpacked to a .tar in the temp folder. ZipFileW then names that file, and
    // RealArchive and the window title keep the one the user opened.
    Open(F("backup.tar.gz"));
    EXPECT_EQ(App().RealArchive, F("backup.tar.gz"));
    EXPECT_EQ(App().Ext, ".tar");
    // Kept in a copy, since the next open replaces ZipFileW.
    const std::string tar = App().ZipFileW;
    EXPECT_TRUE(tar.starts_with(App().tempw)) << tar;
    EXPECT_TRUE(tar.ends_with(".tar")) << tar;
    EXPECT_TRUE(fs::is_regular_file(tar));
    EXPECT_EQ(Form().windowTitle().toStdString().substr(0, 13), "backup.tar.gz");
    // A second open gets a folder of its own.
    Open(F("backup.tar.gz"));
    EXPECT_NE(App().ZipFileW, tar);

    Open(F("disguised.bz2")); // a TAR inside a bzip2 file by another name
    EXPECT_EQ(App().Ext, ".tar");
    EXPECT_EQ(App().RealArchive, F("disguised.bz2"));

    Open(F("notes.txt.bz2")); // no TAR inside: listed as the compressed file
    EXPECT_EQ(App().Ext, ".bz2");
    EXPECT_EQ(App().ZipFileW, F("notes.txt.bz2"));
    EXPECT_EQ(App().RealArchive, "");

    Open(F("notes.txt.gz"));
    EXPECT_EQ(App().Ext, ".gz");
    EXPECT_EQ(App().ZipFileW, F("notes.txt.gz"));
    EXPECT_EQ(App().RealArchive, "");

    // Closing the window clears away what every open in this test unpacked, not just the last: the
    // first .tar is gone and the temp folder is empty.
    Form().close();
    EXPECT_FALSE(fs::exists(tar));
    EXPECT_TRUE(fs::is_empty(App().tempw)) << App().tempw;
}

TEST_F(OpenFileTest, OpenedArchivesGoToTheDesktopsRecentList) {
    // Another program's bookmark stays; ours comes once, counted.
    const std::string other = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\">\n"
                              "  <bookmark href=\"file:///home/u/other.txt\" added=\"2020-01-01T00:00:00Z\">"
                              "<info><metadata owner=\"http://freedesktop.org\"><bookmark:applications>"
                              "<bookmark:application name=\"gedit\" exec=\"gedit %u\" count=\"3\"/>"
                              "</bookmark:applications></metadata></info></bookmark>\n</xbel>\n";
    fBox.Temp().WriteFile("data/recently-used.xbel", other);
    fBox.Temp().WriteFile("src/a.txt", "hello");
    Tool({"zip", "-q", "-j", F("my file&1.zip"), fBox.Temp().Str() + "/src/a.txt"});
    // Opened twice, so that the second time has to find the existing bookmark and raise its count
    // instead of adding another.
    Open(F("my file&1.zip"));
    Open(F("my file&1.zip"));
    const std::string xbel = test::ReadWholeFile(fBox.Temp().Path() / "data/recently-used.xbel");
    EXPECT_NE(xbel.find("file:///home/u/other.txt"), std::string::npos);
    EXPECT_NE(xbel.find("name=\"gedit\""), std::string::npos);
    const std::string href = FileUri(F("my file&1.zip"));
    // In the URI the blank becomes %20 and the ampersand %26, which also keeps a bare & out of the
    // XML.
    EXPECT_NE(href.find("my%20file%261.zip"), std::string::npos);
    // The same position from the front and from the back means that the address does not occur
    // twice.
    EXPECT_EQ(xbel.find(href), xbel.rfind(href));
    EXPECT_NE(xbel.find("application/zip"), std::string::npos);
    EXPECT_NE(xbel.find("name=\"kvzip\""), std::string::npos);
    // Two opens give 2; the other program's bookmark has 3, so the two cannot be confused.
    EXPECT_NE(xbel.find("count=\"2\""), std::string::npos);
    // The list tells which files were opened, so other users of the machine must not be able to
    // read it.
    EXPECT_EQ(fs::status(fBox.Temp().Path() / "data/recently-used.xbel").permissions() &
                  fs::perms::others_read,
              fs::perms::none);
}

} // namespace
} // namespace kv
