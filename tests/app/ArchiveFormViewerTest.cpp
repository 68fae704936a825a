// The archive window's preview pane on a real ZIP made by zip: which entries may be shown,
// when a copy is current, the timer, the extraction for viewing, each mode with its Preview
// tab items, the type and mode menus, and screenshots.
//
// Fixture: zip -q -r t.zip . over a text, a UTF-16 text, an RTF, a PNG and a JPEG (convert),
// a WAV (sox), a PDF (QPdfWriter), an HTML page with a link and an image outside its folder,
// a 50 MB text, a file of unknown type and a folder.
#include "app/windows/ArchiveFormViewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMetaEnum>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ViewerUnit.h"
#include "engine/nbkregister.h"
#include "platform/KavLang2Library.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

TEST(ViewerChecksTest, ViewerSupported) {
    test::TAppSandbox box;
    TAppState& app = App();
    TATViewerOptions& o = ATViewerOptions();
    o = {"txt,sys", "rtf", "png", "wav", "html"};
    app.ZipFileW = "/x/a.zip";
    app.maxviewersize = 10;
    const struct {
        int smart;
        int limit;
        const char* name;
        const char* size;
        bool yes;
    } cases[] = {
        {1, 10, "a.txt", "10485760", true},  {1, 10, "a.txt", "11534335", true},
        {1, 10, "a.txt", "11534336", false}, {1, 0, "a.txt", "11534336", true},
        {0, 10, "a.txt", "11534336", true},  {1, 10, "a.txt", "?", true},
        {1, 10, "a.txt", "", true},          {2, 10, "a.txt", "1", false},
        {1, 10, "pagefile.sys", "1", false}, {0, 0, "docs/HIBERFIL.SYS", "1", false},
        {1, 10, "a.RTF", "1", true},         {1, 10, "b.png", "1", true},
        {1, 10, "c.wav", "1", true},         {1, 10, "d.html", "1", true},
        {1, 10, "e.xyz", "1", false},        {1, 10, "noext", "1", false},
    };
    for (const auto& c : cases) {
        app.smartviewer = c.smart;
        app.maxviewersize = c.limit;
        EXPECT_EQ(viewersupported(c.name, c.size), c.yes) << c.name << " " << c.size << " mode " << c.smart;
    }
    // No archive open: any name but the two system files.
    app.ZipFileW.clear();
    app.smartviewer = 1;
    EXPECT_TRUE(viewersupported("e.xyz", "99999999999"));
    EXPECT_FALSE(viewersupported("pagefile.sys", ""));
    o = {};
}

TEST(ViewerChecksTest, IsModified) {
    test::TAppSandbox box;
    const std::string file = box.Temp().Str() + "/copy.txt";
    box.Temp().WriteFile("copy.txt", "content");
    box.Temp().WriteFile("empty.txt", "");
    const std::int64_t when = 1700000000; // an even second
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    const TDateTime date = UnixDateToDos(when);
    const TDateTime second = 1.0 / 86400.0;
    EXPECT_FALSE(ismodified(box.Temp().Str() + "/missing.txt", date));
    EXPECT_TRUE(ismodified(box.Temp().Str() + "/empty.txt", UnixDateToDos(::time(nullptr))));
    const struct {
        double apart;
        bool modified;
    } cases[] = {{0, false}, {1, false}, {-1, false}, {2, false}, {3, true}, {-3, true}, {3600, true}};
    for (const auto& c : cases)
        EXPECT_EQ(ismodified(file, date + c.apart * second), c.modified) << c.apart << " s";
}

class ArchiveFormViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAV_LANG2_reset();
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        // The codec library the readers inflate with lives in the program folder.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
        // So do the media and PDF panes.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / kPreviewModule,
                           fs::path(fBox.ProgramDir()) / kPreviewModule);
        fBox.Keep("LC_ALL", "C");
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        InitTranslationLayer();
    }
    void TearDown() override {
        fForm.reset();
        KAV_LANG2_reset();
    }
    // The archive of every kind the preview shows, made once per test.
    void MakeArchive(bool big) {
        const std::string src = fBox.Temp().Str() + "/src";
        fBox.Temp().WriteFile("src/readme.txt", "Hello preview\nsecond line\n");
        const char16_t wide[] = u"\uFEFFWide \u00E4\u4E2D text";
        fBox.Temp().WriteFile("src/wide.txt", std::string(reinterpret_cast<const char*>(wide),
                                                          sizeof(wide) - sizeof(char16_t)));
        fBox.Temp().WriteFile("src/doc.rtf", R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Rich\par text})");
        fBox.Temp().WriteFile("src/data.xyz", "unknown type");
        fBox.Temp().WriteFile("src/docs/inner.txt", "inside a folder");
        fBox.Temp().WriteFile("src/site/page.html",
                              "<html><body><p>Page</p><a href='../../outside.html'>away</a>"
                              "<img src='../../outside.png'></body></html>");
        ASSERT_EQ(test::RunTool({"convert", "-size", "64x48", "xc:red", src + "/pic.png"}, nullptr, src), 0);
        ASSERT_EQ(test::RunTool({"convert", "-size", "64x48", "xc:blue", src + "/photo.jpg"}, nullptr, src),
                  0);
        ASSERT_EQ(test::RunTool(
                      {"sox", "-n", "-r", "8000", "-c", "1", src + "/tone.wav", "synth", "1", "sine", "440"},
                      nullptr, src),
                  0);
        {
            QPdfWriter pdf(QString::fromStdString(src + "/book.pdf"));
            pdf.setPageSize(QPageSize(QPageSize::A6));
            QPainter p(&pdf);
            p.drawText(100, 100, "PDF page");
        }
        if (big) {
            std::ofstream out(src + "/big.txt");
            const std::string line(99, 'x');
            for (int i = 0; i < 500000; ++i)
                out << line << '\n'; // 50,000,000 bytes
        }
        fArchive = fBox.Temp().Str() + "/t.zip";
        ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fArchive, "."}, nullptr, src), 0);
    }
    TArchiveForm& Open() {
        App().QXLAnguage2 = GetQXLanguage();
        fForm = std::make_unique<TMainForm>(QStringList{});
        fForm->setWindowState(Qt::WindowNoState);
        fForm->resize(1180, 720);
        fForm->show();
        QCoreApplication::processEvents();
        App().Once = false;
        fBox.seams.files.push_back(QString::fromStdString(fArchive));
        fForm->OpenArchiveActivateDetail();
        EXPECT_TRUE(fForm->ArchiveForm);
        QCoreApplication::processEvents();
        TArchiveForm& w = *fForm->ArchiveForm;
        EXPECT_TRUE(w.ATViewer);
        return w;
    }
    static int RowOf(TArchiveForm& w, const std::string& name) {
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            if (w.ListViewItemGetCaption(r, 0).toStdString() == name) return r;
        return -1;
    }
    // Focuses the row (selecting it alone, or adding it) and lets the preview timer tick.
    static void Focus(TArchiveForm& w, const std::string& name, bool add = false) {
        const int row = RowOf(w, name);
        ASSERT_GE(row, 0) << name;
        w.fSelection->setCurrentIndex(w.fModel->index(row, 0), (add ? QItemSelectionModel::Select
                                                                    : QItemSelectionModel::ClearAndSelect) |
                                                                   QItemSelectionModel::Rows);
        w.WMTimer(100);
        QCoreApplication::processEvents();
    }
    static bool Shown(TArchiveForm& w, const char* item) { return w.Items[item]->isVisible(); }
    static std::string ShownFile(TArchiveForm& w) { return w.ATViewer->FileName().toStdString(); }
    void Screenshot(const std::string& name) {
        fs::create_directories(kScreenshots);
        ASSERT_TRUE(fForm->grab().save(QString::fromStdString((kScreenshots / name).string())));
    }

    test::TAppSandbox fBox;
    std::string fArchive;
    std::unique_ptr<TMainForm> fForm;
};

TEST_F(ArchiveFormViewerTest, EachKindInItsMode) {
    MakeArchive(true);
    TArchiveForm& w = Open();
    App().smartviewer = 0; // always: the 50 MB text is extracted too
    TATViewer& v = *w.ATViewer;
    EXPECT_TRUE(w.dxBarCombo1->currentText() == v.TextFont().family());

    Focus(w, "readme.txt");
    const std::string folder = w.viewertempw;
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.rfind(App().tempw, 0), 0u) << folder;
    EXPECT_NE(std::find(App().tempfilew.begin(), App().tempfilew.end(), folder), App().tempfilew.end());
    EXPECT_EQ(ShownFile(w), folder + "readme.txt");
    EXPECT_EQ(w.lastviewerfile, folder + "readme.txt");
    EXPECT_EQ(v.Mode(), vmodeText);
    EXPECT_EQ(v.TextView()->toPlainText(), "Hello preview\nsecond line\n");
    for (const char* item :
         {"dxBarCombo1", "dxBarCombo2", "dxBarButton98", "dxBarButton99", "dxBarButton100"})
        EXPECT_TRUE(Shown(w, item)) << item;
    for (const char* item : {"dxBarButton101", "dxBarButton106", "dxBarButton107"})
        EXPECT_FALSE(Shown(w, item)) << item;
    w.dxRibbon1->setCurrentIndex(2); // the Preview tab
    Screenshot("ArchiveFormViewer-text.png");

    Focus(w, "wide.txt");
    EXPECT_EQ(v.TextView()->toPlainText().toStdString(), "Wide \xC3\xA4\xE4\xB8\xAD text");
    Focus(w, "doc.rtf");
    EXPECT_EQ(v.Mode(), vmodeRTF);
    EXPECT_EQ(v.TextView()->toPlainText(), "Rich\ntext");
    EXPECT_FALSE(Shown(w, "dxBarButton98")); // the font items belong to the text mode

    for (const char* image : {"pic.png", "photo.jpg"}) {
        Focus(w, image);
        EXPECT_EQ(v.Mode(), vmodeMedia) << image;
        EXPECT_TRUE(v.IsImage()) << image;
        EXPECT_TRUE(Shown(w, "dxBarButton101") && Shown(w, "dxBarButton106") && Shown(w, "dxBarButton107"));
        EXPECT_TRUE(w.Items["dxBarButton101"]->isChecked());
        EXPECT_FALSE(Shown(w, "dxBarButton98"));
    }
    w.Items["dxBarButton107"]->trigger();
    EXPECT_FALSE(w.Items["dxBarButton101"]->isChecked()); // zooming ends fitting
    Screenshot("ArchiveFormViewer-image.png");

    Focus(w, "tone.wav");
    EXPECT_EQ(v.Mode(), vmodeMedia);
    EXPECT_FALSE(v.IsImage());
    EXPECT_TRUE(Shown(w, "dxBarButton101"));
    EXPECT_FALSE(Shown(w, "dxBarButton107"));
    // The player is Qt's; it is asked through its properties, so this program links no media library.
    ASSERT_TRUE(v.MediaView());
    QObject* player = v.MediaView()->Engine();
    const auto status = [player] {
        const QMetaObject* meta = player->metaObject();
        const QMetaEnum e = meta->enumerator(meta->indexOfEnumerator("MediaStatus"));
        return QByteArray(e.valueToKey(player->property("mediaStatus").toInt()));
    };
    const auto duration = [player] { return player->property("duration").toLongLong(); };
    QElapsedTimer waited;
    waited.start();
    while ((status() != "LoadedMedia" || duration() <= 0) && !waited.hasExpired(5000)) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    EXPECT_EQ(status(), "LoadedMedia");
    EXPECT_NEAR(duration(), 1000, 50);

    Focus(w, "book.pdf");
    EXPECT_EQ(v.Mode(), vmodeWeb);
    ASSERT_TRUE(v.PdfView());
    EXPECT_EQ(v.PdfView()->Engine()->property("pageCount").toInt(), 1);

    // The page lies in site/ of the preview folder; "../../" leads out of it.
    const std::string outside = App().tempw + "/outside.png";
    {
        QImage dot(4, 4, QImage::Format_RGB32);
        dot.fill(Qt::green);
        ASSERT_TRUE(dot.save(QString::fromStdString(outside)));
    }
    Focus(w, "site");
    w.OpenClick(); // into site/ ...
    ASSERT_GE(RowOf(w, "page.html"), 0);
    Focus(w, "page.html");
    EXPECT_EQ(v.Mode(), vmodeWeb);
    EXPECT_TRUE(v.WebView()->toPlainText().contains("Page"));
    EXPECT_TRUE(v.WebView()->Refused.filter("outside.png").size() == 1);
    for (const QString& loaded : v.WebView()->Loaded)
        EXPECT_TRUE(loaded.endsWith("page.html")) << loaded.toStdString();
    emit v.WebView()->anchorClicked(QUrl("../../outside.html"));
    EXPECT_TRUE(v.WebView()->source().toString().endsWith("page.html"));
    Focus(w, "..");
    w.OpenClick(); // ... and back

    // Hex dump of the text by the type menu.
    Focus(w, "readme.txt");
    w.Items["dxBarButton117"]->trigger();
    EXPECT_EQ(v.Mode(), vmodeHex);
    EXPECT_FALSE(Shown(w, "dxBarButton98"));
    Screenshot("ArchiveFormViewer-hex.png");

    Focus(w, "big.txt");
    EXPECT_EQ(v.Mode(), vmodeText);
    EXPECT_EQ(v.BytesRead(), kViewerTextCap);
    EXPECT_EQ(fs::file_size(w.viewertempw + "big.txt"), 50000000u);

    Focus(w, "data.xyz");
    EXPECT_TRUE(v.FileName().isEmpty());
    EXPECT_EQ(v.Mode(), vmodeNone);
    // ... yet a type chosen by hand extracts and shows it.
    w.Items["dxBarButton117"]->trigger();
    EXPECT_EQ(v.Mode(), vmodeHex);
    EXPECT_EQ(ShownFile(w), w.viewertempw + "data.xyz");
    EXPECT_EQ(v.ByteView()->Line(0).right(12), "unknown type");
}

TEST_F(ArchiveFormViewerTest, TimerFolderRowsModesAndOperations) {
    MakeArchive(false);
    TArchiveForm& w = Open();
    App().smartviewer = 1;
    TATViewer& v = *w.ATViewer;

    // The timer previews half a second after the focus settles.
    w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, "readme.txt"), 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QEventLoop wait;
    QTimer::singleShot(900, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_EQ(w.FTimerIDViewer, 0u);
    EXPECT_EQ(v.Mode(), vmodeText);
    const std::string shown = ShownFile(w);
    ASSERT_FALSE(shown.empty());

    // A folder row keeps the preview.
    Focus(w, "docs");
    EXPECT_EQ(ShownFile(w), shown);

    // Ticks during an operation do nothing, and the timer goes on.
    App().arc_working = true;
    Focus(w, "doc.rtf");
    EXPECT_EQ(w.FTimerIDViewer, 100u); // restarted by the focus change, and still running
    EXPECT_EQ(ShownFile(w), shown);
    App().arc_working = false;
    w.WMTimer(100);
    EXPECT_EQ(v.Mode(), vmodeRTF);

    // A current copy is shown again without extracting; each extraction makes a new folder.
    Focus(w, "readme.txt");
    const std::string first = w.viewertempw;
    Focus(w, "docs");
    Focus(w, "readme.txt");
    EXPECT_EQ(w.viewertempw, first);
    fs::resize_file(first + "readme.txt", 0); // an empty copy is not current
    Focus(w, "readme.txt");
    EXPECT_NE(w.viewertempw, first);
    EXPECT_EQ(ShownFile(w), w.viewertempw + "readme.txt");
    EXPECT_EQ(v.TextView()->toPlainText(), "Hello preview\nsecond line\n");

    // After a second preview the type items still find the entry (its name joined with the
    // current folder).
    Focus(w, "data.xyz");
    fs::remove_all(w.viewertempw);
    w.Items["dxBarButton112"]->trigger();
    EXPECT_EQ(v.Mode(), vmodeText);
    EXPECT_EQ(ShownFile(w), w.viewertempw + "data.xyz");
    EXPECT_EQ(v.TextView()->toPlainText(), "unknown type");
    w.dxBarSubItem34Popup();
    EXPECT_TRUE(w.Items["dxBarButton112"]->isChecked());

    // Several selected rows are extracted together.
    Focus(w, "wide.txt");
    Focus(w, "readme.txt", true);
    fs::remove_all(w.viewertempw);
    w.Items["dxBarButton112"]->trigger();
    EXPECT_TRUE(fs::exists(w.viewertempw + "wide.txt"));
    EXPECT_TRUE(fs::exists(w.viewertempw + "readme.txt"));

    // Font size: larger, and smaller down to 7 and no further.
    w.dxBarCombo2->setCurrentText("9");
    EXPECT_EQ(v.TextFont().pointSize(), 9);
    w.Items["dxBarButton98"]->trigger();
    EXPECT_EQ(v.TextFont().pointSize(), 11);
    for (int i = 0; i < 3; ++i)
        w.Items["dxBarButton99"]->trigger();
    EXPECT_EQ(v.TextFont().pointSize(), 7);
    const bool wrap = v.TextWrap();
    w.Items["dxBarButton100"]->trigger();
    EXPECT_NE(v.TextWrap(), wrap);
    EXPECT_EQ(w.Items["dxBarButton100"]->isChecked(), v.TextWrap());

    // Disabled clears the preview and never opens it again.
    w.Items["dxBarButton124"]->trigger();
    EXPECT_EQ(App().smartviewer, 2);
    EXPECT_TRUE(v.FileName().isEmpty());
    Focus(w, "doc.rtf");
    EXPECT_TRUE(v.FileName().isEmpty());
    w.Items["dxBarButton123"]->trigger();
    EXPECT_EQ(App().smartviewer, 1);

    // The window toggle hides the group and clears the viewer; on again, the timer runs.
    Focus(w, "doc.rtf");
    EXPECT_FALSE(v.FileName().isEmpty());
    w.Items["dxBarLargeButton22"]->trigger();
    EXPECT_EQ(App().viewviewer, 0);
    EXPECT_FALSE(w.ViewerGroup->isVisible());
    EXPECT_TRUE(v.FileName().isEmpty());
    w.Items["dxBarLargeButton22"]->trigger();
    EXPECT_EQ(App().viewviewer, 1);
    EXPECT_TRUE(w.ViewerGroup->isVisible());
    EXPECT_EQ(w.FTimerIDViewer, 100u);

    // No row selected: cleared.
    w.fSelection->clearSelection();
    w.WMTimer(100);
    EXPECT_TRUE(v.FileName().isEmpty());
}

// A previewed image that is deleted leaves the pane, and an image of one archive is never shown
// with the next archive open.
TEST_F(ArchiveFormViewerTest, ADeletedOrEarlierArchivesEntryLeavesThePreview) {
    MakeArchive(false);
    TArchiveForm& w = Open();
    App().smartviewer = 0;
    TATViewer& v = *w.ATViewer;
    Focus(w, "pic.png");
    ASSERT_EQ(v.Mode(), vmodeMedia);
    ASSERT_FALSE(ShownFile(w).empty());

    // Deleting another entry keeps the preview of the listed one.
    Focus(w, "data.xyz");
    Focus(w, "pic.png");
    w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, "data.xyz"), 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    fBox.seams.answers = {mrYes};
    w.cxButton3Click();
    ASSERT_EQ(RowOf(w, "data.xyz"), -1);
    EXPECT_EQ(v.Mode(), vmodeMedia) << "pic.png is still listed";

    w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, "pic.png"), 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    fBox.seams.answers = {mrYes};
    w.cxButton3Click();
    ASSERT_EQ(RowOf(w, "pic.png"), -1);
    EXPECT_TRUE(ShownFile(w).empty());
    EXPECT_EQ(v.Mode(), vmodeNone);
    Screenshot("preview-after-delete.png");

    // Shown in one archive, gone when the next one opens.
    Focus(w, "photo.jpg");
    ASSERT_EQ(v.Mode(), vmodeMedia);
    const std::string other = fBox.Temp().Str() + "/other.zip";
    fBox.Temp().WriteFile("o/photo.jpg", "not the same photo");
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", other, "."}, nullptr, fBox.Temp().Path() / "o"), 0);
    fForm->OpenFile(other);
    fForm->ShowArchive();
    QCoreApplication::processEvents();
    EXPECT_EQ(App().ZipFileW, other);
    EXPECT_TRUE(ShownFile(w).empty());
    EXPECT_EQ(v.Mode(), vmodeNone);
}

} // namespace
} // namespace kv
