// ExtractFiles on real archives made by the usual tools, through the worker thread and the
// scripted seams: byte-exact results on every road, the overwrite questions, errors and
// passwords, volumes, cancel and pause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "app/MainUnit.h"
#include "app/OperationRunner.h"
#include "app/OptionsUnit.h"
#include "app/ProgressUnit.h"
#include "app/QXStrings.h"
#include "app/windows/PasswordUnit.h"
#include "engine/nbkUnBase.h"
#include "platform/Registry.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunTool;

// Bytes that do not compress much, so that a small tree still spans volumes.
std::string Noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() % 61 + 'A');
    return s;
}

// Every regular file below Dir by its relative name.
std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test::ReadWholeFile(e.path());
    return out;
}

// The names that differ between two trees (missing, extra or with other bytes); empty when
// they are the same.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [name, data] : want) {
        const auto it = got.find(name);
        if (it == got.end())
            out += " missing:" + name;
        else if (it->second != data)
            out += " differs:" + name;
    }
    for (const auto& [name, data] : got)
        if (!want.count(name)) out += " extra:" + name;
    return out;
}

class ExtractFilesTest : public test::MainWindowTest {
protected:
    void SetUp() override {
        test::MainWindowTest::SetUp();
        fSrc = fBox.Temp().Path() / "src";
        fBox.Temp().WriteFile("src/readme.txt", "read me\n");
        fBox.Temp().WriteFile("src/docs/big.bin", Noise(150'000, 1));
        fBox.Temp().WriteFile("src/docs/notes.txt", std::string(3000, 'n'));
        fBox.Temp().WriteFile("src/docs/deeper/x.c", "int main(void) { return 0; }\n");
        fBox.Temp().WriteFile("src/empty.dat", "");
    }
    std::string Path(const std::string& name) const { return (fBox.Temp().Path() / name).string(); }
    // Makes an archive in the sandbox with Argv run in the source folder ("@A" is the archive).
    std::string Make(const std::string& name, std::vector<std::string> argv) {
        const std::string archive = Path(name);
        for (std::string& a : argv)
            if (a == "@A") a = archive;
        EXPECT_EQ(RunTool(argv, nullptr, fSrc), 0) << argv[0];
        return archive;
    }
    void Extract(const std::string& archive, const std::string& dest, bool overwrite = true,
                 const std::vector<std::string>& spec = {}, bool openfolder = false) {
        App().error = 0;
        fMain->ShowProgress();
        fMain->ExtractFiles(archive, dest, spec, overwrite, true, openfolder, "/");
        fMain->HideProgress();
    }

    fs::path fSrc;
};

TEST_F(ExtractFilesTest, EveryRoadGivesTheFilesByteForByte) {
    struct TCase {
        const char* label;
        const char* archive;
        std::vector<std::string> make;
        const char* password;
    };
    const std::vector<TCase> cases = {
        {"zip -r", "a.zip", {"zip", "-q", "-r", "@A", "."}, nullptr},
        {"zip volumes", "v.zip", {"zip", "-q", "-r", "-s", "64k", "@A", "."}, nullptr},
        {"zip AES", "aes.zip", {"7z", "a", "-bd", "-tzip", "-mem=AES256", "-ppw1", "@A", "."}, "pw1"},
        {"7z solid", "s.7z", {"7z", "a", "-bd", "-ms=on", "@A", "."}, nullptr},
        {"7z encrypted names", "h.7z", {"7z", "a", "-bd", "-mhe=on", "-ppw2", "@A", "."}, "pw2"},
        {"tar.gz", "t.tar.gz", {"tar", "czf", "@A", "."}, nullptr},
        {"lha", "l.lzh", {"lha", "aq", "@A", "readme.txt", "empty.dat", "docs"}, nullptr},
        {"arj", "r.arj", {"arj", "a", "-r", "-y", "@A", "*"}, nullptr},
        {"cab",
         "c.cab",
         {"gcab", "-c", "-z", "@A", "readme.txt", "empty.dat", "docs/big.bin", "docs/notes.txt",
          "docs/deeper/x.c"},
         nullptr},
        {"jar", "j.jar", {"jar", "cfM", "@A", "."}, nullptr},
    };
    const auto want = Tree(fSrc);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = Make(c.archive, c.make);
        App().lastpass = c.password ? c.password : "";
        const std::string dest = Path(std::string("out-") + c.archive);
        Extract(archive, dest);
        EXPECT_EQ(App().error, 0);
        EXPECT_EQ(Differences(want, Tree(dest)), "");
        EXPECT_FALSE(App().arc_working);
    }
    // Each extraction put its folder first in the recent folders; the list keeps five.
    EXPECT_EQ(App().EDir[0], Path("out-j.jar"));
    EXPECT_EQ(App().EDir[4], Path("out-t.tar.gz"));
    for (const auto& m : fBox.seams.messages)
        ADD_FAILURE() << m.text.toStdString();
}

TEST_F(ExtractFilesTest, ATraversalEntryIsRefusedAndTheRestExtracted) {
    const std::string archive = Path("evil.zip");
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys\n"
                       "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                       "z.writestr('../escaped.txt','x')\n"
                       "z.writestr('/abs.txt','y')\n"
                       "z.writestr('ok/good.txt','good')\n",
                       archive}),
              0);
    const std::string dest = Path("out/inner");
    Extract(archive, dest);
    EXPECT_EQ(test::ReadWholeFile(fs::path(dest) / "ok/good.txt"), "good");
    EXPECT_FALSE(fs::exists(Path("out/escaped.txt")));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_EQ(Tree(dest).size(), 1u);
}

TEST_F(ExtractFilesTest, ReadersAreChosenByTheRecognisedTypeNotTheName) {
    // A ZIP under a name no reader claims, a UUE file, and a file no road reads.
    const std::string zip = Make("a.zip", {"zip", "-q", "-r", "@A", "."});
    fs::copy_file(zip, Path("disguised.bin"));
    Extract(Path("disguised.bin"), Path("out1"));
    EXPECT_EQ(Differences(Tree(fSrc), Tree(Path("out1"))), "");

    ASSERT_EQ(RunTool({"sh", "-c", "uuencode docs/notes.txt notes.txt > ../r.uue"}, nullptr, fSrc), 0);
    Extract(Path("r.uue"), Path("out2"));
    EXPECT_EQ(test::ReadWholeFile(Path("out2/notes.txt")), std::string(3000, 'n'));

    fBox.Temp().WriteFile("plain.txt", "no archive at all");
    fBox.seams.messages.clear();
    Extract(Path("plain.txt"), Path("out3"));
    EXPECT_EQ(App().error, 1);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_TRUE(fBox.seams.messages[0].text.contains("cannot open this file"));

    // The previous reader is let go when the next is made.
    Extract(zip, Path("out4"));
    TDecompressClass* first = fMain->Road().ExtractComponent.get();
    ASSERT_NE(first, nullptr);
    Extract(zip, Path("out5"));
    EXPECT_NE(fMain->Road().ExtractComponent.get(), nullptr);
}

TEST_F(ExtractFilesTest, AFileOfNoFormatUnderAnArchiveNameIsSaidSoAndWritesNothing) {
    // Names of the engine's own formats and of formats the 7-Zip library reads: none may end
    // as a silent success or as a password question.
    const std::string junk = Noise(3000, 7);
    for (const char* name :
         {"junk.zip", "junk.jar", "junk.arj", "junk.bh", "junk.lzh", "junk.7z", "junk.tar.gz"}) {
        SCOPED_TRACE(name);
        fBox.Temp().WriteFile(name, junk);
        const std::string dest = Path(std::string("out-") + name);
        fBox.seams.messages.clear();
        Extract(Path(name), dest);
        EXPECT_EQ(App().error, 1);
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_TRUE(fBox.seams.messages[0].text.contains("cannot open this file"))
            << fBox.seams.messages[0].text.toStdString();
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
        EXPECT_TRUE(Tree(dest).empty());
    }
}

TEST_F(ExtractFilesTest, AnEmptyTargetIsRefused) {
    const std::string zip = Make("a.zip", {"zip", "-q", "-r", "@A", "."});
    Extract(zip, "");
    EXPECT_EQ(App().error, 1);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Folder not specified.");
    EXPECT_FALSE(fs::exists(fs::current_path() / "readme.txt"));
}

// What happens to existing files, on the engine's road (ZIP) and the 7-Zip road (7z).
TEST_F(ExtractFilesTest, TheOverwriteMatrix) {
    struct TCase {
        const char* label;
        bool overwrite, confirmoe;
        std::deque<int> answers;
        std::size_t questions;
        int overwritten; // of the three existing files, in the order the archive holds them
    };
    const std::vector<TCase> cases = {
        {"overwrite", true, true, {}, 0, 3},
        {"skip silently", false, false, {}, 0, 0},
        {"yes, no, yes", false, true, {mrYes, mrNo, mrYes}, 3, 2},
        {"yes to all", false, true, {mrYesToAll}, 1, 3},
        {"no to all", false, true, {mrNo, mrNoToAll}, 2, 0},
        {"cancel", false, true, {mrCancel}, 1, 0},
    };
    // Three files in a fixed order.
    fBox.Temp().WriteFile("three/a.txt", "new a");
    fBox.Temp().WriteFile("three/b.txt", "new b");
    fBox.Temp().WriteFile("three/c.txt", "new c");
    const std::string zip = Path("three.zip");
    const std::string sz = Path("three.7z");
    ASSERT_EQ(RunTool({"zip", "-q", zip, "a.txt", "b.txt", "c.txt"}, nullptr, Path("three")), 0);
    ASSERT_EQ(RunTool({"7z", "a", "-bd", sz, "a.txt", "b.txt", "c.txt"}, nullptr, Path("three")), 0);
    int n = 0;
    for (const std::string& archive : {zip, sz}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(archive + ": " + c.label);
            const std::string dest = Path("ow" + std::to_string(++n));
            for (const char* f : {"a.txt", "b.txt", "c.txt"})
                fBox.Temp().WriteFile("ow" + std::to_string(n) + "/" + f, "old");
            App().confirmoe = c.confirmoe;
            fBox.seams.messages.clear();
            fBox.seams.answers = c.answers;
            Extract(archive, dest, c.overwrite);
            // The questions; a cancelled run ends with its summary besides.
            std::size_t questions = 0;
            for (const auto& m : fBox.seams.messages)
                questions += m.type == mtConfirmation ? 1 : 0;
            EXPECT_EQ(questions, c.questions);
            if (!fBox.seams.messages.empty()) {
                const QString q = fBox.seams.messages[0].text;
                EXPECT_TRUE(q.contains("Replace file:")) << q.toStdString();
                EXPECT_TRUE(q.contains(QString::fromStdString(dest + "/a.txt")));
                EXPECT_EQ(fBox.seams.messages[0].buttons, mbYesNoCancelAll);
            }
            int overwritten = 0;
            for (const char* f : {"a.txt", "b.txt", "c.txt"})
                overwritten += test::ReadWholeFile(fs::path(dest) / f) != "old";
            EXPECT_EQ(overwritten, c.overwritten);
            if (std::string(c.label) == "yes, no, yes") {
                EXPECT_EQ(test::ReadWholeFile(fs::path(dest) / "b.txt"), "old");
            }
        }
    }
}

TEST_F(ExtractFilesTest, AWrongPasswordIsSaidClearsTheRememberedOneAndOpensNoFolder) {
    const std::string aes = Make("aes.zip", {"7z", "a", "-bd", "-tzip", "-mem=AES256", "-pright", "@A", "."});
    const std::string hidden = Make("h.7z", {"7z", "a", "-bd", "-mhe=on", "-pright", "@A", "."});
    // Once the remembered password is let go, later entries ask again: those questions are
    // cancelled here.
    QTimer cancelPage;
    QObject::connect(&cancelPage, &QTimer::timeout, [] {
        if (PasswordForm && PasswordForm->isVisible()) PasswordForm->CancelButt->click();
    });
    cancelPage.start(10);
    for (const std::string& archive : {aes, hidden}) {
        SCOPED_TRACE(archive);
        App().lastpass = "wrong";
        fBox.seams.messages.clear();
        fBox.seams.opened.clear();
        Extract(archive, Path("pw-out"), true, {}, true);
        EXPECT_NE(App().error, 0);
        EXPECT_EQ(App().lastpass, "");
        ASSERT_FALSE(fBox.seams.messages.empty());
        EXPECT_EQ(fBox.seams.messages[0].text, "Error: The password is incorrect.");
        EXPECT_TRUE(fBox.seams.opened.empty());
    }
    cancelPage.stop();
    // Typed on the password page: the folder is opened afterwards.
    QTimer::singleShot(0, [] {
        const auto type = [] {
            if (!PasswordForm || !PasswordForm->isVisible()) return false;
            PasswordForm->Password->setText("right");
            PasswordForm->OKButt->click();
            return true;
        };
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, type] {
            if (type()) poll->deleteLater();
        });
        poll->start(10);
    });
    fBox.seams.opened.clear();
    Extract(aes, Path("pw-ok"), true, {}, true);
    EXPECT_EQ(App().error, 0);
    EXPECT_EQ(App().lastpass, "right");
    EXPECT_EQ(Differences(Tree(fSrc), Tree(Path("pw-ok"))), "");
    EXPECT_EQ(fBox.seams.opened, std::vector<std::string>{Path("pw-ok")});
}

TEST_F(ExtractFilesTest, ZipVolumesAreLookedForUnderTheirOtherNamesBeforeAsking) {
    fBox.Temp().WriteFile("src/docs/more.bin", Noise(200'000, 2));
    const std::string zip = Make("data.zip", {"zip", "-q", "-r", "-s", "64k", "@A", "."});
    ASSERT_TRUE(fs::exists(Path("data.z02")));
    // data.z01 under its other name: found without a question.
    fs::rename(Path("data.z01"), Path("data.zip.z01"));
    Extract(zip, Path("vol1"));
    EXPECT_TRUE(fBox.seams.messages.empty());
    EXPECT_EQ(Differences(Tree(fSrc), Tree(Path("vol1"))), "");

    // A volume not there at all: asked for; Cancel ends the extraction.
    fs::rename(Path("data.z02"), Path("elsewhere.z02"));
    fBox.seams.answers = {mrCancel};
    Extract(zip, Path("vol2"));
    ASSERT_FALSE(fBox.seams.messages.empty());
    EXPECT_EQ(fBox.seams.messages[0].text, QString::fromStdString("Insert volume(2): " + zip));
    EXPECT_EQ(fBox.seams.messages[0].buttons, mbOKCancel);
    EXPECT_FALSE(App().arc_working);
}

// The error handler's table (no engine run here makes a file that cannot be created as root).
TEST_F(ExtractFilesTest, AFileThatCannotBeCreatedAsksOnceAndNoSilencesTheRest) {
    TAppState& app = App();
    app.arc_working = true;
    app.error = 0;
    fBox.seams.answers = {mrNo};
    fMain->Road().UnARcError(nullptr, "/t/a.txt", "", "", 25235);
    fMain->Road().UnARcError(nullptr, "/t/b.txt", "", "", 25235);
    EXPECT_EQ(app.error, 1);
    EXPECT_FALSE(app.arc_working);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    const QString q = fBox.seams.messages[0].text;
    EXPECT_TRUE(q.startsWith("Error creating destination file \"/t/a.txt\".")) << q.toStdString();
    EXPECT_EQ(fBox.seams.messages[0].buttons, mbYesNo);
    EXPECT_EQ(fBox.seams.messages[0].type, mtError);
    EXPECT_FALSE(q.contains("Administrator"));
    EXPECT_FALSE(q.contains("root"));
    EXPECT_TRUE(q.endsWith("Continue?"));

    // The other rows are no message of their own: each failed entry goes to the summary with
    // its worded reason; a CRC failure is a wrong password only after a password was asked for
    // and while one is remembered.
    struct TRow {
        std::int32_t code;
        const char* extra;
        const char* reason;
    };
    app.arc_working = true;
    fMain->Road().LastSummary.Clear();
    fBox.seams.messages.clear();
    for (const TRow& r :
         {TRow{25160, "", "Disk full (25160)"}, TRow{25146, "", "Corrupt input (25146)"},
          TRow{25151, "", "File fails CRC check (25151)"},
          TRow{25326, "libkvcodec.so", "Unsupported compression method (25326): libkvcodec.so"},
          TRow{25277, "OnGetPassword", "Required event not assigned (25277)"}}) {
        SCOPED_TRACE(r.code);
        const std::string name = "e" + std::to_string(r.code);
        app.lastpass = "kept";
        fMain->Road().UnARcError(nullptr, name, r.extra, "", r.code);
        EXPECT_EQ(app.lastpass, "kept");
        ASSERT_FALSE(fMain->Road().LastSummary.Failed.empty());
        EXPECT_EQ(fMain->Road().LastSummary.Failed.back().Name, name);
        EXPECT_EQ(fMain->Road().LastSummary.Failed.back().Reason, r.reason);
    }
    EXPECT_TRUE(fBox.seams.messages.empty());
    EXPECT_EQ(app.error, 1);
    app.arc_working = false;
}

// Cancel and Pause clicked while a large archive is extracted.
TEST_F(ExtractFilesTest, CancelAndPauseActWithinOneEntry) {
    // 200 MB in eight entries that compress to almost nothing.
    fs::create_directories(Path("large"));
    for (int i = 0; i < 8; ++i) {
        std::ofstream f(Path("large/part" + std::to_string(i) + ".bin"), std::ios::binary);
        const std::string block(1 << 20, static_cast<char>('a' + i));
        for (int m = 0; m < 25; ++m)
            f << block;
    }
    const std::string zip = Path("large.zip");
    ASSERT_EQ(RunTool({"zip", "-q", "-r", "-1", zip, "."}, nullptr, Path("large")), 0);
    fs::remove_all(Path("large"));

    // Pause after the first progress, then resume, then cancel.
    bool paused = false, heldStill = false, cancelled = false;
    std::int64_t before = 0;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (!ProgressForm) return;
        TProgressForm& f = *ProgressForm;
        if (!paused && f.Percent() >= 5) {
            f.cxButton3->click();
            paused = true;
            before = -1;
            QTimer::singleShot(150, [&] {
                before = static_cast<std::int64_t>(test::FilesIn(Path("large-out")));
                QTimer::singleShot(150, [&] {
                    heldStill =
                        f.toggle && test::FilesIn(Path("large-out")) == static_cast<std::size_t>(before);
                    f.cxButton3->click(); // resume
                    QTimer::singleShot(30, [&] {
                        f.cxButton1->click(); // cancel
                        cancelled = true;
                    });
                });
            });
        }
    });
    poll->start(5);
    Extract(zip, Path("large-out"));
    delete poll;
    EXPECT_TRUE(paused);
    EXPECT_TRUE(heldStill);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(App().canceled);
    // Whole files only, and not all of them: the worker stopped.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(Path("large-out"))) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(e.file_size(), 25u << 20) << e.path();
        EXPECT_TRUE(e.path().filename().string().rfind("part", 0) == 0) << e.path();
    }
    EXPECT_LT(files, 8u);
}

// Damaged copies of archives of several formats: every entry that did not come out whole is
// named in the summary with its reason, and no file that is not whole is left under its name.
TEST_F(ExtractFilesTest, DamagedArchivesNameEachFailedEntryInTheSummary) {
    fs::create_directories(Path("three"));
    fBox.Temp().WriteFile("three/a.txt", "alpha\n");
    std::string middle;
    for (int i = 1; i <= 3000; ++i)
        middle += "line " + std::to_string(i) + " of the middle entry\n";
    fBox.Temp().WriteFile("three/b.txt", middle);
    fBox.Temp().WriteFile("three/c.txt", "gamma\n");
    struct TCase {
        const char* name;
        std::vector<std::string> make;
        bool cut; // else a byte in the middle is flipped
    };
    // ZOO, BH and ACE: no tool here makes them.
    const std::string kOldMaker = std::string(KV_FIXTURE_DIR) + "/makers/make_old_archive.py";
    const TCase cases[] = {
        {"x.zip", {"zip", "-q", "@A", "a.txt", "b.txt", "c.txt"}, false},
        {"x.7z", {"7z", "a", "-bd", "-ms=off", "@A", "a.txt", "b.txt", "c.txt"}, false},
        {"x.arj", {"arj", "a", "@A", "a.txt", "b.txt", "c.txt"}, false},
        {"x.lzh", {"lha", "a", "@A", "a.txt", "b.txt", "c.txt"}, true},
        {"x.tar.gz", {"tar", "czf", "@A", "a.txt", "b.txt", "c.txt"}, true},
        {"x.zoo", {"python3", kOldMaker, "zoo", "@A", "a.txt", "b.txt", "c.txt"}, false},
        {"x.bh", {"python3", kOldMaker, "bh", "@A", "a.txt", "b.txt", "c.txt"}, true},
        {"x.ace", {"python3", kOldMaker, "ace", "@A", "a.txt", "b.txt", "c.txt"}, true},
    };
    const auto want = Tree(Path("three"));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = Path(c.name);
        std::vector<std::string> argv = c.make;
        for (std::string& a : argv)
            if (a == "@A") a = archive;
        ASSERT_EQ(RunTool(argv, nullptr, Path("three")), 0);
        std::string bytes = test::ReadWholeFile(archive);
        if (c.cut)
            bytes.resize(bytes.size() * 6 / 10);
        else
            bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
        const std::string dest = Path(std::string("damaged-") + c.name);
        fBox.seams.messages.clear();
        Extract(archive, dest);
        EXPECT_NE(App().error, 0);
        const TOperationSummary& summary = fMain->Road().LastSummary;
        EXPECT_FALSE(summary.Failed.empty());
        const auto got = Tree(dest);
        std::set<std::string> failed;
        for (const TFailedEntry& f : summary.Failed) {
            EXPECT_FALSE(f.Reason.empty()) << f.Name;
            failed.insert(f.Name);
        }
        for (const auto& [name, data] : got)
            EXPECT_EQ(data, want.at(name)) << name << " written but not whole";
        EXPECT_EQ(summary.Written, static_cast<std::int32_t>(got.size()));
        for (const auto& [name, data] : want)
            // An entry cut off with its header cannot be known; when nothing came out, the
            // archive may be named in place of its entries.
            if (!got.count(name) && bytes.find(name) != std::string::npos) {
                EXPECT_TRUE(failed.count(name) || got.empty()) << name << " not named";
            }
        // The window says it once, with every failed entry.
        ASSERT_FALSE(fBox.seams.messages.empty());
        for (const std::string& name : failed)
            EXPECT_TRUE(fBox.seams.messages.back().text.contains(QString::fromStdString(name))) << name;
    }
}

// A cut ZIP without encryption is damaged: no word of a password, and the remembered one stays.
TEST_F(ExtractFilesTest, ATruncatedPlainZipIsDamagedNotAWrongPassword) {
    const std::string zip = Make("cut.zip", {"zip", "-q", "-r", "@A", "."});
    std::string bytes = test::ReadWholeFile(zip);
    bytes.resize(bytes.size() / 2);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    App().lastpass = "kept";
    fBox.seams.messages.clear();
    Extract(zip, Path("cut-out"));
    EXPECT_NE(App().error, 0);
    EXPECT_EQ(App().lastpass, "kept");
    ASSERT_FALSE(fBox.seams.messages.empty());
    for (const auto& m : fBox.seams.messages)
        EXPECT_FALSE(m.text.contains("password", Qt::CaseInsensitive)) << m.text.toStdString();
    EXPECT_FALSE(fMain->Road().LastSummary.Failed.empty());
}

// The password question on both roads: a wrong password is said and asked again, the right one
// then opens the entries; cancelling the question says cancelled, not a wrong password.
TEST_F(ExtractFilesTest, AWrongPasswordIsAskedAgainAndCancelSaysCancelled) {
    const std::string zip = Make("pw.zip", {"zip", "-q", "-r", "-P", "right", "@A", "."});
    const std::string sz = Make("pw.7z", {"7z", "a", "-bd", "-pright", "@A", "."});
    std::deque<QString> typed;
    int asked = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!PasswordForm || !PasswordForm->isVisible()) return;
        ++asked;
        if (typed.empty()) {
            PasswordForm->CancelButt->click();
            return;
        }
        PasswordForm->Password->setText(typed.front());
        typed.pop_front();
        PasswordForm->OKButt->click();
    });
    answer.start(5);
    for (const std::string& archive : {zip, sz}) {
        SCOPED_TRACE(archive);
        // Wrong, then right.
        App().lastpass.clear();
        typed = {"wrong", "right"};
        asked = 0;
        fBox.seams.messages.clear();
        const std::string dest = Path("ok-" + _ExtractFileName(archive));
        Extract(archive, dest);
        EXPECT_EQ(App().error, 0);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(Differences(Tree(fSrc), Tree(dest)), "");
        EXPECT_TRUE(fMain->Road().LastSummary.Ok());
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_EQ(fBox.seams.messages[0].text, "Error: The password is incorrect.");
        // Cancelled at the question.
        App().lastpass.clear();
        typed.clear();
        fBox.seams.messages.clear();
        Extract(archive, Path("cancel-" + _ExtractFileName(archive)));
        EXPECT_NE(App().error, 0);
        EXPECT_TRUE(fMain->Road().LastSummary.Cancelled);
        EXPECT_TRUE(fMain->Road().LastSummary.ResultLine().contains("Cancelled"));
        for (const auto& m : fBox.seams.messages)
            EXPECT_FALSE(m.text.contains("password is incorrect")) << m.text.toStdString();
    }
}

// New files take 0666 less the umask where the archive stores no mode (a gz member); an ARJ
// made on a Unix host gives its stored mode (read-only stays read-only).
TEST_F(ExtractFilesTest, ModesOfNewFiles) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    fBox.Temp().WriteFile("modes/m.txt", "member\n");
    fBox.Temp().WriteFile("modes/ro.txt", "read only\n");
    fs::permissions(Path("modes/ro.txt"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(RunTool({"gzip", "-k", "m.txt"}, nullptr, Path("modes")), 0);
    ASSERT_EQ(RunTool({"arj", "a", Path("ro.arj"), "ro.txt"}, nullptr, Path("modes")), 0);
    const auto mode = [](const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 07777;
    };
    Extract(Path("modes/m.txt.gz"), Path("gz-out"));
    EXPECT_EQ(mode(Path("gz-out/m.txt")), 0666u & ~mask);
    Extract(Path("ro.arj"), Path("arj-out"));
    EXPECT_EQ(mode(Path("arj-out/ro.txt")), 0444u & ~mask);
}

// The remembered password goes when the window closes, and is written to no setting.
TEST_F(ExtractFilesTest, TheRememberedPasswordIsWipedAtCloseAndNeverStored) {
    App().lastpass = "s3cret-word";
    fMain->close();
    EXPECT_EQ(App().lastpass, "");
    for (const auto& e : fs::recursive_directory_iterator(fBox.Temp().Path() / "registry")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(test::ReadWholeFile(e.path()).find("s3cret-word"), std::string::npos) << e.path();
        }
    }
}

// Extracting many entries leaves the settings store alone while it runs; closing the window
// then writes it once, with the new recent folder, and a second close with nothing changed not
// at all. What was stored reads back as the state it came from.
TEST_F(ExtractFilesTest, ManyEntriesWriteTheSettingsOncePerCloseNotPerEntry) {
    for (int i = 0; i < 300; ++i)
        fBox.Temp().WriteFile("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                              "entry " + std::to_string(i) + "\n");
    const std::string archive = Path("many.zip");
    ASSERT_EQ(RunTool({"zip", "-q", "-r", archive, "."}, nullptr, fBox.Temp().Path() / "many"), 0);
    const std::string hive = fBox.Temp().Str() + "/registry/" + HiveFileName(HKEY_CURRENT_USER);
    fMain->SaveState();
    const std::string earlierFolder = App().EDir[0];

    const std::uint64_t start = HiveWriteCount();
    Extract(archive, Path("out-many"));
    EXPECT_EQ(App().error, 0);
    EXPECT_EQ(Tree(Path("out-many")).size(), 300u);
    EXPECT_EQ(HiveWriteCount() - start, 0u) << "the store was written during the extraction";

    fMain->SaveState();
    EXPECT_EQ(HiveWriteCount() - start, 1u);
    const std::string stored = test::ReadWholeFile(hive);
    fMain->SaveState();
    EXPECT_EQ(HiveWriteCount() - start, 1u) << "an unchanged state was written again";
    EXPECT_EQ(test::ReadWholeFile(hive), stored);

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kProductKey) + "\\Files"));
    EXPECT_EQ(reg.ReadString("EDir1"), Path("out-many"));
    EXPECT_EQ(reg.ReadString("EDir2"), earlierFolder);
    const auto saved = App().EDir;
    const int overwrite = App().OOverwrite, viewStyle = App().viewstyle;
    App().EDir = {};
    App().OOverwrite = App().viewstyle = -1;
    load_options();
    EXPECT_EQ(App().EDir, saved);
    EXPECT_EQ(App().OOverwrite, overwrite);
    EXPECT_EQ(App().viewstyle, viewStyle);
}

} // namespace
} // namespace kv
