/*
 * Lets the user name the folder to extract into, by typing it, picking it in a tree or pressing a
 * quick button, and hands it over in Directory. The field decides and the tree is its fallback:
 * TypedFolder turns the text into an absolute path and uses the tree's folder when the field is
 * empty. Field and tree follow each other, with fTyping keeping the tree from overwriting text
 * being typed. The caller sets ArchiveFile before FOrmCreate, which derives the quick buttons from
 * it.
 */
#include "app/windows/ExtractUnit.h"

#include <QCheckBox>
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/QXStrings.h"
#include "app/Utils.h"

namespace kv {

TExtractForm::TExtractForm(QWidget* host) : TOperationPage(host) {
    setObjectName("ExtractForm");
    cxLabel1 = new QLabel(this);
    FolderLabel = new QLabel(this);
    FolderLabel->setObjectName("FolderLabel");
    FolderEdit = new QLineEdit(this);
    FolderEdit->setObjectName("FolderEdit");
    // The buddy makes the mnemonic of "Extract &to:" move the focus into the field.
    FolderLabel->setBuddy(FolderEdit);
    // Completion from the file system's folders as the path is typed.
    auto* completer = new QCompleter(this);
    // The completer gets a model of its own, owned by it, so its root and filter stay apart from
    // those of the visible tree.
    auto* completions = new QFileSystemModel(completer);
    completions->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    completions->setRootPath(QString());
    completer->setModel(completions);
    FolderEdit->setCompleter(completer);
    NewFolderButton = new QPushButton(this);
    NewFolderButton->setObjectName("NewFolderButton");
    NewFolderButton->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    HereButton = new QPushButton(this);
    HereButton->setObjectName("HereButton");
    SubfolderButton = new QPushButton(this);
    SubfolderButton->setObjectName("SubfolderButton");
    cxButton2 = new QPushButton(this);
    cxButton2->setObjectName("cxButton2");
    cxButton3 = new QPushButton(this);
    cxButton3->setObjectName("cxButton3");
    fFolders = new QFileSystemModel(this);
    // Folders only: archives are files here, never shown as folders.
    fFolders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    fFolders->setRootPath("/");
    cxShellTreeView1 = new QTreeView(this);
    cxShellTreeView1->setObjectName("cxShellTreeView1");
    cxShellTreeView1->setModel(fFolders);
    cxShellTreeView1->setIndentation(19);
    cxShellTreeView1->setHeaderHidden(true);
    // Column 0 holds the name; size, type and date are hidden to leave a plain folder tree.
    for (int c = 1; c < fFolders->columnCount(); ++c)
        cxShellTreeView1->hideColumn(c);
    cxCheckBox1 = new QCheckBox(this);
    cxCheckBox1->setObjectName("cxCheckBox1");
    cxCheckBox3 = new QCheckBox(this);
    cxCheckBox3->setObjectName("cxCheckBox3");
    cxCheckBox2 = new QCheckBox(this);
    cxCheckBox2->setObjectName("cxCheckBox2");
    cxButton1 = new QPushButton(this);
    cxButton1->setObjectName("cxButton1");
    cxButton1->setMinimumHeight(40);

    auto* top = new QHBoxLayout;
    top->addWidget(cxButton2);
    top->addWidget(cxLabel1, 1);
    top->addWidget(cxButton3);
    auto* options = new QGroupBox(this);
    auto* ol = new QVBoxLayout(options);
    ol->addWidget(cxCheckBox1);
    ol->addWidget(cxCheckBox3);
    ol->addWidget(cxCheckBox2);
    ol->addStretch();
    ol->addWidget(cxButton1);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(FolderLabel);
    folderRow->addWidget(FolderEdit, 1);
    folderRow->addWidget(NewFolderButton);
    auto* quickRow = new QHBoxLayout;
    quickRow->addWidget(HereButton);
    quickRow->addWidget(SubfolderButton);
    quickRow->addStretch(1);
    auto* middle = new QHBoxLayout;
    middle->addWidget(cxShellTreeView1, 1);
    middle->addWidget(options);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(top);
    outer->addLayout(folderRow);
    outer->addLayout(quickRow);
    outer->addLayout(middle, 1);

    // The field shows the tree's folder; a typed folder that exists is shown in the tree.
    connect(cxShellTreeView1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                Guarded([&] {
                    // While fTyping is set the move comes from the field itself, and its text must
                    // stay as typed: "~" would otherwise turn into the full home path under the
                    // cursor.
                    if (current.isValid() && !fTyping) FolderEdit->setText(fFolders->filePath(current));
                });
            });
    // textEdited fires for the user's typing but not for setText, so a path written by the tree or
    // by SetFolder does not come back through here.
    connect(FolderEdit, &QLineEdit::textEdited, this, [this] {
        Guarded([this] {
            const std::string folder = TypedFolder();
            struct stat st {};
            // Half-typed paths mostly name no folder yet; the tree then stays where it is until
            // the text names an existing one.
            if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
            const QModelIndex i = fFolders->index(QString::fromStdString(folder));
            if (!i.isValid()) return;
            // setCurrentIndex emits currentChanged before it returns, so the flag needs to be set
            // just around these calls.
            fTyping = true;
            cxShellTreeView1->setCurrentIndex(i);
            cxShellTreeView1->scrollTo(i);
            fTyping = false;
        });
    });
    connect(FolderEdit, &QLineEdit::returnPressed, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(NewFolderButton, &QPushButton::clicked, this, [this] { Guarded([this] { NewFolderClick(); }); });
    connect(HereButton, &QPushButton::clicked, this, [this] { Guarded([this] { HereClick(); }); });
    connect(SubfolderButton, &QPushButton::clicked, this, [this] { Guarded([this] { SubfolderClick(); }); });

    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
    connect(cxButton3, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton3Click(); }); });
    // A right click selects the folder under the pointer.
    cxShellTreeView1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(cxShellTreeView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex i = cxShellTreeView1->indexAt(at);
        // A click on the empty area below the rows gives an invalid index and keeps the selection.
        if (i.isValid()) cxShellTreeView1->setCurrentIndex(i);
    });
}

// Captions are set here and not in the constructor, so each show loads them afresh. SetFolder
// comes last, once EDir[0] is sure to have been given its default.
void TExtractForm::FOrmCreate() {
    cxCheckBox1->setText(LoadResString("&Overwrite existing files"));
    cxCheckBox3->setText(LoadResString("Do not extract &pathnames"));
    cxCheckBox2->setText(LoadResString("Open fol&der after extracting"));
    cxButton1->setText(LoadResString("&Extract"));
    FolderLabel->setText(LoadResString("Extract &to:"));
    NewFolderButton->setText(LoadResString("&New Folder"));
    HereButton->setText(LoadResString("The archive's &folder"));
    SubfolderButton->setText(LoadResString("A folder na&med after the archive"));
    // The named subfolder is offered only when a name can be derived; the archive's own folder
    // needs just an archive.
    const bool quick = !ArchiveFile.empty() && !SubfolderName().empty();
    HereButton->setVisible(!ArchiveFile.empty());
    SubfolderButton->setVisible(quick);
    if (!ArchiveFile.empty()) {
        HereButton->setToolTip(QString::fromStdString(ArchiveFolder()));
        SubfolderButton->setToolTip(QString::fromStdString(ArchiveFolder() + "/" + SubfolderName()));
    }
    // Glyphs without text: the skin's, else the style's own.
    cxButton2->setText({});
    cxButton3->setText({});
    if (!LoadGlyph(cxButton2, "icon_sub_back.png"))
        cxButton2->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    if (!LoadGlyph(cxButton3, "icon_menu_help.png"))
        cxButton3->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));
    StyleMainButton(cxButton1);
    StyleHeading(cxLabel1);
    TAppState& app = App();
    // An empty first entry means that no folder is remembered yet; the default is stored in the
    // shared state, not just shown.
    if (app.EDir[0].empty()) app.EDir[0] = getprogramfilesdirw();
    app.myhelpfile = "menu-extractfiles.html";
    SetFolder(app.EDir[0]);
}

// The field is filled first, so a folder that does not exist still appears there while the tree
// keeps its place. For an existing one the tree's change then writes the model's form of the path
// into the field.
void TExtractForm::SetFolder(const std::string& folder) {
    FolderEdit->setText(QString::fromStdString(folder));
    const QModelIndex i = fFolders->index(QString::fromStdString(folder));
    if (!i.isValid()) return;
    cxShellTreeView1->setCurrentIndex(i);
    cxShellTreeView1->scrollTo(i);
}

// Empty when nothing is selected, which TypedFolder passes on as "no folder".
std::string TExtractForm::TreeFolder() const {
    const QModelIndex i = cxShellTreeView1->currentIndex();
    return i.isValid() ? fFolders->filePath(i).toStdString() : std::string();
}

std::string TExtractForm::TypedFolder() const {
    std::string typed = FolderEdit->text().trimmed().toStdString();
    if (typed.empty()) return TreeFolder();
    // Only "~" and "~/..." stand for the home folder: with HOME=/home/u, "~/a" becomes
    // "/home/u/a". "~bob/a" is taken as a relative name, and so is "~/a" when HOME is unset or not
    // absolute.
    if (typed == "~" || typed.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home && home[0] == '/') typed = std::string(home) + typed.substr(1);
    }
    if (typed[0] != '/') {
        const std::string base = TreeFolder();
        // A relative name without a tree folder has nothing to start from, so the answer is empty
        // rather than a path under the process's working directory.
        if (base.empty()) return {};
        typed = (base == "/" ? std::string() : base) + "/" + typed;
    }
    // Cleaning works on the text alone: "/a/../b/" becomes "/b", without looking at the disk or
    // following links.
    return QDir::cleanPath(QString::fromStdString(typed)).toStdString();
}

// A relative ArchiveFile is made absolute against the working directory, so the field gets a full
// path.
std::string TExtractForm::ArchiveFolder() const {
    return QFileInfo(QString::fromStdString(ArchiveFile)).absolutePath().toStdString();
}

std::string TExtractForm::SubfolderName() const {
    return getsubdir(QFileInfo(QString::fromStdString(ArchiveFile)).fileName().toStdString());
}

void TExtractForm::HereClick() {
    if (ArchiveFile.empty()) return;
    SetFolder(ArchiveFolder());
}

void TExtractForm::SubfolderClick() {
    const std::string name = SubfolderName();
    if (ArchiveFile.empty() || name.empty()) return;
    // The folder itself is made by the extraction.
    SetFolder(ArchiveFolder());
    // This has to follow SetFolder, which leaves the archive's folder in the field. setText does
    // not move the tree, so it stays on the parent while the field names the folder still to be
    // made. An archive in "/" gives "//name", which TypedFolder reduces to "/name".
    FolderEdit->setText(QString::fromStdString(ArchiveFolder() + "/" + name));
}

void TExtractForm::NewFolderClick() {
    const std::string parent = TypedFolder();
    struct stat st {};
    // The parent must already exist, because mkdir below makes one level only. stat follows links,
    // so a link to a folder will do.
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        AppSeams().MessageBox(this, LoadResString("Choose an existing folder first."), ProductCaption(),
                              mtError, mbOK);
        return;
    }
    QInputDialog ask(this);
    ask.setObjectName("NewFolderDialog");
    ask.setWindowTitle(LoadResString("New Folder"));
    ask.setLabelText(LoadResString("Name of the new folder in %1:").arg(QString::fromStdString(parent)));
    ask.setTextValue(LoadResString("New Folder"));
    if (AppSeams().ExecDialog(ask) != QDialog::Accepted) return;
    const QString name = ask.textValue().trimmed();
    // Without a slash, "." or ".." the new folder lies directly in the parent; a null character
    // would cut the path short in the call to mkdir.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains(QChar(0))) {
        AppSeams().MessageBox(this, LoadResString("Invalid folder name: ") + name, ProductCaption(), mtError,
                              mbOK);
        return;
    }
    const std::string folder = (parent == "/" ? std::string() : parent) + "/" + name.toStdString();
    // A name already in use fails here too and is shown with the system's reason. The mode is
    // narrowed by the user's umask.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        AppSeams().MessageBox(this,
                              LoadResString("Cannot create the folder ") + QString::fromStdString(folder) +
                                  ": " + QString::fromLocal8Bit(std::strerror(errno)),
                              ProductCaption(), mtError, mbOK);
        return;
    }
    // Selecting the new folder also puts it into the field, so Extract uses it at once.
    SetFolder(folder);
}

// The values are compared exactly: anything but 1 leaves overwriting and opening unticked. The
// middle box is the reverse of its option, so oUseFolders 0 ticks "Do not extract pathnames".
void TExtractForm::SetOptions(int oOverwrite, int oUseFolders, int oOpenFolders) {
    cxCheckBox1->setChecked(oOverwrite == 1);
    cxCheckBox3->setChecked(oUseFolders == 0);
    cxCheckBox2->setChecked(oOpenFolders == 1);
}

void TExtractForm::cxButton1Click() {
    // Stored before Confirm, so that the choice is in place when the page is confirmed. It can be
    // empty, when neither field nor tree names a folder.
    Directory = TypedFolder();
    Confirm();
}

void TExtractForm::cxButton2Click() {
    Back();
}

void TExtractForm::cxButton3Click() {
    HelpClick();
}

} // namespace kv
