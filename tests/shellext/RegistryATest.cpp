#include "shellext/RegistryA.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shellext/FJunction.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;

TEST(RegistryATest, TheShellMenuSwitch) {
    // Each row: the user's value, the machine's value (missing: nullopt; "sz" a text).
    struct TCase {
        const char* user;
        const char* machine;
        bool on;
    };
    const TCase cases[] = {
        {nullptr, nullptr, true}, {"1", nullptr, true}, {"0", nullptr, false}, {"2", nullptr, false},
        {"0", "1", true},         {"1", "0", false},    {nullptr, "0", false}, {"sz", nullptr, true},
        {"0", "sz", false},       {"sz", "0", false},   {nullptr, "1", true},
    };
    for (const TCase& c : cases) {
        test::TShellSandbox box;
        const std::pair<HKEY, const char*> values[] = {{HKEY_CURRENT_USER, c.user},
                                                       {HKEY_LOCAL_MACHINE, c.machine}};
        for (const auto& [hive, value] : values) {
            if (!value) continue;
            TRegistry reg = test::TShellSandbox::Key(hive, "General");
            if (std::string(value) == "sz") {
                reg.WriteString("UseShellExt", "0");
            } else {
                reg.WriteInteger("UseShellExt", std::stoi(value));
            }
        }
        EXPECT_EQ(IsShellExtEnabled(), c.on)
            << (c.user ? c.user : "-") << " / " << (c.machine ? c.machine : "-");
    }
}

TEST(RegistryATest, TextsStoredAsUtf8Bytes) {
    test::TShellSandbox box;
    TRegistry reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "Files");
    const std::string umlauts = "Sicherung Größe";
    reg.WriteBinaryData("BFile1W", std::vector<std::uint8_t>(umlauts.begin(), umlauts.end()));
    reg.WriteString("BFile1", "ignored");
    reg.WriteBinaryData("BFile2W", {'a', 'b', 0, 'c'});
    reg.WriteBinaryData("BFile3W", {});
    reg.WriteString("BFile4W", "a text, not bytes");
    reg.WriteString("BFile4", "plain");
    reg.WriteInteger("BFile5", 7);
    reg.WriteString("BFile6", "nur Text: Größe");
    const std::pair<const char*, std::string> cases[] = {
        {"BFile1", umlauts},           {"BFile2", "ab"}, {"BFile3", ""}, {"BFile4", "plain"}, {"BFile5", ""},
        {"BFile6", "nur Text: Größe"}, {"BFile7", ""}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ReadRegStringUTF8(reg, name), expected) << name;
}

TEST(RegistryATest, MountPointsAndLinks) {
    test::TTempFolder temp;
    fs::create_directory(temp.Path() / "folder");
    fs::create_directory_symlink(temp.Path() / "folder", temp.Path() / "link");
    temp.WriteFile("file", "x");
    const std::pair<std::string, bool> cases[] = {
        {"/", true},
        {"/proc", true},
        {temp.Str() + "/folder", false},
        {temp.Str() + "/link", false},
        {temp.Str() + "/file", false},
        {temp.Str() + "/missing", false},
        {temp.Str() + "/file/below", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(IsMountPoint(path), expected) << path;

    std::string target;
    EXPECT_TRUE(ResolveReparsePoint(temp.Str() + "/link", target));
    EXPECT_EQ(target, fs::canonical(temp.Path() / "folder").string());
    // A failure is told on standard error; standard output stays the host's.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ResolveReparsePoint(temp.Str() + "/missing", target));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace kv::shellext
