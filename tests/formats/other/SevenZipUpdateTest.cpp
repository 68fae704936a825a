// Creating and updating archives through the 7-Zip library, checked with the 7z and tar
// tools: 7z (solid or not, with password and encrypted names), TAR and its compressors,
// volumes, delete, rename, cancel and the optimized mode.
#include <gtest/gtest.h>

#include <set>

#include "engine/myfiles.h"
#include "formats/other/FileIO.h"
#include "formats/other/SevenZip.h"
#include "tests/formats/other/SevenZipKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// The file and folder list of the sample tree, as the program hands it over (folders with
// a trailing '/').
std::vector<std::string> SampleSpec(const fs::path& src) {
    // Each folder is an entry of its own and comes before the files listed under it. One file name
    // has characters outside ASCII, so runs with this list also cover the coding of names.
    return {(src / "readme.txt").string(),       (src / "docs").string() + "/",
            (src / "docs/a.txt").string(),       (src / "docs/sub").string() + "/",
            (src / "docs/sub/b.bin").string(),   (src / "docs/empty.dat").string(),
            (src / "docs/Grüße €.txt").string(), (src / "src").string() + "/",
            (src / "src/main.c").string()};
}

// Names listed by the 7z tool (technical listing), with Password when given.
std::map<std::string, std::map<std::string, std::string>> ToolListing(const std::string& archive,
                                                                      const std::string& password = {}) {
    // The tool's exit code is not looked at: if it prints no item list, the map comes back empty.
    // A check that a name is absent therefore means something only beside a check that another
    // name is present.
    std::string out;
    std::vector<std::string> argv = {"7z", "l", "-slt", "-p" + password, archive};
    test::RunTool(argv, &out);
    std::map<std::string, std::map<std::string, std::string>> items;
    std::string current;
    bool inItems = false;
    std::size_t p = 0;
    while (p < out.size()) {
        std::size_t e = out.find('\n', p);
        // The last line may lack its newline; it then ends at the end of the output, and p moves
        // one past it, which ends the loop.
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(p, e - p);
        p = e + 1;
        // With -slt the tool first prints properties of the archive itself, among them a Path of
        // its own. The items start after the line of dashes, so everything before it is skipped;
        // otherwise the archive would show up as an entry.
        if (line.rfind("----------", 0) == 0) inItems = true;
        if (!inItems) continue;
        // The first " = " splits the line, so a value that contains " = " itself stays whole.
        // Three characters were matched, so eq + 3 is at most the line's length and substr cannot
        // throw; a property without a value gives an empty string.
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        // Path opens each item's block, and the properties after it are filed under that name
        // until the next Path. Two entries with the same path would merge into one here, so
        // duplicates cannot be seen through this map.
        if (key == "Path") current = value;
        items[current][key] = value;
    }
    return items;
}

std::set<std::string> Names(const std::map<std::string, std::map<std::string, std::string>>& items) {
    std::set<std::string> s;
    for (const auto& [name, props] : items)
        s.insert(name);
    return s;
}

// Gives each test its own temporary folder with the sample tree written under src. Archives are
// made beside src, not in it, so they don't end up among the files being packed. src is assigned
// in SetUp because it is derived from the folder tmp creates.
class SevenZipUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp.Path() / "src";
        test::WriteTree(src, test::SampleTree());
    }
    // A component set up to add the sample tree with names relative to src.
    void Prepare(TSevenZip& z, const std::string& name) {
        z.SetFileName((tmp.Path() / name).string());
        z.FileSpec = SampleSpec(src);
        // With src as the base, src/docs/a.txt is stored as docs/a.txt, which is the form the
        // listings and the extracted trees are compared with.
        z.RelativeBaseDir = src.string();
        z.CompressionLevel = 5;
    }
    test::TTempFolder tmp;
    fs::path src;
};

// Each case goes through three checks by the tool: its integrity test, its listing and a full
// extraction compared with the sample tree. The password goes to the tool in each call, as
// encrypted data can't be tested or unpacked without it.
TEST_F(SevenZipUpdate, Creates7zThatTheToolAccepts) {
    // Every pairing of solid and password occurs once, and LZMA and LZMA2 each appear with and
    // without a password. The last row alone encrypts the names too.
    struct {
        const char* name;
        bool solid;
        const char* password;
        bool encryptNames;
        bool lzma2;
    } cases[] = {
        {"plain.7z", false, "", false, false},
        {"solid.7z", true, "", false, true},
        {"pw.7z", false, "pass word", false, true},
        {"pwhe.7z", true, "pass word", true, false},
    };
    for (const auto& c : cases) {
        TSevenZip z;
        Prepare(z, c.name);
        z.SetSolid(c.solid);
        z.Password = c.password;
        z.EncryptFilenames = c.encryptNames;
        z.LZMA2 = c.lzma2;
        ASSERT_TRUE(z.Compress()) << c.name << ": " << z.ErrorMessage;
        const std::string archive = (tmp.Path() / c.name).string();
        EXPECT_EQ(RunIn({"7z", "t", std::string("-p") + c.password, archive}), 0) << c.name;
        const auto items = ToolListing(archive, c.password);
        EXPECT_TRUE(items.count("docs/sub/b.bin")) << c.name;
        // at() throws if the entry or the property is missing, and GoogleTest turns the exception
        // into a failure of this test, so no further guard is needed.
        EXPECT_EQ(items.at("docs/sub/b.bin").at("Size"), "300000");
        // Looks at the first character of the password: a row without one must not be checked for
        // the encrypted mark.
        if (*c.password) {
            EXPECT_EQ(items.at("readme.txt").at("Encrypted"), "+");
        }
        if (c.encryptNames) {
            // With the names encrypted, even listing needs the password, so a wrong one makes the
            // tool fail. With readable names the same command would succeed, which is why this
            // check applies to such rows alone.
            EXPECT_NE(RunIn({"7z", "l", "-pbad", archive}), 0);
        }

        // The tool extracts what we stored, byte for byte.
        const fs::path out = tmp.Path() / (std::string("x-") + c.name);
        // Each case unpacks into a folder named after its archive, so files from an earlier case
        // can't make up for missing ones. The tree comparison would say nothing after a failed
        // extraction, hence ASSERT.
        ASSERT_EQ(RunIn({"7z", "x", "-y", std::string("-p") + c.password, "-o" + out.string(), archive}), 0);
        EXPECT_EQ(test::ReadTree(out), test::SampleTree()) << c.name;
    }
}

// The steps build on each other: the plain TAR made first is the source of the three compressed
// ones, its listing is what theirs must equal, and the .gz from the loop is the existing file that
// is written over at the end.
TEST_F(SevenZipUpdate, TarWithEachCompressor) {
    TSevenZip t;
    Prepare(t, "a.tar");
    ASSERT_TRUE(t.Compress()) << t.ErrorMessage;
    const std::string tar = (tmp.Path() / "a.tar").string();
    std::string listing;
    ASSERT_EQ(test::RunTool({"tar", "-tf", tar}, &listing), 0);
    EXPECT_NE(listing.find("docs/sub/b.bin"), std::string::npos);
    // Entries keep their files' permission bits (not 0777).
    fs::permissions(src / "src/main.c", fs::perms(0750));
    TSevenZip modes;
    modes.SetFileName((tmp.Path() / "m.tar").string());
    modes.FileSpec = {(src / "src/main.c").string(), (src / "readme.txt").string()};
    // "%" keeps just the last part of each path, so the entries are main.c and readme.txt without
    // folders.
    modes.RelativeBaseDir = "%";
    fs::permissions(src / "readme.txt", fs::perms(0640));
    ASSERT_TRUE(modes.Compress());
    std::string verbose;
    ASSERT_EQ(test::RunTool({"tar", "-tvf", (tmp.Path() / "m.tar").string()}, &verbose), 0);
    // 0750 reads rwxr-x--- and 0640 reads rw-r-----. The leading '-' marks a regular file, and the
    // trailing space closes the mode column, so nothing longer can match.
    EXPECT_NE(verbose.find("-rwxr-x--- "), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("-rw-r----- "), std::string::npos) << verbose;

    for (const char* ext : {".gz", ".bz2", ".xz"}) {
        TSevenZip c;
        // The extension is the one thing that differs between the three rounds, so the format has
        // to follow from the file name.
        c.SetFileName(tar + ext);
        // These formats hold a single stream, so there is one source file, the finished TAR.
        c.FileSpec = {tar};
        c.RelativeBaseDir = "%";
        c.CompressionLevel = 5;
        ASSERT_TRUE(c.Compress()) << ext << ": " << c.ErrorMessage;
        std::string out;
        EXPECT_EQ(test::RunTool({"tar", "-tf", tar + ext}, &out), 0) << ext;
        // tar recognises the compression by itself when reading. An equal listing shows that the
        // TAR came back with the same entries in the same order.
        EXPECT_EQ(out, listing) << ext;
        EXPECT_EQ(RunIn({"7z", "t", tar + ext}), 0) << ext;
    }
    // Written again over the existing file: replaced whole, no temporary file left.
    TSevenZip again;
    again.SetFileName(tar + ".gz");
    again.FileSpec = {(src / "readme.txt").string()};
    again.RelativeBaseDir = "%";
    ASSERT_TRUE(again.Compress()) << again.ErrorMessage;
    std::string text;
    ASSERT_EQ(test::RunTool({"gzip", "-dc", tar + ".gz"}, &text), 0);
    // The whole output is compared: had the new stream been appended to the old one, the text of
    // the TAR would be mixed in with that of readme.txt.
    EXPECT_EQ(text, test::SampleTree().at("readme.txt"));
    EXPECT_FALSE(fs::exists(tar + ".gz.tmp"));
}

// One set goes through creation, reading back and deletion. The later parts depend on the volumes
// written by the first one, so the order of the blocks matters.
TEST_F(SevenZipUpdate, VolumesPassTheTool) {
    TSevenZip z;
    Prepare(z, "v.7z");
    // Volumes are 100000 bytes each and level 0 leaves the data unpacked. The sample's b.bin alone
    // is 300000 bytes, which is three full volumes, and the headers and other files push the set
    // into a fourth.
    z.SpanSize = 100000;
    z.CompressionLevel = 0;
    std::vector<std::string> volumes;
    z.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& name, const std::string&, bool&) {
        // Mode 10 announces a volume, with the volume's name in the first string. OnBegin is
        // called for other events as well, so the mode has to be checked before the name is used.
        if (mode == 10) volumes.push_back(name);
    };
    ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
    const std::string base = (tmp.Path() / "v.7z").string();
    // The name given to SetFileName serves as the stem for .001, .002 and so on; no file of that
    // plain name may remain.
    EXPECT_FALSE(fs::exists(base));
    EXPECT_EQ(fs::file_size(base + ".001"), 100000u);
    EXPECT_TRUE(fs::exists(base + ".004"));
    EXPECT_GE(volumes.size(), 4u);
    EXPECT_EQ(RunIn({"7z", "t", base + ".001"}), 0);

    // And we read them back.
    TSevenZip r;
    // Opening the first volume is enough; the component finds the following ones itself.
    r.SetFileName(base + ".001");
    r.UseFolderNames = true;
    r.ExtractBaseDir = (tmp.Path() / "back").string();
    fs::create_directories(r.ExtractBaseDir);
    // Extract reports success as 0, unlike Compress, DeleteFiles and RenameFile, which return
    // true.
    EXPECT_EQ(r.Extract(), 0);
    EXPECT_EQ(test::ReadTree(r.ExtractBaseDir), test::SampleTree());

    // Deleting from the set rewrites it as a set, through temporary volumes.
    TSevenZip d;
    d.SetFileName(base + ".001");
    d.FileSpec = {"docs/sub/b.bin"};
    ASSERT_TRUE(d.DeleteFiles()) << d.ErrorMessage;
    EXPECT_EQ(RunIn({"7z", "t", base + ".001"}), 0);
    EXPECT_FALSE(Names(ToolListing(base + ".001")).count("docs/sub/b.bin"));
    EXPECT_TRUE(Names(ToolListing(base + ".001")).count("docs/a.txt"));
    // Without the 300000 bytes of b.bin the set needs fewer volumes. The old fourth one has to go,
    // or a stray part of the previous set would lie beside the new one.
    EXPECT_FALSE(fs::exists(base + ".004"));
    for (const auto& e : fs::directory_iterator(tmp.Path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// One archive is carried through adding, deleting and renaming, and each step starts from the
// result of the one before. A failed step therefore ends the test through ASSERT.
TEST_F(SevenZipUpdate, AddDeleteAndRename) {
    TSevenZip z;
    Prepare(z, "u.7z");
    // Solid has to be off: adding to or deleting from an existing solid archive is refused with
    // error 7, as SolidArchiveRefusesAddButRenames shows.
    z.SetSolid(false);
    ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
    const std::string archive = (tmp.Path() / "u.7z").string();

    // Adding a file whose stored name exists replaces that entry; others stay.
    test::WriteTree(tmp.Path() / "new",
                    {{"readme.txt", "replaced"}, {"notes.bak", "bak"}, {"docs/x.bak", "x"}});
    TSevenZip add;
    add.SetFileName(archive);
    add.FileSpec = {(tmp.Path() / "new/readme.txt").string(), (tmp.Path() / "new/notes.bak").string(),
                    (tmp.Path() / "new/docs/x.bak").string()};
    // With "new" as the base, the first file is stored as readme.txt, which collides with the
    // existing entry, while docs/x.bak joins the docs folder already in the archive.
    add.RelativeBaseDir = (tmp.Path() / "new").string();
    add.CompressionLevel = 5;
    ASSERT_TRUE(add.Compress()) << add.ErrorMessage;
    EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
    auto names = Names(ToolListing(archive));
    // b.bin isn't in this run's FileSpec, so its presence shows that entries of the old archive
    // are carried over into the updated one.
    EXPECT_TRUE(names.count("notes.bak") && names.count("docs/x.bak") && names.count("docs/sub/b.bin"));
    std::string text;
    // With -so the tool writes the entry's data to standard output, so the text compared is the
    // stored content itself.
    test::RunTool({"7z", "e", "-so", archive, "readme.txt"}, &text);
    EXPECT_EQ(text, "replaced");

    // Delete by mask: every .bak in every folder.
    TSevenZip del;
    del.SetFileName(archive);
    del.FileSpec = {"*.bak"};
    ASSERT_TRUE(del.DeleteFiles()) << del.ErrorMessage;
    names = Names(ToolListing(archive));
    EXPECT_FALSE(names.count("notes.bak") || names.count("docs/x.bak"));
    EXPECT_TRUE(names.count("docs/a.txt"));

    // Rename a folder: everything below follows; a name that only starts alike does not.
    TSevenZip ren;
    ren.SetFileName(archive);
    ASSERT_TRUE(ren.RenameFile("docs", "papers")) << ren.ErrorMessage;
    names = Names(ToolListing(archive));
    // The sample list holds docs as an entry of its own, so the folder entry has to be renamed
    // along with the paths below it; "papers" without a slash checks that one.
    EXPECT_TRUE(names.count("papers/sub/b.bin") && names.count("papers/a.txt") && names.count("papers"));
    EXPECT_FALSE(names.count("docs/a.txt"));
    EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
    EXPECT_FALSE(fs::exists(archive + ".tmp"));
}

// Deleting from an archive with encrypted names keeps the names encrypted.
TEST_F(SevenZipUpdate, DeleteKeepsNamesEncrypted) {
    TSevenZip z;
    Prepare(z, "he.7z");
    z.SetSolid(false);
    z.Password = "pw";
    z.EncryptFilenames = true;
    ASSERT_TRUE(z.Compress());
    const std::string archive = (tmp.Path() / "he.7z").string();
    TSevenZip del;
    del.SetFileName(archive);
    del.FileSpec = {"readme.txt"};
    // The component's Password isn't set here, so the password comes through this callback alone.
    // It has to serve both for opening the old archive and for encrypting the names of the
    // rewritten one.
    del.OnPassword = [](TSevenZip*, const std::string&, std::string& p) { p = "pw"; };
    ASSERT_TRUE(del.DeleteFiles()) << del.ErrorMessage;
    // The failing list with a wrong password would also hold for a damaged archive. The listing
    // with the right password and the tool's test below rule that out.
    EXPECT_NE(RunIn({"7z", "l", "-pbad", archive}), 0);
    const auto names = Names(ToolListing(archive, "pw"));
    EXPECT_FALSE(names.count("readme.txt"));
    EXPECT_TRUE(names.count("docs/sub/b.bin"));
    EXPECT_EQ(RunIn({"7z", "t", "-ppw", archive}), 0);
}

TEST_F(SevenZipUpdate, SolidArchiveRefusesAddButRenames) {
    TSevenZip z;
    Prepare(z, "s.7z");
    z.SetSolid(true);
    ASSERT_TRUE(z.Compress());
    const std::string archive = (tmp.Path() / "s.7z").string();
    TSevenZip add;
    add.SetFileName(archive);
    add.FileSpec = {(src / "readme.txt").string()};
    add.RelativeBaseDir = "%";
    EXPECT_FALSE(add.Compress());
    // Code 7 marks the refusal for solid archives, and the message names the archive concerned.
    EXPECT_EQ(add.ErrorCode, 7);
    EXPECT_EQ(add.ErrorMessage, "Cannot add to/delete from existing solid archive " + archive);
    TSevenZip ren;
    ren.SetFileName(archive);
    // Renaming changes names in the archive's header and not the packed data, so a solid archive
    // allows it. It also shows that the refused add left the archive usable.
    EXPECT_TRUE(ren.RenameFile("readme.txt", "README"));
    EXPECT_TRUE(Names(ToolListing(archive)).count("README"));
}

// A cancelled update leaves the old archive as it was and no temporary file; a cancelled
// new archive leaves nothing.
TEST_F(SevenZipUpdate, CancelLeavesNoNewArchive) {
    // Not solid, so that the add below gets as far as its first progress report and isn't refused
    // before it.
    TSevenZip z;
    Prepare(z, "c.7z");
    z.SetSolid(false);
    ASSERT_TRUE(z.Compress());
    const std::string archive = (tmp.Path() / "c.7z").string();
    const std::string before = test::ReadWholeFile(archive);

    // Asks for the stop at the first progress report, so the update ends while its new archive is
    // unfinished.
    auto cancelAtOnce = [](TSevenZip*, std::uint8_t, std::uint8_t, bool& cancel) { cancel = true; };
    TSevenZip add;
    add.SetFileName(archive);
    add.FileSpec = {(src / "docs/sub/b.bin").string()};
    add.RelativeBaseDir = "%";
    add.CompressionLevel = 9;
    add.OnProgress = cancelAtOnce;
    EXPECT_FALSE(add.Compress());
    // The bytes are compared, not just the listing: a cancelled update must not have touched the
    // old file at all.
    EXPECT_EQ(test::ReadWholeFile(archive), before);
    EXPECT_FALSE(fs::exists(archive + ".tmp"));

    TSevenZip fresh;
    Prepare(fresh, "fresh.7z");
    fresh.OnProgress = cancelAtOnce;
    fresh.OnBegin = [](TSevenZip* s, std::uint8_t, const std::string&, const std::string&, bool&) {
        // The flag is set on the component itself because OnBegin's bool parameter concerns just
        // the file being announced; clearing it withdraws that file and lets the run go on.
        // Together with the progress handler, the stop comes whichever of the two is called first.
        s->FCancel = true;
    };
    EXPECT_FALSE(fresh.Compress());
    EXPECT_FALSE(fs::exists(tmp.Path() / "fresh.7z"));
}

TEST_F(SevenZipUpdate, TemporaryNameInTempDir) {
    TSevenZip z;
    Prepare(z, "t.7z");
    z.SetSolid(false);
    ASSERT_TRUE(z.Compress());
    const fs::path work = tmp.Path() / "work";
    fs::create_directories(work);
    // The first two numbered names are already taken, so the run has to pass over them for its own
    // temporary file and may not use or delete them.
    tmp.WriteFile("work/0$$$QX.tmp", "x");
    tmp.WriteFile("work/1$$$QX.tmp", "x");
    TSevenZip add;
    add.SetFileName((tmp.Path() / "t.7z").string());
    add.TempDir = work.string();
    add.FileSpec = {(src / "readme.txt").string()};
    add.RelativeBaseDir = "%";
    std::vector<std::string> written;
    ASSERT_TRUE(add.Compress()) << add.ErrorMessage;
    // The next free name would be 2$$$QX.tmp; once the run is over no such file may remain, while
    // the file that was there before still holds its "x".
    EXPECT_FALSE(fs::exists(work / "2$$$QX.tmp"));
    EXPECT_EQ(test::ReadWholeFile(work / "0$$$QX.tmp"), "x");
    EXPECT_EQ(RunIn({"7z", "t", (tmp.Path() / "t.7z").string()}), 0);

    // Without a folder given: the private temporary folder, which a killed run leaves for the
    // next start to sweep, never a file beside the archive.
    const std::string archive = (tmp.Path() / "t.7z").string();
    TSevenZip again;
    again.SetFileName(archive);
    again.FileSpec = {(src / "docs/sub/b.bin").string()};
    again.RelativeBaseDir = "%";
    bool beside = false, inPrivate = false;
    // The temporary file exists just while the run lasts, so the folders have to be inspected from
    // inside a callback. Both flags keep the value true once set, so one sighting in any of the
    // calls is enough.
    again.OnProgress = [&](TSevenZip*, std::uint8_t, std::uint8_t, bool&) {
        beside = beside || fs::exists(archive + ".tmp");
        for (const auto& e : fs::directory_iterator(PrivateTempDir()))
            if (e.path().filename().string().ends_with("$$$QX.tmp")) inPrivate = true;
    };
    ASSERT_TRUE(again.Compress()) << again.ErrorMessage;
    EXPECT_FALSE(beside);
    EXPECT_TRUE(inPrivate);
    EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
}

TEST_F(SevenZipUpdate, StoredNames) {
    TSevenZip z;
    // A folder as base is cut off the front of the path, "%" keeps the last part alone and "%%"
    // keeps the whole path without its leading slash. FStartDir is put in front: "%" with "docs/"
    // turns /data/a.txt into docs/a.txt. A slash at the end of the base or the path makes no
    // difference to the result, as /data/sub/ under /data/ gives sub.
    struct {
        const char* base;
        const char* start;
        const char* path;
        const char* stored;
    } cases[] = {
        {"", "", "/data/a.txt", "data/a.txt"},   {"%", "", "/data/a.txt", "a.txt"},
        {"/data", "", "/data/a.txt", "a.txt"},   {"%", "docs/", "/data/a.txt", "docs/a.txt"},
        {"%%", "", "/data/a.txt", "data/a.txt"}, {"/data/", "", "/data/sub/", "sub"},
    };
    for (const auto& c : cases) {
        // One component serves all rows, so both fields are set each time; a value left from the
        // previous row would change the stored name.
        z.RelativeBaseDir = c.base;
        z.FStartDir = c.start;
        EXPECT_EQ(z.StoredName(c.path), c.stored) << c.base << " " << c.path;
    }
}

// Optimized mode: text with PPMd, packed files stored, the rest LZMA2, one archive.
TEST_F(SevenZipUpdate, OptimizedModePicksAMethodPerFile) {
    test::WriteTree(tmp.Path() / "opt", {{"a.txt", std::string(20000, 't')},
                                         {"b.txt", std::string(30000, 'u')},
                                         {"c.jpg", test::SampleTree().at("docs/sub/b.bin")},
                                         {"d.exe", std::string(40000, 'e')}});
    TSevenZip z;
    z.SetFileName((tmp.Path() / "opt.7z").string());
    for (const char* f : {"a.txt", "b.txt", "c.jpg", "d.exe"})
        z.FileSpec.push_back((tmp.Path() / "opt" / f).string());
    z.RelativeBaseDir = "%";
    z.CompressionLevel = 5;
    z.Optimized = true;
    ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
    const std::string archive = (tmp.Path() / "opt.7z").string();
    EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
    const auto items = ToolListing(archive);
    // Each count is 0 or 1, so a sum of 4 means that all four entries are there. It is asserted
    // before at() is used on them.
    ASSERT_EQ(items.count("a.txt") + items.count("b.txt") + items.count("c.jpg") + items.count("d.exe"), 4u);
    // rfind with position 0 tests whether the method starts with the word: the tool appends
    // parameters, as in "PPMD:o16:". Copy has none, so it is compared whole.
    EXPECT_EQ(items.at("a.txt").at("Method").rfind("PPMD", 0), 0u) << items.at("a.txt").at("Method");
    EXPECT_EQ(items.at("c.jpg").at("Method"), "Copy");
    EXPECT_EQ(items.at("d.exe").at("Method").rfind("LZMA2", 0), 0u) << items.at("d.exe").at("Method");

    // Not for TAR.
    TSevenZip t;
    t.SetFileName((tmp.Path() / "opt.tar").string());
    t.FileSpec = z.FileSpec;
    t.RelativeBaseDir = "%";
    t.CompressionLevel = 5;
    // TAR doesn't compress, so there is no method to pick per file. The option has to be ignored
    // and the archive written as usual.
    t.Optimized = true;
    ASSERT_TRUE(t.Compress());
    EXPECT_EQ(RunIn({"tar", "-tf", (tmp.Path() / "opt.tar").string()}), 0);
}

// The method settings per level, as the tool reports them (it shrinks dictionaries and
// model memory to the data, so those are not compared); the last progress says 100/100.
TEST_F(SevenZipUpdate, MethodSettingsPerLevel) {
    // PPMd uses model order 16 at level 7 and order 4 at level 1. Level 0 gives Copy even though
    // LZMA2 is asked for. The expected texts end in a colon where parameters follow, so "LZMA:"
    // can't match an LZMA2 method, nor "PPMD:o4:" a longer number.
    struct {
        bool ppmd, lzma2;
        int level;
        const char* method;
    } cases[] = {
        {true, false, 7, "PPMD:o16:"}, {true, false, 1, "PPMD:o4:"}, {false, true, 9, "LZMA2:"},
        {false, false, 5, "LZMA:"},    {false, true, 0, "Copy"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case needs a name of its own, because Compress on an existing archive updates it
        // instead of starting a new one.
        const std::string name = "m" + std::to_string(n++) + ".7z";
        TSevenZip z;
        z.SetFileName((tmp.Path() / name).string());
        z.FileSpec = {(src / "docs/sub/b.bin").string()};
        z.RelativeBaseDir = "%";
        z.PPMD = c.ppmd;
        z.LZMA2 = c.lzma2;
        z.CompressionLevel = static_cast<std::uint8_t>(c.level);
        int last = -1;
        z.OnProgress = [&](TSevenZip*, std::uint8_t file, std::uint8_t total, bool&) {
            // Packs both percentages into one number: 100 and 100 become 100 * 1000 + 100 =
            // 100100. Each stays below 1000, so no other pair gives the same value, and -1 is left
            // if no progress was reported.
            last = file * 1000 + total;
        };
        ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
        EXPECT_EQ(last, 100100);
        const std::string method = ToolListing((tmp.Path() / name).string()).at("b.bin").at("Method");
        EXPECT_EQ(method.rfind(c.method, 0), 0u) << method;
    }
}

// Checks the arithmetic alone, without an archive: what each of the three passes of the optimized
// mode weighs, and in which order they run.
TEST(SevenZipOptimized, PassWeightsAndOrder) {
    // The expected weights equal 1000 per file plus the bytes divided by 3 for index 0, by 6 for
    // index 1 and by 1 for index 2, rounded down. In the first row, 2 * 1000 + 2097152 / 3 =
    // 701050 and 10 * 1000 + 10485760 / 6 = 1757626. The order lists the indexes from the lightest
    // to the heaviest, and equal weights keep the lower index first: weights 0, 5016, 0 give 0, 2,
    // 1.
    struct {
        std::int64_t counts[3], totals[3];
        std::int64_t weights[3];
        int order[3];
    } cases[] = {
        // 2 programs of 1 MB, 10 texts of 1 MB, 3 JPEG files of 10 MB.
        {{2, 10, 3}, {2 << 20, 10 << 20, 30 << 20}, {701050, 1757626, 31460280}, {0, 1, 2}},
        {{0, 5, 0}, {0, 100, 0}, {0, 5016, 0}, {0, 2, 1}},
        {{1, 0, 1}, {3000, 0, 10}, {2000, 0, 1010}, {1, 2, 0}},
        {{1, 1, 1}, {0, 0, 0}, {1000, 1000, 1000}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        std::int64_t w[3];
        int order[3];
        // Counts and totals go in; w and order are filled by the call, so neither needs a starting
        // value.
        OptimizedPassOrder(c.counts, c.totals, w, order);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(w[k], c.weights[k]) << k;
            EXPECT_EQ(order[k], c.order[k]) << k;
        }
    }
}

// The range of a larger file read as an XZ archive (an XZ entry inside a ZIP archive):
// its single item gets the name given.
TEST(SevenZipRange, XzInsideALargerFile) {
    test::TTempFolder tmp;
    const std::string payload = test::SampleTree().at("docs/sub/b.bin");
    tmp.WriteFile("p.bin", payload);
    // The command runs in the temporary folder, so its relative names refer to the files written
    // there.
    ASSERT_EQ(RunIn({"sh", "-c", "xz -c p.bin > p.xz"}, tmp.Path()), 0);
    const std::string xz = test::ReadWholeFile(tmp.Path() / "p.xz");
    // There are foreign bytes on both sides of the XZ data: 1234 before and 99 after. Reading from
    // the start, or past the end of the range, would meet bytes that are not XZ.
    tmp.WriteFile("outer.zip", std::string(1234, 'H') + xz + std::string(99, 'T'));
    TSevenZip z;
    // The range is set before SetFileName, and the type is then expected to come from the bytes at
    // that offset: the outer file is called .zip, yet ArcType has to say XZ.
    z.Offset = 1234;
    z.MySize = static_cast<std::int64_t>(xz.size());
    // An XZ stream carries no file name, so the entry's name has to be supplied; the extracted
    // file is then o/entry.dat.
    z.MyFileName = "entry.dat";
    z.SetFileName((tmp.Path() / "outer.zip").string());
    EXPECT_EQ(z.ArcType(), szXz);
    // This folder doesn't exist yet, so Extract has to create it.
    z.ExtractBaseDir = (tmp.Path() / "o").string();
    EXPECT_EQ(z.Extract(), 0) << z.ErrorMessage;
    EXPECT_EQ(z.error, 0);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "o/entry.dat"), payload);
}

// A listed file that vanished before the run is reported, and the rest is written.
TEST_F(SevenZipUpdate, MissingSourceFileIsReported) {
    TSevenZip z;
    Prepare(z, "miss.7z");
    // The path is added after Prepare and never existed, so it stands for a file that disappeared
    // between listing and packing.
    z.FileSpec.push_back((src / "gone.txt").string());
    std::vector<std::string> reported;
    z.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& name, const std::string&, bool&) {
        // Mode 5 reports a source that could not be taken, with its full path and not its stored
        // name.
        if (mode == 5) reported.push_back(name);
    };
    // The run counts as successful although a file was left out. A caller has to look at
    // ErrorCode, here 9, or at the error count as well to notice it.
    EXPECT_TRUE(z.Compress());
    EXPECT_EQ(reported, std::vector<std::string>{(src / "gone.txt").string()});
    EXPECT_EQ(z.ErrorCode, 9);
    EXPECT_GT(z.error, 0);
    EXPECT_EQ(RunIn({"7z", "t", (tmp.Path() / "miss.7z").string()}), 0);
    const auto names = Names(ToolListing((tmp.Path() / "miss.7z").string()));
    EXPECT_FALSE(names.count("gone.txt"));
    EXPECT_TRUE(names.count("docs/sub/b.bin"));

    // A single-stream archive whose only source is missing is not written over.
    for (const char* name : {"old.xz", "old.gz", "old.bz2"}) {
        const fs::path target = tmp.WriteFile(name, "the old archive");
        TSevenZip one;
        // These formats hold one source alone, so with that source missing there is nothing to
        // write. Unlike the 7z case above, Compress then returns false and the target must keep
        // its bytes.
        one.SetFileName(target.string());
        one.FileSpec = {(src / "gone.txt").string()};
        EXPECT_FALSE(one.Compress()) << name;
        EXPECT_EQ(one.ErrorCode, 9) << name;
        EXPECT_EQ(test::ReadWholeFile(target), "the old archive") << name;
    }
}

// OnBegin may withdraw a file's data; the run goes on and the archive stays sound.
TEST_F(SevenZipUpdate, WithdrawnFileKeepsTheArchiveSound) {
    TSevenZip z;
    Prepare(z, "w.7z");
    z.OnBegin = [](TSevenZip*, std::uint8_t mode, const std::string&, const std::string& stored,
                   bool& proceed) {
        // Mode 1 announces a file about to be packed, together with its stored name. Clearing
        // proceed for this one entry leaves the others as they are.
        if (mode == 1 && stored == "docs/a.txt") proceed = false;
    };
    // The result isn't checked, since the test is about the archive left behind: it must exist,
    // pass the tool's test and hold the other files.
    z.Compress();
    const std::string archive = (tmp.Path() / "w.7z").string();
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
    const auto items = ToolListing(archive);
    EXPECT_TRUE(items.count("docs/sub/b.bin"));
    // The library keeps the withdrawn item as an empty file.
    if (items.count("docs/a.txt")) {
        EXPECT_EQ(items.at("docs/a.txt").at("Size"), "0");
    }
}

// Folders keep their own modification time.
TEST_F(SevenZipUpdate, FolderTimesAreTheFoldersOwn) {
    const fs::path dir = src / "docs";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // The time is set after the tree has been written, because creating a file inside a folder
    // renews the folder's modification time.
    fs::last_write_time(dir, old);
    TSevenZip z;
    Prepare(z, "ft.7z");
    ASSERT_TRUE(z.Compress());
    TSevenZip r;
    r.SetFileName((tmp.Path() / "ft.7z").string());
    ASSERT_TRUE(r.OpenArchive(false));
    bool seen = false;
    for (std::uint32_t i = 0; i < r.ItemCount(); ++i) {
        TSevenZipItem it;
        r.GetItem(i, it);
        // Folder entries are listed without a trailing '/', so the plain name is the one to look
        // for.
        if (it.Path != "docs") continue;
        seen = true;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // ModTime is compared in seconds since 1970. The folder was dated 400 days back and must
        // be more than 300 days old here; the gap of 100 days takes up any rounding, while the
        // time of the run itself would fail by far.
        EXPECT_LT(it.ModTime, now - 86400 * 300);
    }
    // Without this, an archive with no docs entry would pass, as the loop would then check
    // nothing.
    EXPECT_TRUE(seen);
}

} // namespace
} // namespace kv

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// The updated archive cannot be put in place (its temporary file lies on another file system
// and the target's is nearly full): the old archive stays byte for byte and the run fails.
TEST(SevenZipReplace, FullTargetFileSystemKeepsTheOldArchive) {
    test::TTempFolder tmp;
    const fs::path small = tmp.Path() / "small";
    // The file system holds 1 MiB and the archive has 640 KiB of noise in it, which the test
    // relies on not to compress. The old archive and a full new copy together need about 1280 KiB,
    // so both cannot lie there at once.
    test::TSmallFileSystem fsys(small, 1 << 20);
    // Mounting usually needs special rights; where they are missing the test is skipped and not
    // failed.
    if (!fsys.Mounted()) GTEST_SKIP() << "mounting a small file system is not allowed here";
    test::WriteTree(tmp.Path() / "src", {{"noise.bin", test::NoiseBytes(640 * 1024)}, {"add.txt", "added"}});
    const std::string archive = (small / "a.7z").string();
    // Made by the tool, with solid mode off, since an add to a solid archive would be refused
    // before the replacement is ever tried.
    ASSERT_EQ(RunIn({"7z", "a", "-ms=off", "-mx1", archive, "noise.bin"}, tmp.Path() / "src"), 0);
    const std::string before = test::ReadWholeFile(archive);
    fs::create_directories(tmp.Path() / "work");

    TSevenZip z;
    z.SetFileName(archive);
    // The temporary archive lies on another file system than the target. A rename cannot cross
    // that border, so the data has to be copied, and that is the step that runs out of room.
    z.TempDir = (tmp.Path() / "work").string();
    z.FileSpec = {(tmp.Path() / "src/add.txt").string()};
    z.RelativeBaseDir = "%";
    z.CompressionLevel = 1;
    EXPECT_FALSE(z.Compress());
    EXPECT_EQ(z.ErrorCode, 4);
    // Compared inside EXPECT_TRUE, a mismatch is reported without printing two archives of several
    // hundred kilobytes.
    EXPECT_TRUE(test::ReadWholeFile(archive) == before);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(small)) {
        (void)e;
        ++files;
    }
    // The old archive has to be the one file left: a partial copy or a backup beside it would
    // raise the count.
    EXPECT_EQ(files, 1u);
}

} // namespace
} // namespace kv

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// Every file of a folder with its bytes (volumes, temporaries and all).
std::map<std::string, std::string> FolderBytes(const fs::path& dir) {
    // Keyed by file name, so two equal maps mean the same files with the same bytes, and one stray
    // temporary file is enough to make them differ. Subfolders are not entered.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = test::ReadWholeFile(e.path());
    return out;
}

// Builds one volume set before each test and keeps a copy of all its bytes in before. The tests
// then make an operation fail or stop and compare the folder with that copy. The set has a folder
// to itself, so sources and extracted files don't disturb the comparison.
class SevenZipSets : public ::testing::Test {
protected:
    void SetUp() override {
        test::WriteTree(tmp.Path() / "src", test::SampleTree());
        fs::create_directories(dir);
        TSevenZip z;
        z.SetFileName((dir / "v.7z").string());
        z.FileSpec = {(tmp.Path() / "src/docs").string() + "/", (tmp.Path() / "src/docs/sub/b.bin").string(),
                      (tmp.Path() / "src/docs/a.txt").string(), (tmp.Path() / "src/readme.txt").string()};
        z.RelativeBaseDir = (tmp.Path() / "src").string();
        z.SpanSize = 120000;
        ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
        // The tests need a set of several volumes, with .002 in the middle. If it came out
        // shorter, this fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(fs::exists(dir / "v.7z.003"));
        // Taken last, after the set is complete; an earlier copy would miss volumes.
        before = FolderBytes(dir);
    }
    // The fault hooks are shared by the whole process, and the tests install lambdas that refer to
    // their own local variables. They have to be removed even when a test ends early, or a later
    // test would call into variables that are gone.
    void TearDown() override { FileIOFaults() = TFileIOFaults{}; }
    test::TTempFolder tmp;
    // Initialised from tmp, so tmp has to stay declared before it: members are initialised in the
    // order of their declaration.
    fs::path dir = tmp.Path() / "set";
    std::map<std::string, std::string> before;
};

// A failure between two renames, or a cancel, leaves the old set as it was and nothing else.
TEST_F(SevenZipSets, UpdateFailureOrCancelKeepsTheOldSet) {
    const std::string second = (dir / "v.7z.002").string();
    int faults = 0; // the first rename of a new volume into place fails
    // Just renames onto volume .002 are counted, since && evaluates faults++ for that target
    // alone. The first one fails and later ones go through, so the old .002 can be put back under
    // its name during the recovery.
    FileIOFaults().FailRename = [&](const std::string&, const std::string& to) {
        return to == second && faults++ == 0;
    };
    TSevenZip d;
    d.SetFileName((dir / "v.7z.001").string());
    d.FileSpec = {"readme.txt"};
    EXPECT_FALSE(d.DeleteFiles());
    EXPECT_EQ(d.ErrorCode, 4);
    // Shows that the fault was really reached; without it, a run that failed for another reason
    // would pass as well.
    EXPECT_GE(faults, 1);
    EXPECT_TRUE(FolderBytes(dir) == before);
    for (const auto& [name, bytes] : FolderBytes(dir))
        EXPECT_TRUE(before.count(name)) << name;
    // The hook is taken out here because the remaining steps are meant to run without an injected
    // failure.
    FileIOFaults() = TFileIOFaults{};

    TSevenZip c;
    c.SetFileName((dir / "v.7z.001").string());
    c.FileSpec = {"readme.txt"};
    c.OnProgress = [](TSevenZip*, std::uint8_t, std::uint8_t, bool& cancel) { cancel = true; };
    EXPECT_FALSE(c.DeleteFiles());
    EXPECT_TRUE(FolderBytes(dir) == before);

    // Without a fault the shorter new set replaces the old one whole.
    TSevenZip ok;
    ok.SetFileName((dir / "v.7z.001").string());
    // Without b.bin, the large file of this set, the rest fits into 120000 bytes, so one volume
    // remains and .002 onwards must be gone.
    ok.FileSpec = {"docs/sub/b.bin"};
    ASSERT_TRUE(ok.DeleteFiles()) << ok.ErrorMessage;
    EXPECT_EQ(RunIn({"7z", "t", (dir / "v.7z.001").string()}), 0);
    EXPECT_FALSE(fs::exists(dir / "v.7z.002"));
    EXPECT_EQ(FolderBytes(dir).size(), 1u);
}

// A new set made under the name of an existing set leaves it untouched until it is complete.
TEST_F(SevenZipSets, NewSetOverAnExistingSet) {
    TSevenZip c;
    // The name without a number starts a new set, whereas "v.7z.001" in the test above opens the
    // existing one for an update.
    c.SetFileName((dir / "v.7z").string());
    c.FileSpec = {(tmp.Path() / "src/docs/sub/b.bin").string()};
    c.RelativeBaseDir = "%";
    c.SpanSize = 120000;
    c.OnProgress = [](TSevenZip*, std::uint8_t, std::uint8_t, bool& cancel) { cancel = true; };
    EXPECT_FALSE(c.Compress());
    // The cancelled run had the same target names as the old set, so equal bytes show that no
    // volume was replaced or removed before the new set was complete.
    EXPECT_TRUE(FolderBytes(dir) == before);

    TSevenZip n;
    n.SetFileName((dir / "v.7z").string());
    n.FileSpec = {(tmp.Path() / "src/readme.txt").string()};
    n.RelativeBaseDir = "%";
    n.SpanSize = 120000;
    ASSERT_TRUE(n.Compress()) << n.ErrorMessage;
    EXPECT_EQ(RunIn({"7z", "t", (dir / "v.7z.001").string()}), 0);
    const auto after = FolderBytes(dir);
    // The old set had at least three volumes and the new one needs one. Old volumes left beyond
    // the new end would be counted here.
    EXPECT_EQ(after.size(), 1u);
    std::string text;
    test::RunTool({"7z", "e", "-so", (dir / "v.7z.001").string(), "readme.txt"}, &text);
    EXPECT_EQ(text, test::SampleTree().at("readme.txt"));
}

// For tests about where entries come from and what they are called: the sample tree lies in src,
// and each test builds its own archives beside it. src is initialised from tmp, so tmp has to stay
// declared first.
class SevenZipSources : public ::testing::Test {
protected:
    void SetUp() override { test::WriteTree(src, test::SampleTree()); }
    void TearDown() override { FileIOFaults() = TFileIOFaults{}; }
    std::string Read(const std::string& archive, const std::string& entry) {
        // Returns the entry's data as the tool writes it to standard output. The exit code is not
        // looked at, so a missing entry shows up as a text that differs from the expected one. No
        // password is passed, so this suits unencrypted archives.
        std::string text;
        test::RunTool({"7z", "e", "-so", archive, entry}, &text);
        return text;
    }
    test::TTempFolder tmp;
    fs::path src = tmp.Path() / "src";
};

// A source the user cannot read is reported by name and left out; the archive's entry of
// that name keeps its data.
TEST_F(SevenZipSources, UnreadableSourceKeepsTheOldEntry) {
    for (const char* name : {"u.7z", "u.tar"}) {
        const std::string archive = (tmp.Path() / name).string();
        TSevenZip z;
        z.SetFileName(archive);
        z.FileSpec = {(src / "readme.txt").string()};
        z.RelativeBaseDir = "%";
        ASSERT_TRUE(z.Compress());
        // The source now differs from what was archived, which makes the two cases
        // distinguishable: "newer text" in the archive would mean the file was read after all.
        test::WriteTree(src, {{"readme.txt", "newer text"}, {"extra.txt", "extra"}});
        const std::string unreadable = (src / "readme.txt").string();
        // The open fails through the hook and not through permission bits, which would not stop a
        // run as root.
        FileIOFaults().FailReadOpen = [&](const std::string& f) { return f == unreadable; };
        TSevenZip u;
        u.SetFileName(archive);
        u.FileSpec = {unreadable, (src / "extra.txt").string()};
        u.RelativeBaseDir = "%";
        std::vector<std::string> reported;
        u.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& file, const std::string&, bool&) {
            if (mode == 5) reported.push_back(file);
        };
        u.Compress();
        // The hook refers to unreadable, a local variable of this round, so it has to be removed
        // before the round ends.
        FileIOFaults() = TFileIOFaults{};
        EXPECT_EQ(reported, std::vector<std::string>{unreadable}) << name;
        EXPECT_EQ(u.ErrorCode, 9) << name;
        EXPECT_GT(u.error, 0) << name;
        EXPECT_EQ(Read(archive, "readme.txt"), test::SampleTree().at("readme.txt")) << name;
        EXPECT_EQ(Read(archive, "extra.txt"), "extra") << name;
        // Puts the sample text back, because the next round archives readme.txt afresh and expects
        // the sample's content again.
        test::WriteTree(src, {{"readme.txt", test::SampleTree().at("readme.txt")}});
    }
}

// Names that are not UTF-8 (Latin-1 bytes) go in as the library's own programs map them: two
// names that differ only in such bytes stay two entries, and 7z gives each its bytes back.
TEST_F(SevenZipSources, NamesThatAreNotUtf8KeepTheirBytes) {
    // A single byte E9 or E8 followed by a dot is not valid UTF-8. A conversion that replaced such
    // bytes by one common character would give both files the same stored name, and the second
    // would be refused as a duplicate.
    const std::string e9 = (src / "caf\xe9.txt").string(), e8 = (src / "caf\xe8.txt").string();
    test::WriteTree(src, {{"caf\xe9.txt", "e9"}, {"caf\xe8.txt", "e8"}});
    for (const char* name : {"n.7z", "n.tar"}) {
        TSevenZip z;
        const std::string archive = (tmp.Path() / name).string();
        z.SetFileName(archive);
        z.FileSpec = {e9, e8, (src / "readme.txt").string()};
        z.RelativeBaseDir = "%";
        std::vector<std::string> reported;
        z.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& file, const std::string&, bool&) {
            if (mode == 5) reported.push_back(file);
        };
        EXPECT_TRUE(z.Compress()) << name;
        EXPECT_TRUE(reported.empty()) << name;
        EXPECT_EQ(z.ErrorCode, 0) << name;
        EXPECT_EQ(Read(archive, "caf\xe9.txt"), "e9") << name;
        EXPECT_EQ(Read(archive, "caf\xe8.txt"), "e8") << name;
        EXPECT_EQ(Read(archive, "readme.txt"), test::SampleTree().at("readme.txt")) << name;
    }
}

// Stored names never climb out or start at the root; the run says it took those parts off.
TEST_F(SevenZipSources, ParentPartsAreTakenOffStoredNames) {
    // The current folder belongs to the whole process, so it is remembered here and set back
    // before the last check, for the tests that follow.
    const fs::path cwd = fs::current_path();
    fs::current_path(src / "docs");
    for (const char* name : {"p.7z", "p.tar"}) {
        TSevenZip z;
        z.SetFileName((tmp.Path() / name).string());
        z.FileSpec = {"../readme.txt", "a.txt"};
        EXPECT_TRUE(z.Compress()) << z.ErrorMessage;
        // Two files are packed but just one has a part to take off, so there is exactly one note.
        EXPECT_EQ(z.Notes.size(), 1u) << name;
        std::string listing;
        test::RunTool({"7z", "l", "-slt", (tmp.Path() / name).string()}, &listing);
        EXPECT_NE(listing.find("Path = readme.txt\n"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".."), std::string::npos) << listing;
    }
    fs::current_path(cwd);
    TSevenZip abs;
    // The ".." is dropped, not resolved: /data/../x/a.txt becomes data/x/a.txt, where resolving it
    // would give x/a.txt.
    abs.RelativeBaseDir = "%%";
    EXPECT_EQ(abs.StoredName("/data/../x/a.txt"), "data/x/a.txt");
}

// Folders are decided by the file system, not by a trailing '/'; links follow the ZIP
// writer's rule: left out unless asked for; then added as what they point to, a folder
// never entered, a dangling one reported by name.
TEST_F(SevenZipSources, FoldersAndLinksByTheFileSystem) {
    fs::create_directory_symlink(src / "docs", src / "dirlink");
    fs::create_symlink(src / "readme.txt", src / "filelink");
    fs::create_symlink(src / "nowhere", src / "dangling");
    // docs and dirlink are given without a trailing '/', so nothing in the strings tells that they
    // lead to folders.
    const std::vector<std::string> spec = {(src / "docs").string(), (src / "docs/a.txt").string(),
                                           (src / "dirlink").string(), (src / "filelink").string(),
                                           (src / "dangling").string()};
    for (bool links : {false, true}) {
        // Each round writes an archive of its own, so the entries of the first don't carry over
        // into the second.
        const std::string archive = (tmp.Path() / (links ? "l1.7z" : "l0.7z")).string();
        TSevenZip z;
        z.SetFileName(archive);
        z.FileSpec = spec;
        z.RelativeBaseDir = src.string();
        z.AddLinks = links;
        std::vector<std::string> reported;
        z.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& file, const std::string&, bool&) {
            if (mode == 5) reported.push_back(file);
        };
        EXPECT_TRUE(z.Compress()) << z.ErrorMessage;
        EXPECT_EQ(RunIn({"7z", "t", archive}), 0);
        std::string listing;
        test::RunTool({"7z", "l", "-slt", archive}, &listing);
        // Finds the entry's Path line and takes the first Attributes line after it, which belongs
        // to the same entry. "Attributes = " is 13 characters long, so the letter behind it is
        // compared, and 'D' means a folder. The newline in the search text keeps "docs" from
        // matching "docs/a.txt".
        const auto isFolder = [&](const std::string& name) {
            const std::size_t at = listing.find("Path = " + name + "\n");
            if (at == std::string::npos) return false;
            const std::size_t attr = listing.find("Attributes = ", at);
            return attr != std::string::npos && listing.compare(attr + 13, 1, "D") == 0;
        };
        EXPECT_TRUE(isFolder("docs")) << listing;
        EXPECT_NE(listing.find("Path = docs/a.txt\n"), std::string::npos);
        if (!links) {
            // One note for each of the three links. Leaving them out is the rule and not an error,
            // so none is reported with mode 5.
            EXPECT_EQ(z.Notes.size(), 3u);
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(listing.find("link"), std::string::npos) << listing;
            continue;
        }
        EXPECT_EQ(reported, std::vector<std::string>{(src / "dangling").string()});
        EXPECT_TRUE(isFolder("dirlink")) << listing;
        // The linked folder is stored as a single entry; a path below it would mean that it had
        // been entered.
        EXPECT_EQ(listing.find("dirlink/"), std::string::npos);
        EXPECT_EQ(Read(archive, "filelink"), test::SampleTree().at("readme.txt"));
        EXPECT_EQ(listing.find("dangling"), std::string::npos);
    }
}

// Two files that would be stored under one name stop the run before anything is written.
TEST_F(SevenZipSources, DuplicateStoredNamesAreRefused) {
    test::WriteTree(src, {{"a/x.txt", "a"}, {"b/x.txt", "b"}});
    TSevenZip z;
    z.SetFileName((tmp.Path() / "d.7z").string());
    z.FileSpec = {(src / "a/x.txt").string(), (src / "b/x.txt").string()};
    // "%" reduces both paths to x.txt, which makes the clash although the files lie in different
    // folders.
    z.RelativeBaseDir = "%";
    EXPECT_FALSE(z.Compress());
    EXPECT_EQ(z.ErrorCode, 11);
    // The message names the second of the two files, the one whose stored name was already taken.
    EXPECT_NE(z.ErrorMessage.find((src / "b/x.txt").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.Path() / "d.7z"));
}

// A password belongs to the operation that asked for it, and nothing leaks between
// components.
TEST_F(SevenZipSources, PasswordsStayWithTheirOperation) {
    const std::string secret = (tmp.Path() / "he.7z").string();
    TSevenZip make;
    make.SetFileName(secret);
    make.FileSpec = {(src / "readme.txt").string(), (src / "src/main.c").string()};
    make.RelativeBaseDir = "%";
    // Not solid, because an entry is deleted from this archive below.
    make.SetSolid(false);
    make.Password = "pw";
    make.EncryptFilenames = true;
    ASSERT_TRUE(make.Compress());

    TSevenZip z;
    z.SetFileName(secret);
    z.FileSpec = {"main.c"};
    z.OnPassword = [](TSevenZip*, const std::string&, std::string& p) { p = "pw"; };
    ASSERT_TRUE(z.DeleteFiles()) << z.ErrorMessage;
    // The password obtained through the callback served the deletion alone and must not be kept in
    // the component's own field.
    EXPECT_TRUE(z.Password.empty());

    const std::string plain = (tmp.Path() / "plain.7z").string();
    // The same component goes on to a second archive with its password callback still in place.
    // Had the first password been kept, the new archive would come out encrypted; the listing must
    // say "Encrypted = -".
    z.SetFileName(plain);
    z.FileSpec = {(src / "readme.txt").string()};
    z.RelativeBaseDir = "%";
    ASSERT_TRUE(z.Compress()) << z.ErrorMessage;
    EXPECT_EQ(RunIn({"7z", "t", "-p", plain}), 0);
    std::string listing;
    test::RunTool({"7z", "l", "-slt", "-p", plain}, &listing);
    EXPECT_NE(listing.find("Encrypted = -"), std::string::npos) << listing;
}

// Renaming one entry of a PAX TAR leaves the other entries' headers as they were.
TEST_F(SevenZipSources, RenameKeepsOtherTarHeaders) {
    const std::string tar = (tmp.Path() / "pax.tar").string();
    // The archive's path reaches the script as $0, the first argument after the script text, so it
    // needs no quoting inside it. The PAX format is chosen because its headers can hold times with
    // fractions of a second, which the touch command sets.
    ASSERT_EQ(RunIn({"sh", "-c",
                     "touch -d '2020-01-02 03:04:05.123456789' readme.txt src/main.c && "
                     "tar --format=pax -cf \"$0\" readme.txt src/main.c",
                     tar},
                    src),
              0);
    std::string beforeList;
    test::RunTool({"tar", "--full-time", "-tvf", tar}, &beforeList);
    TSevenZip r;
    r.SetFileName(tar);
    ASSERT_TRUE(r.RenameFile("readme.txt", "README")) << r.ErrorMessage;
    std::string afterList;
    test::RunTool({"tar", "--full-time", "-tvf", tar}, &afterList);
    // Returns the part of the line before the name, that is mode, owner, size and time. If the
    // name is missing it returns an empty string, which the check for README relies on. On the
    // first line there is no newline before it, so the line starts at 0.
    const auto lineOf = [](const std::string& listing, const std::string& name) {
        const std::size_t at = listing.find(name);
        if (at == std::string::npos) return std::string();
        const std::size_t start = listing.rfind('\n', at);
        return listing.substr(start == std::string::npos ? 0 : start + 1,
                              at - (start == std::string::npos ? 0 : start + 1));
    };
    EXPECT_FALSE(lineOf(afterList, "README").empty());
    EXPECT_EQ(lineOf(afterList, "src/main.c"), lineOf(beforeList, "src/main.c"));
    // Equal lines alone would also hold if both listings lacked the fraction; this makes sure that
    // the nanoseconds are really there.
    EXPECT_NE(lineOf(afterList, "src/main.c").find(".123456789"), std::string::npos) << afterList;
}

// A read-only archive is not updated.
TEST_F(SevenZipSources, ReadOnlyArchiveIsRefused) {
    const std::string archive = (tmp.Path() / "ro.7z").string();
    TSevenZip z;
    z.SetFileName(archive);
    z.FileSpec = {(src / "readme.txt").string()};
    z.RelativeBaseDir = "%";
    ASSERT_TRUE(z.Compress());
    // Replacing a file by a rename needs write permission on the folder and not on the file, so
    // the mode alone would not stop an update; the refusal has to come from looking at the archive
    // itself.
    fs::permissions(archive, fs::perms(0444));
    const std::string before = test::ReadWholeFile(archive);
    TSevenZip u;
    u.SetFileName(archive);
    u.FileSpec = {(src / "src/main.c").string()};
    u.RelativeBaseDir = "%";
    EXPECT_FALSE(u.Compress());
    EXPECT_EQ(u.ErrorCode, 3);
    EXPECT_EQ(test::ReadWholeFile(archive), before);
    TSevenZip d;
    d.SetFileName(archive);
    d.FileSpec = {"readme.txt"};
    // Deleting rewrites the archive just as adding does, so it has to respect the same mode.
    EXPECT_FALSE(d.DeleteFiles());
    EXPECT_EQ(test::ReadWholeFile(archive), before);
}

} // namespace
} // namespace kv
