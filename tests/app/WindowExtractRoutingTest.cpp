// The archive window's Extract on files taken for what they hold: libarchive's RAR test
// archives against bsdtar's extraction of them, and compressed single files and their TAR
// forms made by gzip, bzip2, xz and zstd.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "app/windows/ArchiveForm.h"
#include "app/windows/ExtractUnit.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Ours holds what Ref holds and nothing more; a symbolic link of Ref is a file holding the
// link's target in ours (how links are extracted here). Names are taken lexically: fs::relative
// would resolve a link to its target's name.
void ExpectSameTree(const fs::path& ref, const fs::path& ours, const std::string& label) {
    std::vector<std::string> refNames;
    std::vector<std::string> ourNames;
    for (const auto& e : fs::recursive_directory_iterator(ref))
        refNames.push_back(e.path().lexically_relative(ref).string());
    if (fs::is_directory(ours))
        for (const auto& e : fs::recursive_directory_iterator(ours))
            ourNames.push_back(e.path().lexically_relative(ours).string());
    std::sort(refNames.begin(), refNames.end());
    std::sort(ourNames.begin(), ourNames.end());
    ASSERT_EQ(ourNames, refNames) << label;
    for (const std::string& n : refNames) {
        const fs::path r = ref / n;
        const fs::path o = ours / n;
        if (fs::is_symlink(r)) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o))) << label << ": " << n;
            EXPECT_EQ(test::ReadWholeFile(o), fs::read_symlink(r).string()) << label << ": " << n;
        } else if (fs::is_directory(r)) {
            EXPECT_TRUE(fs::is_directory(o)) << label << ": " << n;
        } else {
            EXPECT_EQ(test::ReadWholeFile(o), test::ReadWholeFile(r)) << label << ": " << n;
        }
    }
}

class WindowExtractRoutingTest : public test::MainWindowTest {
protected:
    void SetUp() override {
        test::MainWindowTest::SetUp();
        App().tempw = fBox.Temp().Str() + "/tmp/";
        fs::create_directories(App().tempw);
    }
    std::string F(const std::string& name) const { return fBox.Temp().Str() + "/" + name; }
    // A fixture of libarchive's, decoded from its text.
    std::string Fixture(const std::string& folder, const std::string& name) {
        const std::string out = F("fx/" + name);
        fs::create_directories(F("fx"));
        const std::string uu = test::FixturePath(folder + "/test_read_format_" + name + ".uu").string();
        EXPECT_EQ(test::RunTool({"uudecode", "-o", out, uu}), 0) << name;
        return out;
    }
    // Opens Archive in the window and extracts everything into Dest through the Extract page.
    void OpenAndExtract(const std::string& archive, const std::string& dest) {
        fs::create_directories(dest);
        fBox.seams.files.push_back(QString::fromStdString(archive));
        fMain->OpenArchiveActivateDetail();
        ASSERT_TRUE(fMain->ArchiveForm) << archive;
        QCoreApplication::processEvents();
        bool done = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done || !ExtractForm || !ExtractForm->isVisible()) return;
            done = true;
            poll.stop();
            ExtractForm->SetFolder(dest);
            ExtractForm->cxCheckBox2->setChecked(false); // do not open the folder
            ExtractForm->cxButton1->click();
        });
        poll.start(10);
        fMain->ArchiveForm->cxButton1Click();
        EXPECT_TRUE(done) << archive;
    }
};

TEST_F(WindowExtractRoutingTest, RarArchivesExtractAsBsdtarExtractsThem) {
    for (const char* name : {"rar.rar", "rar_compress_normal.rar", "rar_unicode.rar", "rar_windows.rar",
                             "rar5_solid.rar", "rar5_blake2.rar", "rar5_symlink.rar", "rar5_hardlink.rar"}) {
        const std::string archive = Fixture("rar", name);
        const std::string ref = F(std::string("ref/") + name);
        fs::create_directories(ref);
        // The window runs under LC_ALL=C; bsdtar needs a UTF-8 locale for the stored names.
        ASSERT_EQ(test::RunTool({"env", "LC_ALL=C.UTF-8", "bsdtar", "-xf", archive, "-C", ref}), 0) << name;
        const std::string ours = F(std::string("out/") + name);
        fBox.seams.messages.clear();
        OpenAndExtract(archive, ours);
        std::string said;
        for (const auto& m : fBox.seams.messages)
            said += m.text.toStdString() + "\n";
        EXPECT_EQ(App().error, 0) << name << ": " << said;
        ExpectSameTree(ref, ours, name);
    }
}

TEST_F(WindowExtractRoutingTest, AVolumeSetOpensAtAnyVolumeAndExtractsWhole) {
    std::string first;
    for (int i = 1; i <= 4; ++i) {
        const std::string v = Fixture("rar", "rar5_multiarchive_solid.part0" + std::to_string(i) + ".rar");
        if (i == 1) first = v;
    }
    const std::string ref = F("ref/set");
    fs::create_directories(ref);
    ASSERT_EQ(test::RunTool({"bsdtar", "-xf", first, "-C", ref}), 0);
    OpenAndExtract(F("fx/rar5_multiarchive_solid.part02.rar"), F("out/set"));
    EXPECT_EQ(App().error, 0);
    // bsdtar reads the first volume only: the file split over all four comes from us alone
    // (its CRC passed) and must be the ARM executable it is.
    const std::string split = test::ReadWholeFile(F("out/set/elf-Linux-ARMv7-ls"));
    EXPECT_EQ(split.size(), 90808u);
    EXPECT_EQ(split.substr(0, 4), "\x7F"
                                  "ELF");
    fs::remove(F("out/set/elf-Linux-ARMv7-ls"));
    fs::remove(ref + "/elf-Linux-ARMv7-ls");
    ExpectSameTree(ref, F("out/set"), "volume set");
}

TEST_F(WindowExtractRoutingTest, CompressedFilesGiveTheirFileOrTheirTar) {
    fBox.Temp().WriteFile("src/note.txt", "a note\n");
    fBox.Temp().WriteFile("src/tree/top.txt", "top\n");
    fBox.Temp().WriteFile("src/tree/sub/data.bin", std::string(20000, 'd'));
    ASSERT_EQ(test::RunTool({"tar", "cf", F("tree.tar"), "tree"}, nullptr, F("src")), 0);
    struct TTool {
        const char* program;
        const char* ext;
    };
    for (const TTool t :
         {TTool{"gzip", "gz"}, TTool{"bzip2", "bz2"}, TTool{"xz", "xz"}, TTool{"zstd", "zst"}}) {
        const std::string ext = t.ext;
        const std::string single = F("c/note.txt." + ext);
        const std::string tarred = F("c/tree.tar." + ext);
        const std::string bare = F("c/bare." + ext); // a TAR inside, no ".tar" in the name
        fs::create_directories(F("c"));
        const std::string prog = t.program;
        ASSERT_EQ(test::RunTool({"sh", "-c", prog + " -c \"$0\" > \"$1\"", F("src/note.txt"), single}), 0);
        ASSERT_EQ(test::RunTool({"sh", "-c", prog + " -c \"$0\" > \"$1\"", F("tree.tar"), tarred}), 0);
        fs::copy_file(tarred, bare);

        OpenAndExtract(single, F("out/single-" + ext));
        EXPECT_EQ(test::ReadWholeFile(F("out/single-" + ext + "/note.txt")), "a note\n") << ext;
        for (const std::string& archive : {tarred, bare}) {
            const std::string dest = F("out/tree-" + ext + "-" + fs::path(archive).stem().string());
            OpenAndExtract(archive, dest);
            EXPECT_EQ(test::ReadWholeFile(dest + "/tree/sub/data.bin"), std::string(20000, 'd')) << archive;
            EXPECT_EQ(test::ReadWholeFile(dest + "/tree/top.txt"), "top\n") << archive;
            EXPECT_FALSE(fs::exists(dest + "/tree.tar")) << archive;
        }
    }
}

} // namespace
} // namespace kv
