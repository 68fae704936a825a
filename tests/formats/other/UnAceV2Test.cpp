// The ACE library and its decoder: archives from the test-side writer, checked by Debian's
// unace 1.2b (ACE 1.0: stored and LZ77) and by our layer, which must give the same bytes.
#include "platform/unacev2/UnAceV2.h"
#include "platform/unacev2/AceDecoder.h"
#include "tests/formats/other/AceTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

std::string Pseudo(std::size_t n, unsigned seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() % static_cast<unsigned>(alphabet));
    return s;
}

std::string Text(std::size_t n) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "archive ", "window ", "huffman "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 7];
    s.resize(n);
    return s;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Callback recorder for the layer's own runs.
struct TRecorder {
    std::vector<std::string> started;
    std::vector<bool> crc;
    std::map<std::string, std::string> data; // test mode
    std::string current;
    std::vector<int> errors;
    int startAnswer = kAceYes;
    int overwriteAnswer = kAceYes;
    std::vector<std::string> volumes; // names handed out for volume requests
    int volumeRequests = 0;
};
TRecorder* gRec = nullptr;

int Info(TAceCallback*) {
    return kAceYes;
}
int Error(TAceCallback* cb) {
    gRec->errors.push_back(cb->Code);
    return kAceCancel;
}
int Request(TAceCallback* cb) {
    if (cb->Code == kAceRequestOverwrite) return gRec->overwriteAnswer;
    if (cb->Code == kAceRequestChangeVolume) {
        const auto n = static_cast<std::size_t>(gRec->volumeRequests++);
        if (n >= gRec->volumes.size()) return kAceCancel;
        cb->ArchiveData->ArchiveName = gRec->volumes[n];
        return kAceYes;
    }
    return kAceCancel;
}
int State(TAceCallback* cb) {
    if (cb->StructureType == kAceTypeArchivedFile && cb->Code == kAceStateStartFile) {
        gRec->current = cb->FileData->SourceFileName;
        gRec->started.push_back(gRec->current);
        return gRec->startAnswer;
    }
    if (cb->StructureType == kAceTypeProgress && cb->Operation == kAceOperationTest && cb->Addr)
        gRec->data[gRec->current].append(reinterpret_cast<const char*>(cb->Addr), cb->Size);
    if (cb->StructureType == kAceTypeCrcCheck) gRec->crc.push_back(cb->CRCOk);
    return kAceYes;
}

void Init() {
    TAceInitDll init;
    init.GlobalData.InfoCallbackProc = &Info;
    init.GlobalData.ErrorCallbackProc = &Error;
    init.GlobalData.RequestCallbackProc = &Request;
    init.GlobalData.StateCallbackProc = &State;
    ASSERT_EQ(ACEInitDll(&init), kAceOk);
}

struct TCase {
    const char* label;
    std::vector<TAceKitEntry> entries;
};

std::vector<TCase> Cases() {
    return {
        {"stored", {{"a.txt", "hello, stored world\n", 0}, {"sub\\b.bin", Pseudo(3000, 1), 0}}},
        {"lz77 text", {{"text.txt", Text(200000), 1}}},
        {"lz77 mixed",
         {{"rand.bin", Pseudo(70000, 2), 1},
          {"dir\\low.bin", Pseudo(90000, 3, 4), 1, 12},
          {"one.txt", "x", 1},
          {"empty.txt", "", 0},
          {"rep.txt", std::string(50000, 'q') + Text(30000) + std::string(1000, 'z'), 1, 20}}},
    };
}

TEST(UnAceV2Test, UnaceAndTheLayerReadTheWrittenArchivesAlike) {
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        TTempFolder tmp;
        const fs::path archive = tmp.Path() / "set.ace";
        WriteBytes(archive, AceKitArchive(c.entries));

        std::string listing;
        EXPECT_EQ(RunTool({"unace", "t", "-y", archive.string()}, &listing, tmp.Path()), 0) << listing;
        EXPECT_EQ(listing.find("error"), std::string::npos) << listing;
        EXPECT_EQ(RunTool({"unace", "l", "-y", archive.string()}, &listing, tmp.Path()), 0);
        for (const auto& e : c.entries)
            EXPECT_NE(listing.find(e.name.substr(e.name.rfind('\\') + 1)), std::string::npos) << listing;
        fs::create_directories(tmp.Path() / "theirs");
        EXPECT_EQ(RunTool({"unace", "x", "-y", archive.string()}, &listing, tmp.Path() / "theirs"), 0)
            << listing;

        TRecorder rec;
        gRec = &rec;
        Init();
        TAceExtract ex;
        ex.Files.FileList = "*";
        ex.DestinationDir = (tmp.Path() / "ours").string();
        fs::create_directories(ex.DestinationDir);
        EXPECT_EQ(ACEExtract(archive.c_str(), &ex), kAceOk);
        for (const auto& e : c.entries) {
            std::string rel = e.name;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            EXPECT_EQ(ReadWholeFile(tmp.Path() / "theirs" / rel), e.data) << rel;
            EXPECT_EQ(ReadWholeFile(tmp.Path() / "ours" / rel), e.data) << rel;
        }
        EXPECT_EQ(rec.crc, std::vector<bool>(c.entries.size(), true));
        gRec = nullptr;
    }
}

TEST(UnAceV2Test, ARefusedStartWritesNothingAndTestModeHandsTheData) {
    TTempFolder tmp;
    const fs::path archive = tmp.Path() / "set.ace";
    const std::vector<TAceKitEntry> entries = {{"a.txt", Text(5000), 1}, {"b.txt", "plain", 0}};
    WriteBytes(archive, AceKitArchive(entries));
    TRecorder rec;
    gRec = &rec;
    Init();

    // Every entry refused at its start: nothing is written, an existing file stays.
    WriteBytes(tmp.Path() / "out/a.txt", "kept");
    rec.startAnswer = kAceNo;
    TAceExtract ex;
    ex.Files.FileList = "*";
    ex.DestinationDir = (tmp.Path() / "out").string();
    EXPECT_EQ(ACEExtract(archive.c_str(), &ex), kAceOk);
    EXPECT_EQ(rec.started.size(), 2u);
    EXPECT_EQ(ReadWholeFile(tmp.Path() / "out/a.txt"), "kept");
    EXPECT_EQ(FilesIn(tmp.Path() / "out"), 1u);

    // Test mode: the progress blocks carry the data, and nothing is written.
    rec = TRecorder{};
    TAceTest test;
    test.Files.FileList = "b.txt\ra.txt\r";
    EXPECT_EQ(ACETest(archive.c_str(), &test), kAceOk);
    EXPECT_EQ(rec.data["a.txt"], entries[0].data);
    EXPECT_EQ(rec.data["b.txt"], "plain");
    EXPECT_EQ(rec.crc, (std::vector<bool>{true, true}));

    // A mask selects by name part; a missing archive and a file that is not one are told apart.
    rec = TRecorder{};
    test.Files.FileList = "*.txt\r";
    test.Files.ExcludeList = "a*\r";
    EXPECT_EQ(ACETest(archive.c_str(), &test), kAceOk);
    EXPECT_EQ(rec.started, (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(ACETest((tmp.Path() / "none.ace").c_str(), &test), kAceErrorNotFound);
    WriteBytes(tmp.Path() / "plain.txt", "no archive here");
    EXPECT_EQ(ACETest((tmp.Path() / "plain.txt").c_str(), &test), kAceErrorNotAce);
    gRec = nullptr;
}

} // namespace
} // namespace kv::test
