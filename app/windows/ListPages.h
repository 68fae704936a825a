// The list family of the list pages (add, batch, multi-extract, convert): the items the user
// picked (ef[1..nref], full paths, folders ending in '/'), their order and their rows, and the
// Add Files, Add Folder, Remove and column commands that change them.
//
// Paths and extensions are compared without letter case here, as the pages always did.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace kv {

// The items of one page; ef[0] is unused so that ef[1..nref] are the items.
struct TEFList {
    std::vector<std::string> ef{std::string()};
    int nref = 0;

    void Clear();
    // Whether Item is listed already (letter case ignored).
    bool Contains(const std::string& item) const;
    // Appends Item unless it is listed already; answers whether it was appended.
    bool Append(const std::string& item);
    // Removes the items of the 1-based Rows; later items move up.
    void Remove(std::vector<int> rows);
    // The order of TSortOrder: 1 name, 2 size, 3 folder ascending, 4-6 the same descending;
    // anything else keeps the order as added. A folder or an item that cannot be read counts
    // as the largest size. Each size is read once.
    void Sort(int tsortorder);
    std::vector<std::string> Items() const { return {ef.begin() + 1, ef.begin() + 1 + nref}; }
};

// Sorts the items by the shared sort order and redraws List: one row per item with its name,
// size and folder ("*" after a folder's name, "?" for its size).
void CreateEF(TEFList& list, QTreeWidget* view);

// The dialogs of the list commands; tests replace them.
struct TListDialogs {
    // Several existing files; empty when cancelled.
    std::function<QStringList(QWidget* parent, const QString& title, const QString& filter)> OpenFiles;
    // An existing folder; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> BrowseForFolder;
};
TListDialogs& ListDialogs();

// The commands (each ends with CreateEF when it changed the list).
// Masks: the dialog's file masks ("*.zip;*.7z"); empty for every file.
void ListAddFiles(QWidget* page, TEFList& list, QTreeWidget* view, const QString& title,
                  const QString& masks = {});
void ListAddFolder(QWidget* page, TEFList& list, QTreeWidget* view);
void ListRemove(TEFList& list, QTreeWidget* view);
// A click on the column headed Caption ("Name", "Size" or "Path", with or without a trailing
// "+" or "-") toggles the shared sort order between the column's two orders.
void ListColumnClick(TEFList& list, QTreeWidget* view, const QString& caption);

// The list controls of the batch, multi-extract and convert pages, added to Layout: a row of
// Files, Folders and Remove, then the list with the columns "Name", "Size" and "Path". The
// buttons, the Delete key and the column headers run the commands above on List; OpenTitle
// and Masks are the title and the file masks of the Files dialog.
struct TListControls {
    QPushButton* cxButton5 = nullptr; // Files
    QPushButton* cxButton4 = nullptr; // Folders
    QPushButton* cxButton3 = nullptr; // Remove
    QTreeWidget* ListView1 = nullptr;
};
TListControls AddListControls(QWidget* page, QBoxLayout* layout, TEFList& list, const char* openTitle,
                              const char* masks = "");
// The run-time captions of the controls, the 11-point bold buttons and the skin's glyphs.
void SetListCaptions(const TListControls& c);

// The output folder row: "&Folder:", an editable box and "..." (which puts a chosen folder
// into the box's text, leaving no item selected).
struct TFolderRow {
    QLabel* cxLabel1 = nullptr;
    QComboBox* cxComboBox1 = nullptr;
    QPushButton* cxButton2 = nullptr;
};
TFolderRow AddFolderRow(QWidget* page, QBoxLayout* layout);
// The selected item of a folder box, or -1 when its text is typed (differs from the item).
int FolderBoxIndex(const QComboBox* box);

// The list controls and the folder row of a list page, put into the page's members of those
// names; answers the list controls.
template <typename TPage>
TListControls AddListAndFolderRows(TPage& page, QBoxLayout* layout, const char* masks = "") {
    const TListControls list = AddListControls(&page, layout, page.List, "Open Archive", masks);
    page.cxButton5 = list.cxButton5;
    page.cxButton4 = list.cxButton4;
    page.cxButton3 = list.cxButton3;
    page.ListView1 = list.ListView1;
    const TFolderRow folder = AddFolderRow(&page, layout);
    page.cxLabel1 = folder.cxLabel1;
    page.cxComboBox1 = folder.cxComboBox1;
    page.cxButton2 = folder.cxButton2;
    return list;
}

// Every file below Folder (ending in '/') whose name Wanted accepts, appended to Out: depth
// first, in the order the system lists entries, hidden entries included. Links to folders are
// not followed.
void CollectFiles(const std::string& folder, const std::function<bool(const std::string& name)>& wanted,
                  std::vector<std::string>& out);
// Whether Item names an existing file (links followed) or folder.
bool IsExistingFile(const std::string& item);
bool IsExistingFolder(const std::string& item);

} // namespace kv
