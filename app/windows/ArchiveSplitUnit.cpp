/*
 * Builds the split page and runs a split from it. The free functions turn the page's raw input
 * into bytes, a naming mode and a file name without touching a widget; OKButtClick calls them,
 * checks the results one after another and stops at the first refusal. What passes goes into the
 * member ArchiveSplitter1, whose Activate runs on a TOperationRunner worker while the page is
 * disabled. Its events collect errors and volume names in locals of OKButtClick, which are shown
 * after the run. The constructor makes widgets without texts, so FormCreate has to run before the
 * page is shown.
 */
#include "app/windows/ArchiveSplitUnit.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/OperationRunner.h"
#include "app/ProgressUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/PageHost.h"
#include "engine/nbkConsts.h"
#include "platform/Drives.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}

// Indexed by the item number of SpanningMode, so the order and count must match the texts
// FormCreate adds: item 2, "Zip 100 Disk", gives 100000000 bytes.
constexpr std::int64_t kPresetSizes[] = {1228800,   1457664,   100000000, 200000000,
                                         665600000, 716800000, 4698000000};
// In bytes, and tested against typed sizes only, as the presets are all larger. In whole kB the
// smallest accepted entry is 98 (100352 bytes); 97 gives 99328 and is refused.
constexpr std::int64_t kSmallestVolume = 100000;

// The folder of a path with its trailing '/', or empty.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

std::int64_t SplitPresetSize(int index) {
    // Covers -1 too, the index a combo box reports when no item is current.
    if (index < 0 || index >= static_cast<int>(std::size(kPresetSizes))) return -1;
    return kPresetSizes[index];
}

// "1440" gives 1440 * 1024 = 1474560. "0" is a valid number here and returns 0; OKButtClick turns
// it away later as too small, with a different message than for -1.
std::int64_t SplitTypedSize(const QString& text) {
    if (text.isEmpty()) return -1;
    std::int64_t kb = 0;
    // The largest kB count whose product with 1024 still fits, so the multiplication at the end
    // cannot overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1024;
    for (QChar c : text) {
        // Signs, spaces and decimal points fail here as well, so "1.5" is an error and not 1 or
        // 15.
        if (c < '0' || c > '9') return -1;
        const int digit = c.unicode() - '0';
        // Tested before the digit is added: kb * 10 + digit <= kLimit holds exactly when kb <=
        // (kLimit - digit) / 10 in whole numbers. Testing afterwards would be too late, since
        // signed overflow is undefined.
        if (kb > (kLimit - digit) / 10) return -1;
        kb = kb * 10 + digit;
    }
    return kb * 1024;
}

// Items 0 and 1 both give mode 1, and so does -1 for no selection; item 2 gives mode 2.
std::uint8_t SplitSpanMode(int item) {
    return item == 2 ? 2 : 1;
}

// An empty name and one ending in '/' come back unchanged, as there is no file name to extend.
std::string SplitTargetName(const std::string& typed) {
    if (typed.empty() || typed.back() == '/') return typed;
    const std::size_t slash = typed.rfind('/');
    // The dot is looked for in the file part only: "/tmp/v1.2/set" becomes "/tmp/v1.2/set.zip"
    // although its folder has a dot.
    const std::string file = slash == std::string::npos ? typed : typed.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".set" becomes ".set.zip". Any other
    // dot counts, and "set.old" stays as it is.
    return dot == std::string::npos || dot == 0 ? typed + ".zip" : typed;
}

TSplitArchiveForm::TSplitArchiveForm(TMainFormBase& main, QWidget* parent) : QWidget(parent), fMain(main) {
    setObjectName("SplitArchiveForm");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    // Label, edit and button are references to the member pointers, so each call fills in three
    // members. The names are the Qt object names in that same order.
    const auto fileRow = [&](QLabel*& label, QLineEdit*& edit, QPushButton*& button, const char* names[3]) {
        label = new QLabel(this);
        label->setObjectName(names[0]);
        layout->addWidget(label);
        auto* row = new QHBoxLayout;
        edit = new QLineEdit(this);
        edit->setObjectName(names[1]);
        label->setBuddy(edit);
        row->addWidget(edit, 1);
        button = new QPushButton("...", this);
        button->setObjectName(names[2]);
        button->setFixedWidth(40);
        row->addWidget(button);
        layout->addLayout(row);
    };
    const char* source[3] = {"Label1", "FromArc", "Button1"};
    const char* target[3] = {"Label2", "ToArc", "Button2"};
    fileRow(Label1, FromArc, Button1, source);
    fileRow(Label2, ToArc, Button2, target);

    auto* boxes = new QHBoxLayout;
    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName("GroupBox1");
    auto* sizeLayout = new QVBoxLayout(GroupBox1);
    Label4 = new QLabel(GroupBox1);
    Label4->setObjectName("Label4");
    sizeLayout->addWidget(Label4);
    SpanningMode = new QComboBox(GroupBox1);
    SpanningMode->setObjectName("SpanningMode");
    SpanningMode->setEditable(true);
    // Text typed and confirmed with Enter must not become an item, or the item numbers would no
    // longer match kPresetSizes.
    SpanningMode->setInsertPolicy(QComboBox::NoInsert);
    Label4->setBuddy(SpanningMode);
    sizeLayout->addWidget(SpanningMode);
    boxes->addWidget(GroupBox1, 1);
    ElGroupBox1 = new QGroupBox(this);
    ElGroupBox1->setObjectName("ElGroupBox1");
    auto* modeLayout = new QVBoxLayout(ElGroupBox1);
    ComboBox4 = new QComboBox(ElGroupBox1);
    ComboBox4->setObjectName("ComboBox4");
    modeLayout->addWidget(ComboBox4);
    modeLayout->addStretch(1);
    boxes->addWidget(ElGroupBox1, 1);
    layout->addLayout(boxes);
    layout->addStretch(1);

    const TPageButtons buttons = AddPageButtons(this, layout, "cxButton2", "cxButton1", "OKButt");
    cxButton2 = buttons.Help;
    cxButton1 = buttons.Close;
    OKButt = buttons.Main;

    // Only a starting value; OKButtClick sets the chosen size before each run.
    ArchiveSplitter1.SetPartSize(65536);
    BindProgress();

    // Qt does not support exceptions leaving a slot, so each handler runs inside Guarded.
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
    connect(OKButt, &QPushButton::clicked, this, [this] { Guarded([this] { OKButtClick(); }); });
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
}

TSplitArchiveForm::~TSplitArchiveForm() = default;

// Resets both names, the size and the mode, so nothing typed earlier survives. SetFileName must be
// set before the call: it fills the two names and decides whether Close and Help are visible.
void TSplitArchiveForm::FormCreate() {
    App().myhelpfile = "menu-writemulti.html";
    FromArc->setText(QString::fromStdString(SetFileName));
    ToArc->setText(SetFileName.empty() ? QString()
                                       : QString::fromStdString(FolderOf(SetFileName) + "Spanned.zip"));
    Label1->setText(Res("&Single archive to span:"));
    Label2->setText(Res("Directory and s&panned archive name:"));
    GroupBox1->setTitle(Res(" Si&ze "));
    Label4->setText(Res("Select or enter the volume size (in kB):"));
    ElGroupBox1->setTitle(Res(" &Mode "));
    // Cleared first because the page is kept and prepared again; without it the items would pile
    // up with each call.
    SpanningMode->clear();
    SpanningMode->addItems({Res("1.2 MB"), Res("1.44 MB - 3.5") + "\"", Res("Zip 100 Disk"),
                            Res("Zip 250 Disk"), Res("CD-ROM (650 MB)"), Res("CD-ROM (700 MB)"),
                            Res("DVD (4.7 GB)")});
    ComboBox4->clear();
    ComboBox4->addItems({Res("PkZip 4.5 Compatible"), Res("PkZip/QX 7.0 Compatible"),
                         Res("%APPNAME% (older versions) Compatible")});
    OKButt->setText(Res("&Start").toUpper());
    cxButton1->setText(Res("&Close").toUpper());
    cxButton2->setText(Res("&Help").toUpper());
    StyleMainButton(OKButt);
    cxButton1->setVisible(!SetFileName.empty());
    cxButton2->setVisible(!SetFileName.empty());
    ComboBox4->setCurrentIndex(0);
    SpanningMode->setCurrentIndex(2);
    ComboBox4->setEnabled(true);
}

void TSplitArchiveForm::Button1Click() {
    int filterIndex = 1;
    const QString chosen =
        AppSeams().OpenFileName(this, Res("Locate multi-volume archive..."),
                                QString::fromStdString(FolderOf(FromArc->text().toStdString())),
                                Res("ZIP files") + "|*.zip", filterIndex);
    if (chosen.isEmpty()) return;
    FromArc->setText(chosen);
    // A new source also replaces the target, even one typed by hand: choosing "/data/a.zip"
    // proposes "/data/Spanned.zip".
    ToArc->setText(QString::fromStdString(FolderOf(chosen.toStdString()) + "Spanned.zip"));
}

void TSplitArchiveForm::Button2Click() {
    int filterIndex = 1;
    QString chosen = AppSeams().OpenFileName(this, Res("Where to put the merged archive..."),
                                             QString::fromStdString(FolderOf(ToArc->text().toStdString())),
                                             Res("ZIP files") + "|*.zip", filterIndex);
    // An empty name means the dialog was cancelled; the old target stays.
    if (chosen.isEmpty()) return;
    // Limits in characters count code points.
    if (chosen.toUcs4().size() >= 255) {
        Refuse(Res("Too long filename."));
        return;
    }
    ToArc->setText(QString::fromStdString(SplitTargetName(chosen.toStdString())));
}

void TSplitArchiveForm::Refuse(const QString& text) {
    AppSeams().MessageBox(this, text, ProductCaption(), mtError, mbOK);
}

// The checks run from cheap ones on the texts to those that need the splitter to have the source.
// Each refusal returns before Activate, so no run starts with a rejected setting.
void TSplitArchiveForm::OKButtClick() {
    TAppState& app = App();
    const QString sizeText = SpanningMode->currentText();
    const int item = SpanningMode->currentIndex();
    // A size item is chosen when the box shows an item's text; anything else was typed.
    const bool typed = item < 0 || SpanningMode->itemText(item) != sizeText;
    // A typed size may be -1 here and is refused just below. A preset cannot be, since an untyped
    // item has an index from the list.
    std::int64_t partSize = typed ? SplitTypedSize(sizeText) : SplitPresetSize(item);
    if (typed) {
        app.error = partSize < 0 ? 1 : 0;
        if (app.error) {
            Refuse(Res("Error in custom sizes for ZIP volumes."));
            return;
        }
    }
    const std::string target = SplitTargetName(ToArc->text().toStdString());
    // Writes the completed name back, so the field shows the name that is really used.
    if (!target.empty() && target != ToArc->text().toStdString())
        ToArc->setText(QString::fromStdString(target));
    platform::TDriveInfo drive;
    // When Inspect returns false nothing is known of the drive, and the check is passed over.
    if (!target.empty() && platform::Drives().Inspect(target, drive) &&
        (drive.Removable || drive.Kind == platform::TDriveKind::Removable)) {
        Refuse(Res("You can use only \"Automatic\" spanning mode on removable drives."));
        return;
    }
    const std::string source = FromArc->text().toStdString();
    if (!NameIsFormat(source, "ZIP")) {
        Refuse(Res("This operation can only be performed on ZIP files."));
        return;
    }
    // The splitter's refusals are shown once the run has ended.
    std::mutex lock;
    // Filled by the splitter's events, which come on the worker during the run, hence the lock. It
    // is declared before the restore object and so is still alive when that object clears OnError.
    std::vector<QString> errors;
    ArchiveSplitter1.OnError = [&](TObject*, const std::string& file, const std::string& extended,
                                   const std::string&, std::int32_t code) {
        // Gives "message: extended", then the file on a line of its own with the code in brackets
        // behind it; empty parts are left out.
        std::string text(EngineMessage(code));
        if (!extended.empty()) text += ": " + extended;
        if (!file.empty()) text += "\n" + file;
        const std::lock_guard<std::mutex> guard(lock);
        errors.push_back(QString::fromStdString(text) + " (" + QString::number(code) + ")");
    };
    // Whatever way the handler ends, the page and the splitter's events are as before.
    struct TRestore {
        TSplitArchiveForm& f;
        ~TRestore() {
            f.fMain.HideProgress();
            f.setEnabled(true);
            f.ArchiveSplitter1.OnError = nullptr;
            f.ArchiveSplitter1.OnSplitNewVolume = nullptr;
            // The run's OnProgress refers to the local runner, so it has to be replaced before the
            // splitter, a member that outlives this call, can report again.
            f.BindProgress();
        }
    } restore{*this};
    ArchiveSplitter1.SetArchiveFile(source);
    ArchiveSplitter1.SetTempDir(app.tempw);
    // ArcType is asked only after SetArchiveFile, as the answer concerns that file.
    if (ArchiveSplitter1.ArcType() == atZipDS || ArchiveSplitter1.ArcType() == atZipMV) {
        Refuse(Res("The file is already a multi-volume archive."));
        return;
    }
    if (typed && partSize < kSmallestVolume) {
        Refuse(Res("Split size too small."));
        return;
    }

    ArchiveSplitter1.SplitArchiveFile = target;
    ArchiveSplitter1.SpanMode = SplitSpanMode(ComboBox4->currentIndex());
    std::vector<std::string> volumes;
    ArchiveSplitter1.OnSplitNewVolume = [&](TObject*, std::int32_t, const std::string& name) {
        const std::lock_guard<std::mutex> guard(lock);
        volumes.push_back(name);
    };
    ArchiveSplitter1.SetPartType(ptOtherSize);
    ArchiveSplitter1.SetPartSize(partSize);
    // The splitter works on the operation's worker; its progress reaches the progress window,
    // whose Cancel stops it at its next event.
    TOperationRunner runner;
    // Called on the worker, where widgets must not be touched, so the percentages are copied into
    // a closure and posted through the runner. BindProgress's direct handler is replaced for the
    // length of the run.
    ArchiveSplitter1.OnProgress = [&](TObject*, std::uint8_t byFile, std::uint8_t byArchive) {
        if (runner.Cancelled()) ArchiveSplitter1.SetCancel(true);
        runner.Post(TOperationRunner::kPostProgress,
                    [this, byFile, byArchive] { ArchiveSplitter1Progress(byFile, byArchive); });
    };
    // A disabled page takes no clicks, so a second Start cannot change ArchiveSplitter1 while the
    // worker uses it.
    setEnabled(false);
    fMain.ShowProgress();
    runner.Run([&] { ArchiveSplitter1.Activate(); });
    // Done here and not left to the restore object, so that the progress window is gone and the
    // page usable before a message box opens.
    fMain.HideProgress();
    setEnabled(true);
    // A cancel needs no words.
    if (runner.Cancelled()) return;
    if (!errors.empty()) {
        // Only the first error is shown, and volumes already reported are then not listed.
        Refuse(errors.front());
        return;
    }
    if (!volumes.empty()) ShowVolumes(volumes);
}

// Needs at least one volume, because front() and back() are read; the caller checks this. The
// folder is taken from the first name.
void TSplitArchiveForm::ShowVolumes(const std::vector<std::string>& volumes) {
    // The count goes in first and the folder last, so a "%1" in a folder's name is not taken for a
    // place to fill.
    QString text = Res("The archive was split into %1 volumes in %2:")
                       .arg(volumes.size())
                       .arg(QString::fromStdString(FolderOf(volumes.front())));
    // A long set names its first and last volumes.
    const std::size_t shown = volumes.size() <= 12 ? volumes.size() : 10;
    for (std::size_t i = 0; i < shown; ++i)
        text += "\n" + QFileInfo(QString::fromStdString(volumes[i])).fileName();
    // With 12 volumes all are named; with 40 the first ten, a line of dots and the fortieth.
    if (shown < volumes.size())
        text += "\n...\n" + QFileInfo(QString::fromStdString(volumes.back())).fileName();
    AppSeams().MessageBox(this, text, ProductCaption(), mtInformation, mbOK);
}

// The handler for calls outside a run: it updates the window directly on the calling thread.
void TSplitArchiveForm::BindProgress() {
    ArchiveSplitter1.OnProgress = [this](TObject*, std::uint8_t byFile, std::uint8_t byArchive) {
        ArchiveSplitter1Progress(byFile, byArchive);
    };
}

void TSplitArchiveForm::ArchiveSplitter1Progress(std::uint8_t, std::uint8_t byArchive) {
    // The progress window may not exist, and an unchanged percentage is skipped to spare needless
    // updates. The share of the single file is not used.
    if (ProgressForm && ProgressForm->Percent() != byArchive) ProgressForm->SetPercent(byArchive);
}

void TSplitArchiveForm::cxButton1Click() {
    // Hidden, not destroyed: the page is kept for its next opening, when FormCreate points the
    // help file at this page again.
    hide();
    App().myhelpfile = "main.html";
}

void TSplitArchiveForm::cxButton2Click() {
    show_help(App().myhelpfile);
}

} // namespace kv
