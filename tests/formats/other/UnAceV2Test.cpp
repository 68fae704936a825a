// The ACE library and its decoder: archives from the test-side writer, checked by Debian's
// unace 1.2b (ACE 1.0: stored and LZ77) and by our layer, which must give the same bytes.
#include "platform/unacev2/UnAceV2.h"
#include "platform/unacev2/AceDecoder.h"
#include "tests/formats/other/AceTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// Inputs shaped for the blocked coder's modes.
std::string Samples(std::size_t frames, unsigned channels, unsigned bytesPerSample, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c) {
            // A tone per channel with a little noise, and a stretch of silence.
            const bool silent = f >= frames / 3 && f < frames / 2;
            const double v = silent ? 0.0
                                    : 3000.0 * std::sin(0.02 * static_cast<double>(f) * (c + 1)) +
                                          static_cast<double>(rng() % 64);
            const auto sample = static_cast<std::int32_t>(v);
            for (unsigned b = 0; b < bytesPerSample; ++b)
                s += static_cast<char>(bytesPerSample == 1 ? (silent ? 128 : 128 + sample / 64)
                                                           : sample >> (8 * b));
        }
    return s;
}

std::string Picture(unsigned width, unsigned rows, unsigned planes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < width; ++c)
            s += static_cast<char>((r * 3 + (c / planes) * 2 + (c % planes) * 40 + rng() % 5) & 0xFF);
    return s;
}

// Code-like bytes: calls and jumps to nearby targets between other bytes.
std::string Code(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const unsigned k = rng() % 8;
        if (k == 0 || k == 1) {
            s += static_cast<char>(k == 0 ? 0xE8 : 0xE9);
            const std::uint32_t target = rng() % 4096;
            for (int b = 0; b < 4; ++b)
                s += static_cast<char>((target - s.size()) >> (8 * b));
        } else {
            s += static_cast<char>(0x50 + rng() % 16);
        }
    }
    s.resize(n);
    return s;
}

TAceKitSegment Seg(std::uint8_t mode, std::string data) {
    TAceKitSegment s;
    s.mode = mode;
    s.data = std::move(data);
    return s;
}
TAceKitSegment PicSeg(std::string data, unsigned width, unsigned planes, unsigned predictor) {
    TAceKitSegment s = Seg(7, std::move(data));
    s.picWidth = width;
    s.picPlanes = planes;
    s.picPredictor = predictor;
    return s;
}
TAceKitSegment ExeSeg(std::string data, std::uint8_t variant) {
    TAceKitSegment s = Seg(2, std::move(data));
    s.exeVariant = variant;
    return s;
}
TAceKitSegment DeltaSeg(std::string data, unsigned dist) {
    TAceKitSegment s = Seg(1, std::move(data));
    s.deltaDist = dist;
    return s;
}

// ACE 2.0 blocked entries, one per mode and one that passes through all of them, written by
// the kit and read back through the layer's test mode. No outside tool reads ACE 2.0 here.
TEST(UnAceV2Test, BlockedModesGiveTheirBytesBack) {
    std::vector<TAceKitEntry> entries = {
        AceKitBlockedEntry("lz77.txt", {Seg(0, Text(90000))}),
        AceKitBlockedEntry("delta.wav", {DeltaSeg(Samples(8000, 2, 2, 1), 4), Seg(0, "tail")}),
        AceKitBlockedEntry("call16.exe", {ExeSeg(Code(40000, 2), 0)}),
        AceKitBlockedEntry("call32.exe", {ExeSeg(Code(40000, 3), 1), Seg(0, Text(100))}),
        AceKitBlockedEntry("mono8.wav", {Seg(3, Samples(20000, 1, 1, 4))}),
        AceKitBlockedEntry("stereo16.wav", {Seg(4, Samples(9000, 2, 2, 5)), Seg(0, "end")}),
        AceKitBlockedEntry("quad32a.wav", {Seg(5, Samples(6000, 2, 2, 6))}),
        AceKitBlockedEntry("quad32b.wav", {Seg(6, Samples(6000, 2, 2, 7)), Seg(0, "xy")}),
        AceKitBlockedEntry("gray.pic", {PicSeg(Picture(64, 50, 1, 8), 64, 1, 1)}),
        AceKitBlockedEntry("rgb.pic", {PicSeg(Picture(48, 40, 3, 9), 48, 3, 1), Seg(0, "after")}),
        AceKitBlockedEntry("rgb2.pic", {PicSeg(Picture(30, 41, 3, 10).substr(0, 1200 + 17), 30, 3, 2)}),
        AceKitBlockedEntry("every.bin",
                           {Seg(0, Text(3000)), DeltaSeg(Samples(500, 1, 2, 11), 2),
                            ExeSeg(Code(3000, 12), 1), Seg(4, Samples(1000, 2, 2, 13)),
                            PicSeg(Picture(40, 20, 2, 14), 40, 2, 2), Seg(3, Samples(400, 1, 1, 15)),
                            Seg(0, Text(500)), Seg(6, Samples(800, 2, 2, 16)),
                            PicSeg(Picture(20, 10, 1, 17), 20, 1, 0), Seg(0, Text(300))},
                           18),
    };
    TAceKitEntry wide = AceKitBlockedEntry("wide.bin", {Seg(0, Text(5000)), Seg(3, Samples(1000, 1, 1, 19))});
    wide.wide = true;
    entries.push_back(wide);

    TTempFolder tmp;
    const fs::path archive = tmp.Path() / "v2.ace";
    WriteBytes(archive, AceKitArchive(entries));
    TRecorder rec;
    gRec = &rec;
    Init();
    TAceTest test;
    test.Files.FileList = "*";
    EXPECT_EQ(ACETest(archive.c_str(), &test), kAceOk);
    EXPECT_EQ(rec.crc, std::vector<bool>(entries.size(), true));
    for (const auto& e : entries)
        EXPECT_TRUE(rec.data[e.name] == e.data)
            << e.name << " " << rec.data[e.name].size() << " of " << e.data.size();
    gRec = nullptr;
}

// Blocked data that breaks the mode rules ends the entry as bad data.
TEST(UnAceV2Test, BlockedModeFaultsAreBadData) {
    using namespace kv::ace;
    struct TBad {
        const char* what;
        std::vector<TAceKitSegment> segments;
        std::string extra; // claimed bytes past what the stream makes
    } cases[] = {
        {"delta length not a multiple of its distance", {Seg(0, "abc"), DeltaSeg(Pseudo(10, 20), 3)}, ""},
        {"unknown mode", {Seg(0, "abc"), Seg(9, "")}, "zz"},
        {"picture without planes", {Seg(0, "abc"), PicSeg(Pseudo(40, 21), 8, 0, 0)}, ""},
        {"samples not in fours at the end", {Seg(3, Pseudo(6, 22))}, ""},
        {"stream ends early", {Seg(0, Text(2000))}, "more"},
    };
    for (const TBad& c : cases) {
        SCOPED_TRACE(c.what);
        TAceKitEntry e = AceKitBlockedEntry("bad", c.segments);
        const std::string packed = AceKitPacked(e);
        e.data += c.extra;
        TAceBlock b;
        b.Method = kAceMethodBlocked;
        b.Size = e.data.size();
        b.Parm = 6;
        std::size_t at = 0;
        const TAcePull pull = [&](std::uint8_t* buf, std::size_t n) {
            const std::size_t got = std::min(n, packed.size() - at);
            std::memcpy(buf, packed.data() + at, got);
            at += got;
            return got;
        };
        std::uint64_t out = 0;
        TAceLz77 lz;
        std::uint32_t crc = 0;
        EXPECT_EQ(AceDecodeEntry(
                      b, pull, lz, false,
                      [&](const std::uint8_t*, std::size_t n) {
                          out += n;
                          return true;
                      },
                      crc),
                  TAceDataResult::BadData);
        EXPECT_LE(out, e.data.size());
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
