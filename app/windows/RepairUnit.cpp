/*
 * Repairs a broken ZIP archive and reports how many of its files were sound. StartButtClick
 * derives the output name, asks before overwriting, and runs TZipFix on a worker through
 * TOperationRunner. Names found there wait in a locked list until drain passes them to the
 * counters and the status line; progress and cancelling go through the same runner. The totals are
 * complete only after the last drain, which comes before the result message. FormCreate and
 * ClosePage both depend on SetFileName.
 */
#include "app/windows/RepairUnit.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/OperationRunner.h"
#include "app/ProgressUnit.h"
#include "app/QXStrings.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/PageHost.h"
#include "engine/nbkConsts.h"
#include "platform/CodePages.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}

QString Upper(const char* english) {
    return Res(english).toUpper();
}

// Format with each "%d" replaced by the next number, in order.
QString FormatNumbers(QString format, std::initializer_list<int> numbers) {
    qsizetype from = 0;
    for (int n : numbers) {
        // The search resumes behind the digits just inserted. "%d out of %d" with 3 and 5 becomes
        // "3 out of %d", then "3 out of 5"; surplus numbers are dropped and surplus marks stay.
        const qsizetype at = format.indexOf("%d", from);
        if (at < 0) break;
        const QString digits = QString::number(n);
        format.replace(at, 2, digits);
        from = at + digits.size();
    }
    return format;
}

// Disables a widget for the life of the guard.
class TDisabled {
public:
    explicit TDisabled(QWidget* w) : fWidget(w) { fWidget->setEnabled(false); }
    // Enables the widget whatever its state was before, on every way out of the scope, exceptions
    // included.
    ~TDisabled() { fWidget->setEnabled(true); }
    TDisabled(const TDisabled&) = delete;
    TDisabled& operator=(const TDisabled&) = delete;

private:
    QWidget* fWidget;
};

} // namespace

std::string RepairedArchiveName(const std::string& input) {
    const std::size_t slash = input.rfind('/');
    const std::size_t dot = input.rfind('.');
    // A dot counts only after the last slash: "/a.b/c" has its dot at 2 and its slash at 4, so it
    // has no extension and the whole path is the stem.
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExt ? input.substr(0, dot) : input;
    // The repaired archive keeps a ZIP extension the input has (".zipx"), else takes the usual.
    const TFormatView& zip = *FormatViewNamed("ZIP");
    const int kept = hasExt ? zip.ExtensionIndex(input.substr(dot)) : -1;
    return stem + "_KVZFixed" + std::string(zip.Extensions[kept >= 0 ? static_cast<std::size_t>(kept) : 0]);
}

QString RepairStatusName(const std::string& stored) {
    if (stored.empty()) return "??filename??";
    // UTF-8 is taken when it reads differently from the ANSI reading: that is, when the name
    // holds a multi-byte sequence. Plain ASCII reads the same in every code page.
    bool multiByte = false;
    // Valid UTF-8 without a multi-byte sequence falls through to the code page conversion below.
    if (IsValidUtf8(stored, &multiByte) && multiByte) return QString::fromStdString(stored);
    return QString::fromStdString(OemToUnicode(stored));
}

// Builds and wires the controls only. Their texts, the starting file name and the visibility of
// Close and Help come from FormCreate, which reads SetFileName.
TRepairForm::TRepairForm(TMainFormBase& main, QWidget* parent) : QWidget(parent), fMain(main) {
    setObjectName("RepairForm");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    LFileName = new QLabel(this);
    LFileName->setObjectName("LFileName");
    layout->addWidget(LFileName);
    auto* row = new QHBoxLayout;
    FileName = new QLineEdit(this);
    FileName->setObjectName("FileName");
    LFileName->setBuddy(FileName);
    row->addWidget(FileName, 1);
    BrowseButt = new QPushButton("...", this);
    BrowseButt->setObjectName("BrowseButt");
    BrowseButt->setFixedWidth(40);
    row->addWidget(BrowseButt);
    layout->addLayout(row);
    cxLabel1 = new QLabel(this);
    cxLabel1->setObjectName("cxLabel1");
    // The label shows names taken from the archive, so markup in a name must appear as typed
    // rather than be rendered.
    cxLabel1->setTextFormat(Qt::PlainText);
    layout->addWidget(cxLabel1);
    layout->addStretch(1);
    const TPageButtons buttons = AddPageButtons(this, layout, "cxButton2", "cxButton1", "StartButt");
    cxButton2 = buttons.Help;
    cxButton1 = buttons.Close;
    StartButt = buttons.Main;

    connect(BrowseButt, &QPushButton::clicked, this, [this] { Guarded([this] { BrowseButtClick(); }); });
    connect(StartButt, &QPushButton::clicked, this, [this] { Guarded([this] { StartButtClick(); }); });
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
}

TRepairForm::~TRepairForm() = default;

void TRepairForm::FormCreate() {
    FileName->setText(QString::fromStdString(SetFileName));
    cxLabel1->clear();
    LFileName->setText(Res("Broken &Archive:"));
    StartButt->setText(Upper("&Start"));
    cxButton1->setText(Upper("&Close"));
    cxButton2->setText(Upper("&Help"));
    StyleMainButton(StartButt);
    // Without a preset file the page is left through the main window's tiles, as in ClosePage, and
    // these two buttons are hidden.
    cxButton1->setVisible(!SetFileName.empty());
    cxButton2->setVisible(!SetFileName.empty());
    App().myhelpfile = "menu-repair.html";
}

void TRepairForm::BrowseButtClick() {
    int filterIndex = 1;
    const QString chosen = AppSeams().OpenFileName(
        this, Res("Select Broken Archive"), QFileInfo(FileName->text()).absolutePath(),
        Res("ZIP,ZIPX files") + "|*.zipx;*.zip|" + Res("All Files") + "|*.*", filterIndex);
    // An empty answer means nothing was chosen, and the path already typed stays.
    if (!chosen.isEmpty()) FileName->setText(chosen);
}

void TRepairForm::StartButtClick() {
    const std::string input = FileName->text().toStdString();
    // Folders and missing paths end here silently, with the page unchanged.
    if (input.empty() || !QFileInfo(FileName->text()).isFile()) return;
    const std::string output = RepairedArchiveName(input);
    // The old output stays until the new one is complete: the repair renames its finished
    // file over it.
    if (QFileInfo::exists(QString::fromStdString(output)) &&
        AppSeams().MessageBox(
            this, Res("File ") + QString::fromStdString(output) + Res(" already exist. Overwrite?"),
            ProductCaption(), mtConfirmation, mbYesNo) != mrYes)
        return;

    // Both counters add up over one run, so a second repair on the same page must start from zero.
    OKCnt = 0;
    TotalCnt = 0;
    zipfix = std::make_unique<TZipFix>();
    // The scan runs on the operation's worker; what it finds waits in Found and reaches the
    // status line in order on the window's thread.
    TOperationRunner runner;
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> found;
    const auto drain = [this, &lock, &found] {
        std::vector<std::pair<std::string, bool>> now;
        {
            const std::lock_guard<std::mutex> guard(lock);
            // Swapping keeps the lock short: the worker can add names while this batch is counted.
            // Of three names, the loop below counts two and OnZipFileFound counts and shows the
            // third.
            now.swap(found);
        }
        // The status line needs only the last name of a batch.
        for (std::size_t i = 0; i + 1 < now.size(); ++i) {
            ++TotalCnt;
            if (now[i].second) ++OKCnt;
        }
        if (!now.empty()) OnZipFileFound(now.back().first, now.back().second);
    };
    zipfix->OnFileFound = [&](const std::string& name, bool ok) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            found.emplace_back(name, ok);
        }
        // Posted after the lock is released. One drain may take the names of several posts; a
        // later one then finds the list empty and does nothing.
        runner.Post(TOperationRunner::kPostOther, drain);
    };
    zipfix->OnProgress = [&](std::uint64_t position, std::uint64_t size) {
        // Cancelling is noticed only when progress is reported; the flag then tells the repair to
        // stop.
        if (runner.Cancelled()) zipfix->Cancel = true;
        // Position 50 of 200 gives 25; an empty input gives 0 instead of dividing by zero.
        const int percent = size == 0 ? 0 : static_cast<int>(position * 100 / size);
        runner.Post(TOperationRunner::kPostProgress, [percent] {
            if (ProgressForm) ProgressForm->SetPercent(percent);
        });
    };
    bool done = false;
    QString failure;
    {
        // The page stays disabled during the run, so Start cannot be clicked again. The scope ends
        // before the result is shown, so the page is enabled by then.
        const TDisabled busy(this);
        fMain.ShowProgress();
        try {
            // A false answer leaves the page open, with no message and no totals, so the progress
            // display is closed here as well.
            if (!runner.Run([&] { zipfix->Execute(input, output); })) {
                fMain.HideProgress();
                return;
            }
            done = true;
        } catch (const EZipFix& e) {
            // The output is as it was before the run; the page says why the repair stopped
            // (a cancel needs no words).
            if (e.Code != kErrUserCanceled)
                failure = QString::fromStdString(e.what()) + " (" + QString::number(e.Code) + ")";
        }
        fMain.HideProgress();
        // Takes in names whose post has not run yet; without it the totals below could fall short.
        drain();
    }
    // Success shows the totals and an error shows its text; after a cancel both tests fail and the
    // page just closes.
    if (done) {
        const QString text = FormatNumbers(Res("%d out of %d files were OK"), {OKCnt, TotalCnt});
        cxLabel1->setText(text);
        AppSeams().MessageBox(this, text, ProductCaption(), mtInformation, mbOK);
        zipfix.reset();
    } else if (!failure.isEmpty()) {
        AppSeams().MessageBox(this, failure, ProductCaption(), mtError, mbOK);
    }
    ClosePage();
}

// Called by drain with the last name of each batch. It changes the counters and a label, so it
// belongs on the window's thread.
void TRepairForm::OnZipFileFound(const std::string& filename, bool fileInfoIsOK) {
    ++TotalCnt;
    if (fileInfoIsOK) ++OKCnt;
    cxLabel1->setText(RepairStatusName(filename) + Res(" is ") +
                      (fileInfoIsOK ? Res("OK") : Res("corrupted")));
}

void TRepairForm::ClosePage() {
    // A page opened for a preset file is only hidden; otherwise it is the detail of a tile, and
    // the tile control closes it.
    if (!SetFileName.empty())
        hide();
    else if (fMain.dxTile)
        fMain.dxTile->DeactivateDetail();
}

void TRepairForm::cxButton1Click() {
    ClosePage();
}

void TRepairForm::cxButton2Click() {
    show_help(App().myhelpfile);
}

} // namespace kv
