// Shared pieces of the CAB writer and reader tests: source trees and a writer fixture.
#pragma once

#include "formats/other/cab/nbkMakeCab.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kv::test {

namespace fs = std::filesystem;

inline std::string CabRandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Text-like data: lines of words from a vocabulary of 2,000 made-up words.
inline std::string CabTextBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words(2000);
    for (std::string& w : words)
        for (std::size_t len = 2 + rng() % 8; w.size() < len;)
            w.push_back(static_cast<char>('a' + rng() % 26));
    std::string s;
    while (s.size() < n)
        s += words[std::min<std::size_t>(rng() % 2000, rng() % 2000)] + (rng() % 12 ? " " : "\n");
    s.resize(n);
    return s;
}

struct TCabSource {
    std::string Name; // relative, '/' separated
    std::string Data;
};

inline fs::path WriteSource(const fs::path& root, const TCabSource& s, std::time_t mtime = 1700000000) {
    const fs::path p = root / s.Name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s.Data;
    struct utimbuf t {
        mtime, mtime
    };
    utime(p.c_str(), &t);
    return p;
}

// A writer with its errors collected.
struct TCabWriterFixture {
    TTempFolder dir;
    fs::path src = dir.Path() / "src";
    TMakeCab w;
    std::vector<std::int32_t> codes;

    TCabWriterFixture() {
        fs::create_directories(src);
        w.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t code) { codes.push_back(code); };
        w.StoredDirNames = sdRelative;
    }
    std::int32_t Add(const fs::path& archive, TCompressMethod method, std::int32_t lzx = 21) {
        codes.clear();
        w.SetCompressMethod(method);
        w.SetLzxLevel(lzx);
        w.SetArchiveFile(archive.string());
        w.SetFileSpec({(src / "*").string()});
        return w.Compress();
    }
};

} // namespace kv::test
