// The extract page and the archive window's Extract command and recent-folder drop-down on a
// real archive: what the page hands on, what it remembers, its first use.
#include "app/windows/ExtractUnit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/ProgressUnit.h"
#include "app/windows/ArchiveForm.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class ExtractPageTest : public test::MainWindowTest {
protected:
    void SetUp() override {
        test::MainWindowTest::SetUp();
        fBox.Temp().WriteFile("src/a.txt", "a");
        fBox.Temp().WriteFile("src/sub/b.txt", "b");
        fBox.Temp().WriteFile("src/sub/c.txt", "c");
        fArchive = fBox.Temp().Str() + "/t.zip";
        ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fArchive, "."}, nullptr, fBox.Temp().Path() / "src"), 0);
        fBox.seams.files.push_back(QString::fromStdString(fArchive));
        fMain->OpenArchiveActivateDetail();
        ASSERT_TRUE(fMain->ArchiveForm);
        QCoreApplication::processEvents();
    }
    // Runs the Extract command; Script acts on the page once it shows (a script that leaves
    // the page open goes back, so a failure never leaves the command waiting).
    void RunExtract(const std::function<void(TExtractForm&)>& script) {
        bool done = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done || !ExtractForm || !ExtractForm->isVisible()) return;
            done = true;
            poll.stop();
            script(*ExtractForm);
            if (ExtractForm && ExtractForm->Result == -1) ExtractForm->Back();
        });
        poll.start(10);
        fMain->ArchiveForm->cxButton1Click();
        EXPECT_TRUE(done);
    }
    std::string fArchive;
};

TEST_F(ExtractPageTest, FirstUseOpensAtTheDocumentsFolderAndHandsOnThePagesValues) {
    TAppState& app = App();
    app.OOverwrite = 0;
    app.OUseFolders = 0; // "Do not extract pathnames" ticked
    app.OOpenFolders = 1;
    const std::string dest = fBox.Temp().Str() + "/target";
    fs::create_directories(dest);
    RunExtract([&](TExtractForm& page) {
        const std::string docs = app.EDir[0];
        EXPECT_EQ(docs, getprogramfilesdirw());
        EXPECT_EQ(page.fFolders->filePath(page.cxShellTreeView1->currentIndex()).toStdString(), docs);
        EXPECT_EQ(app.myhelpfile, "menu-extractfiles.html");
        EXPECT_FALSE(page.cxCheckBox1->isChecked());
        EXPECT_TRUE(page.cxCheckBox3->isChecked());
        EXPECT_TRUE(page.cxCheckBox2->isChecked());
        EXPECT_EQ(page.cxButton1->text(), "&Extract");
        Screenshot(*fMain, "extract");
        page.SetFolder(dest);
        page.cxCheckBox2->setChecked(false); // do not open
        page.cxButton1->click();
    });
    EXPECT_EQ(ExtractForm->Directory, dest);
    // Without pathnames every file lands in the target itself.
    EXPECT_EQ(test::ReadWholeFile(dest + "/a.txt"), "a");
    EXPECT_EQ(test::ReadWholeFile(dest + "/b.txt"), "b");
    EXPECT_FALSE(fs::exists(dest + "/sub"));
    EXPECT_TRUE(fBox.seams.opened.empty());
    EXPECT_EQ(app.EDir[0], dest);
    EXPECT_EQ(app.OOpenFolders, 0); // stored on confirm
    EXPECT_EQ(app.OUseFolders, 0);
    EXPECT_EQ(app.myhelpfile, "main.html");
    EXPECT_FALSE(ProgressForm && ProgressForm->isVisible());
}

TEST_F(ExtractPageTest, BackExtractsNothingAndKeepsTheOptions) {
    TAppState& app = App();
    app.OOverwrite = 1;
    app.OUseFolders = 1;
    app.OOpenFolders = 1;
    const std::string before = ExtractForm ? ExtractForm->Directory : std::string();
    RunExtract([](TExtractForm& page) {
        EXPECT_TRUE(page.cxCheckBox1->isChecked());
        EXPECT_FALSE(page.cxCheckBox3->isChecked());
        page.cxCheckBox1->setChecked(false);
        page.cxButton2->click();
    });
    EXPECT_EQ(ExtractForm->Result, 0);
    EXPECT_EQ(ExtractForm->Directory, before);
    EXPECT_EQ(app.OOverwrite, 1);
    EXPECT_TRUE(fMain->ArchiveForm->dxRibbon1->isVisible());
}

TEST_F(ExtractPageTest, TheSelectedRowsAndTheRecentFolders) {
    TAppState& app = App();
    app.OOpenFolders = 0;
    // Only the folder row "sub" picked: its entries, with their folder.
    TArchiveForm& w = *fMain->ArchiveForm;
    int subRow = -1;
    for (int r = 1; r <= app.table->NrFiles(); ++r)
        if (app.table->files(r).name == "sub/") subRow = r;
    ASSERT_GT(subRow, 0);
    w.fSelection->select(w.fModel->index(subRow - 1, 0),
                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(w.PickedEntryList(), std::vector<std::string>{"sub/*"});
    const std::string dest = fBox.Temp().Str() + "/picked";
    fs::create_directories(dest);
    RunExtract([&](TExtractForm& page) {
        page.SetFolder(dest);
        page.cxButton1->click();
    });
    EXPECT_TRUE(fs::exists(dest + "/sub/b.txt"));
    EXPECT_FALSE(fs::exists(dest + "/a.txt"));

    // The drop-down lists the recent folders; an item extracts the whole archive there.
    w.dxBarPopupMenu1Popup();
    const QList<QAction*> items = w.dxBarPopupMenu1->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0]->text().toStdString(), dest);
    EXPECT_TRUE(items[0]->isVisible());
    EXPECT_FALSE(items[4]->isVisible());
    app.confirmoe = false;
    app.OOverwrite = 1;
    items[0]->trigger();
    EXPECT_TRUE(app.confirmoe); // items 1 to 4 ask before overwriting
    EXPECT_TRUE(fs::exists(dest + "/a.txt"));

    app.EDir = {};
    w.dxBarPopupMenu1Popup();
    EXPECT_EQ(items[0]->text(), "No recent directories.");
    EXPECT_FALSE(items[0]->isEnabled());
}

// The folder field: typed paths (home, relative to the tree's folder), New Folder, the two
// quick targets, and the line the window shows when the extraction has ended.
TEST_F(ExtractPageTest, TypedFolderNewFolderQuickTargetsAndTheResultLine) {
    TAppState& app = App();
    app.OOpenFolders = 0;
    app.OOverwrite = 0;
    const std::string dest = fBox.Temp().Str() + "/dest";
    fs::create_directories(dest);
    RunExtract([&](TExtractForm& page) {
        EXPECT_TRUE(page.HereButton->isVisible());
        EXPECT_TRUE(page.SubfolderButton->isVisible());
        page.SetFolder(dest);
        EXPECT_EQ(page.FolderEdit->text().toStdString(), dest);
        const std::pair<QString, std::string> typed[] = {
            {"rel/x", dest + "/rel/x"},
            {"~/docs/", fBox.Temp().Str() + "/home/docs"},
            {"/tmp/../" + QString::fromStdString(dest.substr(1)) + "/", dest},
            {"", dest}, // the tree's folder
        };
        for (const auto& [text, folder] : typed) {
            page.FolderEdit->setText(text);
            EXPECT_EQ(page.TypedFolder(), folder) << text.toStdString();
        }

        // New Folder asks for the name and makes it in the field's folder.
        page.SetFolder(dest);
        fBox.seams.dialogScript = [](QDialog& d) {
            auto& ask = static_cast<QInputDialog&>(d);
            EXPECT_EQ(ask.textValue(), "New Folder");
            ask.setTextValue("Made");
            ask.accept();
        };
        page.NewFolderButton->click();
        EXPECT_TRUE(fs::is_directory(dest + "/Made"));
        EXPECT_EQ(page.FolderEdit->text().toStdString(), dest + "/Made");
        fBox.seams.dialogScript = [](QDialog& d) {
            static_cast<QInputDialog&>(d).setTextValue("a/b");
            d.accept();
        };
        fBox.seams.messages.clear();
        page.NewFolderButton->click();
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_EQ(fBox.seams.messages[0].text, "Invalid folder name: a/b");
        fBox.seams.dialogScript = nullptr;

        page.HereButton->click();
        EXPECT_EQ(page.FolderEdit->text().toStdString(), fBox.Temp().Str());
        page.SubfolderButton->click();
        EXPECT_EQ(page.FolderEdit->text().toStdString(), fBox.Temp().Str() + "/t");
        page.cxButton1->click();
    });
    const std::string named = fBox.Temp().Str() + "/t";
    EXPECT_EQ(ExtractForm->Directory, named);
    EXPECT_EQ(test::ReadWholeFile(named + "/sub/c.txt"), "c");
    auto* line = fMain->ArchiveForm->findChild<QLabel*>("ExtractResult");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->toolTip().toStdString(), "4 entries extracted to " + named + "."); // the folder too

    // Again into the same folder: each file is asked about, the folder never.
    fBox.seams.messages.clear();
    fBox.seams.answers = {mrNo, mrNo, mrNo, mrNo};
    RunExtract([&](TExtractForm& page) {
        page.SetFolder(named);
        page.cxButton1->click();
    });
    int asked = 0;
    for (const auto& m : fBox.seams.messages) {
        if (m.type != mtConfirmation) continue;
        ++asked;
        EXPECT_EQ(m.text.indexOf(QString::fromStdString(named + "/sub\n")), -1) << m.text.toStdString();
    }
    EXPECT_EQ(asked, 3);

    // Entries that cannot be written are listed with their reasons.
    const std::string blocked = fBox.Temp().Str() + "/blocked";
    fBox.Temp().WriteFile("blocked/sub", "a file where the folder would go");
    app.OOverwrite = 1;
    fBox.seams.messages.clear();
    fBox.seams.answers.clear();
    RunExtract([&](TExtractForm& page) {
        page.SetFolder(blocked);
        page.cxCheckBox1->setChecked(true);
        page.cxButton1->click();
    });
    EXPECT_TRUE(line->toolTip().endsWith(" failed.")) << line->toolTip().toStdString();
    bool listed = false;
    for (const auto& m : fBox.seams.messages)
        if (m.type == mtWarning && m.text.contains("sub/b.txt: ") && m.text.contains("sub/c.txt: "))
            listed = true;
    EXPECT_TRUE(listed);
    Screenshot(*fMain, "extract-result");
}

// ARC's CRC-16 (reflected 0xA001, from 0).
std::uint16_t ArcCrc16(const std::string& data) {
    unsigned crc = 0;
    for (const unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

// An ARC archive of a nest of Depth folders with a stored file at its bottom, then TOP.TXT:
// the nest's names outgrow the longest path, so the folder where that happens is refused.
std::string ArcDeepNest(int depth) {
    const auto record = [](const std::string& name, int method, const std::string& data) {
        std::string r(29, '\0');
        auto* p = reinterpret_cast<unsigned char*>(r.data());
        p[0] = 0x1A;
        p[1] = static_cast<unsigned char>(method);
        std::memcpy(p + 2, name.data(), std::min<std::size_t>(name.size(), 12));
        const auto put = [p](int at, std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                p[at + i] = static_cast<unsigned char>(v >> (8 * i));
        };
        put(15, static_cast<std::uint32_t>(data.size()), 4);
        put(19, 0x5A21, 2);
        put(21, 0x5C2E, 2);
        put(23, ArcCrc16(data), 2);
        put(25, static_cast<std::uint32_t>(data.size()), 4);
        return r + data;
    };
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "F%07d", i);
        head += record(name, 30, "");
        tail += "\x1a\x1f";
    }
    return head + record("DEEP.TXT", 2, "deep") + tail + record("TOP.TXT", 2, "top") +
           std::string("\x1a\x00", 2);
}

// What the window's Extract tells of a damaged archive is what the command line tells: each
// failed entry with its reason (the window lists them under its result line, the command line
// prints one "kvzip: error:" line each), and both take them from the one summary. A folder nest
// cut at the longest name is named with its worded number (25245).
TEST_F(ExtractPageTest, TheWindowListsTheFailedEntriesTheCommandLineNames) {
    std::string middle;
    for (int i = 1; i <= 3000; ++i)
        middle += "line " + std::to_string(i) + " of the middle entry\n";
    fBox.Temp().WriteFile("three/a.txt", "alpha\n");
    fBox.Temp().WriteFile("three/b.txt", middle);
    fBox.Temp().WriteFile("three/c.txt", "gamma\n");
    const std::string zip = fBox.Temp().Str() + "/flipped.zip";
    ASSERT_EQ(
        test::RunTool({"zip", "-q", zip, "a.txt", "b.txt", "c.txt"}, nullptr, fBox.Temp().Path() / "three"),
        0);
    std::string bytes = test::ReadWholeFile(zip);
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    const std::string arc = fBox.Temp().Str() + "/nest.arc";
    std::ofstream(arc, std::ios::binary) << ArcDeepNest(4000);

    const std::string kvzip = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip";
    for (const std::string& archive : {zip, arc}) {
        SCOPED_TRACE(archive);
        // The command line, without a display.
        const std::string listDir = fBox.Temp().Str() + "/run/kvzip";
        fs::create_directories(listDir);
        fs::permissions(listDir, fs::perms::owner_all);
        std::ofstream(listDir + "/czip.dat", std::ios::binary | std::ios::trunc) << "1\r\n"
                                                                                 << archive << "\r\n";
        fs::permissions(listDir + "/czip.dat", fs::perms::owner_read | fs::perms::owner_write);
        std::string err;
        test::RunTool({"sh", "-c",
                       "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u KVZIP_PROGRAM_DIR "
                       "ASAN_OPTIONS=detect_leaks=0 \"$0\" -et \"$1\" </dev/null 2>&1 >/dev/null",
                       kvzip, archive + "-cli"},
                      &err);
        QStringList printed;
        for (const QString& line : QString::fromStdString(err).split('\n'))
            if (line.startsWith("kvzip: error: ")) printed << line.mid(14);
        ASSERT_FALSE(printed.isEmpty()) << err;

        // The window.
        fBox.seams.files.push_back(QString::fromStdString(archive));
        fMain->OpenArchiveActivateDetail();
        QCoreApplication::processEvents();
        fBox.seams.messages.clear();
        RunExtract([&](TExtractForm& page) {
            page.SetFolder(archive + "-window");
            page.cxButton1->click();
        });
        auto* line = fMain->ArchiveForm->findChild<QLabel*>("ExtractResult");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->toolTip().endsWith(QString(" %1 failed.").arg(printed.size())))
            << line->toolTip().toStdString();
        EXPECT_EQ(fMain->Road().LastSummary.FailureLines(), printed);
        bool listed = false;
        for (const auto& m : fBox.seams.messages)
            if (m.type == mtWarning && m.text.endsWith(printed.join("\n"))) listed = true;
        EXPECT_TRUE(listed) << printed.join("\n").toStdString();
        if (archive == arc) {
            ASSERT_EQ(printed.size(), 1);
            EXPECT_TRUE(printed[0].contains("Invalid file name (25245)")) << printed[0].toStdString();
            EXPECT_EQ(test::ReadWholeFile(archive + "-window/TOP.TXT"), "top");
        } else {
            EXPECT_TRUE(printed.join("\n").contains("b.txt: ")) << printed.join("\n").toStdString();
        }
    }
}

} // namespace
} // namespace kv
