// What the tests of the batch, multi-extract and convert pages share: a main window with a
// private temporary folder, a small tree of files to pack, and comparisons of unpacked trees
// with it.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <map>
#include <string>

#include "app/Utils.h"
#include "tests/app/MainWindowFixture.h"

namespace kv::test {

class ListPageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        App().tempw = fBox.Temp().Str() + "/tmp/";
        std::filesystem::create_directories(App().tempw);
    }
    std::string P(const std::string& relative) const { return fBox.Temp().Str() + "/" + relative; }
    // Tree: text, bytes that do not shrink, an empty file, a nested folder.
    void MakeTree(const std::string& relative) const {
        std::string text, noise;
        for (int i = 0; i < 2000; ++i)
            text += "line " + std::to_string(i) + "\n";
        std::uint32_t x = 7;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245 + 12345;
            noise.push_back(static_cast<char>(x >> 16));
        }
        fBox.Temp().WriteFile(relative + "/readme.txt", text);
        fBox.Temp().WriteFile(relative + "/data/noise.bin", noise);
        fBox.Temp().WriteFile(relative + "/data/deep/empty.txt", "");
    }
    // The regular files below Dir by relative path, with their contents.
    static std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
        std::map<std::string, std::string> out;
        if (!std::filesystem::exists(dir)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                out[std::filesystem::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
        return out;
    }
    // Unpacks Archive with Tool's argument vector into a fresh folder and answers its files.
    std::map<std::string, std::string> Unpacked(const std::vector<std::string>& tool,
                                                const std::string& name) {
        const std::string out = P("check-" + std::to_string(++fChecks));
        std::filesystem::create_directories(out);
        std::vector<std::string> argv = tool;
        for (std::string& a : argv)
            if (a == "{}") a = name;
        EXPECT_EQ(RunTool(argv, nullptr, out), 0) << name;
        return Files(out);
    }
    std::vector<QString> Messages() const {
        std::vector<QString> out;
        for (const auto& m : fBox.seams.messages)
            out.push_back(m.text);
        return out;
    }
    int fChecks = 0;
};

} // namespace kv::test
