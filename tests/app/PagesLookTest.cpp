// Every window and page as the user sees it, in English and German and in the shipped skin: no
// label shows an accelerator's '&', no text is wider than the widget that shows it or fades
// into its background (contrast below 4.5:1), no tile runs off the window, and every text the
// windows asked for has its German translation. Each screen is
// saved under <build>/screenshots/look-<screen>-<language>.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWizard>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/ProgressUnit.h"
#include "app/SkinUnit.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ExtractUnit.h"
#include "app/windows/PasswordUnit.h"
#include "app/windows/SfxWizardUnit.h"
#include "platform/Registry.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// What the user sees of a text with accelerators: a label without buddy shows it as it is.
QString Shown(const QString& text, bool mnemonics) {
    if (!mnemonics) return text;
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

bool HoldsSingleAmpersand(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (i + 1 < text.size() && text[i + 1] == '&') {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

int WidestLine(const QFontMetrics& fm, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split('\n'))
        widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

bool InScrollArea(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p)) return true;
    return false;
}

std::string Name(const QWidget* w) {
    std::string path;
    for (const QWidget* p = w; p && !p->isWindow(); p = p->parentWidget())
        if (!p->objectName().isEmpty()) {
            path = p->objectName().toStdString() + (path.empty() ? "" : "/" + path);
            if (path.size() > 60) break;
        }
    return std::string(w->metaObject()->className()) + " " + path;
}

double Luminance(QRgb c) {
    const auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a text on the screen: the area's commonest colour is its background, the
// text's colour is the one farthest from it (the cores of the glyphs).
double TextContrast(const QImage& area) {
    std::map<QRgb, int> count;
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x)
            ++count[area.pixel(x, y) | 0xFF000000u];
    if (count.empty()) return 21;
    QRgb background = count.begin()->first;
    for (const auto& [colour, n] : count)
        if (n > count[background]) background = colour;
    double best = 1;
    for (const auto& [colour, n] : count)
        if (n >= 2) best = std::max(best, Contrast(colour, background));
    return best;
}

// The problems of every visible widget under Root.
std::vector<std::string> LookProblems(QWidget* root) {
    // A text a timer changed since the last events (the progress page's clock on a slow run) is
    // laid out before anything is painted: so it is before it is looked at.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    std::vector<std::string> out;
    QWidget* window = root->window();
    auto problem = [&](const QWidget* w, const std::string& what, const QString& text) {
        out.push_back(Name(w) + ": " + what + " \"" + text.toStdString() + "\"");
    };
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) {
        if (!w->isVisible() || w->width() <= 0) continue;
        const QFontMetrics fm = w->fontMetrics();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            const QString t = l->text();
            const bool rich = l->textFormat() == Qt::RichText ||
                              (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(t));
            if (t.isEmpty() || rich || !l->pixmap().isNull()) continue;
            if (!l->buddy() && HoldsSingleAmpersand(t)) problem(w, "shows its accelerator", t);
            const int room = l->contentsRect().width() - 2 * l->margin() - std::max(0, l->indent());
            if (l->wordWrap()) {
                if (l->heightForWidth(l->width()) > l->height() + 2) problem(w, "wrapped text cut off", t);
            } else if (WidestLine(fm, Shown(t, l->buddy() != nullptr)) > room) {
                problem(w, "text wider than its label", t);
            }
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            if (b->text().isEmpty()) continue;
            // An icon takes width only where it stands beside the text, not above it.
            auto* tool = qobject_cast<QToolButton*>(b);
            const bool above = tool && tool->toolButtonStyle() == Qt::ToolButtonTextUnderIcon;
            const int icon = b->icon().isNull() || above ? 0 : b->iconSize().width() + 4;
            if (fm.horizontalAdvance(Shown(b->text(), true)) + icon + 8 > b->width())
                problem(w, "text wider than its button", b->text());
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            const QString t = c->currentText();
            if (t.isEmpty() || c->findText(t) < 0) continue; // a typed path may scroll
            QStyleOptionComboBox opt;
            opt.initFrom(c);
            opt.editable = c->isEditable();
            opt.currentText = t;
            const QRect field =
                c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
            const int icon = c->itemIcon(c->currentIndex()).isNull() ? 0 : c->iconSize().width() + 4;
            if (fm.horizontalAdvance(t) + icon > field.width()) problem(w, "item wider than its box", t);
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            const QString t = Shown(g->title(), true);
            if (!t.trimmed().isEmpty() && fm.horizontalAdvance(t) + 16 > g->width())
                problem(w, "title wider than its group", t);
        } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
            if (h->orientation() != Qt::Horizontal || !h->model()) continue;
            const int margin = 2 * h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
            for (int s = 0; s < h->count(); ++s) {
                if (h->isSectionHidden(s) || h->sectionSize(s) <= 0) continue;
                const QString t = h->model()->headerData(s, Qt::Horizontal).toString();
                int need = fm.horizontalAdvance(t) + margin;
                if (h->isSortIndicatorShown() && h->sortIndicatorSection() == s)
                    need += h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h);
                if (!t.isEmpty() && need > h->sectionSize(s)) problem(w, "column header cut off", t);
            }
        } else if (auto* table = qobject_cast<QTableView*>(w); table && table->model()) {
            // The cells in view: each text within its column.
            const QAbstractItemModel& m = *table->model();
            const int margin =
                2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
            const int top = std::max(0, table->rowAt(0));
            const int bottom = table->rowAt(table->viewport()->height() - 1);
            const int last = std::min(bottom < 0 ? m.rowCount() - 1 : bottom, top + 50);
            for (int r = top; r <= last; ++r)
                for (int c = 0; c < m.columnCount(); ++c) {
                    if (table->isColumnHidden(c) || table->columnWidth(c) <= 0) continue;
                    const QModelIndex i = m.index(r, c);
                    const QString t = i.data(Qt::DisplayRole).toString();
                    const bool icon = !i.data(Qt::DecorationRole).value<QIcon>().isNull();
                    const int need = WidestLine(table->fontMetrics(), t) + margin +
                                     (icon ? table->iconSize().width() + 4 : 0);
                    if (!t.isEmpty() && need > table->columnWidth(c)) problem(w, "cell text cut off", t);
                }
        } else if (auto* tile = qobject_cast<TTileItem*>(w)) {
            if (!tile->TextsFit()) problem(w, "tile texts cut off", tile->Text1 + " / " + tile->Text2);
            // The tile's white texts on its colour.
            if (Contrast(0xFFFFFFFFu, tile->Color.rgb()) < 4.5)
                problem(w, "white text on " + tile->Color.name().toStdString() + " is below 4.5:1",
                        tile->Text1);
        }
        // Text on its background: at least 4.5:1 (disabled controls are meant to fade).
        QRect textArea;
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty() && l->pixmap().isNull())
            textArea = l->contentsRect();
        else if (auto* c = qobject_cast<QCheckBox*>(w); c && !c->text().isEmpty()) {
            QStyleOptionButton opt;
            opt.initFrom(c);
            opt.text = c->text();
            textArea = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
        }
        // (A text another widget covers is not seen at all.)
        if (textArea.isValid() && w->isEnabled() && w->visibleRegion().contains(textArea)) {
            const QImage shot =
                window->grab(QRect(w->mapTo(window, textArea.topLeft()), textArea.size())).toImage();
            const double ratio = TextContrast(shot);
            if (ratio < 4.5) {
                const QString t = qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text()
                                  : qobject_cast<QAbstractButton*>(w)
                                      ? static_cast<QAbstractButton*>(w)->text()
                                      : QString();
                problem(w, "text contrast " + std::to_string(ratio).substr(0, 4) + ":1 is below 4.5:1", t);
            }
        }
        // Nothing the user works with lies outside the window (below it only where it scrolls
        // into view).
        const bool item = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                          qobject_cast<QLineEdit*>(w) || qobject_cast<TTileItem*>(w) ||
                          (qobject_cast<QLabel*>(w) && !static_cast<QLabel*>(w)->text().isEmpty());
        if (item) {
            const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
            const bool inside = InScrollArea(w) ? at.left() >= 0 && at.right() <= window->rect().right()
                                                : window->rect().contains(at);
            if (!inside)
                problem(w, "runs off the window",
                        qobject_cast<TTileItem*>(w)
                            ? static_cast<TTileItem*>(w)->Text1
                            : QString::number(at.right()) + "," + QString::number(at.bottom()));
        }
    }
    return out;
}

// The German file's keys that have a text.
std::set<QString> GermanKeys() {
    std::set<QString> keys;
    std::ifstream in(test::kSourceDir / "data/lang/kvzip-de-de.kavlang");
    std::string line;
    const std::string prefix = "pas.resourcestring.";
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (line.rfind(prefix, 0) != 0 || tab == std::string::npos || tab + 1 >= line.size()) continue;
        QString key = QString::fromStdString(line.substr(prefix.size(), tab - prefix.size()));
        key.replace("\\t", "\t").replace("\\n", "\n").replace("\\\\", "\\");
        keys.insert(key);
    }
    return keys;
}

class PagesLookTest : public test::MainWindowTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "de") {
            // The language is chosen before the window is made.
            test::MainWindowTest::SetUp();
            ReopenInLanguage("de-de");
        } else {
            test::MainWindowTest::SetUp();
        }
        if (std::string(GetParam()) == "skin") {
            fStyle = QApplication::style()->name();
            fs::create_symlink(test::kSourceDir / "data/SKINS", fs::path(fBox.ProgramDir()) / "SKINS");
            SelectSkin(*fMain, fBox.ProgramDir() + "/SKINS/Modern Light/Modern Light.skinres");
        }
        fs::create_directories(fs::path(fBox.ProgramDir()) / "SFXS");
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "SFXS" / "QXSZIPSFX.DAT",
                           fs::path(fBox.ProgramDir()) / "SFXS" / "QXSZIPSFX.DAT");
        App().tempw = fBox.Temp().Str() + "/work/";
        fs::create_directories(App().tempw);
        fBox.Temp().WriteFile("src/readme.txt", "read me\n");
        fBox.Temp().WriteFile("src/docs/guide.txt", "guide\n");
        // A file beside the folder, so the list shows a type name and a ratio at its root.
        fBox.Temp().WriteFile("notes.txt", "a\n");
        fArchive = fBox.Temp().Str() + "/Quarterly report archive.zip";
        ASSERT_EQ(test::RunTool({"zip", "-qr", fArchive, "src", "notes.txt"}, nullptr, fBox.Temp().Path()),
                  0);
        // Eight recent archives with long names.
        for (int i = 1; i <= 8; ++i) {
            const std::string name = fBox.Temp().Str() + "/recent/Project documentation part " +
                                     std::to_string(i) + " final version.zip";
            fs::create_directories(fBox.Temp().Path() / "recent");
            fs::copy_file(fArchive, name);
            App().AFile[static_cast<std::size_t>(i - 1)] = name;
        }
        RecordAskedTexts(&fAsked);
    }
    void TearDown() override {
        RecordAskedTexts(nullptr);
        test::MainWindowTest::TearDown();
        if (!fStyle.isEmpty()) {
            qApp->setStyleSheet({});
            QApplication::setStyle(fStyle);
        }
    }
    // Checks what the main window shows now, each tab of its tab widgets in turn.
    void Look(const std::string& screen) {
        SCOPED_TRACE(screen);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        for (const std::string& p : LookProblems(fMain.get()))
            ADD_FAILURE() << screen << ": " << p;
        Screenshot(*fMain, ("look-" + screen + "-" + GetParam()).c_str());
        for (QTabWidget* tabs : fMain->findChildren<QTabWidget*>()) {
            if (!tabs->isVisible()) continue;
            const int was = tabs->currentIndex();
            for (int t = 0; t < tabs->count(); ++t) {
                if (t == was || !tabs->isTabVisible(t)) continue;
                tabs->setCurrentIndex(t);
                for (int i = 0; i < 3; ++i)
                    QCoreApplication::processEvents();
                for (const std::string& p : LookProblems(fMain.get()))
                    ADD_FAILURE() << screen << " tab " << tabs->tabText(t).toStdString() << ": " << p;
            }
            tabs->setCurrentIndex(was);
        }
    }
    void Tile(const char* name) {
        fMain->dxTile->ItemByName(name)->Click();
        QCoreApplication::processEvents();
        Look(name);
        fMain->dxTile->DeactivateDetail();
    }

    std::string fArchive;
    std::set<QString> fAsked;
    QString fStyle; // the style before the shipped skin
};

TEST_P(PagesLookTest, EveryWindowAndPageReads) {
    fMain->ShowStartScreenAgain(); // the recent tiles
    Look("start");
    for (const char* tile : {"BatchZip", "MultiExtract", "Convert", "RepairArchive", "SplitArchive"})
        Tile(tile);
    fMain->cxButton3->click(); // Options
    QCoreApplication::processEvents();
    Look("options");
    fMain->dxTile->DeactivateDetail();

    // The wizard's three pages.
    fMain->dxTile->ItemByName("SFXArchive")->Click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(SFXWizardForm);
    TSFXWizardForm& w = *SFXWizardForm;
    Look("sfx-name");
    w.ArchiveName->setText(QString::fromStdString(fBox.Temp().Str() + "/setup.exe"));
    w.next();
    ASSERT_EQ(w.currentId(), TSFXWizardForm::kFilesPage);
    Look("sfx-files");
    w.AddForm->cxShellListView1->SetPath(fBox.Temp().Str() + "/src");
    w.AddForm->cxShellListView1->Select("readme.txt");
    w.next();
    ASSERT_EQ(w.currentId(), TSFXWizardForm::kOptionsPage);
    Look("sfx-options");
    fMain->dxTile->DeactivateDetail();

    // The archive window, its extract page and the progress window.
    fMain->OpenFile(fArchive);
    ASSERT_FALSE(App().ZipFileW.empty());
    fMain->ShowArchive();
    QCoreApplication::processEvents();
    Look("archive");
    // The click shows the extract page after a few turns of the event loop: once it is up, its
    // look, then Back.
    QTimer poll;
    int turns = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool shown = ExtractForm && ExtractForm->isVisible();
        if (!shown && ++turns < 1000) return;
        poll.stop();
        if (shown)
            Look("extract");
        else
            ADD_FAILURE() << "the extract page was not shown";
        if (ExtractForm) ExtractForm->cxButton2->click();
    });
    poll.start(10);
    fMain->ArchiveForm->cxButton1Click();
    fMain->ShowProgress();
    Look("progress");
    fMain->HideProgress();

    // Every text the windows asked for has its German text.
    const std::set<QString> german = GermanKeys();
    for (const QString& text : fAsked)
        if (!text.trimmed().isEmpty() && !german.count(text))
            ADD_FAILURE() << "no German text for \"" << text.toStdString() << "\"";
}

// English and German in the toolkit's style, and English in the shipped skin.
INSTANTIATE_TEST_SUITE_P(Languages, PagesLookTest, ::testing::Values("en", "de", "skin"));

// Every text the program's sources look up by a literal English text has a German text.
TEST(CatalogueTest, EveryLookedUpTextHasItsGermanText) {
    const std::set<QString> german = GermanKeys();
    const QRegularExpression call(
        R"re(\b(?:LoadResString|Res|Tr|plain)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\))re");
    const QRegularExpression literal(R"re("((?:[^"\\]|\\.)*)")re");
    int found = 0;
    for (const auto& e : fs::recursive_directory_iterator(test::kSourceDir / "app")) {
        const std::string ext = e.path().extension().string();
        if ((ext != ".cpp" && ext != ".h") || e.path().string().find("/app/sfx/") != std::string::npos)
            continue;
        const QString source = QString::fromStdString(test::ReadWholeFile(e.path()));
        for (auto m = call.globalMatch(source); m.hasNext();) {
            QString text;
            for (auto l = literal.globalMatch(m.next().captured(1)); l.hasNext();)
                text += l.next().captured(1);
            text.replace("\\n", "\n").replace("\\t", "\t").replace("\\\"", "\"").replace("\\\\", "\\");
            ++found;
            EXPECT_TRUE(german.count(text))
                << e.path().filename().string() << ": \"" << text.toStdString() << "\"";
        }
    }
    EXPECT_GT(found, 200);
}

} // namespace
} // namespace kv
