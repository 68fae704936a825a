#include "shellext/host/HostPick.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <cstdlib>
#include <map>

namespace kv {

namespace {

bool HasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// Builds the entries into Root; each item's action carries the index of its entry.
void BuildMenu(QMenu& root, const std::vector<THostMenuEntry>& entries) {
    std::map<int, QMenu*> menus{{0, &root}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const THostMenuEntry& e = entries[i];
        const auto parent = menus.find(e.depth);
        if (parent == menus.end()) continue;
        menus.erase(menus.upper_bound(e.depth), menus.end());
        QMenu* menu = parent->second;
        if (e.separator) {
            menu->addSeparator();
        } else if (e.popup) {
            menus[e.depth + 1] = menu->addMenu(QString::fromStdString(e.caption));
        } else {
            QAction* action = menu->addAction(QString::fromStdString(e.caption));
            action->setData(static_cast<qulonglong>(i));
            // A note (no offset) tells something and cannot be chosen.
            action->setEnabled(e.offset >= 0);
        }
    }
}

// The action of the item whose display text is Display, searched through the submenus too.
QAction* FindItem(const QMenu& menu, const std::vector<THostMenuEntry>& entries, const std::string& display) {
    for (QAction* action : menu.actions()) {
        if (QMenu* sub = action->menu()) {
            if (QAction* found = FindItem(*sub, entries, display)) return found;
        } else if (!action->isSeparator() && action->isEnabled() &&
                   entries[action->data().toULongLong()].display == display) {
            return action;
        }
    }
    return nullptr;
}

} // namespace

TPickResult PickMenuEntry(const std::vector<THostMenuEntry>& entries, long& offset, std::string& error) {
    const char* scripted = std::getenv(kPickChoiceVariable);
    if (!HasDisplay()) {
        if (!scripted) {
            error = "the menu needs a display";
            return TPickResult::prFailed;
        }
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // The application's command line is its name alone; it outlives the application.
    int argc = 1;
    char name[] = "kvzshellhost";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMenu root;
    BuildMenu(root, entries);
    QAction* chosen = nullptr;
    if (scripted) {
        chosen = FindItem(root, entries, scripted);
    } else if (!root.isEmpty()) {
        chosen = root.exec(QCursor::pos());
    }
    if (!chosen || chosen->menu() || chosen->isSeparator() || !chosen->isEnabled())
        return TPickResult::prDismissed;
    offset = entries[chosen->data().toULongLong()].offset;
    return TPickResult::prChosen;
}

} // namespace kv
