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
void ListAddFiles(QWidget* page, TEFList& list, QTreeWidget* view, const QString& title);
void ListAddFolder(QWidget* page, TEFList& list, QTreeWidget* view);
void ListRemove(TEFList& list, QTreeWidget* view);
// A click on the column headed Caption ("Name", "Size" or "Path", with or without a trailing
// "+" or "-") toggles the shared sort order between the column's two orders.
void ListColumnClick(TEFList& list, QTreeWidget* view, const QString& caption);

} // namespace kv
