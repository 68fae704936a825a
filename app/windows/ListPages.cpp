/*
 * Keeps a page's list of picked files and folders and draws it as a three-column tree. The
 * commands change the TEFList and then call CreateEF, which sorts it by the shared
 * App().tsortorder and rebuilds the rows, so that row n shows ef[n + 1]; ListRemove depends on
 * that match. AddListControls and AddFolderRow build the widgets and connect them to the commands,
 * and SetListCaptions gives the list controls their texts afterwards. The functions at the end
 * test paths and search folders on disk.
 */
#include "app/windows/ListPages.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <algorithm>
#include <cstdint>

#include "app/ExceptionGuard.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/OperationPage.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

// A folder or an item that cannot be read sorts as the largest size.
constexpr std::int64_t kNoSize = 4294967295LL;

std::int64_t SizeOf(const std::string& item) {
    struct stat st {};
    if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNoSize;
    // Keeping 32 bits holds the result at or below kNoSize, so a file never sorts as larger than a
    // folder.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(st.st_size));
}

bool IsFileItem(const std::string& item) {
    struct stat st {};
    return ::stat(item.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Without its slash, "/home/a/" yields the file name "a" instead of an empty one. The root "/" is
// left whole.
std::string WithoutTail(const std::string& s) {
    return s.size() > 1 && s.back() == '/' ? s.substr(0, s.size() - 1) : s;
}

} // namespace

// Slot 0 has to survive, since Items and the loops here start at index 1.
void TEFList::Clear() {
    ef.assign(1, std::string());
    nref = 0;
}

bool TEFList::Contains(const std::string& item) const {
    const std::string low = _LowerCase(item);
    for (int i = 1; i <= nref; ++i)
        if (_LowerCase(ef[static_cast<std::size_t>(i)]) == low) return true;
    return false;
}

// Empty items are refused, which lets CreateEF call back() on an item without a check. The resize
// cuts ef to slot 0 plus nref items, so the new item lands exactly at ef[nref + 1].
bool TEFList::Append(const std::string& item) {
    if (item.empty() || Contains(item)) return false;
    ef.resize(static_cast<std::size_t>(nref) + 1);
    ef.push_back(item);
    ++nref;
    return true;
}

// Rows are erased from the highest down, so the lower indexes stay valid, and repeats are dropped
// first, or a neighbour would go too. With five items, rows {2, 4, 2} become {2, 4}; item 4 goes,
// then item 2, and nref ends at 3. Rows outside 1 to nref are ignored.
void TEFList::Remove(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it >= 1 && *it <= nref) {
            ef.erase(ef.begin() + *it);
            --nref;
        }
    ef.resize(static_cast<std::size_t>(nref) + 1);
}

void TEFList::Sort(int tsortorder) {
    if (tsortorder < 1 || tsortorder > 6 || nref < 2) return;
    struct TKey {
        std::string item, name, path;
        std::int64_t size;
    };
    // The lowered names and paths and the sizes are worked out once per item, so comparing needs
    // no further stat calls.
    std::vector<TKey> keys;
    for (int i = 1; i <= nref; ++i) {
        const std::string& it = ef[static_cast<std::size_t>(i)];
        const std::string plain = WithoutTail(it);
        keys.push_back(
            {it, _LowerCase(_ExtractFileName(plain)), _LowerCase(_ExtractFilePath(plain)), SizeOf(it)});
    }
    const bool descending = tsortorder > 3;
    // Order 5, for example, is descending with field (5 - 1) % 3 = 1, the size.
    const int field = (tsortorder - 1) % 3;
    // Descending swaps the operands instead of negating the result: equal keys still compare as
    // not less, as the sort requires, and keep their previous order in both directions.
    std::stable_sort(keys.begin(), keys.end(), [&](const TKey& a, const TKey& b) {
        const TKey& x = descending ? b : a;
        const TKey& y = descending ? a : b;
        switch (field) {
        case 0: return x.name < y.name;
        case 1: return x.size < y.size;
        default: return x.path < y.path;
        }
    });
    for (int i = 1; i <= nref; ++i)
        ef[static_cast<std::size_t>(i)] = keys[static_cast<std::size_t>(i - 1)].item;
}

// Sorting happens even without a view. Updates are switched off while the rows are rebuilt, so the
// view is not repainted for each one. Clearing deletes the old row items, so no pointer to one may
// be used after this call.
void CreateEF(TEFList& list, QTreeWidget* view) {
    list.Sort(App().tsortorder);
    if (!view) return;
    view->setUpdatesEnabled(false);
    view->clear();
    QFileIconProvider icons;
    for (int i = 1; i <= list.nref; ++i) {
        std::string& item = list.ef[static_cast<std::size_t>(i)];
        auto* row = new QTreeWidgetItem(view);
        if (IsFileItem(item)) {
            const QFileInfo info(QString::fromStdString(item));
            row->setText(0, info.fileName());
            row->setIcon(0, icons.icon(info));
            row->setText(1, QString::fromStdString(frmt(std::to_string(SizeOf(item)))));
            row->setText(2, QString::fromStdString(_ExtractFilePath(item)));
        } else {
            // The item is a reference into the list, so the added slash is stored there as well,
            // and later code can append a file name directly.
            if (item.back() != '/') item += '/';
            const std::string plain = WithoutTail(item);
            row->setIcon(0, icons.icon(QFileIconProvider::Folder));
            if (item == "/") {
                row->setText(0, "*");
                row->setText(2, "/");
            } else {
                row->setText(0, QString::fromStdString(_ExtractFileName(plain) + "/*"));
                row->setText(2, QString::fromStdString(_ExtractFilePath(plain)));
            }
            row->setText(1, "?");
        }
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    view->setVisible(true);
    view->setUpdatesEnabled(true);
}

// The one static set is returned by reference, so a replaced function takes effect for each later
// command.
TListDialogs& ListDialogs() {
    static TListDialogs dialogs{[](QWidget* parent, const QString& title, const QString& filter) {
                                    return QFileDialog::getOpenFileNames(parent, title, {}, filter, nullptr,
                                                                         QFileDialog::DontResolveSymlinks);
                                },
                                [](QWidget* parent, const QString& title) {
                                    return QFileDialog::getExistingDirectory(parent, title, {},
                                                                             QFileDialog::ShowDirsOnly);
                                }};
    return dialogs;
}

void ListAddFiles(QWidget* page, TEFList& list, QTreeWidget* view, const QString& title,
                  const QString& masks) {
    // Qt separates the patterns of one filter by spaces, so "*.zip;*.7z" is passed on as "(*.zip
    // *.7z)".
    const QString patterns = masks.isEmpty() ? QString("*") : QString(masks).replace(';', ' ');
    const QStringList files =
        ListDialogs().OpenFiles(page, title, LoadResString("All Files") + " (" + patterns + ")");
    if (files.isEmpty()) return;
    for (const QString& f : files)
        list.Append(f.toStdString());
    CreateEF(list, view);
}

void ListAddFolder(QWidget* page, TEFList& list, QTreeWidget* view) {
    QString folder = ListDialogs().BrowseForFolder(page, LoadResString("Select Folder"));
    if (folder.isEmpty()) return;
    // The slash gives the folder its listed form before Append compares it, so picking "/home/a"
    // twice adds "/home/a/" once.
    if (!folder.endsWith('/')) folder += '/';
    list.Append(folder.toStdString());
    CreateEF(list, view);
}

// Tree rows count from 0 and list items from 1, hence the + 1. All rows are collected before the
// list changes, because CreateEF deletes the selected items.
void ListRemove(TEFList& list, QTreeWidget* view) {
    if (!view) return;
    std::vector<int> rows;
    for (QTreeWidgetItem* item : view->selectedItems())
        rows.push_back(view->indexOfTopLevelItem(item) + 1);
    if (rows.empty()) return;
    list.Remove(rows);
    CreateEF(list, view);
}

// Clicking another column starts with its ascending order, and a second click turns it round: from
// order 4, a click on Size gives 2 and the next one 5. The caption is compared with the loaded
// strings, so the headings must be those SetListCaptions sets; an unknown one changes nothing.
void ListColumnClick(TEFList& list, QTreeWidget* view, const QString& caption) {
    QString c = caption;
    if (c.endsWith('+') || c.endsWith('-')) c.chop(1);
    int& order = App().tsortorder;
    if (c == LoadResString("Name"))
        order = order == 1 ? 4 : 1;
    else if (c == LoadResString("Size"))
        order = order == 2 ? 5 : 2;
    else if (c == LoadResString("Path"))
        order = order == 3 ? 6 : 3;
    else
        return;
    CreateEF(list, view);
}

// The connections keep the address of the list and the pointers openTitle and masks, not copies.
// All three must therefore stay valid as long as the controls can be used; string literals do for
// the texts. The title is looked up at each click.
TListControls AddListControls(QWidget* page, QBoxLayout* layout, TEFList& list, const char* openTitle,
                              const char* masks) {
    TListControls c;
    auto* row = new QHBoxLayout;
    const auto button = [&](const char* name) {
        auto* b = new QPushButton(page);
        b->setObjectName(name);
        row->addWidget(b);
        return b;
    };
    c.cxButton5 = button("cxButton5");
    c.cxButton4 = button("cxButton4");
    c.cxButton3 = button("cxButton3");
    row->addStretch(1);
    layout->addLayout(row);
    QTreeWidget* view = c.ListView1 = new QTreeWidget(page);
    view->setObjectName("ListView1");
    view->setRootIsDecorated(false);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setColumnCount(3);
    // The header sends sectionClicked only while its sections are clickable.
    view->header()->setSectionsClickable(true);
    view->setColumnWidth(0, 240);
    view->setColumnWidth(1, 110);
    layout->addWidget(view, 1);

    TEFList* items = &list;
    QObject::connect(c.cxButton5, &QPushButton::clicked, page, [page, items, view, openTitle, masks] {
        Guarded(
            [&] { ListAddFiles(page, *items, view, LoadResString(openTitle), QString::fromUtf8(masks)); });
    });
    QObject::connect(c.cxButton4, &QPushButton::clicked, page,
                     [page, items, view] { Guarded([&] { ListAddFolder(page, *items, view); }); });
    QObject::connect(c.cxButton3, &QPushButton::clicked, page,
                     [items, view] { Guarded([&] { ListRemove(*items, view); }); });
    auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), view);
    // Delete acts only while the list itself has the focus, so it still edits text in the folder
    // box.
    del->setContext(Qt::WidgetShortcut);
    QObject::connect(del, &QShortcut::activated, page,
                     [items, view] { Guarded([&] { ListRemove(*items, view); }); });
    QObject::connect(view->header(), &QHeaderView::sectionClicked, page, [items, view](int column) {
        Guarded([&] { ListColumnClick(*items, view, view->headerItem()->text(column)); });
    });
    return c;
}

// All four controls must exist. The glyphs are loaded only when App().curicons is set; otherwise
// the buttons get text alone.
void SetListCaptions(const TListControls& c) {
    c.ListView1->setHeaderLabels({LoadResString("Name"), LoadResString("Size"), LoadResString("Path")});
    c.ListView1->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    c.cxButton5->setText(LoadResString("Files"));
    c.cxButton4->setText(LoadResString("Folders"));
    c.cxButton3->setText(LoadResString("&Remove"));
    for (QPushButton* b : {c.cxButton5, c.cxButton4, c.cxButton3}) {
        QFont f = b->font();
        f.setPointSize(11);
        f.setBold(true);
        b->setFont(f);
    }
    if (!App().curicons.empty()) {
        TOperationPage::LoadGlyph(c.cxButton5, "icon_archive_add_document.png");
        TOperationPage::LoadGlyph(c.cxButton4, "icon_archive_add_folder.png");
        TOperationPage::LoadGlyph(c.cxButton3, "icon_archive_remove.png");
    }
}

TFolderRow AddFolderRow(QWidget* page, QBoxLayout* layout) {
    TFolderRow r;
    auto* row = new QHBoxLayout;
    r.cxLabel1 = new QLabel(page);
    r.cxLabel1->setObjectName("cxLabel1");
    row->addWidget(r.cxLabel1);
    r.cxComboBox1 = new QComboBox(page);
    r.cxComboBox1->setObjectName("cxComboBox1");
    r.cxComboBox1->setEditable(true);
    // Pressing Enter on a typed folder must not add it to the items, whose indexes OutputFolder
    // hands to the page.
    r.cxComboBox1->setInsertPolicy(QComboBox::NoInsert);
    r.cxLabel1->setBuddy(r.cxComboBox1);
    row->addWidget(r.cxComboBox1, 1);
    r.cxButton2 = new QPushButton("...", page);
    r.cxButton2->setObjectName("cxButton2");
    r.cxButton2->setFixedWidth(40);
    row->addWidget(r.cxButton2);
    layout->addLayout(row);
    QComboBox* box = r.cxComboBox1;
    QObject::connect(r.cxButton2, &QPushButton::clicked, page, [page, box] {
        Guarded([&] {
            const QString folder = ListDialogs().BrowseForFolder(page, LoadResString("Select Folder"));
            if (folder.isEmpty()) return;
            // The selection is dropped first, because setting index -1 also clears the edit text
            // and would wipe the chosen folder if done afterwards.
            box->setCurrentIndex(-1);
            box->setEditText(folder);
        });
    });
    return r;
}

// Typing in an editable box can leave its current index as it was, so the index alone proves
// nothing. With item 1 selected and its text then altered, currentIndex may still be 1, but the
// answer is -1.
int FolderBoxIndex(const QComboBox* box) {
    const int i = box->currentIndex();
    return i >= 0 && box->currentText() == box->itemText(i) ? i : -1;
}

// A folder is read completely and closed before its subfolders are entered, so only one is open at
// a time, however deep the tree. One that cannot be opened adds nothing, and Wanted sees the bare
// name, not the path.
void CollectFiles(const std::string& folder, const std::function<bool(const std::string& name)>& wanted,
                  std::vector<std::string>& out) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // lstat looks at a link itself, so a link to a folder is not entered, which also avoids
        // endless loops. IsExistingFile follows links, so it rejects that link below but accepts
        // one to a regular file.
        if (::lstat((folder + name).c_str(), &st) != 0) continue;
        entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    ::closedir(d);
    for (const auto& [name, dir] : entries) {
        if (dir)
            CollectFiles(folder + name + "/", wanted, out);
        else if (wanted(name) && IsExistingFile(folder + name))
            out.push_back(folder + name);
    }
}

// Only regular files count: folders, devices and links with no target give false.
bool IsExistingFile(const std::string& item) {
    return IsFileItem(item);
}

bool IsExistingFolder(const std::string& item) {
    struct stat st {};
    return !item.empty() && ::stat(item.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace kv
