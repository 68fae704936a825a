// Menus and menu pictures as a file-manager host and the shell-extension library share them.
//
// A menu handle points to a menu object; a popup made by either side can be put into a menu
// of the other, and every operation works on the object itself, so both sides may change
// the same menu. Handles are never reused: a destroyed menu stays behind as an empty, dead
// object for as long as the module that made it is loaded, and every operation on a dead
// handle fails. DestroyMenu takes the popups inside with it; a popup that is already dead is
// skipped. A host destroys its menus before it unloads a library that put popups into them.
//
// Menus are used on one thread (the apartment thread of the host).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ShellCom.h"

namespace kv {

inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_SEPARATOR = 0x0800;

// A picture: Width × Height pixels, row by row, each 0xRRGGBB.
struct TBitmap {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint32_t> Pixels;

    std::uint32_t At(int x, int y) const { return Pixels[static_cast<std::size_t>(y * Width + x)]; }
    void Set(int x, int y, std::uint32_t colour) { Pixels[static_cast<std::size_t>(y * Width + x)] = colour; }
};
using HBITMAP = TBitmap*;

// Replaces the area of the colour at (X, Y) that is connected to it (left, right, up, down) by
// Colour. A point outside the picture, or one that already has Colour, changes nothing.
void FloodFill(TBitmap& bitmap, int x, int y, std::uint32_t colour);

enum class TMenuItemKind { String, Separator, Popup };

struct TMenuItem {
    TMenuItemKind Kind = TMenuItemKind::String;
    UINT Id = 0;           // the command identifier of a string entry
    std::u16string Text;   // the caption of a string or popup entry
    HMENU Popup = nullptr; // the menu of a popup entry
    HBITMAP Unchecked = nullptr;
    HBITMAP Checked = nullptr;
};

HMENU CreateMenu();
HMENU CreatePopupMenu();
bool IsMenu(HMENU menu);
// Inserts an entry before Position (MF_BYPOSITION; a position past the end appends). Flags
// choose the kind: MF_SEPARATOR, MF_POPUP (NewItem is the menu's handle) or a string entry
// (NewItem is its identifier). A popup that is dead, the menu itself or one that holds the
// menu is refused, and so is a position given by command.
bool InsertMenuW(HMENU menu, UINT position, UINT flags, std::uintptr_t newItem, const char16_t* text);
// Sets the pictures of the entry at Position (MF_BYPOSITION).
bool SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked);
// Destroys Menu and the live popups inside it; false for a dead or null handle.
bool DestroyMenu(HMENU menu);
// The number of entries; -1 for a dead handle.
int GetMenuItemCount(HMENU menu);
// A copy of the entry at Position; false when there is none.
bool GetMenuItem(HMENU menu, UINT position, TMenuItem& item);

// The menu as text, one entry a line, popups indented by two blanks per level:
//   item <id> <caption> [bitmap]
//   separator
//   popup <caption> [bitmap]
// Captions are UTF-8.
std::string DumpMenu(HMENU menu);

} // namespace kv
