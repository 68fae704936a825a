#include "app/windows/ListPages.h"

#include <sys/stat.h>

#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QTreeWidget>
#include <algorithm>
#include <cstdint>

#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

// A folder or an item that cannot be read sorts as the largest size.
constexpr std::int64_t kNoSize = 4294967295LL;

std::int64_t SizeOf(const std::string& item) {
    struct stat st {};
    if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNoSize;
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(st.st_size));
}

bool IsFileItem(const std::string& item) {
    struct stat st {};
    return ::stat(item.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string WithoutTail(const std::string& s) {
    return s.size() > 1 && s.back() == '/' ? s.substr(0, s.size() - 1) : s;
}

} // namespace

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

bool TEFList::Append(const std::string& item) {
    if (item.empty() || Contains(item)) return false;
    ef.resize(static_cast<std::size_t>(nref) + 1);
    ef.push_back(item);
    ++nref;
    return true;
}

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
    std::vector<TKey> keys;
    for (int i = 1; i <= nref; ++i) {
        const std::string& it = ef[static_cast<std::size_t>(i)];
        const std::string plain = WithoutTail(it);
        keys.push_back(
            {it, _LowerCase(_ExtractFileName(plain)), _LowerCase(_ExtractFilePath(plain)), SizeOf(it)});
    }
    const bool descending = tsortorder > 3;
    const int field = (tsortorder - 1) % 3;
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

void ListAddFiles(QWidget* page, TEFList& list, QTreeWidget* view, const QString& title) {
    const QStringList files = ListDialogs().OpenFiles(page, title, LoadResString("All Files") + " (*)");
    if (files.isEmpty()) return;
    for (const QString& f : files)
        list.Append(f.toStdString());
    CreateEF(list, view);
}

void ListAddFolder(QWidget* page, TEFList& list, QTreeWidget* view) {
    QString folder = ListDialogs().BrowseForFolder(page, LoadResString("Select Folder"));
    if (folder.isEmpty()) return;
    if (!folder.endsWith('/')) folder += '/';
    list.Append(folder.toStdString());
    CreateEF(list, view);
}

void ListRemove(TEFList& list, QTreeWidget* view) {
    if (!view) return;
    std::vector<int> rows;
    for (QTreeWidgetItem* item : view->selectedItems())
        rows.push_back(view->indexOfTopLevelItem(item) + 1);
    if (rows.empty()) return;
    list.Remove(rows);
    CreateEF(list, view);
}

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

} // namespace kv
