#include "platform/ShellCom.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kv {
namespace {

TEST(ShellComTest, GuidsAsText) {
    GUID g{};
    ASSERT_TRUE(GuidFromString("{e03d3e68-0F44-3D45-B15F-BCFD8A8B4C7E}", g));
    EXPECT_EQ(GuidToString(g), "{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}");
    EXPECT_EQ(g.Data1, 0xE03D3E68u);
    EXPECT_EQ(g.Data4[7], 0x7E);
    for (const char* bad :
         {"", "E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E", "{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7}",
          "{E03D3E68-0F44-3D45-B15FXBCFD8A8B4C7E}", "{G03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}"})
        EXPECT_FALSE(GuidFromString(bad, g)) << bad;
    EXPECT_EQ(GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}

TEST(ShellComTest, FileDropBlocksRoundTrip) {
    const std::vector<std::u16string> paths = {u"/home/me/a.txt", u"/home/me/日本語.zip", u"/x y/ä"};
    HDROP drop = MakeHDrop(paths);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(GlobalSize(drop), 20 + 2 * (14 + 1 + 16 + 1 + 6 + 1 + 1));
    std::vector<std::u16string> back;
    EXPECT_TRUE(DragQueryFiles(drop, back));
    EXPECT_EQ(back, paths);
    GlobalFree(drop);
}

// Blocks made by hand: every way a block can lie about its list is refused.
TEST(ShellComTest, MalformedFileDropBlocksAreRefused) {
    auto block = [](DWORD offset, BOOL wide, const std::u16string& list) {
        HGLOBAL b = GlobalAlloc(20 + list.size() * 2);
        const DROPFILES header{offset, 0, 0, 0, wide};
        std::memcpy(b, &header, sizeof header);
        std::memcpy(static_cast<char*>(b) + 20, list.data(), list.size() * 2);
        return b;
    };
    struct TCase {
        const char* name;
        DWORD offset;
        BOOL wide;
        std::u16string list;
        bool ok;
        std::size_t count;
    };
    const TCase cases[] = {
        {"two names", 20, 1, std::u16string(u"a\0b\0\0", 5), true, 2},
        {"empty list", 20, 1, std::u16string(u"\0", 1), true, 0},
        {"no end", 20, 1, std::u16string(u"abc", 3), false, 0},
        {"no second zero", 20, 1, std::u16string(u"abc\0", 4), false, 0},
        {"narrow", 20, 0, std::u16string(u"a\0\0", 3), false, 0},
        {"offset past the block", 4000, 1, std::u16string(u"a\0\0", 3), false, 0},
        {"offset inside the header", 8, 1, std::u16string(u"a\0\0", 3), false, 0},
    };
    for (const TCase& c : cases) {
        HGLOBAL b = block(c.offset, c.wide, c.list);
        std::vector<std::u16string> paths;
        EXPECT_EQ(DragQueryFiles(b, paths), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(paths.size(), c.count) << c.name;
        }
        GlobalFree(b);
    }
    std::vector<std::u16string> paths;
    EXPECT_FALSE(DragQueryFiles(nullptr, paths));
    HGLOBAL tiny = GlobalAlloc(3);
    EXPECT_FALSE(DragQueryFiles(tiny, paths));
    GlobalFree(tiny);
}

TEST(ShellComTest, ItemListsHoldAPath) {
    PIDLIST_ABSOLUTE list = ILCreateFromPath(u"/home/me/Ordner ä");
    ASSERT_NE(list, nullptr);
    std::u16string path;
    EXPECT_TRUE(SHGetPathFromIDList(list, path));
    EXPECT_EQ(path, u"/home/me/Ordner ä");
    ILFree(list);
    EXPECT_FALSE(SHGetPathFromIDList(nullptr, path));
    EXPECT_EQ(ILCreateFromPath(std::u16string(40000, u'a')), nullptr);
    const std::uint16_t empty[] = {0, 0};
    EXPECT_FALSE(SHGetPathFromIDList(reinterpret_cast<PCIDLIST_ABSOLUTE>(empty), path));
}

TEST(ShellComTest, Utf8AndUtf16) {
    struct TCase {
        std::string utf8;
        bool valid;
    };
    const TCase cases[] = {
        {"plain", true},
        {"日本語 Größe 𝄞", true},
        {"bad \xFF byte", false},
        {"cut \xE6\x97", false},
        {"overlong \xC0\xAF", false},
        {"surrogate \xED\xA0\x80", false},
        {"", true},
    };
    for (const TCase& c : cases) {
        bool valid = !c.valid;
        const std::u16string wide = Utf8ToUtf16(c.utf8, &valid);
        EXPECT_EQ(valid, c.valid) << c.utf8;
        bool back = !c.valid;
        // Bytes that were not UTF-8 come back as they were, and are reported.
        EXPECT_EQ(Utf16ToUtf8(wide, &back), c.utf8);
        EXPECT_EQ(back, c.valid) << c.utf8;
    }
    bool valid = true;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)), &valid), "\xEF\xBF\xBD");
    EXPECT_FALSE(valid);
}

} // namespace
} // namespace kv
