/*
 * Runs the wizard that packs chosen files into a self-extracting program. The constructor builds
 * three pages (name, items, options), and FormCreate fills in texts and defaults and must run
 * before the wizard is used, since it also makes the embedded add page. Moving forward passes
 * through validateCurrentPage and PageChanging, which check the input and prepare the add page.
 * Finish goes from accept to FinishClick, which asks its questions first and then calls Build.
 * Build packs a 7z archive in a private folder, writes the options record beside it and has
 * TMakeSFX produce the executable. The widgets themselves hold the choices between these steps.
 */
#include "app/windows/SfxWizardUnit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWizardPage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/MakeSfx.h"
#include "app/windows/PageHost.h"
#include "app/windows/PasswordUnit.h"
#include "app/windows/SfxOptionsRecord.h"
#include "engine/myfiles.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}

// Stands in for an empty caption, both in the options record and in the caption field at Finish.
constexpr const char* kDefaultCaption = "Kavelin ZIP";

// A fresh private folder (mode 0700) under the program's temporary folder, removed with what
// it holds when the object ends.
class TPrivateFolder {
public:
    // mkdtemp replaces the six X characters in the pattern with a unique ending, so the path is
    // taken from the pattern afterwards. On failure the path stays empty, which callers must test
    // before using it.
    TPrivateFolder() {
        std::string pattern =
            _AppendDirTail(App().tempw.empty() ? _GetTempPathStr() : App().tempw) + "_QXsfxXXXXXX";
        if (::mkdtemp(pattern.data())) fPath = _AppendDirTail(pattern);
    }
    ~TPrivateFolder() {
        // The error code overload is used so that a failed removal does not throw out of the
        // destructor.
        std::error_code ec;
        if (!fPath.empty()) std::filesystem::remove_all(fPath, ec);
    }
    // A copy would name the same folder, and the first of the two to end would delete it under the
    // other.
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name with its extension (after the last dot of the file part) replaced by Ext.
std::string ChangeExt(const std::string& name, const std::string& ext) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    // A dot in a folder name is not an extension: "/opt/v1.2/tool" becomes "/opt/v1.2/tool.7z",
    // while "/opt/tool.exe" becomes "/opt/tool.7z".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
    return name.substr(0, dot) + ext;
}

} // namespace

// The comparison is case-sensitive, and another extension is kept with the new one added after it.
std::string SfxExecutableName(const std::string& typed) {
    const std::string exe(kSelfExtractorExtension);
    return typed.ends_with(exe) ? typed : typed + exe;
}

// Creates the widgets, their layout and the connections, but no texts: FormCreate sets those on
// each preparation. Check box defaults are set here and not there, so what the user ticks lasts
// from one showing to the next.
TSFXWizardForm::TSFXWizardForm(TMainFormBase& main, QWidget* parent) : QWizard(parent), fMain(main) {
    setObjectName("SFXWizardForm");
    // A QWizard is a dialog and would open as a window of its own; this flag lets it sit inside
    // its parent as a plain widget.
    setWindowFlags(Qt::Widget);
    // The desktop's colours, not the start screen's dark blue it is shown on.
    UseDesktopPalette(this);
    setWizardStyle(QWizard::ClassicStyle);
    // There is no Cancel button; the first custom button serves as Close and is handled through
    // customButtonClicked below.
    setOptions(QWizard::HaveHelpButton | QWizard::HaveCustomButton1 | QWizard::NoCancelButton |
               QWizard::NoBackButtonOnStartPage);
    setButtonLayout({QWizard::CustomButton1, QWizard::HelpButton, QWizard::Stretch, QWizard::BackButton,
                     QWizard::NextButton, QWizard::FinishButton});

    // The name page.
    SfxNamePage = new QWizardPage(this);
    SfxNamePage->setObjectName("SfxNamePage");
    auto* name = new QVBoxLayout(SfxNamePage);
    cxLabel1 = new QLabel(SfxNamePage);
    ArchiveName = new QLineEdit(SfxNamePage);
    ArchiveName->setObjectName("ArchiveName");
    cxLabel1->setBuddy(ArchiveName);
    cxButton1 = new QPushButton("...", SfxNamePage);
    cxButton1->setObjectName("cxButton1");
    cxButton1->setFixedWidth(40);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(ArchiveName, 1);
    nameRow->addWidget(cxButton1);
    cxLabel6 = new QLabel(SfxNamePage);
    cxComboBox3 = new QComboBox(SfxNamePage);
    cxComboBox3->setObjectName("cxComboBox3");
    cxLabel6->setBuddy(cxComboBox3);
    ElCheckBox1 = new QCheckBox(SfxNamePage);
    ElCheckBox1->setObjectName("ElCheckBox1");
    ElCheckBox1->setChecked(true);
    TargetNote = new QLabel(SfxNamePage);
    TargetNote->setObjectName("TargetNote");
    TargetNote->setWordWrap(true);
    name->addWidget(cxLabel1);
    name->addLayout(nameRow);
    name->addWidget(cxLabel6);
    name->addWidget(cxComboBox3);
    name->addWidget(ElCheckBox1);
    name->addStretch(1);
    name->addWidget(TargetNote);

    // The items page: the add page is put on it by the first preparation.
    SfxFilesPage = new QWizardPage(this);
    SfxFilesPage->setObjectName("SfxFilesPage");
    SfxFilesPage->setMinimumHeight(360);

    // The options page.
    SfxOptionsPage = new QWizardPage(this);
    SfxOptionsPage->setObjectName("SfxOptionsPage");
    auto* grid = new QGridLayout(SfxOptionsPage);
    // Adds one labelled line to the options grid, label in column 0 and field in column 1. The
    // field must exist before the call, as it becomes the label's buddy and so receives the
    // label's shortcut key.
    const auto row = [&](QLabel*& label, QWidget* field, int at) {
        label = new QLabel(SfxOptionsPage);
        label->setBuddy(field);
        grid->addWidget(label, at, 0);
        grid->addWidget(field, at, 1);
    };
    unzipto = new QComboBox(SfxOptionsPage);
    unzipto->setObjectName("unzipto");
    unzipto->setEditable(true);
    combobox1 = new QComboBox(SfxOptionsPage);
    combobox1->setObjectName("combobox1");
    scaption = new QLineEdit(SfxOptionsPage);
    scaption->setObjectName("scaption");
    scommandline = new QLineEdit(SfxOptionsPage);
    scommandline->setObjectName("scommandline");
    row(UnZIPToL, unzipto, 0);
    row(Label18, combobox1, 1);
    row(CaptionL, scaption, 2);
    row(CommandLineL, scommandline, 3);
    int at = 4;
    // The five boxes take rows 4 to 8 across both columns. That leaves at on 9, the empty row
    // which then takes up the spare height.
    for (QCheckBox** box : {&CheckBox5, &AutoRun, &CheckBox8, &HideOverwrite, &CheckBox2}) {
        *box = new QCheckBox(SfxOptionsPage);
        grid->addWidget(*box, at++, 0, 1, 2);
    }
    CheckBox5->setObjectName("CheckBox5");
    CheckBox5->setChecked(true);
    AutoRun->setObjectName("AutoRun");
    CheckBox8->setObjectName("CheckBox8");
    HideOverwrite->setObjectName("HideOverwrite");
    CheckBox2->setObjectName("CheckBox2");
    grid->setRowStretch(at, 1);
    grid->setColumnStretch(1, 1);

    // The ids have to follow one another in page order, because validateCurrentPage finds the next
    // page as currentId() + 1.
    setPage(kNamePage, SfxNamePage);
    setPage(kFilesPage, SfxFilesPage);
    setPage(kOptionsPage, SfxOptionsPage);

    // The handlers run inside Guarded because an exception must not travel through Qt's signal
    // dispatch.
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(this, &QWizard::customButtonClicked, this, [this](int which) {
        Guarded([&] {
            if (which == QWizard::CustomButton1) CloseClick();
        });
    });
    connect(this, &QWizard::helpRequested, this, [this] { Guarded([this] { HelpClick(); }); });
}

// Prepares the wizard for a showing: name, caption, command line and both option lists go back to
// their defaults, while the check boxes and the add page object are kept. It may be called
// repeatedly; the add page is made only the first time.
void TSFXWizardForm::FormCreate() {
    TAppState& app = App();
    // 1. The add page, on the first preparation.
    if (!AddForm) {
        AddForm = new TAddForm(SfxFilesPage);
        AddForm->FileName = ".7z";
        AddForm->Mode = 4;
        app.Ext = ".7z";
        // The boxes' memory is shared with the program's own add page: this page fills its own.
        myext.clear();
        AddForm->FormCreate();
        AddForm->ShowPage();
    }
    // The wizard's own buttons do the navigating, so these two are hidden; PageChanging hides them
    // again after it prepares the add page anew.
    AddForm->cxButton1->hide();
    AddForm->cxButton2->hide();

    // 2.
    cxComboBox3->clear();
    cxComboBox3->addItem("7-ZIP");
    cxComboBox3->setCurrentIndex(0);
    ArchiveName->clear();
    // Goes back to the first page and forgets the visited ones; otherwise a wizard opened again
    // would still stand on the page where it was left.
    restart();

    // 3. Titles, texts and lists; the check boxes keep their states.
    SfxNamePage->setTitle(Res("%APPNAME% SFX Wizard: Select SFX Destination and Items to Add"));
    SfxFilesPage->setTitle(Res("%APPNAME% SFX Wizard: Select Compression Options"));
    SfxOptionsPage->setTitle(Res("%APPNAME% SFX Wizard: Select SFX Options"));
    cxLabel1->setText(Res("Type in an SFX file &name and destination:"));
    cxLabel6->setText(Res("&Format:"));
    ElCheckBox1->setText(Res("Ask to &execute and test created SFX file"));
    TargetNote->setText(Res("The self-extractor runs on Linux computers that have Qt 6 and the 7-Zip "
                            "library (7z.so) installed."));
    UnZIPToL->setText(Res("Default \"UnZip &To\" folder:"));
    Label18->setText(Res("File c&onflict:"));
    CaptionL->setText(Res("Ca&ption:"));
    CommandLineL->setText(Res("Run co&mmand line after extracting:"));
    CheckBox5->setText(Res("Show &success message when complete"));
    AutoRun->setText(Res("Do not p&rompt user before extracting"));
    CheckBox8->setText(Res("&Delete files after executing command line"));
    HideOverwrite->setText(Res("Hide over&write options"));
    CheckBox2->setText(Res("Hide file &list"));
    CheckBox5->setToolTip(
        Res("This allows you to enable or disable notifying the user\nwhen all files have been extracted."));
    HideOverwrite->setToolTip(Res("Hide the box allowing the user to change overwrite preferences."));
    CheckBox2->setToolTip(
        Res("Hides the file list in the SFX so that the end user cannot see\nwhat files are in the SFX."));
    AutoRun->setToolTip(Res("This option allows you to create a self-extracting archive\nthat runs without "
                            "any user interaction."));
    CheckBox8->setToolTip(Res("Deletes files that were extracted when command line was run."));
    unzipto->clear();
    // The order is part of the record format: Options() stores the position as the TSfxUnzipTo
    // value, 0, 1 or 2. An item inserted or moved here would make the stub extract somewhere else.
    // Position 1, the temporary folder, is the default.
    unzipto->addItems({Res("Current directory"), Res("Use a temporary folder"), Res("Use ~/.local/opt")});
    unzipto->setCurrentIndex(1);
    combobox1->clear();
    // These positions are stored too, as TSfxConflict values: 0 overwrite, 1 skip, 2 ask. The
    // default is 2.
    combobox1->addItems({Res("Overwrite file automatically "), Res("Do not overwrite files"),
                         Res("Prompt user to overwrite")});
    combobox1->setCurrentIndex(2);
    scaption->clear();
    scommandline->clear();

    // 4.
    app.myhelpfile = "menu-sfxwizard.html";
    setButtonText(QWizard::HelpButton, Res("&Help"));
    setButtonText(QWizard::FinishButton, Res("&Finish"));
    setButtonText(QWizard::NextButton, Res("&Next"));
    setButtonText(QWizard::CustomButton1, Res("&Close"));
}

// Offers a save dialog that starts in the folder of app.AFile[0], or with no folder when that is
// empty. Cancelling leaves the typed name as it was.
void TSFXWizardForm::cxButton1Click() {
    const TAppState& app = App();
    int filterIndex = 1;
    const QString folder =
        app.AFile[0].empty() ? QString() : QFileInfo(QString::fromStdString(app.AFile[0])).path();
    QString chosen =
        AppSeams().SaveFileName(this, Res("Save As"), folder, Res("Executable file") + "|*.exe", filterIndex);
    if (chosen.isEmpty()) return;
    if (QFileInfo(chosen).suffix().isEmpty()) chosen += ".exe";
    ArchiveName->setText(chosen);
}

// Decides whether the wizard may move forward to newPage; false keeps it on the current page after
// a message has told the user why. Entering the items page checks the destination and prepares the
// add page, and entering the options page requires that something has been selected.
bool TSFXWizardForm::PageChanging(int newPage) {
    if (newPage == kFilesPage) {
        std::string name = ArchiveName->text().toStdString();
        if (name.empty()) {
            SendMsg(Res("You must enter a destination archive to continue."), mtInformation, mbOK);
            return false;
        }
        // The completed name is written back to the field because Options(), FinishClick and Build
        // all read the destination from there.
        name = SfxExecutableName(name);
        ArchiveName->setText(QString::fromStdString(name));
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash + 1 == name.size()) {
            SendMsg(Res("You haven't entered full path to destination archive."), mtInformation, mbOK);
            return false;
        }
        // For a file directly under the root, such as "/tool", the part before the slash is empty,
        // so "/" is used in its place.
        const std::string folder = slash == 0 ? "/" : name.substr(0, slash);
        if (!QFileInfo(QString::fromStdString(folder)).isDir()) {
            SendMsg(Res("Directory of destination archive doesn't exist."), mtInformation, mbOK);
            return false;
        }
        // Ext and myext are program-wide state that the program's other add page also uses, so
        // they are set again each time the items page is entered and not only when the add page is
        // made. They have to be in place before AddForm->FormCreate().
        App().Ext = ".7z";
        AddForm->FileName = ".7z";
        AddForm->Mode = 4;
        myext.clear();
        AddForm->FormCreate();
        AddForm->cxButton1->hide();
        AddForm->cxButton2->hide();
        return true;
    }
    if (newPage == kOptionsPage) {
        // The selection lives in one of two places: the add page's own list in touch mode, else
        // its shell list. Build makes the same choice when it collects the paths, so the two must
        // stay in step.
        const bool any = App().touchmode == 1 ? AddForm->nref > 0
                                              : AddForm->cxShellListView1 &&
                                                    !AddForm->cxShellListView1->SelectedPaths().empty();
        if (!any) {
            SendMsg(Res("You must select files to add before continuing."), mtError, mbOK);
            return false;
        }
    }
    return true;
}

// Every page but the last is left to PageChanging; the options page has its own length limits.
bool TSFXWizardForm::validateCurrentPage() {
    // Starts out false, so if the guarded code ends early through an exception, the wizard stays
    // on its page.
    bool ok = false;
    Guarded([&] {
        if (currentId() != kOptionsPage) {
            ok = PageChanging(currentId() + 1);
            return;
        }
        // The record has room for 100 bytes of command line and 255 of folder: longer ones are
        // refused rather than cut into something else.
        if (scommandline->text().toUtf8().size() > static_cast<qsizetype>(kSfxCommandMax)) {
            SendMsg(Res("The command line is longer than 100 bytes."), mtError, mbOK);
            return;
        }
        if (unzipto->currentText().toUtf8().size() > static_cast<qsizetype>(kSfxFolderMax)) {
            SendMsg(Res("The \"UnZip To\" folder is longer than 255 bytes."), mtError, mbOK);
            return;
        }
        ok = true;
    });
    return ok;
}

// Collects the pages' choices for the record. The archive name is the destination's file name with
// its extension changed, so "/home/u/setup.exe" is stored as "setup.7z".
TSfxOptions TSFXWizardForm::Options() const {
    TSfxOptions o;
    o.ArchiveName = CutUtf8(ChangeExt(BaseName(ArchiveName->text().toStdString()), ".7z"), kSfxNameMax);
    const QString place = unzipto->currentText();
    // Looks up the text and not currentIndex(), because typing into an editable combo box need not
    // change the index. An exact match with one of the three fixed items gives 0 to 2. Anything
    // else counts as a typed folder, including text that Enter has appended to the list as item 3
    // or later.
    const int item = unzipto->findText(place, Qt::MatchExactly | Qt::MatchCaseSensitive);
    o.UnzipTo =
        item >= 0 && item <= 2 ? static_cast<std::uint8_t>(item) : static_cast<std::uint8_t>(sfxTypedDir);
    o.UnzipToText = place.toStdString();
    // With nothing selected the index is -1, which would turn into 255 as a byte; it becomes 0
    // here.
    o.FileConflict = static_cast<std::uint8_t>(std::max(0, combobox1->currentIndex()));
    o.Caption = scaption->text().isEmpty() ? std::string(kDefaultCaption) : scaption->text().toStdString();
    o.CommandLine = scommandline->text().toStdString();
    o.HideOverwrite = HideOverwrite->isChecked();
    o.NoPrompt = AutoRun->isChecked();
    o.ShowSuccess = CheckBox5->isChecked();
    o.HideFileList = CheckBox2->isChecked();
    return o;
}

// Asks about overwriting and about the password, then builds and reports the outcome. False means
// the user backed out of a question and the wizard stays open. True means a build was attempted,
// even one that failed and was reported, and accept then closes the wizard.
bool TSFXWizardForm::FinishClick() {
    const std::string exe = ArchiveName->text().toStdString();
    // An existing executable is replaced only when the user says so (and only once the new one
    // is complete).
    if (QFileInfo::exists(ArchiveName->text()) &&
        SendMsg(Res("File ") + ArchiveName->text() + Res(" already exist. Overwrite?"), mtConfirmation,
                mbYesNo) != mrYes)
        return false;
    // Encryption takes a password chosen now, typed twice, not whatever was typed last.
    if (AddForm->EncryptionBox->currentIndex() > 0 && !AskForNewPassword(&fMain)) return false;
    if (scaption->text().isEmpty()) scaption->setText(kDefaultCaption);

    bool built = false;
    // An exception from the build ends in the same message as an ordinary failure.
    try {
        built = Build(exe);
    } catch (const std::exception&) {
        built = false;
    }
    if (!built) {
        SendMsg(Res("There was an error while creating the self-extractor.\n\nCheck that the archive exists, "
                    "that there is enough free disk space, and that you may write to the folder."),
                mtError, mbOK);
    } else if (ElCheckBox1->isChecked() &&
               SendMsg("'" + ArchiveName->text() + "' " + Res("has been created.") + "\n" +
                           Res("Before distributing the self-extractor, please be sure to test it on every "
                               "target machine.\n\nDo you want to test it now?"),
                       mtConfirmation, mbYesNo) == mrYes) {
        // The new program is started with its own folder as the working directory.
        AppSeams().StartProgram(exe, {}, QFileInfo(ArchiveName->text()).path().toStdString(), false, nullptr);
    }
    return true;
}

// Makes the executable in three steps: pack the archive, write the options record, join them with
// the stub. A step that fails returns false at once, and the two local objects below clean up on
// every way out.
bool TSFXWizardForm::Build(const std::string& exe) {
    TAppState& app = App();
    fMain.ShowProgress();
    // Takes the progress display down on every exit, exceptions included. It is declared before
    // the private folder and so is destroyed after it: the display stays up while the temporary
    // files are deleted.
    struct THide {
        TMainFormBase& m;
        ~THide() { m.HideProgress(); }
    } hide{fMain};
    // The archive and the options file in a folder of their own, gone afterwards.
    const TPrivateFolder folder;
    if (folder.Path().empty()) return false;
    const std::string archive = folder.Path() + ChangeExt(BaseName(exe), ".7z");

    std::vector<std::string> paths;
    std::string root;
    if (app.touchmode == 1) {
        // The list counts from 1, so the valid entries are 1 to nref.
        for (int i = 1; i <= AddForm->nref; ++i) {
            std::string item = AddForm->List.ef[static_cast<std::size_t>(i)];
            // Folders lose their closing slash: "/ab/" becomes "/ab". Items shorter than four
            // characters are left alone.
            if (item.size() >= 4 && item.back() == '/') item.pop_back();
            paths.push_back(item);
        }
        root = AddForm->getbestdir();
    } else if (AddForm->cxShellListView1) {
        paths = AddForm->cxShellListView1->SelectedPaths();
        root = AddForm->cxShellListView1->Path();
    }
    fMain.AddFiles(archive, paths, AddForm->MethodBox->currentIndex(),
                   AddForm->CompressionBox->currentIndex(), AddForm->FInfoBox->currentIndex(),
                   AddForm->EncryptionBox->currentIndex(), root, true, false, 1, {}, true, true, -1, {});
    // Success is judged by whether the archive is there, not by anything AddFiles reports.
    if (!_FileExists(archive)) return false;

    const TSfxRecord record = EncodeSfxOptions(Options());
    {
        // The inner block closes the stream, and so flushes the record to disk, before the builder
        // runs. The file lies in the folder that the builder receives as TempDir.
        std::ofstream out(folder.Path() + "QXSFXTMP.DAT", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
        if (!out) return false;
    }
    TMakeSFX builder;
    builder.SetArchiveFile(archive);
    builder.SetTargetFile(exe);
    builder.SetSfxStubDir(_AppendDirTail(ProgramDir()) + "SFXS/");
    builder.TempDir = folder.Path();
    // The question was asked before anything was packed.
    builder.OnFileExists = [](TObject*, const std::string&, TDateTime, TOverwriteMode& mode) {
        mode = omOverwrite;
    };
    return builder.CreateSfx() && _FileExists(exe);
}

// Replaces the dialog's own accept without calling it: the wizard is kept for the next showing, so
// it is closed through CloseClick. If a check fails or the user backs out, it stays open with its
// entries intact.
void TSFXWizardForm::accept() {
    Guarded([&] {
        if (validateCurrentPage() && FinishClick()) CloseClick();
    });
}

// Esc in a dialog ends up here, so it does the same as the Close button.
void TSFXWizardForm::reject() {
    Guarded([&] { CloseClick(); });
}

// With setfilename set the wizard only hides itself; otherwise the main window's tile control, if
// there is one, closes the detail page it is shown in.
void TSFXWizardForm::CloseClick() {
    if (!setfilename.empty())
        hide();
    else if (fMain.dxTile)
        fMain.dxTile->DeactivateDetail();
}

// The same topic that FormCreate stores in app.myhelpfile; the two names should change together.
void TSFXWizardForm::HelpClick() {
    show_help("menu-sfxwizard.html");
}

} // namespace kv
