#include "shellext/Bitmaps.h"

#include <atomic>
#include <mutex>

namespace kv::shellext {

namespace {

// A closed box with a zipper down its middle; '.' is the background.
constexpr const char* kPicture[14] = {
    "..............", //
    ".############.", //
    ".#ooooKKoooo#.", //
    ".#ooooK.Kooo#.", //
    ".#ooooKKoooo#.", //
    ".#oooK.Koooo#.", //
    ".#ooooKKoooo#.", //
    ".#ooooK.Kooo#.", //
    ".#ooooKKoooo#.", //
    ".#oooooooooo#.", //
    ".#oooooooooo#.", //
    ".#oooooooooo#.", //
    ".############.", //
    "..............", //
};

std::uint32_t ColourOf(char c) {
    switch (c) {
    case '#': return 0x5A4632; // outline
    case 'o': return 0xE8B84A; // box
    case 'K': return 0x303030; // zipper
    default: return kFuchsia;
    }
}

void FillFuchsiaAt(TBitmap& bitmap, int x, int y) {
    if (x < bitmap.Width && y < bitmap.Height && bitmap.At(x, y) == kFuchsia)
        FloodFill(bitmap, x, y, kButtonFace);
}

std::atomic<bool> gWanted{false};
std::once_flag gBuilt;
TBitmap gBitmap;

} // namespace

TBitmap MenuPictureSource() {
    TBitmap bitmap;
    bitmap.Width = 14;
    bitmap.Height = 14;
    bitmap.Pixels.resize(14 * 14);
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x)
            bitmap.Set(x, y, ColourOf(kPicture[y][x]));
    return bitmap;
}

void FillMenuBackground(TBitmap& bitmap) {
    static constexpr int kFirst[5][2] = {{13, 0}, {3, 2}, {0, 13}, {6, 13}, {10, 13}};
    static constexpr int kSecond[5][2] = {{13, 0}, {4, 2}, {0, 13}, {6, 13}, {10, 13}};
    for (const auto& p : kFirst)
        FillFuchsiaAt(bitmap, p[0], p[1]);
    for (const auto& p : kSecond)
        FillFuchsiaAt(bitmap, p[0], p[1]);
}

void BuildMenuBitmap() {
    gWanted = true;
    std::call_once(gBuilt, [] {
        gBitmap = MenuPictureSource();
        FillMenuBackground(gBitmap);
    });
}

HBITMAP MenuBitmap() {
    return gWanted ? &gBitmap : nullptr;
}

void SetItemBitmap(HMENU menu, UINT position) {
    if (HBITMAP bitmap = MenuBitmap()) SetMenuItemBitmaps(menu, position, MF_BYPOSITION, bitmap, bitmap);
}

} // namespace kv::shellext
