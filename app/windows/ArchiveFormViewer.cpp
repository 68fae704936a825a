// The archive window's preview pane: the viewer in the "Preview" group, the timer that
// previews the focused entry half a second after the focus settles, the extraction for
// viewing into a folder of the private temporary folder, and the Preview tab's items.
#include <sys/stat.h>

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ArchiveFormEntries.h"
#include "app/windows/ArchiveFormViewer.h"
#include "app/windows/ViewerUnit.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

// FTimerIDViewer holds this while the timer is armed and 0 otherwise; WMTimer ignores every other
// id.
constexpr unsigned kViewerTimerId = 100;
constexpr int kViewerInterval = 500; // ms

// The preview type items and the viewer mode each sets.
struct TPreviewTypeItem {
    const char* name;
    const char* caption;
    int mode;
};
// Image and Media set the same viewer mode; dxBarSubItem34Popup tells them apart by asking the
// viewer whether it shows an image.
constexpr TPreviewTypeItem kPreviewTypes[] = {
    {"dxBarButton112", "&Text", vmodeText},         {"dxBarButton113", "&Image", vmodeMedia},
    {"dxBarButton114", "&Media", vmodeMedia},       {"dxBarButton115", "&Binary", vmodeBinary},
    {"dxBarButton117", "&Hex", vmodeHex},           {"dxBarButton118", "&Unicode", vmodeUnicode},
    {"dxBarButton119", "&RTF", vmodeRTF},           {"dxBarButton121", "None", vmodeNone},
    {"dxBarButton120", "WLX Plug-ins", vmodePlugin}};

// The items the viewer's mode shows and hides.
constexpr const char* kModeItems[] = {"dxBarCombo1",    "dxBarCombo2",    "dxBarButton98",  "dxBarButton99",
                                      "dxBarButton100", "dxBarButton101", "dxBarButton106", "dxBarButton107"};

// Uses lstat, so a symbolic link unpacked from an archive is refused instead of being followed to
// a file elsewhere.
bool IsRegular(const std::string& file) {
    struct stat st {};
    return !file.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A skin colour (stored as 0x00BBGGRR).
QColor SkinColour(int bgr) {
    // The lowest byte is red: 0x00FF8000 gives red 0, green 128 and blue 255.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// Restarts the preview timer when a mouse button is released over the list.
class TViewerMouseHook : public QObject {
public:
    TViewerMouseHook(TArchiveForm& form, QObject* parent) : QObject(parent), fForm(form) {}
    // A click on the row that is already current changes neither selection nor focus, so the
    // release itself has to restart the timer. The event is passed on, and the list still handles
    // it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) Guarded([this] { fForm.ViewerTimerStart(); });
        return QObject::eventFilter(watched, event);
    }

private:
    // The form passes itself as the hook's parent too, so the hook is deleted with the form it
    // refers to.
    TArchiveForm& fForm;
};

} // namespace

// ---------------------------------------------------------------------------
// The checks

bool viewersupported(const std::string& name, const std::string& size) {
    // Decides from name and size whether an entry is previewed without being asked for. The
    // refusals come first, then the size limit, then the extension lists.
    const TAppState& app = App();
    const std::string file =
        down(name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1));
    if (file == "pagefile.sys" || file == "hiberfil.sys" || app.smartviewer == 2) return false;
    // With no archive open the extension lists are not consulted.
    if (app.ZipFileW.empty()) return true;
    // The size limit belongs to the Smart mode (1); Always (0) skips it but still has to pass the
    // extension lists.
    if (!size.empty() && app.smartviewer == 1) {
        char* end = nullptr;
        // strtoll reports overflow through errno and does not reset it. A size that overflows or
        // has trailing text leaves the limit unapplied.
        errno = 0;
        const long long bytes = std::strtoll(size.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') {
            // Whole megabytes, rounded down: with a limit of 10, a file of 11534335 bytes counts
            // as 10 and passes, while one byte more counts as 11 and is refused. A limit of 0
            // means none.
            const long long megabytes = bytes / 1024 / 1024;
            if (app.maxviewersize != 0 && megabytes > app.maxviewersize) return false;
        }
    }
    const TATViewerOptions& o = ATViewerOptions();
    return SExtMatch(name, o.ExtRTF) || SExtMatch(name, o.ExtText) || SExtMatch(name, o.ExtMedia) ||
           SExtMatch(name, o.ExtImages) || SExtMatch(name, o.ExtWeb);
}

// Tells whether an extracted copy no longer matches its entry's date. A missing file gives false,
// so the caller tests for existence separately.
bool ismodified(const std::string& file, TDateTime date) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // An empty copy counts as changed whatever its date, so it is extracted again.
    if (st.st_size == 0) return true;
    const TDateTime copy = UnixDateToDos(static_cast<std::int64_t>(st.st_mtime));
    // Dates are in days, so 86400 turns the difference into seconds. Two seconds still count as
    // equal, since DOS times are stored in steps of two; three do not.
    return std::llabs(std::llround((copy - date) * 86400.0)) > 2;
}

// Gives the path an entry has below the preview folder, or an empty string when there is no folder
// yet or the safe-path routine refuses the name.
std::string ViewerFileOf(const std::string& folder, const std::string& entry) {
    std::string path;
    if (folder.empty() || !SafeEntryPath(folder, entry, path)) return {};
    return path;
}

// ---------------------------------------------------------------------------
// The viewer and its timer

void TArchiveForm::CreateViewer() {
    TAppState& app = App();
    auto* layout = qobject_cast<QVBoxLayout*>(cxGroupBox1->layout());
    if (!layout) layout = new QVBoxLayout(cxGroupBox1);
    layout->setContentsMargins(0, 0, 0, 0);
    ATViewer = new TATViewer(cxGroupBox1);
    ATViewer->setObjectName("ATViewer");
    layout->addWidget(ATViewer);
    // Each load reported by the viewer brings the Preview tab's items up to date.
    ATViewer->OnFileLoad = [this](TATViewer*) { Guarded([this] { ATViewerFileLoad(); }); };
    // Hidden before the first refresh, so that ATViewerFileLoad takes its short branch and marks
    // "None".
    ATViewer->hide();
    ATViewerFileLoad();
    if (app.viewviewer == 1) ATViewer->show();
    QFont font = ATViewer->TextFont();
    if (!app.VFONTNAME.empty()) font.setFamily(QString::fromStdString(app.VFONTNAME));
    // A size that is not a positive number is ignored and the viewer's own size stays.
    if (!app.VFONTSIZE.empty()) {
        bool ok = false;
        const int size = QString::fromStdString(app.VFONTSIZE).toInt(&ok);
        if (ok && size > 0) font.setPointSize(size);
    }
    ATViewer->SetTextFont(font);
    ATViewer->SetTextWrap(app.WORDWRAP == 1);
    // -1 means that no colour is set, and white is used.
    ATViewer->SetImageColor(app.lvcolor[15] == -1 ? QColor(Qt::white) : SkinColour(app.lvcolor[15]));
    if (dxBarCombo1) {
        // Without the blockers, filling the boxes would run their handlers, which set the font and
        // reload the viewer. Both boxes are made together, so testing one is enough.
        const QSignalBlocker b1(dxBarCombo1), b2(dxBarCombo2);
        dxBarCombo1->setCurrentText(font.family());
        dxBarCombo2->setCurrentText(QString::number(font.pointSize()));
    }
    TATViewerOptions& o = ATViewerOptions();
    // viewersupported matches entry names against these shared lists.
    o.ExtText = avf1;
    o.ExtRTF = avf2;
    o.ExtImages = avf3;
    o.ExtMedia = avf4;
    o.ExtWeb = avf5;
}

// Starts the half second over again. Moving quickly down the list therefore previews the row where
// it stops, not each row passed.
void TArchiveForm::ViewerTimerStart() {
    ViewerTimerKill();
    if (!fViewerTimer) return;
    fViewerTimer->start(kViewerInterval);
    FTimerIDViewer = kViewerTimerId;
}

void TArchiveForm::ViewerTimerKill() {
    if (FTimerIDViewer != 0 && fViewerTimer) fViewerTimer->stop();
    FTimerIDViewer = 0;
}

// Previews the focused entry: it checks name and size, reuses the extracted copy if it still
// matches, otherwise extracts anew, and hands the file to the viewer.
void TArchiveForm::WMTimer(unsigned id) {
    TAppState& app = App();
    // While the program starts or an operation runs the timer keeps ticking: the preview waits.
    if (id != kViewerTimerId || app.Once || app.arc_working || TOperationRunner::Busy()) return;
    // The timer repeats by itself, so it is stopped here, once the preview can really go ahead.
    ViewerTimerKill();
    if (!ATViewer) return;
    const QModelIndex current = fSelection->currentIndex();
    TEntryTable& t = *app.table;
    if (app.ZipFileW.empty() || PickedRows().empty() || !current.isValid() || current.row() >= t.NrFiles()) {
        OpenViewer({});
        return;
    }
    // The list counts rows from 0 and the table from 1.
    const TFile& f = t.files(current.row() + 1);
    const std::string name(f.name);
    if (!name.empty() && name.back() == '/') return; // a folder row keeps the preview
    const std::string entry = t.PathOf(f) + name;
    const TDateTime date = f.Date;
    if (!viewersupported(name, SizeText(f.size))) {
        // Must come before the fields below are set, because opening an empty name clears
        // fViewerEntry.
        OpenViewer({});
        // A preview type chosen by hand can still extract and show it.
        fViewerEntry = entry;
        fViewerArchive = app.ZipFileW;
        lastviewerfile = ViewerFileOf(viewertempw, entry);
        return;
    }
    // Set before the extraction, since PrepareSelectedForView builds lastviewerfile from it.
    fViewerEntry = entry;
    fViewerArchive = app.ZipFileW;
    const std::string target = ViewerFileOf(viewertempw, entry);
    bool failed = false;
    if (target.empty() || !IsRegular(target) || ismodified(target, date))
        failed = PrepareSelectedForView(true, {});
    // The path is built again because an extraction moves viewertempw to a new folder; the earlier
    // target would still point into the old one.
    if (!failed) OpenViewer(ViewerFileOf(viewertempw, entry));
}

// Extracts the picked rows for viewing and returns true on failure. An empty folder argument makes
// a new preview folder and moves viewertempw there; OpenClick passes a folder of its own, which
// leaves the preview's folder alone.
bool TArchiveForm::PrepareSelectedForView(bool usefolders, std::string folder) {
    TAppState& app = App();
    if (folder.empty()) {
        // Always a new folder, so no stale copy of an earlier preview is ever shown.
        folder = NewTempFolder();
        if (folder.empty()) return true;
        folder = _AppendDirTail(folder);
        viewertempw = folder;
        AddTempFile(folder);
        lastviewerfile = fViewerEntry.empty() ? std::string() : ViewerFileOf(viewertempw, fViewerEntry);
    }
    const std::vector<std::string> entries = PickedEntryList();
    // Nothing to extract, for instance with just the up row picked, counts as failure.
    if (entries.empty()) return true;
    // Cleared because the return value is read from it after the extraction.
    app.error = 0;
    SetProgress(0, true);
    // Ends the progress display even when the extraction throws.
    struct THide {
        TArchiveForm& w;
        ~THide() { w.SetProgress(100, false); }
    } hide{*this};
    fMain.ExtractFiles(app.ZipFileW, folder, entries, true, usefolders, false, "/");
    return app.error != 0;
}

// Shows a file, or empties the pane when the name is empty, which also forgets the entry. In the
// Disabled mode (2) it returns before changing any field, so callers cannot rely on it to clear
// them.
void TArchiveForm::OpenViewer(const std::string& Viewer) {
    // The name is the file the extraction wrote (through the one safe-path routine), used
    // as it is.
    if (App().smartviewer == 2 || !ATViewer) return;
    ATViewer->setUpdatesEnabled(false);
    // Stored before the viewer opens the file, because ATViewerFileLoad reads it to decide which
    // items to show.
    lastviewerfile = Viewer;
    if (Viewer.empty()) fViewerEntry.clear();
    try {
        ATViewer->SetResourceRoot(QString::fromStdString(viewertempw));
        // A missing file or a link opens as nothing, yet lastviewerfile keeps the name, and
        // PreviewTypeClick can extract it again.
        ATViewer->Open(!Viewer.empty() && IsRegular(Viewer) ? QString::fromStdString(Viewer) : QString());
    } catch (...) {
        // An error in the viewer ends here with a blank title, so updates are switched on again
        // below.
        cxGroupBox1->setTitle(QString());
    }
    ATViewer->setUpdatesEnabled(true);
    ATViewer->update();
}

// Empties the preview when its entry is not in the table now shown, for example after another
// archive was opened.
void TArchiveForm::ViewerAfterListing() {
    if (!ATViewer || (lastviewerfile.empty() && fViewerEntry.empty() && ATViewer->FileName().isEmpty()))
        return;
    const TAppState& app = App();
    bool listed = false;
    // The archive has to match as well: the same entry name in another archive is a different
    // file.
    if (!fViewerEntry.empty() && fViewerArchive == app.ZipFileW && app.table) {
        const TEntryTable& t = *app.table;
        for (int r = 1; r <= t.NrFiles() && !listed; ++r) {
            const TFile& f = t.files(r);
            listed = t.PathOf(f) + std::string(f.name) == fViewerEntry;
        }
    }
    if (listed) return;
    // OpenViewer leaves a disabled preview alone; the entry goes in any case.
    if (App().smartviewer == 2) ATViewer->Open(QString());
    OpenViewer({});
    fViewerEntry.clear();
    fViewerArchive.clear();
    lastviewerfile.clear();
}

// Brings the Preview tab's items into line with the viewer's state. Items of every mode are hidden
// first, then those of the current one are shown; modes other than text and media show none.
void TArchiveForm::ATViewerFileLoad() {
    if (!ATViewer) return;
    if (ATViewer->isHidden()) {
        if (QAction* none = Items["dxBarButton121"]) none->setChecked(true);
        return;
    }
    cxGroupBox1->show();
    if (!Items["dxBarButton100"]) return; // before the Preview tab is wired
    Items["dxBarButton100"]->setChecked(ATViewer->TextWrap());
    for (const char* item : kModeItems)
        Items[item]->setVisible(false);
    // With no file open the items stay hidden.
    if (lastviewerfile.empty()) return;
    if (ATViewer->Mode() == vmodeText) {
        for (const char* item :
             {"dxBarCombo1", "dxBarCombo2", "dxBarButton98", "dxBarButton99", "dxBarButton100"})
            Items[item]->setVisible(true);
    } else if (ATViewer->Mode() == vmodeMedia) {
        Items["dxBarButton101"]->setVisible(true);
        Items["dxBarButton101"]->setChecked(ATViewer->MediaFit());
        Items["dxBarButton107"]->setVisible(ATViewer->IsImage());
        Items["dxBarButton106"]->setVisible(ATViewer->IsImage());
    }
}

// ---------------------------------------------------------------------------
// The Preview tab

void TArchiveForm::WirePreview() {
    fViewerTimer = new QTimer(this);
    fViewerTimer->setObjectName("ViewerTimer");
    // The id is read when the timer fires, so a timeout arriving after a stop passes 0 and is
    // ignored.
    connect(fViewerTimer, &QTimer::timeout, this, [this] { Guarded([this] { WMTimer(FTimerIDViewer); }); });
    // Selection and focus can change separately, so both restart the timer. When one action
    // changes both, the second restart merely begins the wait again.
    connect(fSelection, &QItemSelectionModel::selectionChanged, this, [this] { ViewerTimerStart(); });
    connect(fSelection, &QItemSelectionModel::currentChanged, this, [this] { ViewerTimerStart(); });
    auto* hook = new TViewerMouseHook(*this, this);
    // Item views receive mouse events on their viewport, so a filter on the view itself would miss
    // the release.
    ListView->viewport()->installEventFilter(hook);
    IconView->viewport()->installEventFilter(hook);

    auto* bar = findChild<QToolBar*>("dxRibbon1Tab3");
    for (const char* name :
         {"dxBarLargeButton22", "dxbarsubitem34", "dxbarsubitem35", "dxBarButton98", "dxBarButton99",
          "dxBarButton100", "dxBarButton101", "dxBarButton106", "dxBarButton107"})
        QObject::disconnect(Items[name], &QAction::triggered, this, nullptr);
    // The body is captured by value, since it runs long after this function has returned.
    const auto on = [this](const char* name, auto body) {
        connect(Items[name], &QAction::triggered, this, [body] { Guarded(body); });
    };
    on("dxBarLargeButton22", [this] { dxBarLargeButton22Click(); });

    // Select Preview Type: one radio group; the plug-in item is never shown.
    auto* types = new QMenu(this);
    types->setObjectName("dxbarsubitem34Menu");
    // The group is exclusive: checking one item clears the rest, which dxBarSubItem34Popup and
    // ATViewerFileLoad rely on.
    auto* group = new QActionGroup(types);
    for (const TPreviewTypeItem& t : kPreviewTypes) {
        QAction* a = types->addAction(LoadResString(t.caption));
        a->setObjectName(t.name);
        a->setCheckable(true);
        group->addAction(a);
        Items[t.name] = a;
        const int mode = t.mode;
        connect(a, &QAction::triggered, this, [this, mode] { Guarded([&] { PreviewTypeClick(mode); }); });
        if (mode == vmodePlugin) a->setVisible(false);
    }
    Items["dxbarsubitem34"]->setMenu(types);
    connect(types, &QMenu::aboutToShow, this, [this] { Guarded([this] { dxBarSubItem34Popup(); }); });

    // Preview Mode.
    auto* modes = new QMenu(this);
    modes->setObjectName("dxbarsubitem35Menu");
    auto* modeGroup = new QActionGroup(modes);
    // The position is the value stored in smartviewer: 0 Always, 1 Smart, 2 Disabled. Reordering
    // would change what saved and compared values mean.
    const std::pair<const char*, const char*> modeItems[] = {
        {"dxBarButton122", "Always"}, {"dxBarButton123", "Smart"}, {"dxBarButton124", "Disabled"}};
    for (int i = 0; i < 3; ++i) {
        QAction* a = modes->addAction(LoadResString(modeItems[i].second));
        a->setObjectName(modeItems[i].first);
        a->setCheckable(true);
        modeGroup->addAction(a);
        Items[modeItems[i].first] = a;
        connect(a, &QAction::triggered, this, [this, i] { Guarded([&] { SetPreviewMode(i); }); });
    }
    Items["dxbarsubitem35"]->setMenu(modes);
    connect(modes, &QMenu::aboutToShow, this, [this] {
        const int m = App().smartviewer;
        // A value outside the three modes leaves the marks as they are.
        if (m >= 0 && m <= 2)
            Items[m == 0 ? "dxBarButton122" : m == 1 ? "dxBarButton123" : "dxBarButton124"]->setChecked(true);
    });
    for (const char* name : {"dxbarsubitem34", "dxbarsubitem35"})
        if (bar)
            if (auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(Items[name])))
                b->setPopupMode(QToolButton::InstantPopup);

    // Font name and size.
    dxBarCombo1 = new QComboBox(this);
    dxBarCombo1->setObjectName("dxBarCombo1");
    dxBarCombo1->setEditable(true);
    dxBarCombo1->setFixedWidth(119);
    dxBarCombo1->addItems(QFontDatabase::families());
    dxBarCombo2 = new QComboBox(this);
    dxBarCombo2->setObjectName("dxBarCombo2");
    dxBarCombo2->setEditable(true);
    dxBarCombo2->setFixedWidth(40);
    dxBarCombo2->addItems({"8", "9", "10", "11", "12", "14", "16", "24", "28"});
    if (bar) {
        // Both boxes go in before the same button, so the order becomes name, size, button. The
        // returned actions are kept because a widget in a toolbar is shown and hidden through its
        // action.
        Items["dxBarCombo1"] = bar->insertWidget(Items["dxBarButton98"], dxBarCombo1);
        Items["dxBarCombo2"] = bar->insertWidget(Items["dxBarButton98"], dxBarCombo2);
    } else {
        // Without a toolbar, plain actions take their places, so the loops over kModeItems still
        // find something to hide.
        Items["dxBarCombo1"] = new QAction(this);
        Items["dxBarCombo2"] = new QAction(this);
    }
    // The box is editable, so this runs on each keystroke with a half-typed family name; errors
    // from the viewer are dropped quietly.
    connect(dxBarCombo1, &QComboBox::currentTextChanged, this, [this](const QString& family) {
        if (!ATViewer) return;
        try {
            QFont f = ATViewer->TextFont();
            f.setFamily(family);
            ATViewer->SetTextFont(f);
            ATViewer->Reload();
        } catch (...) {
        }
    });
    connect(dxBarCombo2, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        bool ok = false;
        const int size = text.toInt(&ok);
        // Accepts 1 to 400. Empty or non-numeric text while typing leaves the font alone.
        if (!ATViewer || !ok || size <= 0 || size > 400) return;
        Guarded([&] {
            QFont f = ATViewer->TextFont();
            f.setPointSize(size);
            ATViewer->SetTextFont(f);
            ATViewer->Reload();
        });
    });

    Items["dxBarButton98"]->setText(QString());
    Items["dxBarButton98"]->setToolTip(LoadResString("Larger Font"));
    Items["dxBarButton99"]->setText(QString());
    Items["dxBarButton99"]->setToolTip(LoadResString("Smaller Font"));
    Items["dxBarButton98"]->setIcon(QIcon::fromTheme("zoom-in-symbolic"));
    Items["dxBarButton99"]->setIcon(QIcon::fromTheme("zoom-out-symbolic"));
    Items["dxBarButton100"]->setToolTip(LoadResString("Word Wrap"));
    on("dxBarButton98", [this] { FontSizeStep(2); });
    on("dxBarButton99", [this] { FontSizeStep(-2); });
    Items["dxBarButton100"]->setCheckable(true);
    // The mark is read back from the viewer, so it follows the real state and not the click.
    on("dxBarButton100", [this] {
        if (!ATViewer) return;
        ATViewer->SetTextWrap(!ATViewer->TextWrap());
        Items["dxBarButton100"]->setChecked(ATViewer->TextWrap());
    });
    Items["dxBarButton101"]->setCheckable(true);
    on("dxBarButton101", [this] {
        if (!ATViewer) return;
        ATViewer->SetMediaFit(!ATViewer->MediaFit());
        Items["dxBarButton101"]->setChecked(ATViewer->MediaFit());
    });
    on("dxBarButton107", [this] {
        if (ATViewer) ATViewer->ImageScaleInc();
        // Scaling may affect the fit setting, so the mark is refreshed from the viewer.
        Items["dxBarButton101"]->setChecked(ATViewer && ATViewer->MediaFit());
    });
    on("dxBarButton106", [this] {
        if (ATViewer) ATViewer->ImageScaleDec();
        Items["dxBarButton101"]->setChecked(ATViewer && ATViewer->MediaFit());
    });
    // Hidden until a viewer's mode shows them.
    for (const char* item : kModeItems)
        Items[item]->setVisible(false);
}

// Steps the text size and copies the result into the size box. Growing has no upper limit here;
// shrinking stops at 7, so 10 goes to 8, 8 to 6, and 6 stays.
void TArchiveForm::FontSizeStep(int delta) {
    if (!ATViewer) return;
    QFont f = ATViewer->TextFont();
    // A font sized in pixels reports a point size of -1; 9 is used as the starting point then.
    const int size = f.pointSize() > 0 ? f.pointSize() : 9;
    if (delta > 0)
        f.setPointSize(size + delta);
    else if (size > 7)
        f.setPointSize(size + delta);
    ATViewer->SetTextFont(f);
    ATViewer->Reload();
    // The size box's handler would otherwise set the font and reload a second time.
    const QSignalBlocker block(dxBarCombo2);
    dxBarCombo2->setCurrentText(QString::number(ATViewer->TextFont().pointSize()));
}

// Switches the preview pane on or off and keeps the choice in viewviewer. Turning it on empties
// the viewer and starts the timer, which then loads the focused entry.
void TArchiveForm::dxBarLargeButton22Click() {
    TAppState& app = App();
    if (app.viewviewer != 1) {
        app.viewviewer = 1;
        Items["dxBarLargeButton22"]->setChecked(true);
        ViewerGroup->show();
        OpenViewer({});
        ViewerTimerStart();
    } else {
        app.viewviewer = 0;
        Items["dxBarLargeButton22"]->setChecked(false);
        ViewerGroup->hide();
        if (ATViewer) OpenViewer({});
    }
}

// Shows the current entry in a type chosen by hand, even one that viewersupported turned down:
// WMTimer left its name in fViewerEntry, and the file is extracted here if it is not on disk.
void TArchiveForm::PreviewTypeClick(int mode) {
    if (!ATViewer) return;
    if (mode == vmodeNone) {
        // Passed as a copy, because OpenViewer takes a reference and writes to this very field.
        if (!lastviewerfile.empty()) OpenViewer(std::string(lastviewerfile));
        ATViewer->show();
        ATViewer->SetMode(vmodeNone);
        return;
    }
    if (lastviewerfile.empty() && fViewerEntry.empty()) return;
    if (!IsRegular(lastviewerfile)) {
        // Kept aside so that the path below is built from the entry meant at the click, whatever
        // happens during the extraction.
        const std::string entry = fViewerEntry;
        if (PrepareSelectedForView(true, {})) return;
        fViewerEntry = entry;
        lastviewerfile = ViewerFileOf(viewertempw, entry);
    }
    if (!lastviewerfile.empty()) {
        const std::string entry = fViewerEntry;
        OpenViewer(std::string(lastviewerfile));
        fViewerEntry = entry;
    }
    ATViewer->show();
    // Set after the file is open, so the chosen type has the last word.
    ATViewer->SetMode(static_cast<TATViewerMode>(mode));
}

// Marks the type in use just before the menu shows; a hidden or empty viewer counts as "None".
void TArchiveForm::dxBarSubItem34Popup() {
    if (!ATViewer || ATViewer->isHidden() || ATViewer->FileName().isEmpty()) {
        Items["dxBarButton121"]->setChecked(true);
        return;
    }
    switch (ATViewer->Mode()) {
    case vmodeText: Items["dxBarButton112"]->setChecked(true); break;
    case vmodeBinary: Items["dxBarButton115"]->setChecked(true); break;
    case vmodeHex: Items["dxBarButton117"]->setChecked(true); break;
    case vmodeUnicode: Items["dxBarButton118"]->setChecked(true); break;
    case vmodeRTF: Items["dxBarButton119"]->setChecked(true); break;
    case vmodeNone: Items["dxBarButton121"]->setChecked(true); break;
    case vmodeMedia:
        Items[ATViewer->IsImage() ? "dxBarButton113" : "dxBarButton114"]->setChecked(true);
        break;
    case vmodePlugin: Items["dxBarButton120"]->setChecked(true); break;
    default: break; // web: the marks stay as they are
    }
}

void TArchiveForm::SetPreviewMode(int mode) {
    // Emptied before the mode is stored, since OpenViewer does nothing once smartviewer is 2 and
    // the old preview would stay on screen.
    if (mode == 2) OpenViewer({});
    App().smartviewer = mode;
}

} // namespace kv
