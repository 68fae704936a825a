/*
 * Builds what the list pages share and, on top of it, the format, method and level row of the
 * pages that write archives. The constructors create the controls through shared helpers and keep
 * them in members, while the captions come later, from ClearList and PrepareFormatBoxes. A page
 * then reads the user's choices back through OutputFolder and RememberFormatChoice, which also
 * store them in App().
 */
#include "app/windows/ListPageBase.h"

#include <QComboBox>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/ExceptionGuard.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/FormatBoxes.h"

namespace kv {

TListPage::TListPage(TMainFormBase& main, QWidget* parent, const char* name, const char* masks)
    : QWidget(parent), fMain(main) {
    setObjectName(name);
    setAutoFillBackground(true);
    fLayout = new QVBoxLayout(this);
    fLayout->setContentsMargins(24, 16, 24, 16);
    // Sets ListView1, cxLabel1, cxComboBox1 and the buttons, which stay null until here; fLayout
    // must exist by then.
    fList = AddListAndFolderRows(*this, fLayout, masks);
    fMain.RegisterDropPage(this);
}

TListPage::~TListPage() = default;

QWidget* TListPage::DropList() {
    return ListView1;
}

void TListPage::ClearList() {
    List.Clear();
    ListView1->clear();
    SetListCaptions(fList);
    cxLabel1->setText(LoadResString("&Folder:"));
}

// FolderBoxIndex answers -1 once the text differs from the selected item, so a typed path wins
// over the selection. Typed is left untouched when an item is selected.
int TListPage::OutputFolder(std::string& typed) const {
    const int where = FolderBoxIndex(cxComboBox1);
    if (where < 0) {
        typed = cxComboBox1->currentText().toStdString();
        App().operdir = typed;
    }
    return where;
}

bool TListPage::FolderSpecified(const std::string& typed) {
    if (typed.find_first_not_of(' ') != std::string::npos) return true;
    SendMsg(LoadResString("Folder not specified."), mtError, mbOK);
    return false;
}

// The search ends before List is cleared, because both passes read the old items. Append then
// drops repeats: if /d/a.zip is listed and is found again below /d/, it is kept once.
void TListPage::ListArchives(const std::function<std::string(const std::string& item)>& folderOf,
                             const std::function<bool(const std::string& name)>& wanted) {
    std::vector<std::string> found;
    for (const std::string& item : List.Items())
        if (!IsExistingFile(item)) {
            const std::string folder = folderOf(item);
            if (!folder.empty()) CollectFiles(folder, wanted, found);
        }
    std::vector<std::string> archives;
    for (const std::string& item : List.Items())
        if (IsExistingFile(item)) archives.push_back(item);
    for (const std::string& f : found)
        if (IsExistingFile(f)) archives.push_back(f);
    List.Clear();
    for (const std::string& a : archives)
        List.Append(a);
    CreateEF();
}

TFormatListPage::TFormatListPage(TMainFormBase& main, QWidget* parent, const char* name, const char* masks)
    : TListPage(main, parent, name, masks) {
    const TFormatBoxRow row = AddFormatBoxRow(this, fLayout);
    cxLabel2 = row.FormatLabel;
    cxLabel3 = row.MethodLabel;
    cxLabel4 = row.LevelLabel;
    FormatBox = row.Format;
    MethodBox = row.Method;
    CompressionBox = row.Level;
    // The activated signal comes only from a user's choice, so setting the format in code does not
    // refill the other boxes; currentIndexChanged also follows changes made in code.
    connect(FormatBox, &QComboBox::activated, this,
            [this] { Guarded([this] { FormatBoxPropertiesChange(); }); });
    connect(MethodBox, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { MethodBoxPropertiesChange(); }); });
}

TFormatListPage::~TFormatListPage() = default;

void TFormatListPage::FormatBoxPropertiesChange() {
    FillFormatBoxes(FormatBox->currentIndex(), MethodBox, CompressionBox);
    MethodBoxPropertiesChange();
}

void TFormatListPage::MethodBoxPropertiesChange() {
    CompressionBox->setEnabled(LevelBoxEnabled(FormatBox->currentIndex(), MethodBox->currentIndex()));
}

// FillFormatBoxes resets method and level, so the remembered ones are set after it, and each only
// if the refilled box has such an index. The last call is needed because setting an index that is
// already current sends no signal.
void TFormatListPage::PrepareFormatBoxes() {
    const TAppState& app = App();
    cxLabel2->setText(LoadResString("&Format:"));
    cxLabel3->setText(LoadResString("&Method:"));
    cxLabel4->setText(LoadResString("C&ompression:"));
    FormatBox->clear();
    FormatBox->addItems({"ZIP", "7-ZIP", "CAB", "LHA", "TAR"});
    FormatBox->setCurrentIndex(app.OFormat >= 0 && app.OFormat <= 4 ? app.OFormat : 0);
    FillFormatBoxes(FormatBox->currentIndex(), MethodBox, CompressionBox);
    if (app.OMethod >= 0 && app.OMethod < MethodBox->count()) MethodBox->setCurrentIndex(app.OMethod);
    if (app.OCompLevel >= 0 && app.OCompLevel < CompressionBox->count())
        CompressionBox->setCurrentIndex(app.OCompLevel);
    MethodBoxPropertiesChange();
}

TFormatListPage::TFormatChoice TFormatListPage::RememberFormatChoice() {
    const TFormatChoice choice{FormatBox->currentIndex(), MethodBox->currentIndex(),
                               CompressionBox->currentIndex()};
    TAppState& app = App();
    app.OFormat = choice.Format;
    app.OMethod = choice.Method;
    app.OCompLevel = choice.Level;
    return choice;
}

} // namespace kv
