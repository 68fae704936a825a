#include "platform/Menus.h"

#include <deque>
#include <memory>
#include <mutex>

namespace kv {

struct TMenu {
    bool Alive = true;
    std::vector<TMenuItem> Items;
};

namespace {

// Every menu this module made, dead ones included, so that no handle is ever reused.
struct TMenuStore {
    std::mutex Lock;
    std::deque<std::unique_ptr<TMenu>> Menus;
};

TMenuStore& Store() {
    static TMenuStore store;
    return store;
}

HMENU NewMenu() {
    TMenuStore& store = Store();
    std::lock_guard<std::mutex> guard(store.Lock);
    store.Menus.push_back(std::make_unique<TMenu>());
    return store.Menus.back().get();
}

bool Live(HMENU menu) {
    return menu && menu->Alive;
}

// Whether Inner is Outer or lies somewhere inside it.
bool Holds(HMENU outer, HMENU inner, int depth = 0) {
    if (outer == inner) return true;
    if (depth > 64) return true; // deeper than any real menu: treated as a cycle
    for (const TMenuItem& item : outer->Items)
        if (item.Kind == TMenuItemKind::Popup && Live(item.Popup) && Holds(item.Popup, inner, depth + 1))
            return true;
    return false;
}

void Dump(HMENU menu, int depth, std::string& out) {
    for (const TMenuItem& item : menu->Items) {
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
        switch (item.Kind) {
        case TMenuItemKind::Separator: out += "separator"; break;
        case TMenuItemKind::String:
            out += "item " + std::to_string(item.Id) + " " + Utf16ToUtf8(item.Text);
            break;
        case TMenuItemKind::Popup: out += "popup " + Utf16ToUtf8(item.Text); break;
        }
        if (item.Unchecked || item.Checked) out += " [bitmap]";
        out += '\n';
        if (item.Kind == TMenuItemKind::Popup && Live(item.Popup)) Dump(item.Popup, depth + 1, out);
    }
}

} // namespace

void FloodFill(TBitmap& bitmap, int x, int y, std::uint32_t colour) {
    if (x < 0 || y < 0 || x >= bitmap.Width || y >= bitmap.Height) return;
    const std::uint32_t target = bitmap.At(x, y);
    if (target == colour) return;
    std::vector<std::pair<int, int>> pending{{x, y}};
    while (!pending.empty()) {
        const auto [px, py] = pending.back();
        pending.pop_back();
        if (px < 0 || py < 0 || px >= bitmap.Width || py >= bitmap.Height || bitmap.At(px, py) != target)
            continue;
        bitmap.Set(px, py, colour);
        pending.push_back({px + 1, py});
        pending.push_back({px - 1, py});
        pending.push_back({px, py + 1});
        pending.push_back({px, py - 1});
    }
}

HMENU CreateMenu() {
    return NewMenu();
}

HMENU CreatePopupMenu() {
    return NewMenu();
}

bool IsMenu(HMENU menu) {
    return Live(menu);
}

bool InsertMenuW(HMENU menu, UINT position, UINT flags, std::uintptr_t newItem, const char16_t* text) {
    if (!Live(menu) || !(flags & MF_BYPOSITION)) return false;
    TMenuItem item;
    if (flags & MF_SEPARATOR) {
        item.Kind = TMenuItemKind::Separator;
    } else if (flags & MF_POPUP) {
        const auto popup = reinterpret_cast<HMENU>(newItem);
        if (!Live(popup) || Holds(popup, menu)) return false;
        item.Kind = TMenuItemKind::Popup;
        item.Popup = popup;
        item.Text = text ? text : u"";
    } else {
        item.Id = static_cast<UINT>(newItem);
        item.Text = text ? text : u"";
    }
    const std::size_t at = position < menu->Items.size() ? position : menu->Items.size();
    menu->Items.insert(menu->Items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return true;
}

bool SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked) {
    if (!Live(menu) || !(flags & MF_BYPOSITION) || position >= menu->Items.size()) return false;
    menu->Items[position].Unchecked = unchecked;
    menu->Items[position].Checked = checked;
    return true;
}

bool DestroyMenu(HMENU menu) {
    if (!Live(menu)) return false;
    menu->Alive = false;
    std::vector<TMenuItem> items;
    items.swap(menu->Items);
    for (const TMenuItem& item : items)
        if (item.Kind == TMenuItemKind::Popup) DestroyMenu(item.Popup); // a dead one answers false
    return true;
}

int GetMenuItemCount(HMENU menu) {
    return Live(menu) ? static_cast<int>(menu->Items.size()) : -1;
}

bool GetMenuItem(HMENU menu, UINT position, TMenuItem& item) {
    if (!Live(menu) || position >= menu->Items.size()) return false;
    item = menu->Items[position];
    return true;
}

std::string DumpMenu(HMENU menu) {
    std::string out;
    if (Live(menu)) Dump(menu, 0, out);
    return out;
}

} // namespace kv
