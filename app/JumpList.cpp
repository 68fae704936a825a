/*
 * Collects items in JumpItems and, on Apply, turns the titled tasks among them into actions of the
 * program's desktop entry. The Add methods for paths, tasks and separators only append in memory,
 * so the desktop sees nothing of them until Apply runs over the whole list. Recent files take
 * another path: AddToRecentCategory hands them to the desktop's recent list at once and leaves
 * JumpItems alone.
 */
#include "app/JumpList.h"

#include <sys/stat.h>

#include <QMimeDatabase>
#include <QString>
#include <algorithm>

#include "app/AssociateUnit.h"
#include "engine/nbkLoadLib.h"
#include "platform/DesktopFiles.h"
#include "platform/RecentDocs.h"

namespace kv {

namespace {

bool IsFile(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file passes; a folder or a missing path
    // does not.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsIconFile(const std::string& path) {
    // The picture files a desktop shows as icons.
    static const char* const kIconExtensions[] = {".ico", ".png", ".svg", ".xpm"};
    // Only the copy compared with the extensions is lowercased; the file check needs the path's
    // real case.
    const QString p = QString::fromStdString(path).toLower();
    return IsFile(path) && std::any_of(std::begin(kIconExtensions), std::end(kIconExtensions),
                                       [&](const char* e) { return p.endsWith(QLatin1String(e)); });
}

// Cuts at spaces only, quotes having no special meaning; runs of spaces give no empty parts, so "x
// -o " yields "x" and "-o".
std::vector<std::string> SplitArguments(const std::string& arguments) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < arguments.size()) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        if (end > start) out.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace

TJumpList::TJumpList() : fModulePath(ProgramDir() + "/kvzip") {}

void TJumpList::SetApplicationId(const std::string& value) {
    fApplicationId = value;
}

void TJumpList::Clear() {
    JumpItems.clear();
}

void TJumpList::AddToRecentCategory(const std::string& itemPath) {
    // Only this overload checks the file; the one taking an item records its path unchecked.
    if (!IsFile(itemPath)) return;
    TJumpPath item;
    item.Path = itemPath;
    AddToRecentCategory(item);
}

void TJumpList::AddToRecentCategory(const TJumpPath& item) {
    // A file the list already holds keeps its bookmark as it stands (opening it recorded it).
    std::string list;
    // The closing quote makes the whole address match, so a.zip is not found in a.zip.bak. An
    // unreadable list counts as not holding the file.
    if (ReadTextFile(RecentDocsFile(), list) &&
        list.find("href=\"" + FileUri(item.Path) + "\"") != std::string::npos)
        return;
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(QString::fromStdString(item.Path));
    AddToRecentDocs(item.Path, mime.name().toStdString(), "kvzip", "'kvzip' %f");
}

TJumpPath& TJumpList::AddJumpPath(const std::string& path, const std::string& category) {
    auto item = std::make_unique<TJumpPath>();
    item->Path = path;
    item->CustomCategory = category;
    // The reference names the heap object, so it survives the move and later growth of JumpItems,
    // until the item is removed.
    TJumpPath& ref = *item;
    JumpItems.push_back(std::move(item));
    return ref;
}

TJumpTask& TJumpList::AddJumpTask(const std::string& category) {
    auto item = std::make_unique<TJumpTask>();
    item->CustomCategory = category;
    TJumpTask& ref = *item;
    JumpItems.push_back(std::move(item));
    return ref;
}

TJumpSeparator& TJumpList::AddJumpSeparator(const std::string& category) {
    auto item = std::make_unique<TJumpSeparator>();
    item->CustomCategory = category;
    TJumpSeparator& ref = *item;
    JumpItems.push_back(std::move(item));
    return ref;
}

bool TJumpList::Apply() {
    std::vector<std::string> categories;
    for (const auto& item : JumpItems)
        if (std::find(categories.begin(), categories.end(), item->CustomCategory) == categories.end())
            categories.push_back(item->CustomCategory);
    // Categories "b", "", "A" come out as "", "A", "b"; names differing only in case keep their
    // order of first appearance.
    std::stable_sort(categories.begin(), categories.end(), [](const std::string& a, const std::string& b) {
        if (a.empty() || b.empty()) return a.empty() && !b.empty();
        return QString::fromStdString(a).toLower().localeAwareCompare(QString::fromStdString(b).toLower()) <
               0;
    });
    std::vector<TDesktopAction> actions;
    for (const std::string& category : categories) {
        for (const auto& item : JumpItems) {
            // The match is exact, so "Docs" and "docs" stay separate groups.
            if (item->CustomCategory != category) continue;
            const auto* task = dynamic_cast<const TJumpTask*>(item.get());
            if (!task || task->Title.empty()) continue;
            std::vector<std::string> argv{task->ApplicationPath.empty() ? fModulePath
                                                                        : task->ApplicationPath};
            for (const std::string& a : SplitArguments(task->Arguments))
                argv.push_back(a);
            const std::optional<std::string> exec = DesktopExecLine(argv, "");
            if (!exec) continue;
            TDesktopAction action;
            // Numbered by the actions kept so far: a skipped task leaves no gap in the ids.
            action.id = "Task" + std::to_string(actions.size() + 1);
            action.name = task->Title;
            action.exec = *exec;
            if (task->IconResourceIndex != -1) {
                const std::string icon =
                    task->IconResourcePath.empty() ? fModulePath : task->IconResourcePath;
                // With index 0 and no icon path the candidate is the program file, whose name has
                // no picture extension, so the action gets no icon.
                if (IsIconFile(icon)) action.icon = icon;
            }
            actions.push_back(std::move(action));
        }
    }
    return UpdateProgramDesktopEntry(std::nullopt, actions);
}

bool TJumpList::DeleteList() {
    return UpdateProgramDesktopEntry(std::nullopt, std::vector<TDesktopAction>{});
}

} // namespace kv
