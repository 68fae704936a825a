// The 14 × 14 picture beside every entry of the shell menus: one for the whole process, made
// the first time a menu handler wants it and kept until the library is unloaded.
#pragma once

#include "platform/Menus.h"

namespace kv::shellext {

inline constexpr std::uint32_t kFuchsia = 0xFF00FF;    // the picture's background
inline constexpr std::uint32_t kButtonFace = 0xF0F0F0; // what the background around it becomes

// The picture as drawn: fuchsia background, with fuchsia holes inside the drawing.
TBitmap MenuPictureSource();
// The fills: the fuchsia areas connected to the picture's outer points become the button
// face; fuchsia elsewhere stays (it shows as transparent).
void FillMenuBackground(TBitmap& bitmap);

// Marks the picture as wanted (every menu handler's initialisation does) and makes it once.
void BuildMenuBitmap();
// The picture, or null while none is wanted.
HBITMAP MenuBitmap();
// Gives the entry at Position of Menu the picture for both states, when it is wanted.
void SetItemBitmap(HMENU menu, UINT position);

} // namespace kv::shellext
