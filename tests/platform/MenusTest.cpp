#include "platform/Menus.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(MenusTest, EntriesGoInByPosition) {
    HMENU menu = CreatePopupMenu();
    EXPECT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION, 10, u"B"));
    EXPECT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION, 11, u"A"));
    EXPECT_TRUE(InsertMenuW(menu, 99, MF_BYPOSITION, 12, u"D")); // past the end: appended
    EXPECT_TRUE(InsertMenuW(menu, 2, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
    EXPECT_TRUE(InsertMenuW(menu, 0xFFFFFFFFu, MF_BYPOSITION, 13, u"Ä \"tab\t\""));
    EXPECT_FALSE(InsertMenuW(menu, 0, MF_BYCOMMAND, 14, u"by command"));
    EXPECT_EQ(GetMenuItemCount(menu), 5);
    EXPECT_EQ(DumpMenu(menu), "item 11 A\nitem 10 B\nseparator\nitem 12 D\nitem 13 Ä \"tab\t\"\n");
    TMenuItem item;
    ASSERT_TRUE(GetMenuItem(menu, 1, item));
    EXPECT_EQ(item.Id, 10u);
    EXPECT_EQ(item.Text, u"B");
    EXPECT_FALSE(GetMenuItem(menu, 5, item));
    EXPECT_TRUE(DestroyMenu(menu));
}

TEST(MenusTest, PopupsPicturesAndTheDump) {
    HMENU root = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    HMENU inner = CreatePopupMenu();
    TBitmap picture;
    InsertMenuW(inner, 0, MF_BYPOSITION, 3, u"Deep");
    InsertMenuW(sub, 0, MF_BYPOSITION, 2, u"Inside");
    InsertMenuW(sub, 1, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(inner), u"Inner");
    InsertMenuW(root, 0, MF_BYPOSITION, 1, u"Top");
    InsertMenuW(root, 1, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(sub), u"Sub");
    EXPECT_TRUE(SetMenuItemBitmaps(root, 1, MF_BYPOSITION, &picture, &picture));
    EXPECT_FALSE(SetMenuItemBitmaps(root, 2, MF_BYPOSITION, &picture, &picture));
    EXPECT_EQ(DumpMenu(root),
              "item 1 Top\npopup Sub [bitmap]\n  item 2 Inside\n  popup Inner\n    item 3 Deep\n");
    // A menu cannot hold itself, nor a menu that holds it.
    EXPECT_FALSE(InsertMenuW(sub, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(sub), u"x"));
    EXPECT_FALSE(
        InsertMenuW(inner, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(root), u"x"));
    EXPECT_TRUE(DestroyMenu(root));
}

TEST(MenusTest, DestroyIsRecursiveAndDeadHandlesAreRefused) {
    HMENU root = CreatePopupMenu();
    HMENU a = CreatePopupMenu();
    HMENU b = CreatePopupMenu();
    InsertMenuW(root, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(a), u"A");
    InsertMenuW(root, 1, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(b), u"B");
    // A popup destroyed by its maker first: the recursive destroy skips it.
    EXPECT_TRUE(DestroyMenu(a));
    EXPECT_FALSE(IsMenu(a));
    EXPECT_EQ(DumpMenu(root), "popup A\npopup B\n");
    EXPECT_TRUE(DestroyMenu(root));
    EXPECT_FALSE(IsMenu(b));
    for (HMENU dead : {root, a, b}) {
        EXPECT_FALSE(DestroyMenu(dead));
        EXPECT_EQ(GetMenuItemCount(dead), -1);
        EXPECT_FALSE(InsertMenuW(dead, 0, MF_BYPOSITION, 1, u"x"));
        EXPECT_EQ(DumpMenu(dead), "");
    }
    EXPECT_FALSE(DestroyMenu(nullptr));
    // A dead popup cannot be attached, and a new menu never gets an old handle.
    HMENU fresh = CreatePopupMenu();
    EXPECT_FALSE(InsertMenuW(fresh, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<std::uintptr_t>(a), u"A"));
    EXPECT_NE(fresh, root);
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
    DestroyMenu(fresh);
}

TEST(MenusTest, FloodFillStaysInsideItsArea) {
    // 'x' = 1, '.' = 0; fill from (0,0) with 2.
    const char* rows[] = {"..x..", "..x..", "xxx..", ".x...", ".x..."};
    TBitmap bitmap;
    bitmap.Width = 5;
    bitmap.Height = 5;
    bitmap.Pixels.resize(25);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            bitmap.Set(x, y, rows[y][x] == 'x' ? 1 : 0);
    FloodFill(bitmap, 0, 0, 2);
    FloodFill(bitmap, -1, 7, 3); // outside: nothing
    const char* expected[] = {"22x..", "22x..", "xxx..", ".x...", ".x..."};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(bitmap.At(x, y), expected[y][x] == '2'   ? 2u
                                       : expected[y][x] == 'x' ? 1u
                                                               : 0u)
                << x << "," << y;
}

} // namespace
} // namespace kv
