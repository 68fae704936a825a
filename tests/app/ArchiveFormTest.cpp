// The archive window on real archives opened through the main window: cell texts, the
// selection summary, view styles, sort clicks, columns, touch mode, keys, type icons.
#include "app/windows/ArchiveForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

class ArchiveFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAV_LANG2_reset();
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        fBox.Keep("LC_ALL", "C");
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        InitTranslationLayer();
        fSrc = fBox.Temp().Str() + "/src";
        fBox.Temp().WriteFile("src/docs/img/p.png", std::string(700, 'p'));
        fBox.Temp().WriteFile("src/docs/readme.TXT", "read me");
        fBox.Temp().WriteFile("src/docs/notes.txt", "notes");
        fBox.Temp().WriteFile("src/a.txt", std::string(1536, 'a'));
        fBox.Temp().WriteFile("src/empty.dat", "");
        fBox.Temp().WriteFile("src/data.xyz", "xyz");
        fBox.Temp().WriteFile("src/evil\u202Etxt.exe\u202E", "x");
        fBox.Temp().WriteFile("src/void/k", ""); // the lister shows folders that hold files
        fArchive = fBox.Temp().Str() + "/t.zip";
        ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fArchive, "."}, nullptr, fSrc), 0);
    }
    void TearDown() override {
        fForm.reset();
        KAV_LANG2_reset();
    }
    TArchiveForm& Open(const std::string& file) {
        MakeMain();
        fBox.seams.files.push_back(QString::fromStdString(file));
        fForm->OpenArchiveActivateDetail();
        EXPECT_TRUE(fForm->ArchiveForm);
        QCoreApplication::processEvents();
        return *fForm->ArchiveForm;
    }
    // The main window (it loads the options).
    void MakeMain() {
        if (!fForm) {
            App().QXLAnguage2 = GetQXLanguage();
            fForm = std::make_unique<TMainForm>(QStringList{});
            fForm->setWindowState(Qt::WindowNoState);
            fForm->resize(1180, 720);
            fForm->show();
            QCoreApplication::processEvents();
        }
    }
    static std::vector<std::string> Column(TArchiveForm& w, int c) {
        std::vector<std::string> out;
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            out.push_back(w.ListViewItemGetCaption(r, c).toStdString());
        return out;
    }
    static int RowOf(TArchiveForm& w, const std::string& name) {
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            if (w.ListViewItemGetCaption(r, 0).toStdString() == name) return r;
        return -1;
    }
    static void Select(TArchiveForm& w, const std::vector<std::string>& names) {
        w.fSelection->clearSelection();
        for (const std::string& n : names)
            w.fSelection->select(w.fModel->index(RowOf(w, n), 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    static void Key(QWidget* target, int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void Screenshot(const std::string& name) {
        fs::create_directories(kScreenshots);
        const QString file = QString::fromStdString((kScreenshots / name).string());
        ASSERT_TRUE(fForm->grab().save(file));
    }

    test::TAppSandbox fBox;
    std::string fSrc, fArchive;
    std::unique_ptr<TMainForm> fForm;
};

TEST_F(ArchiveFormTest, CellTexts) {
    TArchiveForm& w = Open(fArchive);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(fForm->dxTile->isVisible());
    EXPECT_EQ(Column(w, 0), (std::vector<std::string>{"docs", "void", "a.txt", "data.xyz", "empty.dat",
                                                      "evil\u2190txt.exe\u2190"}));
    const int docs = RowOf(w, "docs"), a = RowOf(w, "a.txt"), empty = RowOf(w, "empty.dat");
    EXPECT_EQ(w.ListViewItemGetCaption(docs, 1), "Directory");
    EXPECT_EQ(w.ListViewItemGetCaption(docs, 2), "");
    EXPECT_EQ(w.ListViewItemGetCaption(docs, 3), "SUB-DIR");
    EXPECT_EQ(w.ListViewItemGetCaption(docs, 6), "D");
    EXPECT_EQ(w.ListViewItemGetCaption(a, 3), "1,536");
    EXPECT_EQ(w.ListViewItemGetCaption(a, 8), "");
    EXPECT_FALSE(w.ListViewItemGetCaption(a, 2).isEmpty());
    EXPECT_EQ(w.ListViewItemGetCaption(empty, 7), ""); // CRC 00000000 shows nothing
    EXPECT_EQ(w.ListViewItemGetCaption(a, 7).size(), 8);
    EXPECT_EQ(w.ListViewItemGetCaption(a, 10), "");
    EXPECT_EQ(w.ListViewItemGetCaption(99, 0), "");
    EXPECT_EQ(w.StatusText(0), "6 files");
    // Icons and type names: one look-up per extension, the type name of unknown ones made.
    EXPECT_EQ(w.ListViewItemGetCaption(RowOf(w, "data.xyz"), 1), "xyz File");
    const int evil = RowOf(w, "evil\u2190txt.exe\u2190");
    EXPECT_EQ(w.ListViewItemGetCaption(evil, 1), QString::fromUtf8("exe\u2190 File"));
    EXPECT_FALSE(w.ListViewItemGetImage(docs, 0).isNull());
    EXPECT_EQ(w.ListViewItemGetImage(a, 0).name(), "text-x-generic");
    EXPECT_EQ(w.ListViewItemGetCaption(a, 1), "plain text document");
    Screenshot("archive-report.png");

    // Enter opens the focused folder, Backspace goes up, and again at the root closes.
    w.fSelection->setCurrentIndex(w.fModel->index(docs, 0), QItemSelectionModel::ClearAndSelect);
    Key(w.ListView, Qt::Key_Return);
    EXPECT_EQ(App().curdir, "docs/");
    EXPECT_EQ(Column(w, 0), (std::vector<std::string>{"..", "img", "notes.txt", "readme.TXT"}));
    EXPECT_EQ(w.ListViewItemGetCaption(0, 3), "UP---DIR");
    const int notes = RowOf(w, "notes.txt"), readme = RowOf(w, "readme.TXT");
    EXPECT_EQ(w.ListViewItemGetCaption(notes, 1), w.ListViewItemGetCaption(readme, 1));
    EXPECT_EQ(w.ListViewItemGetCaption(notes, 8), "docs/");
    EXPECT_EQ(App().table->files(notes + 1).imageindex, App().table->files(readme + 1).imageindex);
    w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, "img"), 0), QItemSelectionModel::ClearAndSelect);
    Key(w.ListView, Qt::Key_Return);
    EXPECT_EQ(App().curdir, "docs/img/");
    EXPECT_EQ(w.ListViewItemGetImage(RowOf(w, "p.png"), 0).name(), "image-x-generic");
    Key(w.ListView, Qt::Key_Backspace);
    EXPECT_EQ(App().curdir, "docs/");
    Key(w.ListView, Qt::Key_Backspace);
    EXPECT_EQ(App().curdir, "/");
    Key(w.ListView, Qt::Key_Backspace);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(fForm->dxTile->isVisible());
}

TEST_F(ArchiveFormTest, SelectionSummary) {
    TArchiveForm& w = Open(fArchive);
    EXPECT_EQ(w.StatusText(1), "");
    EXPECT_FALSE(w.Items["dxBarLargeButton6"]->isEnabled());
    EXPECT_FALSE(w.Items["dxBarButton7"]->isEnabled());
    Select(w, {"a.txt"});
    EXPECT_EQ(w.StatusText(1), "Selected 1 file, 2 kB");
    EXPECT_TRUE(w.Items["dxBarLargeButton6"]->isEnabled());
    EXPECT_TRUE(App().table->files(RowOf(w, "a.txt") + 1).selected);
    Select(w, {"docs", "void"});
    EXPECT_EQ(w.StatusText(1), "Selected 2 files, 0 kB");
    w.Items["dxBarButton8"]->trigger(); // invert
    EXPECT_EQ(w.StatusText(1), "Selected 4 files, 2 kB");
    w.Items["dxBarButton7"]->trigger();
    EXPECT_EQ(w.StatusText(1), "");

    // Touch mode: ticks decide.
    w.Items["dxBarLargeButton8"]->trigger();
    EXPECT_EQ(App().touchmode, 1);
    w.fModel->setData(w.fModel->index(RowOf(w, "a.txt"), 0), Qt::Checked, Qt::CheckStateRole);
    w.fModel->setData(w.fModel->index(RowOf(w, "data.xyz"), 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(w.StatusText(1), "Selected 2 files, 2 kB");
    w.fModel->setData(w.fModel->index(RowOf(w, "a.txt"), 0), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(w.StatusText(1), "Selected 1 file, 0 kB");
    EXPECT_FALSE(App().table->files(RowOf(w, "a.txt") + 1).selected);
    EXPECT_TRUE(App().table->files(RowOf(w, "data.xyz") + 1).selected);
    w.Items["dxBarLargeButton8"]->trigger();

    // A bzip2 stream: no kB part; a file without a size counts nothing.
    ASSERT_EQ(test::RunTool({"bzip2", "-k", fSrc + "/a.txt"}), 0);
    Open(fSrc + "/a.txt.bz2");
    w.SelectAll();
    EXPECT_EQ(w.StatusText(1), "Selected 1 file");
    const std::string gpg = fBox.Temp().WriteFile("r.gpg", "gpg").string();
    Open(gpg);
    w.SelectAll();
    EXPECT_EQ(w.StatusText(1), "Selected 1 file, 0 kB");
}

TEST_F(ArchiveFormTest, SortClicksAndColumns) {
    TArchiveForm& w = Open(fArchive);
    QHeaderView* h = w.ListView->header();
    App().sortorder = 1;
    w.ListViewColumnClick(3);
    EXPECT_EQ(App().sortorder, 4);
    EXPECT_EQ(h->sortIndicatorSection(), 3);
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(Column(w, 0)[2], "a.txt"); // largest first, after the folders
    EXPECT_TRUE(w.Items["bySize"]->isChecked());
    w.ListViewColumnClick(3);
    EXPECT_EQ(App().sortorder, 13);
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(Column(w, 0).back(), "a.txt");
    for (int code : {23, 22, 23}) {
        w.ListViewColumnClick(9);
        EXPECT_EQ(App().sortorder, code);
    }
    w.Items["byOrginalOrder"]->trigger();
    EXPECT_EQ(App().sortorder, 8);
    EXPECT_EQ(h->sortIndicatorSection(), -1);

    // A hidden column comes back at its default width.
    h->resizeSection(4, 90);
    w.Items["CRatio"]->trigger();
    EXPECT_TRUE(w.ListView->isColumnHidden(4));
    EXPECT_EQ(App().cwidth[4], 0);
    w.Items["CRatio"]->trigger();
    EXPECT_FALSE(w.ListView->isColumnHidden(4));
    EXPECT_EQ(h->sectionSize(4), 55);
    w.dxBarSubItem4->popup({0, 0});
    EXPECT_TRUE(w.Items["CRatio"]->isChecked());
    w.dxBarSubItem4->hide();
    // Modified comes back wide enough for its date and time in the list's font.
    w.Items["CDate"]->trigger();
    w.Items["CDate"]->trigger();
    const QString date = w.ListViewItemGetCaption(RowOf(w, "a.txt"), 2);
    EXPECT_GE(h->sectionSize(2), std::max(150, w.ListView->fontMetrics().horizontalAdvance(date)));
}

TEST_F(ArchiveFormTest, ProgressRunsAsAMarqueeWhileTheEngineListerReads) {
    // The bar as it is shown: a marquee (no maximum) for the engine's lister, percentages for
    // the 7-Zip library, and hidden with its range back when the rows are there.
    struct TShowWatch : QObject {
        std::vector<int> maxima;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Show) maxima.push_back(static_cast<QProgressBar*>(o)->maximum());
            return false;
        }
    } watch;
    TArchiveForm& w = Open(fArchive);
    w.cxProgressBar1->installEventFilter(&watch);
    w.CreateFileList(true, false);
    const std::string seven = fBox.Temp().Str() + "/t.7z";
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", seven, "a.txt"}, nullptr, fSrc), 0);
    Open(seven);
    w.SortItem(1, 10); // a sort alone shows percentages
    EXPECT_EQ(watch.maxima, (std::vector<int>{0, 100, 100}));
    EXPECT_FALSE(w.cxProgressBar1->isVisible());
    EXPECT_EQ(w.cxProgressBar1->maximum(), 100);
}

TEST_F(ArchiveFormTest, SkinColoursAndTheBackgroundPicture) {
    // Each skin colour where a person sees it: the list, a selected row's gradient, the sorted
    // column's cells, the header; the picture keeps 20 pixels from the bottom-right corner.
    MakeMain(); // the main window applies its skin first, which sets every colour
    auto& c = App().lvcolor;
    const auto bgr = [](QColor q) { return q.red() | (q.green() << 8) | (q.blue() << 16); };
    const QColor list(250, 240, 200), bottom(20, 140, 60), focused(240, 200, 250), header(200, 60, 60);
    c[0] = bgr(list);
    c[12] = bgr(bottom); // a gradient from one colour to itself is that colour
    c[13] = bgr(bottom);
    c[10] = bgr(focused);
    c[9] = bgr(header);
    TArchiveForm& w = Open(fArchive);
    // Modified at its first width fits a date and time.
    const QString date = w.ListViewItemGetCaption(RowOf(w, "a.txt"), 2);
    EXPECT_GE(w.ListView->header()->sectionSize(2), w.ListView->fontMetrics().horizontalAdvance(date));
    Select(w, {"data.xyz"});
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
               std::abs(a.blue() - b.blue()) < 12;
    };
    QWidget* vp = w.ListView->viewport();
    const QImage shot = vp->grab().toImage();
    const int sorted = w.ListView->header()->sortIndicatorSection(); // Name
    const QRect sel = w.ListView->visualRect(w.fModel->index(RowOf(w, "data.xyz"), 3));
    const QRect cell = w.ListView->visualRect(w.fModel->index(RowOf(w, "empty.dat"), sorted));
    const QPoint selAt = sel.center() + QPoint(sel.width() / 2 - 3, 0);
    EXPECT_TRUE(near(shot.pixelColor(selAt), bottom)) << shot.pixelColor(selAt).name().toStdString();
    EXPECT_TRUE(near(shot.pixelColor(cell.topLeft() + QPoint(3, 3)), focused));
    EXPECT_TRUE(near(shot.pixelColor(5, shot.height() - 5), list))
        << shot.pixelColor(5, shot.height() - 5).name().toStdString();
    const QImage head = w.ListView->header()->grab().toImage();
    const QPoint headAt(w.ListView->header()->sectionViewportPosition(3) +
                            w.ListView->header()->sectionSize(3) - 6,
                        head.height() / 2);
    EXPECT_TRUE(near(head.pixelColor(headAt), header)) << head.pixelColor(headAt).name().toStdString();
    // The picture: drawn near the bottom-right corner, nothing in the 20 pixels outside it,
    // and it follows a resize.
    const auto inked = [&](const QImage& img, QRect r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (!near(img.pixelColor(x, y), list)) return true;
        return false;
    };
    const QRect corner(shot.width() - 200, shot.height() - 60, 180, 40);
    EXPECT_TRUE(inked(shot, corner));
    EXPECT_FALSE(inked(shot, QRect(shot.width() - 19, shot.height() - 70, 18, 69)));
    EXPECT_FALSE(inked(shot, QRect(shot.width() - 200, shot.height() - 19, 199, 18)));
    fForm->resize(1000, 600);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    const QImage smaller = vp->grab().toImage();
    EXPECT_TRUE(inked(smaller, QRect(smaller.width() - 200, smaller.height() - 60, 180, 40)));
    Screenshot("archive-skin-colours.png");
}

TEST_F(ArchiveFormTest, RubberBandInTheReportView) {
    // A drag from the empty space below the rows draws the selection rectangle in the skin's
    // colours ([1] fill, seen through; [4] border) and selects the rows it touches; Ctrl keeps
    // what was selected; a drag that starts on a row drags the entries out instead.
    MakeMain();
    auto& c = App().lvcolor;
    const auto bgr = [](QColor q) { return q.red() | (q.green() << 8) | (q.blue() << 16); };
    const QColor list(255, 255, 255), fill(0, 0, 255), border(255, 0, 0);
    c[0] = bgr(list);
    c[1] = bgr(fill);
    c[4] = bgr(border);
    TArchiveForm& w = Open(fArchive);
    ASSERT_EQ(w.CurrentView(), w.ListView);
    QWidget* vp = w.ListView->viewport();
    const int n = w.fModel->rowCount();
    ASSERT_GE(n, 4);
    const QRect lastRow = w.ListView->visualRect(w.fModel->index(n - 1, 0));
    ASSERT_LT(lastRow.bottom() + 80, vp->height()); // room below the rows
    const auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
                           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QMouseEvent e(type, QPointF(at), QPointF(vp->mapToGlobal(at)), button, buttons, modifiers);
        QApplication::sendEvent(vp, &e);
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
               std::abs(a.blue() - b.blue()) < 12;
    };
    const auto picked = [&] { return w.PickedRows(); };

    // From below the rows up into the third row from the end: those three rows.
    const QPoint from(60, lastRow.bottom() + 60);
    const QPoint to(260, w.ListView->visualRect(w.fModel->index(n - 3, 0)).center().y());
    Select(w, {"a.txt"});
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(picked(), (std::vector<int>{n - 2, n - 1, n}));
    const QImage band = vp->grab().toImage();
    const QColor seen((list.red() * 175 + fill.red() * 80) / 255,
                      (list.green() * 175 + fill.green() * 80) / 255,
                      (list.blue() * 175 + fill.blue() * 80) / 255);
    const QPoint inside(160, lastRow.bottom() + 30), edge(from.x(), lastRow.bottom() + 30);
    EXPECT_TRUE(near(band.pixelColor(inside), seen)) << band.pixelColor(inside).name().toStdString();
    EXPECT_TRUE(near(band.pixelColor(edge), border)) << band.pixelColor(edge).name().toStdString();
    EXPECT_TRUE(near(band.pixelColor(from.x() - 20, from.y() - 10), list));
    mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(picked(), (std::vector<int>{n - 2, n - 1, n}));
    EXPECT_TRUE(near(vp->grab().toImage().pixelColor(edge), list)); // the band is gone

    // With Ctrl the rows before stay; a band that reaches no row selects nothing.
    Select(w, {"a.txt"});
    const int a = RowOf(w, "a.txt") + 1;
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, Qt::ControlModifier);
    mouse(QEvent::MouseMove, QPoint(200, lastRow.center().y()), Qt::NoButton, Qt::LeftButton,
          Qt::ControlModifier);
    mouse(QEvent::MouseButtonRelease, QPoint(200, lastRow.center().y()), Qt::LeftButton, Qt::NoButton,
          Qt::ControlModifier);
    std::vector<int> both{a, n};
    std::sort(both.begin(), both.end());
    both.erase(std::unique(both.begin(), both.end()), both.end());
    EXPECT_EQ(picked(), both);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + QPoint(150, 10), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, from + QPoint(150, 10), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(picked().empty());
    EXPECT_TRUE(w.StatusText(1).isEmpty());

    // A drag that starts on a row makes the drag's placeholder folder, and draws no band.
    const std::size_t temps = App().tempfilew.size();
    const QPoint row = w.ListView->visualRect(w.fModel->index(RowOf(w, "a.txt"), 0)).center();
    mouse(QEvent::MouseButtonPress, row, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, row + QPoint(5, 5), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, row + QPoint(0, 60), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, row + QPoint(0, 60), Qt::LeftButton, Qt::NoButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the ended drag, as the loop would
    EXPECT_EQ(App().tempfilew.size(), temps + 1);
    EXPECT_FALSE(w.alreadydragging);
    EXPECT_EQ(picked(), (std::vector<int>{a}));
}

TEST_F(ArchiveFormTest, ViewStylesAndScreenshots) {
    for (auto [code, item, icons] : {std::tuple{1, "ViewList", true}, std::tuple{2, "ViewSmall Icons", true},
                                     std::tuple{7, "", false}}) {
        fForm.reset();
        MakeMain();
        App().viewstyle = code;
        TArchiveForm& w = Open(fArchive);
        EXPECT_EQ(w.CurrentView() == w.IconView, icons) << code;
        std::vector<std::string> down;
        for (QAction* a : w.findChildren<QAction*>())
            if (a->objectName().startsWith("View") && a->isChecked())
                down.push_back(a->objectName().toStdString());
        EXPECT_EQ(down, *item ? std::vector<std::string>{item} : std::vector<std::string>{}) << code;
    }
    TArchiveForm& w = *fForm->ArchiveForm;
    w.SetViewStyle(0);
    Screenshot("archive-icons.png");
    w.SetViewStyle(5);
    EXPECT_EQ(w.fModel->data(w.fModel->index(RowOf(w, "a.txt"), 0), Qt::DisplayRole).toString(),
              "a.txt\nplain text document");
    Screenshot("archive-tiles.png");
}

// Every row shows the icon and type of its own entry, whatever order or folder shows it: each
// column sorted both ways, a folder entered and left. Folders named alike sort shorter first,
// and rows equal under an order keep one place (by name), sorted again or listed again.
TEST_F(ArchiveFormTest, RowsKeepTheirIconsThroughSortsAndFolders) {
    const std::string src = fBox.Temp().Str() + "/icons";
    for (const char* f :
         {"apt/index.html", "apt/changelog.gz", "apt-transport-https/copyright", "binutils/README",
          "binutils-common/copyright", "a.txt", "b.png", "c.html", "d.dat", "secret.txt"})
        fBox.Temp().WriteFile(std::string("icons/") + f, std::string(std::strlen(f) * 40, 'x'));
    fBox.Temp().WriteFile("icons/e.txt", "tiny");
    // One time for every file but c.html, which is newer.
    ASSERT_EQ(test::RunTool({"sh", "-c",
                             "find . -exec touch -d '2024-03-01 10:00:00' {} + && touch -d "
                             "'2024-05-01 10:00:00' c.html"},
                            nullptr, src),
              0);
    const std::string zip = fBox.Temp().Str() + "/icons.zip";
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", zip, ".", "-x", "secret.txt"}, nullptr, src), 0);
    ASSERT_EQ(test::RunTool({"zip", "-q", "-P", "pw", zip, "secret.txt"}, nullptr, src), 0);
    App().sortorder = 1;
    TArchiveForm& w = Open(zip);
    EXPECT_EQ(Column(w, 0),
              (std::vector<std::string>{"apt", "apt-transport-https", "binutils", "binutils-common", "a.txt",
                                        "b.png", "c.html", "d.dat", "e.txt", "secret.txt"}));

    // What each entry shows in a fresh listing: icon name, type, encryption mark.
    struct TLook {
        QString icon, type;
        bool enc;
        bool operator==(const TLook&) const = default;
    };
    const auto look = [&](int r) {
        return TLook{w.ListViewItemGetImage(r, 0).name(), w.ListViewItemGetCaption(r, 1),
                     !w.ListViewItemGetImage(r, 10).isNull()};
    };
    std::map<std::string, TLook> own;
    for (int r = 0; r < w.fModel->rowCount(); ++r)
        own[w.ListViewItemGetCaption(r, 0).toStdString()] = look(r);
    ASSERT_FALSE(own["apt"].icon.isEmpty());
    EXPECT_EQ(own["apt"], own["binutils"]);
    EXPECT_NE(own["apt"].icon, own["a.txt"].icon);
    EXPECT_NE(own["a.txt"].icon, own["b.png"].icon);
    EXPECT_EQ(own["a.txt"], own["e.txt"]);
    EXPECT_TRUE(own["secret.txt"].enc);
    EXPECT_FALSE(own["a.txt"].enc);
    const auto rowsKeepTheirLooks = [&](const std::string& when) {
        ASSERT_EQ(w.fModel->rowCount(), static_cast<int>(own.size())) << when;
        for (int r = 0; r < w.fModel->rowCount(); ++r) {
            const std::string name = w.ListViewItemGetCaption(r, 0).toStdString();
            const TLook l = look(r);
            EXPECT_TRUE(l == own[name]) << when << ": " << name << " shows " << l.icon.toStdString() << ", "
                                        << l.type.toStdString() << (l.enc ? ", encrypted" : "");
        }
    };
    for (int c = 0; c < kColumns; ++c)
        for (int click = 0; click < 2; ++click) {
            w.ListViewColumnClick(c);
            rowsKeepTheirLooks("column " + std::to_string(c) + " order " + std::to_string(App().sortorder));
        }

    // Equal dates: by name, newest first and oldest first alike, every time.
    const std::vector<std::string> folders{"apt", "apt-transport-https", "binutils", "binutils-common"};
    const auto after = [&](std::vector<std::string> files) {
        std::vector<std::string> all = folders;
        all.insert(all.end(), files.begin(), files.end());
        return all;
    };
    App().sortorder = 16;
    w.ListViewColumnClick(2);
    ASSERT_EQ(App().sortorder, 7);
    const auto newest = after({"c.html", "a.txt", "b.png", "d.dat", "e.txt", "secret.txt"});
    EXPECT_EQ(Column(w, 0), newest);
    w.CreateFileList(true, false);
    EXPECT_EQ(Column(w, 0), newest);
    w.ListViewColumnClick(2);
    EXPECT_EQ(Column(w, 0), after({"a.txt", "b.png", "d.dat", "e.txt", "secret.txt", "c.html"}));
    rowsKeepTheirLooks("listed again");

    // Into a folder and back: its file shows its own type, the folders theirs.
    w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, "apt"), 0), QItemSelectionModel::ClearAndSelect);
    w.OpenClick();
    ASSERT_EQ(App().curdir, "apt/");
    const int html = RowOf(w, "index.html");
    EXPECT_EQ(look(html), own["c.html"]);
    EXPECT_EQ(w.ListViewItemGetImage(RowOf(w, ".."), 0).name(), own["apt"].icon);
    Key(w.ListView, Qt::Key_Backspace);
    ASSERT_EQ(App().curdir, "/");
    rowsKeepTheirLooks("back at the root");
}

// While every entry of a large archive is read, the window shows how many it has read and keeps
// its event loop turning; Cancel stops the reading, leaves no archive open and says nothing.
TEST_F(ArchiveFormTest, LoadingCountsEntriesAndCanBeCancelled) {
    const std::string big = fBox.Temp().Str() + "/big.zip";
    ASSERT_EQ(test::RunTool({"python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    for i in range(150000): z.writestr('f%06d' % i, '')\n",
                             big},
                            nullptr, fBox.Temp().Str()),
              0);
    TArchiveForm& w = Open(fArchive);
    App().ZipFileW = big;
    App().Ext = ".zip";
    const std::size_t messages = fBox.seams.messages.size();
    // Watches the status panel from the event loop while the archive is read; clicks Cancel
    // (or presses Escape) once a count has been shown.
    const auto read = [&](bool cancel, bool byKey) {
        std::vector<int> counts;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!w.CancelListing->isVisible()) return;
            QString text = w.StatusText(0);
            text.remove(',');
            const int n = text.split(' ').first().toInt();
            if (counts.empty() || counts.back() != n) counts.push_back(n);
            if (cancel && n > 0) {
                if (byKey)
                    Key(w.ListView, Qt::Key_Escape);
                else
                    w.CancelListing->click();
            }
        });
        watch.start();
        w.CreateFileList(true, false);
        return counts;
    };
    const std::vector<int> seen = read(false, false);
    ASSERT_GE(seen.size(), 2u); // 0, then at least one count on the way
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(w.fModel->rowCount(), 0);
    EXPECT_EQ(w.StatusText(0), "150,000 files");
    EXPECT_FALSE(w.CancelListing->isVisible());

    for (const bool byKey : {false, true}) {
        App().ZipFileW = big;
        const std::vector<int> counts = read(true, byKey);
        ASSERT_FALSE(counts.empty());
        EXPECT_GT(counts.back(), 0);
        EXPECT_LT(counts.back(), 150000);
        EXPECT_EQ(App().ZipFileW, "");
        EXPECT_EQ(App().table->NrFFiles(), 0);
        EXPECT_EQ(w.fModel->rowCount(), 0);
        EXPECT_FALSE(w.CancelListing->isVisible());
        EXPECT_FALSE(App().arc_working);
    }
    EXPECT_EQ(fBox.seams.messages.size(), messages);
    // The window opens the next archive as before.
    App().ZipFileW = fArchive;
    w.CreateFileList(true, false);
    EXPECT_EQ(w.StatusText(0), "6 files");
}

// A folder of more rows than one slice reaches the views a slice per turn of the event loop;
// what works on every row gets them all at once, and a new table stops the old one's slices.
TEST_F(ArchiveFormTest, ALargeFolderReachesTheViewsInSlices) {
    TArchiveForm& w = Open(fArchive);
    const int n = 100001; // a slice and one row
    auto t = std::make_shared<TEntryTable>();
    for (int i = 1; i <= n; ++i) {
        TFile& f = t->AddEntry();
        f.name = t->StoreName("f" + std::to_string(i));
        f.size = 1024;
        t->AddFileRow(i);
    }
    const std::shared_ptr<TEntryTable> small = App().table;
    App().table = t;
    const auto thaw = [&] {
        w.fModel->Freeze();
        w.fModel->Thaw();
    };
    const auto allShown = [&](int deadlineMs) {
        QElapsedTimer wait;
        wait.start();
        while (w.fModel->rowCount() < n && wait.elapsed() < deadlineMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return w.fModel->rowCount();
    };
    thaw();
    EXPECT_EQ(w.fModel->rowCount(), 100000);
    EXPECT_EQ(allShown(10000), n);

    // Select All and Invert take every row, shown yet or not.
    thaw();
    w.SelectAll();
    EXPECT_EQ(w.fModel->rowCount(), n);
    EXPECT_TRUE(w.fSelection->isRowSelected(n - 1));
    EXPECT_EQ(w.PickedRows().size(), static_cast<std::size_t>(n));
    thaw();
    w.InvertSelection();
    EXPECT_TRUE(w.fSelection->isRowSelected(n - 1));

    // Frozen for a new table, no slice of the old one arrives.
    thaw();
    w.fModel->Freeze();
    EXPECT_EQ(allShown(300), 0);
    App().table = small;
    w.fModel->Thaw();
    EXPECT_EQ(w.fModel->rowCount(), small->NrFiles());
}

TEST_F(ArchiveFormTest, GermanWindowShowsGermanTexts) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(std::string(kProductKey) + "\\General", true));
    reg.WriteString("Language", "de-de");
    TArchiveForm& w = Open(fArchive);
    const auto header = [&](int c) {
        return w.fModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    };
    EXPECT_EQ(header(3), "Größe");
    EXPECT_EQ(header(2), "Geändert");
    EXPECT_EQ(w.ListViewItemGetCaption(RowOf(w, "docs"), 1), "Ordner");
    EXPECT_EQ(w.StatusText(0), "6 Dateien");
    EXPECT_EQ(w.dxRibbon1->tabText(0), "Start");
    EXPECT_EQ(w.cxGroupBox3->title(), "Werkzeuge");
    Select(w, {"a.txt"});
    EXPECT_TRUE(w.StatusText(1).startsWith("Ausgewählt: 1")) << w.StatusText(1).toStdString();
    Screenshot("archive-report-de.png");
    w.SetViewStyle(5);
    Screenshot("archive-tiles-de.png");
}

TEST_F(ArchiveFormTest, ResizeKeepsThePreviewShare) {
    MakeMain();
    App().viewviewer = 1;
    App().viewwidth = 300;
    TArchiveForm& w = Open(fArchive);
    ASSERT_TRUE(w.ViewerGroup->isVisible());
    const int before = w.cxSplitter1->sizes()[1];
    fForm->resize(fForm->width() * 3 / 2, fForm->height());
    QCoreApplication::processEvents();
    EXPECT_NEAR(w.cxSplitter1->sizes()[1], before * 1.5, before * 0.1);
}

TEST_F(ArchiveFormTest, RecentArchivesDropDownAndMissingOnes) {
    TArchiveForm& w = Open(fArchive);
    std::fill(App().AFile.begin(), App().AFile.end(), std::string());
    emit w.dxBarPopupMenu3->aboutToShow();
    // The recent archives, then a separator and the cloud items (no tool, so Configure only).
    ASSERT_EQ(w.dxBarPopupMenu3->actions().size(), 3);
    EXPECT_EQ(w.dxBarPopupMenu3->actions()[0]->text(), "No recent files.");
    EXPECT_EQ(w.dxBarPopupMenu3->actions()[2]->text(), "Configure Clouds...");
    App().AFile[0] = fArchive;
    App().AFile[1] = fBox.Temp().Str() + "/gone.zip";
    emit w.dxBarPopupMenu3->aboutToShow();
    ASSERT_EQ(w.dxBarPopupMenu3->actions().size(), 4);
    w.dxBarLargeButton10Click();
    fBox.seams.messages.clear();
    fForm->OpenLused(2);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_TRUE(fBox.seams.messages[0].text.startsWith("File not found"));
    EXPECT_TRUE(fBox.seams.messages[0].text.contains("gone.zip"));
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(fForm->dxTile->isVisible());
    w.dxBarPopupMenu3->actions()[0]->trigger();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(App().ZipFileW, fArchive);
}

TEST(ArchiveFormNames, EveryBidiMarkIsDefused) {
    EXPECT_EQ(DefuseBidi(QString::fromUtf8("a\u202Eb\u202Ec\u2066d\u2069e\u202Df")),
              QString::fromUtf8("a\u2190b\u2190c\u2190d\u2190e\u2190f"));
    EXPECT_EQ(DefuseBidi("plain"), "plain");
}

} // namespace
} // namespace kv
