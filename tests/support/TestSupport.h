// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

// A fresh folder under the system temp folder, removed with everything in it when the
// object ends.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Path() const { return fPath; }
    std::string Str() const { return fPath.string(); }
    // Writes a file below the folder (creating its parents) and answers its path.
    std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path fPath;
};

std::string ReadWholeFile(const std::filesystem::path& path);

// N bytes of every value, the same for the same Seed.
std::string Noise(std::size_t n, unsigned seed);

// The number of regular files below Dir (all levels); 0 when it does not exist.
std::size_t FilesIn(const std::filesystem::path& dir);

// The folder of committed fixtures.
std::filesystem::path FixturePath(const std::string& name);

// Runs a command given as an argument vector (no shell); answers its exit code. Its
// standard output goes to *output when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::filesystem::path& workDir = {});

} // namespace kv::test
