// Shared helpers of the 7-Zip binding tests: a source tree to archive, tool runs and a
// tree comparison.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kv::test {

// Files of a small tree: text, a larger pseudo-random file and an empty one, in folders.
inline std::map<std::string, std::string> SampleTree() {
    std::string big;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        big += static_cast<char>('a' + (x >> 16) % 7);
    }
    return {{"readme.txt", "hello from the archive\n"},
            {"docs/a.txt", std::string(5000, 'A')},
            {"docs/sub/b.bin", big},
            {"docs/empty.dat", ""},
            {"docs/Grüße €.txt", "non-ASCII name\n"},
            {"src/main.c", "int main(void) { return 0; }\n"}};
}

inline void WriteTree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories((root / name).parent_path());
        FILE* f = std::fopen((root / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

// Regular files below Root, by relative name, with their contents.
inline std::map<std::string, std::string> ReadTree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).string()] = ReadWholeFile(e.path());
    return out;
}

inline int RunIn(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
                 std::string* output = nullptr) {
    return RunTool(argv, output, workDir);
}

// A small file system of its own (tmpfs of Bytes), mounted at Path while the object lives;
// Mounted() is false where mounting is not allowed.
class TSmallFileSystem {
public:
    TSmallFileSystem(const std::filesystem::path& path, std::size_t bytes) : fPath(path) {
        std::filesystem::create_directories(path);
        const std::string options = "size=" + std::to_string(bytes);
        fMounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TSmallFileSystem() {
        if (fMounted) ::umount2(fPath.c_str(), MNT_DETACH);
    }
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
    bool Mounted() const { return fMounted; }

private:
    std::filesystem::path fPath;
    bool fMounted = false;
};

// Bytes that do not compress.
inline std::string NoiseBytes(std::size_t n, std::uint32_t seed = 7) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

} // namespace kv::test
