/*
 * Builds the page on which the user picks files, a target archive and compression choices,
 * together with the folder view it browses with. FormCreate prepares the page from Mode, FileName
 * and FileSpec and runs again through Reprepare when the user picks another target or format;
 * FillBoxes refills the choices when the extension in App().Ext no longer fits myext. Setting a
 * box from code fires the same handlers as a click, so informcreate is held true meanwhile to keep
 * them from renaming the target. cxButton1Click checks the input, stores the choices per format,
 * collects FileSpec and ends in Confirm.
 */
#include "app/windows/AddUnit.h"

#include <sys/stat.h>

#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/FormatBoxes.h"
#include "app/windows/PasswordUnit.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}
QString PlainText(const char* english) {
    return QString::fromStdString(removeand(LoadResString(english).toStdString()));
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as existing, while a folder, a device
    // or an empty path does not. FillBoxes uses this to tell a new archive from one that is
    // already there.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string LowerExtOf(const std::string& name) {
    // The file name is cut out first so that a dot in a folder's name cannot be taken for the
    // start of the extension.
    return _LowerCase(_ExtractFileExt(_ExtractFileName(name)));
}

// Folder + base name of Name: the last extension off, and a ".tar" left under it too.
std::string FolderAndBase(const std::string& name) {
    // "/a/x.tar.gz" first loses ".gz"; the rest, "x.tar", is still a TAR name and loses ".tar"
    // too, which gives "/a/x". Without the second step a change to another format would leave
    // ".tar" in the middle of the new name.
    const std::string file = _ExtractFileName(name);
    std::string base = file.substr(0, file.size() - _ExtractFileExt(file).size());
    if (NameIsFormat(base, "TAR")) base.resize(base.size() - _ExtractFileExt(base).size());
    return _ExtractFilePath(name) + base;
}

void Fill(QComboBox* box, const std::vector<const char*>& items, int index, bool translate = true) {
    box->clear();
    for (const char* i : items)
        box->addItem(translate ? Res(i) : QString(i));
    // A saved index may come from outside the list's range, so it is pulled in: 4 in a box of
    // three entries selects 2. Items must hold at least one entry, because std::clamp needs an
    // upper bound that is not below the lower one.
    box->setCurrentIndex(std::clamp(index, 0, box->count() - 1));
}

const std::vector<const char*> kZipLevels = {"Ultra (memory req.)", "Maximum", "Normal", "Fast",
                                             "Super fast"};
// These are the last four entries of kZipLevels, so the same index means a different level in each
// list: 1 is "Maximum" there and "Normal" here. A saved level is valid just for the format it was
// saved under.
const std::vector<const char*> kFourLevels = {"Maximum", "Normal", "Fast", "Super fast"};

} // namespace

// ---- the folder view ------------------------------------------------------------------------

TShellListView::TShellListView(QWidget* parent) : QWidget(parent) {
    setObjectName("cxShellListView1");
    fModel = new QFileSystemModel(this);
    // Hidden and system entries are shown so that they can be added too; "." and ".." are left
    // out, and going up is done by GoUp instead.
    fModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    fModel->setRootPath("/");
    fStack = new QStackedWidget(this);
    fIcons = new QListView(fStack);
    fIcons->setModel(fModel);
    fIcons->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fDetails = new QTreeView(fStack);
    fDetails->setModel(fModel);
    // The tree is used as a flat table: nothing unfolds in place, and a folder is entered by a
    // double click that moves the root through SetPath.
    fDetails->setRootIsDecorated(false);
    fDetails->setItemsExpandable(false);
    fDetails->setSortingEnabled(true);
    fDetails->sortByColumn(0, Qt::AscendingOrder);
    fDetails->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Both views share one selection, so it survives a change of view style and SelectedPaths can
    // read it from fIcons alone. This must come after both setModel calls, since setModel gives a
    // view a new selection model and a shared one has to belong to the same model.
    fDetails->setSelectionModel(fIcons->selectionModel());
    fStack->addWidget(fIcons);
    fStack->addWidget(fDetails);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(fStack);
    const auto enter = [this](const QModelIndex& index) {
        Guarded([&] {
            // A double click on a file does nothing; only folders are entered.
            if (fModel->isDir(index)) SetPath(fModel->filePath(index).toStdString());
        });
    };
    connect(fIcons, &QAbstractItemView::doubleClicked, this, enter);
    connect(fDetails, &QAbstractItemView::doubleClicked, this, enter);
    SetViewStyle(4);
}

std::string TShellListView::Path() const {
    return fModel->filePath(fIcons->rootIndex()).toStdString();
}

void TShellListView::SetPath(const std::string& folder) {
    struct stat st {};
    std::string f = folder;
    // An empty, vanished or non-folder path, such as a remembered folder that was deleted since,
    // falls back to the home folder. The signal at the end carries the folder really shown, not
    // the one asked for.
    if (f.empty() || ::stat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) f = QDir::homePath().toStdString();
    const QModelIndex root = fModel->index(QString::fromStdString(f));
    fIcons->setRootIndex(root);
    fDetails->setRootIndex(root);
    // Entries selected in the folder just left would otherwise stay selected unseen and be
    // returned by SelectedPaths. Clearing through fIcons is enough because fDetails shares the
    // selection.
    fIcons->clearSelection();
    emit folderChanged(QString::fromStdString(f));
}

void TShellListView::GoUp() {
    const std::string p = Path();
    if (p.empty() || p == "/") return;
    const std::string up = _ExtractFilePath(_RemoveDirTail(p));
    // From "/home/u" the parent comes back as "/home/" and loses its slash; from "/home" it is "/"
    // alone, which must keep its slash or the path would become empty.
    SetPath(up.size() > 1 ? _RemoveDirTail(up) : "/");
}

void TShellListView::SetViewStyle(int style) {
    // The numbers follow the order of the View menu: 0 thumbnails, 1 large icons, 2 small icons, 3
    // list, 4 details. Any other number leaves the present style in place.
    if (style < 0 || style > 4) return;
    fStyle = style;
    if (style == 4) {
        fStack->setCurrentWidget(fDetails);
        return;
    }
    fStack->setCurrentWidget(fIcons);
    fIcons->setViewMode(style == 3 ? QListView::ListMode : QListView::IconMode);
    fIcons->setResizeMode(QListView::Adjust);
    fIcons->setWrapping(true);
    // Styles 0 and 1 get cells 40 pixels larger than the icon, 136 and 88, which leaves room for
    // the name. The others pass an empty size, which switches the grid off; it has to be set each
    // time because one list view serves styles 0 to 3 and would keep the earlier grid.
    const int size = style == 0 ? 96 : style == 1 ? 48 : 16;
    fIcons->setIconSize(QSize(size, size));
    fIcons->setGridSize(style <= 1 ? QSize(size + 40, size + 40) : QSize());
    fIcons->setFlow(style == 3 ? QListView::TopToBottom : QListView::LeftToRight);
}

std::vector<std::string> TShellListView::SelectedPaths() const {
    std::vector<std::pair<int, std::string>> rows;
    // A selected row in the details view yields one index per column, so taking column 0 alone
    // names each file once. Qt promises no order for these indexes, hence the sort by row number.
    for (const QModelIndex& i : fIcons->selectionModel()->selectedIndexes())
        if (i.column() == 0) rows.emplace_back(i.row(), fModel->filePath(i).toStdString());
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& r : rows)
        out.push_back(r.second);
    return out;
}

void TShellListView::Select(const std::string& name) {
    const QModelIndex i = fModel->index(QString::fromStdString(_AppendDirTail(Path()) + name));
    // The entry is added to what is already selected, and Rows marks its whole line in the details
    // view. A name the model cannot find is passed over.
    if (i.isValid())
        fIcons->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

QAbstractItemView* TShellListView::CurrentView() const {
    return fStyle == 4 ? static_cast<QAbstractItemView*>(fDetails) : fIcons;
}

// ---- the page ---------------------------------------------------------------------------------

TAddForm::TAddForm(QWidget* host) : TOperationPage(host) {
    setObjectName("AddForm");
    auto* outer = new QVBoxLayout(this);

    TopGroup = new QGroupBox(this);
    TopGroup->setObjectName("TopGroup");
    auto* top = new QVBoxLayout(TopGroup);
    auto* headRow = new QHBoxLayout;
    cxButton2 = new QPushButton(TopGroup);
    cxButton2->setObjectName("cxButton2");
    cxButton2->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    cxLabel1 = new QLabel(TopGroup);
    cxLabel1->setObjectName("cxLabel1");
    StyleHeading(cxLabel1);
    cxbutton6 = new QPushButton(TopGroup);
    cxbutton6->setObjectName("cxbutton6");
    cxbutton6->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));
    headRow->addWidget(cxButton2);
    headRow->addWidget(cxLabel1, 1);
    headRow->addWidget(cxbutton6);
    top->addLayout(headRow);
    auto* targetRow = new QHBoxLayout;
    cxTextEdit1 = new QLineEdit(TopGroup);
    cxTextEdit1->setObjectName("cxTextEdit1");
    cxButton3 = new QPushButton("...", TopGroup);
    cxButton3->setObjectName("cxButton3");
    targetRow->addWidget(cxTextEdit1, 1);
    targetRow->addWidget(cxButton3);
    top->addLayout(targetRow);
    auto* toolRow = new QHBoxLayout;
    cxButton4 = new QPushButton(TopGroup);
    cxButton4->setObjectName("cxButton4");
    cxButton4->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    cxButton5 = new QToolButton(TopGroup);
    cxButton5->setObjectName("cxButton5");
    cxButton5->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    // InstantPopup opens the menu at once on a click, as the button has no action of its own.
    cxButton5->setPopupMode(QToolButton::InstantPopup);
    cxLabel6 = new QLabel(TopGroup);
    cxLabel6->setObjectName("cxLabel6");
    QFont f13 = cxLabel6->font();
    f13.setPointSize(13);
    cxLabel6->setFont(f13);
    cxButton7 = new QPushButton(TopGroup);
    cxButton7->setObjectName("cxButton7");
    cxButton8 = new QPushButton(TopGroup);
    cxButton8->setObjectName("cxButton8");
    cxButton9 = new QPushButton(TopGroup);
    cxButton9->setObjectName("cxButton9");
    for (QWidget* w : std::initializer_list<QWidget*>{cxButton7, cxButton8, cxButton9, cxButton4, cxButton5})
        toolRow->addWidget(w);
    toolRow->addWidget(cxLabel6, 1);
    top->addLayout(toolRow);
    outer->addWidget(TopGroup);

    auto* middle = new QHBoxLayout;
    ListGroup = new QGroupBox(this);
    ListGroup->setObjectName("ListGroup");
    auto* listLayout = new QVBoxLayout(ListGroup);
    cxlistbox1 = new QTreeWidget(ListGroup);
    cxlistbox1->setObjectName("cxlistbox1");
    cxlistbox1->setRootIsDecorated(false);
    cxlistbox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    cxlistbox1->setSelectionBehavior(QAbstractItemView::SelectRows);
    cxlistbox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listLayout->addWidget(cxlistbox1);
    middle->addWidget(ListGroup, 1);

    auto* options = new QGroupBox(this);
    options->setObjectName("OptionsGroup");
    auto* form = new QVBoxLayout(options);
    // Label and box are taken by reference because they are the page's own members, which this
    // helper creates. The buddy link lets the '&' shortcut in a label's text move the focus to its
    // box.
    const auto labelled = [&](QLabel*& label, QComboBox*& box, const char* name) {
        label = new QLabel(options);
        box = new QComboBox(options);
        box->setObjectName(name);
        label->setBuddy(box);
        form->addWidget(label);
        form->addWidget(box);
    };
    labelled(FormatLabel, FormatBox, "FormatBox");
    labelled(cxLabel2, MethodBox, "MethodBox");
    labelled(cxLabel3, CompressionBox, "CompressionBox");
    labelled(cxLabel4, FInfoBox, "FInfoBox");
    labelled(cxLabel5, EncryptionBox, "EncryptionBox");
    cxCheckBox1 = new QCheckBox(options);
    cxCheckBox1->setObjectName("cxCheckBox1");
    cxCheckBox2 = new QCheckBox(options);
    cxCheckBox2->setObjectName("cxCheckBox2");
    form->addWidget(cxCheckBox1);
    form->addWidget(cxCheckBox2);
    labelled(cxLabel7, SpanningBox, "SpanningBox");
    cxLabel8 = new QLabel(options);
    cxTextEdit2 = new QLineEdit("1440", options);
    cxTextEdit2->setObjectName("cxTextEdit2");
    cxLabel8->setBuddy(cxTextEdit2);
    form->addWidget(cxLabel8);
    form->addWidget(cxTextEdit2);
    form->addStretch(1);
    middle->addWidget(options);
    outer->addLayout(middle, 1);

    auto* bottom = new QHBoxLayout;
    cxButton1 = new QPushButton(this);
    cxButton1->setObjectName("cxButton1");
    bottom->addStretch(1);
    bottom->addWidget(cxButton1);
    outer->addLayout(bottom);

    ViewMenu = new QMenu(cxButton5);
    // An action group is exclusive by default, so checking one style unchecks the others.
    auto* group = new QActionGroup(ViewMenu);
    const char* styles[] = {"Thumbnails", "Large Icons", "Small Icons", "List", "Details"};
    for (int i = 0; i < 5; ++i) {
        QAction* a = ViewMenu->addAction(Res(styles[i]));
        a->setCheckable(true);
        a->setData(i);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, i] {
            // The choice is stored even while no folder view exists; FormCreate applies aviewstyle
            // when it prepares browse mode.
            Guarded([&] {
                App().aviewstyle = i;
                if (cxShellListView1) cxShellListView1->SetViewStyle(i);
            });
        });
    }
    // The check marks are set each time the menu opens, since the style can also be changed
    // through SetViewStyle without a click here.
    connect(ViewMenu, &QMenu::aboutToShow, this, [this] {
        Guarded([&] {
            const int current = cxShellListView1 ? cxShellListView1->ViewStyle() : App().aviewstyle;
            for (QAction* a : ViewMenu->actions())
                a->setChecked(a->data().toInt() == current);
        });
    });
    cxButton5->setMenu(ViewMenu);

    // The slot bodies run through Guarded because an exception must not pass through Qt's signal
    // delivery.
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
    connect(cxButton3, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton3Click(); }); });
    connect(cxButton4, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton4Click(); }); });
    connect(cxbutton6, &QPushButton::clicked, this, [this] { Guarded([this] { HelpClick(); }); });
    connect(cxButton7, &QPushButton::clicked, this,
            [this] { Guarded([this] { ListAddFiles(this, List, cxlistbox1, Res("Open Archive")); }); });
    connect(cxButton8, &QPushButton::clicked, this,
            [this] { Guarded([this] { ListAddFolder(this, List, cxlistbox1); }); });
    connect(cxButton9, &QPushButton::clicked, this,
            [this] { Guarded([this] { ListRemove(List, cxlistbox1); }); });
    connect(cxTextEdit1, &QLineEdit::editingFinished, this,
            [this] { Guarded([this] { cxTextEdit1Exit(); }); });
    // From here on, filling or clearing these boxes in code calls the handlers too. Any code that
    // does so must hold informcreate true, or FormatBoxPropertiesChange would take the fill for a
    // user's choice and rebuild the page.
    connect(FormatBox, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { FormatBoxPropertiesChange(); }); });
    connect(MethodBox, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { MethodBoxPropertiesChange(); }); });
    connect(SpanningBox, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { SpanningBoxPropertiesChange(); }); });
}

bool TAddForm::ListMode() const {
    // Touch mode 1 turns the list on for every Mode; otherwise modes other than 1 and 2 browse
    // folders.
    return Mode == 1 || Mode == 2 || App().touchmode == 1;
}

const std::vector<TAddPageFormat>& AddPageFormats() {
    // The order is a contract: the position is the item's index in FormatBox and the slot in
    // app.cmethod and app.ccompression, and FillBoxes uses the same numbers directly. RAR must
    // stay last, because FormCreate adds the last entry separately and only when canrar is set.
    static const std::vector<TAddPageFormat> kFormats = {
        {FormatViewNamed("ZIP"), "ZIP"}, {FormatViewNamed("7z"), "7-ZIP"}, {FormatViewNamed("CAB"), "CAB"},
        {FormatViewNamed("LHA"), "LHA"}, {FormatViewNamed("TAR"), "TAR"},  {FormatViewNamed("RAR"), "RAR"}};
    return kFormats;
}

int TAddForm::FormatIndex() const {
    const TFormatView* row = FormatViewOfExt(App().Ext);
    const auto& formats = AddPageFormats();
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (formats[i].Row == row) return static_cast<int>(i);
    // An extension of no listed format gives ZIP's place, so the result can index AddPageFormats
    // without a check.
    return 0;
}

void TAddForm::FormCreate() {
    // This runs again on a page already in use, so each step must bear repetition: widgets are
    // created or filled once, and visibility is set for both modes. List is emptied and then
    // refilled from FileSpec, which Reprepare saves beforehand.
    TAppState& app = App();
    // 1. The list emptied; captions.
    List.Clear();
    cxlistbox1->clear();
    cxlistbox1->setHeaderLabels({Res("Name"), Res("Size"), Res("Path")});
    cxlistbox1->headerItem()->setTextAlignment(1, Qt::AlignRight);
    cxCheckBox1->setText(Res("Use Multicore compression"));
    cxCheckBox2->setText(Res("Create &Solid Archive"));
    cxCheckBox1->setChecked(false);
    cxButton7->setText(Res("Files"));
    cxButton8->setText(Res("Folders"));
    cxButton9->setText(Res("&Remove"));
    cxLabel4->setText(Res("Folder Info: "));
    cxLabel7->setText(Res("Spannin&g:"));
    cxLabel8->setText(Res("Volume size:") + " (" + Res("kBytes") + ")");
    if (!app.curicons.empty()) {
        LoadGlyph(cxButton7, "icon_archive_add_document.png");
        LoadGlyph(cxButton8, "icon_archive_add_folder.png");
        LoadGlyph(cxButton9, "icon_archive_remove.png");
    }
    app.myhelpfile = "menu-addfiles.html";
    cxbutton6->setText({});

    // 2. Layout.
    if (Mode == 4) {
        TopGroup->setFixedHeight(60);
        cxbutton6->hide();
        // Mode 4 merely selects the low layout without a help button. It becomes 0 at once, so the
        // tests below treat the page as browse mode unless touch mode asks for the list.
        Mode = 0;
    } else {
        TopGroup->setFixedHeight(125);
        cxbutton6->show();
    }

    // 3./4. List mode or browse mode.
    if (ListMode()) {
        if (cxShellListView1) cxShellListView1->hide();
        cxlistbox1->show();
        for (const std::string& item : FileSpec)
            List.Append(item);
        if (nref > 0) CreateEF(List, cxlistbox1);
        cxButton7->show();
        cxButton8->show();
        cxButton9->show();
        std::string ext = LowerExtOf(FileName);
        // A compressed single file the page writes holds a TAR (compress's too).
        const TFormatView* named = FormatViewOfExt(ext);
        // For "x.tar.gz" the extension found is gzip's, which is no format of this page, so
        // FormatIndex would fall back to ZIP. Putting TAR's extension in its place selects TAR.
        // "Z" is named separately so that it gets the same treatment without faCreate.
        if (named && named->Stream && (named->Can(faCreate) || named->Name == "Z"))
            ext = TargetFormatRow(tfTar).UsualExtension();
        app.Ext = ext;
        cxTextEdit1->setText(QString::fromStdString(FileName));
        const bool newArchive = Mode == 1;
        cxTextEdit1->setVisible(newArchive);
        cxButton3->setVisible(newArchive);
        FormatBox->setVisible(newArchive);
        FormatLabel->setVisible(newArchive);
        cxButton4->hide();
        cxButton5->hide();
        cxLabel6->hide();
        if (FormatBox->count() == 0) {
            // The first item added to an empty combo box becomes current and fires the change
            // handler, so the flag covers the fill. The loop stops one short of the end to leave
            // RAR out.
            informcreate = true;
            for (std::size_t i = 0; i + 1 < AddPageFormats().size(); ++i)
                FormatBox->addItem(AddPageFormats()[i].Label);
            informcreate = false;
        }
        // RAR is made by the rar program, where it is installed.
        if (app.canrar && FormatBox->count() == static_cast<int>(AddPageFormats().size()) - 1) {
            // The count test lets RAR in once: with six formats a box of five items gets the
            // sixth, and later calls find six and skip this.
            informcreate = true;
            FormatBox->addItem(AddPageFormats().back().Label);
            informcreate = false;
        }
    } else {
        if (!cxShellListView1) {
            // The view is created at the first use of browse mode and then kept, so its folder and
            // selection outlast later calls. The signal is connected before SetPath so that the
            // label receives the first folder as well.
            cxShellListView1 = new TShellListView(ListGroup);
            ListGroup->layout()->addWidget(cxShellListView1);
            connect(cxShellListView1, &TShellListView::folderChanged, this,
                    [this](const QString& folder) { cxLabel6->setText(folder); });
            cxShellListView1->SetPath(app.lastaddfolder);
        }
        cxShellListView1->SetViewStyle(app.aviewstyle);
        cxButton4->show();
        cxButton5->show();
        cxShellListView1->show();
        cxLabel6->show();
        cxLabel6->setText(QString::fromStdString(cxShellListView1->Path()));
        cxTextEdit1->hide();
        cxButton3->hide();
        FormatBox->hide();
        FormatLabel->hide();
        cxlistbox1->hide();
        cxButton7->hide();
        cxButton8->hide();
        cxButton9->hide();
    }

    // 5.
    informcreate = true;
    cxButton1->setText(Res("&Add"));
    cxButton2->setText({});
    MethodBox->setEnabled(true);

    // 6. The normalised extension: the usual one of the page's format (ZIP for any other name).
    std::string& ext = app.Ext;
    const TFormatView& format = *AddPageFormats()[static_cast<std::size_t>(FormatIndex())].Row;
    // ext refers to app.Ext itself, so this changes the shared value that FormatIndex reads.
    // FillBoxes then compares and stores one spelling per format instead of every alias.
    ext = format.UsualExtension();

    // 7./8. The boxes, when the format changed (a TAR keeps them while its compressor's
    // extension is the target's).
    bool tarKept = false;
    // For a TAR, myext may hold the compressor's extension while ext is TAR's own, so the two
    // differ although the format is the same. Methods 0 to 2 are the compressing ones; a match
    // keeps the boxes, and with them the method the user has just chosen.
    for (int m = 0; m < 3 && format.Name == "TAR"; ++m)
        tarKept = tarKept || myext == TarCompressorExt(m);
    if (ext != myext && !tarKept) FillBoxes();

    // 9.
    FormatLabel->setText(Res("&Format:"));
    cxLabel2->setText(Res("&Method:"));
    cxLabel3->setText(Res("C&ompression:"));
    cxLabel5->setText(Res("Encryption:"));
    // Called by hand because the current method may not have changed, in which case no signal
    // would bring CompressionBox to the right state.
    MethodBoxPropertiesChange();
    informcreate = false;
    StyleMainButton(cxButton1);
}

void TAddForm::FillBoxes() {
    TAppState& app = App();
    const std::string& ext = app.Ext;
    // What the format's row says: AES offered where it takes a password, Solid where it
    // compresses solid.
    const TFormatView& row = *AddPageFormats()[static_cast<std::size_t>(FormatIndex())].Row;
    const std::string_view format = row.Name;
    MethodBox->clear();
    CompressionBox->clear();
    EncryptionBox->clear();
    FInfoBox->clear();
    for (const char* i : {"Store &relative paths", "Store full &paths", "Do &not store paths"})
        FInfoBox->addItem(PlainText(i));
    FInfoBox->setCurrentIndex(0);
    // The spanning controls start hidden and are shown again only for a new archive whose format
    // can be split. The handlers take a hidden SpanningBox to mean that spanning is not offered.
    cxLabel7->hide();
    SpanningBox->hide();
    cxLabel8->hide();
    cxTextEdit2->hide();
    myext = ext;
    const bool isNew = !FileExists(FileName);
    const auto encryption = [&](bool offered) {
        Fill(EncryptionBox,
             offered ? std::vector<const char*>{"No Encryption", "AES Encryption"}
                     : std::vector<const char*>{"No Encryption"},
             0);
        // A format without passwords keeps its single entry at index 0, which cxButton1Click reads
        // as no password wanted.
        EncryptionBox->setEnabled(offered);
    };
    const QString inch = Res("1.44 MB - 3.5") + "\"";
    if (format == "ZIP") {
        FormatBox->setCurrentIndex(0);
        cxCheckBox2->setVisible(row.Can(faSolid));
        if (isNew && row.Can(faVolumes)) {
            cxLabel7->show();
            SpanningBox->show();
            SpanningBox->clear();
            SpanningBox->addItem(Res("Automatic"));
            SpanningBox->addItem(Res("1.2 MB"));
            SpanningBox->addItem(inch);
            for (const char* i : {"Zip 100 Disk", "Zip 250 Disk", "CD-ROM (650 MB)", "CD-ROM (700 MB)",
                                  "DVD (4.7 GB)", "Custom", "No spanning..."})
                SpanningBox->addItem(Res(i));
            // "Automatic" takes index 0 here, so "Custom" is 8 and "No spanning..." is 9.
            // cxButton1Click and SpanningBoxPropertiesChange rely on that 8 for ZIP.
            SpanningBox->setCurrentIndex(9);
            cxTextEdit2->setText("1440");
        }
        Fill(MethodBox, {"Deflate (.zip, compatible)", "Store"}, app.cmethod[0]);
        cxCheckBox1->show();
        cxCheckBox1->setChecked(false);
        Fill(CompressionBox, kZipLevels, app.ccompression[0]);
        encryption(row.Can(faPassword));
    } else if (format == "7z" || format == "RAR") {
        const bool rar = format == "RAR";
        // RAR's place is 5, but the box may lack that item, so the index is limited to the last
        // one present.
        FormatBox->setCurrentIndex(rar ? std::min(5, FormatBox->count() - 1) : 1);
        cxCheckBox1->show();
        cxCheckBox1->setChecked(true);
        cxCheckBox2->setVisible(row.Can(faSolid));
        if (isNew && row.Can(faVolumes)) {
            cxLabel7->show();
            SpanningBox->show();
            SpanningBox->clear();
            SpanningBox->addItem(Res("1.2 MB"));
            SpanningBox->addItem(inch);
            for (const char* i : {"Zip 100 Disk", "Zip 250 Disk", "CD-ROM (650 MB)", "CD-ROM (700 MB)",
                                  "DVD (4.7 GB)", "Custom", "No spanning..."})
                SpanningBox->addItem(Res(i));
            // This list has no "Automatic", so each entry sits one lower than in ZIP's: "Custom"
            // is 7 and "No spanning..." is 8. An entry added before "Custom" means changing the
            // numbers in the handlers too.
            SpanningBox->setCurrentIndex(8);
            cxTextEdit2->setText("1440");
        }
        if (rar)
            Fill(MethodBox, {"Default RAR4", "Default RAR5", "Store"}, app.cmethod[5]);
        else
            Fill(MethodBox, {"Optimized", "LZMA", "LZMA2", "PPMd", "Store"}, app.cmethod[1]);
        Fill(CompressionBox, rar ? kFourLevels : kZipLevels, rar ? app.ccompression[5] : app.ccompression[1]);
        encryption(row.Can(faPassword));
    } else if (format == "CAB") {
        FormatBox->setCurrentIndex(2);
        cxCheckBox2->setVisible(row.Can(faSolid));
        Fill(MethodBox, {"LZX", "MsZIP type", "Store"}, app.cmethod[2]);
        Fill(CompressionBox, kFourLevels, app.ccompression[2]);
        encryption(row.Can(faPassword));
    } else if (format == "LHA") {
        FormatBox->setCurrentIndex(3);
        cxCheckBox1->hide();
        cxCheckBox2->setVisible(row.Can(faSolid));
        Fill(MethodBox, {"Maximum - Frozen6", "Normal - Frozen5", "Store"}, app.cmethod[3]);
        Fill(CompressionBox, {"Default"}, 0);
        encryption(row.Can(faPassword));
    } else {
        FormatBox->setCurrentIndex(4);
        cxCheckBox1->hide();
        cxCheckBox2->setVisible(row.Can(faSolid));
        Fill(MethodBox, {"GZIPTar", "BZIPTar", "XZTar", "Store"}, app.cmethod[4]);
        Fill(CompressionBox, {"Default"}, 0);
        // The method follows the target's name.
        const std::string real = LowerExtOf(FileName);
        // Replaces the TAR extension stored above with the one in the target's real name, so
        // "x.tar.gz" leaves gzip's extension in myext. FormCreate looks for it there when it
        // decides whether a TAR's boxes can stay.
        myext = real;
        // A TAR named inside a compressed file's name ("x.tar.gz") fixes the method: GZIPTar
        // for gzip's and compress's, BZIPTar for bzip2's, XZTar for xz's.
        static const std::pair<std::string_view, int> kMethod[] = {
            {"GZip", 0}, {"Z", 0}, {"bzip2", 1}, {"XZ", 2}};
        int forced = -1;
        const TTarInName named = TarInName(FileName);
        for (const auto& [name, m] : kMethod)
            if (named.Outer && !named.SingleSuffix && named.Outer->Name == name) forced = m;
        if (forced >= 0) {
            MethodBox->setCurrentIndex(forced);
            // In Mode 1 the name can still follow another method, so the box stays usable. In
            // other modes the name is fixed, and the method must agree with it.
            MethodBox->setEnabled(Mode == 1);
        }
        encryption(row.Can(faPassword));
    }
}

void TAddForm::Reprepare() {
    // FormCreate empties List before it reads FileSpec, so the present entries have to be saved
    // first or they would be lost.
    FileSpec = List.Items();
    FormCreate();
}

void TAddForm::FormatBoxPropertiesChange() {
    if (informcreate) return;
    const int f = FormatBox->currentIndex();
    // The index is -1 while the box has no current item.
    if (f < 0 || f >= static_cast<int>(AddPageFormats().size())) return;
    const TFormatView& chosen = *AddPageFormats()[static_cast<std::size_t>(f)].Row;
    // The name fits when its extension is the chosen format's, or for TAR, a compressed TAR's.
    const TFormatView* named = FormatViewOfName(FileName);
    const bool tarInside = chosen.Name == "TAR" && named && named->Stream && named->Can(faCreate);
    if (named == &chosen || tarInside) return;
    // With 7-ZIP chosen, "/a/x.tar.gz" becomes "/a/x" plus the usual 7z extension. Reprepare then
    // derives app.Ext, the name field and the boxes from the new FileName.
    FileName = FolderAndBase(FileName) + std::string(chosen.UsualExtension());
    Reprepare();
}

void TAddForm::MethodBoxPropertiesChange() {
    const std::string_view format = AddPageFormats()[static_cast<std::size_t>(FormatIndex())].Row->Name;
    // The methods are told apart by their shown text, so the comparison has to use the translated
    // "Store". Stored files are not compressed, hence no level to choose.
    const QString caption = MethodBox->currentText();
    if (format == "ZIP" || format == "7z" || format == "RAR") {
        CompressionBox->setEnabled(caption != Res("Store") && caption != "XZ");
    } else if (format == "CAB") {
        CompressionBox->setEnabled(caption != Res("Store"));
    } else if (format == "LHA") {
        CompressionBox->setEnabled(false);
    } else if (format == "TAR" && Mode == 1 && !informcreate) {
        // GZIPTar, BZIPTar, XZTar or Store: the target's name follows the method.
        const int m = MethodBox->currentIndex();
        if (m < 0 || m > 3) return;
        const std::string tar(TargetFormatRow(tfTar).UsualExtension());
        // An empty result stands for a plain TAR: "/a/x.tar.gz" then becomes "/a/x.tar" and myext
        // takes TAR's own extension. The name is rebuilt from its base each time, so suffixes do
        // not pile up as the method changes.
        const std::string outer = TarCompressorExt(m);
        FileName = FolderAndBase(FileName) + tar + outer;
        // myext is kept in step so that the next FormCreate finds the boxes fitting and does not
        // refill them. FileName and the text field end up equal, which makes cxTextEdit1Exit see
        // no change.
        myext = outer.empty() ? tar : outer;
        cxTextEdit1->setText(QString::fromStdString(FileName));
    }
}

void TAddForm::SpanningBoxPropertiesChange() {
    // isHidden asks about this box alone, whereas isVisible would also be false while the page
    // around it is not yet shown.
    if (SpanningBox->isHidden()) return;
    const int custom = ExtIsFormat(myext, "ZIP") ? 8 : 7;
    const bool show = SpanningBox->currentIndex() == custom;
    cxTextEdit2->setVisible(show);
    cxLabel8->setVisible(show);
}

void TAddForm::cxButton3Click() {
    const QString filter =
        "ZIP,ZIPX file|*.zip;*.zipx|7-ZIP file|*.7z|LHA file|*.lzh;*.lha|CAB file|*.cab|RAR file|*.rar|TAR "
        "(GZIPed TAR, BZIPed "
        "TAR)|*.tar;*.tar.bz2;*.tar.bz;*.tbz;*.tgz;*.tbz2;*.tar.gz;*.taz;*.tar.z|All archives (ZIP,ZIPX - "
        "default, 7-ZIP, LHA, CAB, TAR, "
        "BH)|*.zip;*.zipx;*.lzh;*.lha;*.cab;*.bh;*.tar;*.tar.bz2;*.tar.bz;*.tbz;*.tgz;*.tbz2;*.tar.gz;*.taz;*"
        ".tar.z;"
        "*.7z;";
    // Filters are counted from 1, so 7 is the last pair, all archives. The index goes on to
    // NewArchiveName together with the chosen name.
    int filterIndex = 7;
    const std::string recent = App().AFile[0];
    const QString chosen = AppSeams().SaveFileName(
        this, Res("Select Archive"), QString::fromStdString(_ExtractFilePath(recent)), filter, filterIndex);
    if (chosen.isEmpty()) return;
    FileName = NewArchiveName(chosen.toStdString(), filterIndex);
    Reprepare();
}

void TAddForm::cxTextEdit1Exit() {
    const std::string text = cxTextEdit1->text().toStdString();
    // editingFinished also comes when the field merely loses the focus, and without this test each
    // visit to it would rebuild the page.
    if (text == FileName) return;
    FileName = text;
    if (Mode == 1) Reprepare();
}

void TAddForm::cxButton4Click() {
    if (cxShellListView1) cxShellListView1->GoUp();
}

std::string TAddForm::getbestdir() const {
    // Collects the distinct parent folders of the entries. List.ef is read from 1 to nref, and a
    // trailing '/' marks a folder entry, whose own slash is cut so that "/a/x/" counts as lying in
    // "/a/".
    std::vector<std::string> folders;
    for (int i = 1; i <= nref; ++i) {
        const std::string& item = List.ef[static_cast<std::size_t>(i)];
        std::string folder;
        if (!item.empty() && item.back() == '/')
            folder = item == "/" ? "/" : _ExtractFilePath(item.substr(0, item.size() - 1));
        else
            folder = _ExtractFilePath(item);
        if (folder.empty()) continue;
        const std::string low = _LowerCase(folder);
        // Case is ignored both here and in the prefix test below, so "/A/" and "/a/" are kept
        // once.
        if (std::none_of(folders.begin(), folders.end(),
                         [&](const std::string& f) { return _LowerCase(f) == low; }))
            folders.push_back(folder);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    // The longest kept folder that holds every kept folder.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // For "/a/b/c.txt" and "/a/d.txt" the folders are "/a/" and "/a/b/". The longer one is no
        // prefix of "/a/", so "/a/" is returned. The slash at the end keeps "/a/b/" from matching
        // "/a/bc/".
        const std::string low = _LowerCase(*it);
        if (std::all_of(folders.begin(), folders.end(),
                        [&](const std::string& f) { return _LowerCase(f).compare(0, low.size(), low) == 0; }))
            return *it;
    }
    // Only the entries' own parent folders are candidates: "/a/b/" and "/a/c/" alone give an empty
    // result, not "/a/".
    return {};
}

void TAddForm::cxButton1Click() {
    // The volume size and the password are checked first, so a refusal or a cancelled password
    // leaves the stored choices and FileSpec untouched.
    TAppState& app = App();
    // 1. The custom volume size.
    const int custom = ExtIsFormat(myext, "ZIP") ? 8 : 7;
    if (!SpanningBox->isHidden() && SpanningBox->currentIndex() == custom) {
        const std::string text = cxTextEdit2->text().toStdString();
        // Only plain digits pass, so an empty field, a sign, a blank or "1.5" brings up the
        // message.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            AppSeams().MessageBox(this, Res("Error in custom sizes for ZIP volumes."), ProductCaption(),
                                  mtError, mbOK);
            return;
        }
    }
    // 2. A new password, typed twice.
    if (EncryptionBox->currentIndex() > 0) {
        if (!AskForNewPassword(window())) return;
    }
    // 3. The choices per format.
    const std::size_t f = static_cast<std::size_t>(FormatIndex());
    app.cmethod[f] = MethodBox->currentIndex();
    app.ccompression[f] = CompressionBox->currentIndex();
    // 4.-6.
    if (cxShellListView1) app.lastaddfolder = cxShellListView1->Path();
    // The field is read again here so that the confirmed name is the text now shown, whatever
    // FileName held before.
    if (Mode == 1) FileName = cxTextEdit1->text().toStdString();
    FileSpec.clear();
    if (ListMode()) {
        bestdir = getbestdir();
        for (int i = 1; i <= nref; ++i) {
            const std::string& item = List.ef[static_cast<std::size_t>(i)];
            // Folder entries lose their trailing slash, "/a/x/" becoming "/a/x"; the root "/" is
            // left whole, since it would turn into an empty path.
            FileSpec.push_back(item.size() > 1 && item.back() == '/' ? item.substr(0, item.size() - 1)
                                                                     : item);
        }
    } else if (cxShellListView1) {
        FileSpec = cxShellListView1->SelectedPaths();
    }
    // 7.
    if (FileSpec.empty()) {
        AppSeams().MessageBox(this, Res("No file(s) selected."), ProductCaption(), mtInformation, mbOK);
        return;
    }
    // FileName, FileSpec, bestdir and the stored choices must be complete by now, so this has to
    // stay the last step.
    Confirm();
}

void TAddForm::cxButton2Click() {
    Back();
}

} // namespace kv
