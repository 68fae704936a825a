// TUnACE over the ACE library, on archives of the test-side writer (AceTestKit.h).
#include "formats/other/UnACE.h"
#include "tests/formats/other/AceTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Sample(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 97) + " of the sample\n";
    s.resize(n);
    return s;
}

class AceReader : public ::testing::Test {
protected:
    void SetUp() override {
        dest = tmp.Path() / "out";
        fs::create_directories(dest);
        r.OnError = [this](TObject*, const std::string&, const std::string& ext, const std::string&,
                           std::int32_t code) {
            errors.push_back(code);
            extended.push_back(ext);
        };
        r.OnEnd = [this](TObject*, const std::string& name, bool ok) { ends.push_back({name, ok}); };
    }
    void TearDown() override { UnAceV2SetMissing(nullptr); }

    fs::path Archive(const std::vector<TAceKitEntry>& entries, const std::string& name = "set.ace") {
        const fs::path p = tmp.Path() / name;
        WriteBytes(p, AceKitArchive(entries));
        return p;
    }
    void Open(const fs::path& archive) {
        r.SetArchiveFile(archive.string());
        r.SetExtractDir(dest.string());
    }
    bool HasError(std::int32_t code) const {
        return std::find(errors.begin(), errors.end(), code) != errors.end();
    }

    TTempFolder tmp;
    fs::path dest;
    TUnACE r;
    std::vector<std::int32_t> errors;
    std::vector<std::string> extended;
    std::vector<std::pair<std::string, bool>> ends;
};

const std::vector<TAceKitEntry> kThree = {
    {"a.txt", "stored text\n", 0},
    {"sub\\deep\\b.txt", Sample(40000), 1},
    {"c.bin", Sample(5000) + std::string(3000, '\0'), 1, 12},
};

TEST_F(AceReader, ExtractsEveryEntryWithItsFolders) {
    Open(Archive(kThree));
    EXPECT_EQ(r.ArcType(), atAce);
    EXPECT_EQ(r.Extract(), 3);
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(ReadWholeFile(dest / "a.txt"), kThree[0].data);
    EXPECT_EQ(ReadWholeFile(dest / "sub/deep/b.txt"), kThree[1].data);
    EXPECT_EQ(ReadWholeFile(dest / "c.bin"), kThree[2].data);
    ASSERT_EQ(ends.size(), 3u);
    for (const auto& e : ends)
        EXPECT_TRUE(e.second) << e.first;
    EXPECT_EQ(FilesIn(dest), 3u);
}

TEST_F(AceReader, FileListAndStoredFolders) {
    // The file list handed to the library.
    r.SetFileSpec({});
    r.BuildFileSpecList();
    EXPECT_EQ(r.FileSpecList(), "*");
    r.SetFileSpec({"*.txt", "c.bin"});
    r.BuildFileSpecList();
    EXPECT_EQ(r.FileSpecList(), "*.txt\rc.bin\r");

    // Without stored folders every entry lands in the target itself.
    r.SetFileSpec({});
    r.UseStoredDirs = false;
    Open(Archive(kThree));
    EXPECT_EQ(r.Extract(), 3);
    EXPECT_EQ(ReadWholeFile(dest / "b.txt"), kThree[1].data);
    EXPECT_FALSE(fs::exists(dest / "sub"));
}

TEST_F(AceReader, RefusedEntriesLeaveNoFile) {
    struct TCase {
        const char* label;
        std::function<void(TUnACE&)> setup;
    };
    const std::vector<TCase> cases = {
        {"skipped by OnBegin",
         [](TUnACE& u) {
             u.OnBegin = [](TObject*, const std::string& name, std::int32_t, bool& extract) {
                 extract = name.find("b.txt") == std::string::npos;
             };
         }},
        {"excluded", [](TUnACE& u) { u.SetExcludeSpec({"b.txt"}); }},
        {"not selected",
         [](TUnACE& u) {
             u.SetFileSpec({"a.txt", "c.bin"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TTempFolder t;
        const fs::path archive = t.Path() / "x.ace";
        WriteBytes(archive, AceKitArchive(kThree));
        TUnACE u;
        c.setup(u);
        u.SetArchiveFile(archive.string());
        u.SetExtractDir((t.Path() / "o").string());
        EXPECT_EQ(u.Extract(), 2);
        EXPECT_FALSE(fs::exists(t.Path() / "o/sub/deep/b.txt"));
        EXPECT_TRUE(fs::exists(t.Path() / "o/a.txt"));
        EXPECT_TRUE(fs::exists(t.Path() / "o/c.bin"));
    }
}

TEST_F(AceReader, RenamedEntryIsMovedAndItsEmptyFoldersRemoved) {
    r.OnBegin = [](TObject*, const std::string&, std::int32_t, bool& extract) { extract = true; };
    r.OnRenameFile = [this](TObject*, const std::string& old, std::string& name) {
        if (old.find("b.txt") != std::string::npos) name = (dest / "moved.txt").string();
    };
    Open(Archive(kThree));
    EXPECT_EQ(r.Extract(), 3);
    EXPECT_EQ(ReadWholeFile(dest / "moved.txt"), kThree[1].data);
    EXPECT_FALSE(fs::exists(dest / "sub"));
}

TEST_F(AceReader, RenamedEntryNeverTouchesAFileUnderItsStoredName) {
    WriteBytes(dest / "a.txt", "the user's own file");
    r.OnBegin = [](TObject*, const std::string&, std::int32_t, bool& extract) { extract = true; };
    r.OnRenameFile = [this](TObject*, const std::string& old, std::string& name) {
        if (old.find("a.txt") != std::string::npos) name = (dest / "a-copy.txt").string();
    };
    Open(Archive(kThree));
    r.Extract();
    EXPECT_EQ(ReadWholeFile(dest / "a.txt"), "the user's own file");
    EXPECT_EQ(ReadWholeFile(dest / "a-copy.txt"), kThree[0].data);
}

TEST_F(AceReader, OverwriteModes) {
    const fs::path target = dest / "a.txt";
    for (const TOverwriteMode mode : {omSkip, omOverwrite}) {
        SCOPED_TRACE(mode == omSkip ? "skip" : "overwrite");
        WriteBytes(target, "old");
        fs::permissions(target, fs::perms::owner_read | fs::perms::group_read);
        TUnACE u;
        u.OverwriteMode = mode;
        u.SetFileSpec({"a.txt"});
        u.SetArchiveFile(Archive(kThree).string());
        u.SetExtractDir(dest.string());
        u.Extract();
        EXPECT_EQ(ReadWholeFile(target), mode == omSkip ? "old" : kThree[0].data);
        fs::remove(target);
    }
}

TEST_F(AceReader, HostileNamesAreRefusedAndTheOthersExtracted) {
    Open(Archive({{"..\\x.txt", "up", 0}, {"/abs.txt", "root", 0}, {"ok.txt", "fine", 0}}));
    EXPECT_EQ(r.Extract(), 1);
    EXPECT_TRUE(HasError(kErrInvalidFileName));
    EXPECT_FALSE(fs::exists(tmp.Path() / "x.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_EQ(ReadWholeFile(dest / "ok.txt"), "fine");
    EXPECT_EQ(FilesIn(dest), 1u);
}

TEST_F(AceReader, CrcFailureLeavesNoFile) {
    std::vector<TAceKitEntry> entries = kThree;
    entries[1].badCrc = true;
    entries[2].badCrc = true;
    entries[2].method = 0;
    r.OnEnd = nullptr;
    WriteBytes(dest / "c.bin", "earlier file");
    Open(Archive(entries));
    r.Extract();
    EXPECT_TRUE(HasError(kErrCrc));
    EXPECT_FALSE(fs::exists(dest / "sub/deep/b.txt"));
    EXPECT_EQ(ReadWholeFile(dest / "c.bin"), "earlier file");
    EXPECT_EQ(ReadWholeFile(dest / "a.txt"), kThree[0].data);
}

TEST_F(AceReader, DamagedDataEndsTheEntryNotTheRun) {
    std::string bytes = AceKitArchive(kThree);
    const std::size_t at = bytes.find("sub\\deep\\b.txt") + 30;
    for (std::size_t i = 0; i < 40; ++i)
        bytes[at + i] = static_cast<char>(bytes[at + i] ^ 0x5A);
    WriteBytes(tmp.Path() / "bad.ace", bytes);
    Open(tmp.Path() / "bad.ace");
    r.Extract();
    EXPECT_FALSE(fs::exists(dest / "sub/deep/b.txt"));
    EXPECT_EQ(ReadWholeFile(dest / "a.txt"), kThree[0].data);
}

TEST_F(AceReader, TestModeWritesToAMemoryStream) {
    Open(Archive(kThree));
    TDecompMemoryStream mem;
    EXPECT_EQ(r.ExtractToMemoryStream(&mem), 3);
    ASSERT_EQ(mem.FileCount(), 3);
    std::string all(static_cast<std::size_t>(mem.GetSize()), '\0');
    mem.SetPosition(0);
    mem.Read(all.data(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(all, kThree[0].data + kThree[1].data + kThree[2].data);
    EXPECT_EQ(mem.GetFileSize(1), static_cast<std::int64_t>(kThree[1].data.size()));
    EXPECT_EQ(FilesIn(dest), 0u);
}

TEST_F(AceReader, VolumeSets) {
    const std::vector<TAceKitEntry> entries = {{"big.txt", Sample(30000), 0}, {"tail.txt", "end", 0}};
    const auto volumes = AceKitVolumes(entries, 12000);
    ASSERT_EQ(volumes.size(), 3u);
    const fs::path first = tmp.Path() / "set.ace";
    WriteBytes(first, volumes[0]);
    WriteBytes(tmp.Path() / "set.c00", volumes[1]);
    WriteBytes(tmp.Path() / "set.c01", volumes[2]);

    // Without OnNextVolume the run stops at the first change.
    Open(first);
    r.Extract();
    EXPECT_TRUE(HasError(kErrEventNotAssigned));
    EXPECT_NE(std::find(extended.begin(), extended.end(), "OnNextVolume"), extended.end());
    EXPECT_FALSE(fs::exists(dest / "big.txt"));

    errors.clear();
    std::vector<std::string> asked;
    r.OnNextVolume = [&](TObject*, std::string& name, std::int32_t, bool, bool& cancel) {
        asked.push_back(fs::path(name).filename().string());
        cancel = false;
    };
    r.Extract();
    EXPECT_EQ(asked, (std::vector<std::string>{"set.c00", "set.c01"}));
    EXPECT_EQ(ReadWholeFile(dest / "big.txt"), entries[0].data);
    EXPECT_EQ(ReadWholeFile(dest / "tail.txt"), "end");
}

TEST_F(AceReader, PasswordRequests) {
    std::vector<TAceKitEntry> entries = {{"secret.txt", "x", 0}};
    entries[0].extraFlags = 0x4000;
    const fs::path archive = Archive(entries);

    // No handler: 25277 with the event's name.
    Open(archive);
    r.Extract();
    EXPECT_TRUE(HasError(kErrEventNotAssigned));
    EXPECT_NE(std::find(extended.begin(), extended.end(), "OnGetPassword"), extended.end());

    // The user gives up: 26517.
    errors.clear();
    int calls = 0;
    r.OnGetPassword = [&](TObject*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool& tryAgain) {
        ++calls;
        tryAgain = false;
    };
    r.Extract();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(HasError(kErrInvalidPassword));

    // Every attempt empty: asked PasswordAttempts times, then 26522.
    errors.clear();
    calls = 0;
    r.PasswordAttempts = 2;
    r.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool&) {
        ++calls;
        pw.clear();
    };
    r.Extract();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(HasError(kErrPasswordFailed));
    EXPECT_FALSE(fs::exists(dest / "secret.txt"));
}

TEST_F(AceReader, EncryptedEntriesNeedTheirPassword) {
    std::vector<TAceKitEntry> entries = {
        {"stored.txt", Sample(1001), 0},
        {"lz.txt", Sample(30000), 1},
        AceKitBlockedEntry("blocked.bin", {{3, Sample(4000)}, {0, Sample(77)}})};
    for (auto& e : entries)
        e.password = "Sesam, öffne dich";
    const fs::path archive = Archive(entries);
    struct TCase {
        const char* what;
        std::string given; // by OnGetPassword; empty: the Password property holds it
        bool ok;
    } cases[] = {{"asked for", "Sesam, öffne dich", true},
                 {"set before", "", true},
                 {"wrong", "Sesam, offne dich", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directories(dest);
        ends.clear();
        Open(archive);
        r.SetPassword(c.given.empty() ? "Sesam, öffne dich" : "");
        int calls = 0;
        r.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                              bool&) {
            ++calls;
            pw = c.given;
        };
        r.Extract();
        EXPECT_EQ(calls, c.given.empty() ? 0 : 1) << testing::PrintToString(errors);
        for (const auto& e : entries) {
            EXPECT_EQ(fs::exists(dest / e.name), c.ok) << e.name;
            if (c.ok) {
                EXPECT_TRUE(ReadWholeFile(dest / e.name) == e.data) << e.name;
            }
        }
        ASSERT_EQ(ends.size(), entries.size());
        for (const auto& end : ends)
            EXPECT_EQ(end.second, c.ok) << end.first;
    }
}

TEST_F(AceReader, MissingLibraryIs25103) {
    for (const char* missing : {"", "ACEList", "ACEExtract"}) {
        SCOPED_TRACE(missing);
        errors.clear();
        UnAceV2SetMissing(missing);
        Open(Archive(kThree));
        EXPECT_EQ(r.Extract(), 0);
        EXPECT_TRUE(HasError(kErrUnaceLoad));
        EXPECT_EQ(FilesIn(dest), 0u);
    }
}

TEST_F(AceReader, TotalsWalkBoundsItsHeaders) {
    // A file block whose name size runs past its header is reported and skipped.
    std::string bytes = AceKitArchive({{"a.txt", "one", 0}, {"b.txt", "two", 0}});
    const std::size_t head = bytes.find("a.txt") - 35;
    bytes[head + 33] = static_cast<char>(0xF0);
    WriteBytes(tmp.Path() / "odd.ace", bytes);
    Open(tmp.Path() / "odd.ace");
    EXPECT_TRUE(r.GetArchiveTotals((tmp.Path() / "odd.ace").string()));
    EXPECT_TRUE(HasError(kErrBadFileHeader));
    EXPECT_EQ(r.TotalUnpackedSize, 3);
}

} // namespace
} // namespace kv::test
