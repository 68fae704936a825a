// The cabinet layer: our writer's cabinets read back through libmspack (FDI) and by the peer
// tools (cabextract, 7z), sets across cabinets, and damaged cabinets.
#include "platform/Cabinet.h"
#include "platform/CabLzx.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

using kv::test::ReadWholeFile;
using kv::test::RunTool;
using kv::test::TTempFolder;

// File callbacks over POSIX descriptors; the context is the harness.
struct THarness {
    std::string TempDir;
    int TempCount = 0;
    std::map<std::string, std::string> Out; // FDI: name -> data
    std::map<TCabHandle, std::string> OutName;
    std::vector<std::string> Events;
    int NextCabinets = 0;
    std::string NextPath; // FDI next-cabinet: the folder to look in

    static TCabHandle Open(const char* name, int oflag, int pmode, int* err, void*) {
        int flags = (oflag & kCabOpenReadWrite) ? O_RDWR : (oflag & kCabOpenWrite) ? O_WRONLY : O_RDONLY;
        if (oflag & kCabOpenCreate) flags |= O_CREAT;
        if (oflag & kCabOpenTruncate) flags |= O_TRUNC;
        const int fd = ::open(name, flags | O_CLOEXEC, pmode ? pmode : 0600);
        *err = fd < 0 ? errno : 0;
        return fd < 0 ? -1 : fd;
    }
    static unsigned Read(TCabHandle hf, void* buf, unsigned cb, int* err, void*) {
        const ssize_t n = ::read(static_cast<int>(hf), buf, cb);
        *err = n < 0 ? errno : 0;
        return n < 0 ? static_cast<unsigned>(-1) : static_cast<unsigned>(n);
    }
    static unsigned Write(TCabHandle hf, const void* buf, unsigned cb, int* err, void*) {
        const ssize_t n = ::write(static_cast<int>(hf), buf, cb);
        *err = n < 0 ? errno : 0;
        return n < 0 ? static_cast<unsigned>(-1) : static_cast<unsigned>(n);
    }
    static int Close(TCabHandle hf, int* err, void*) {
        *err = 0;
        return ::close(static_cast<int>(hf));
    }
    static long Seek(TCabHandle hf, long dist, int type, int* err, void*) {
        const off_t at = ::lseek(static_cast<int>(hf), dist, type);
        *err = at < 0 ? errno : 0;
        return at;
    }
    static int Delete(const char* name, int* err, void*) {
        *err = 0;
        return ::unlink(name);
    }
    static int TempFile(char* name, int cb, void* pv) {
        auto* h = static_cast<THarness*>(pv);
        const std::string n = h->TempDir + "/spool" + std::to_string(h->TempCount++);
        if (static_cast<int>(n.size()) >= cb) return 0;
        std::strcpy(name, n.c_str());
        return 1;
    }
    static TCabHandle OpenInfo(const char* name, std::uint16_t* date, std::uint16_t* time,
                               std::uint16_t* attribs, int* err, void* pv) {
        *date = 0x5A21; // 2025-01-01
        *time = 0x5C2E; // 11:33:28
        *attribs = 0x20;
        return Open(name, kCabOpenRead, 0, err, pv);
    }
    static int NextCab(CCAB* cab, unsigned long, void* pv) {
        auto* h = static_cast<THarness*>(pv);
        ++h->NextCabinets;
        std::snprintf(cab->szCab, sizeof cab->szCab, "part%d.cab", cab->iCab + 1);
        return 1;
    }

    // FDI callbacks (no error argument).
    static TCabHandle FOpen(const char* name, int oflag, int pmode, void* pv) {
        int err = 0;
        return Open(name, oflag, pmode, &err, pv);
    }
    static unsigned FRead(TCabHandle hf, void* buf, unsigned cb, void* pv) {
        int err = 0;
        return Read(hf, buf, cb, &err, pv);
    }
    static unsigned FWrite(TCabHandle hf, const void*, unsigned cb, void*) {
        (void)hf;
        return cb;
    }
    static int FClose(TCabHandle hf, void* pv) {
        int err = 0;
        return Close(hf, &err, pv);
    }
    static long FSeek(TCabHandle hf, long dist, int type, void* pv) {
        int err = 0;
        return Seek(hf, dist, type, &err, pv);
    }
};

// FDI writes go into the harness's map: the handle is an index there.
THarness* gReading = nullptr;
std::vector<std::string> gOutputs;

unsigned CollectWrite(TCabHandle hf, const void* buf, unsigned cb, void*) {
    gOutputs[static_cast<std::size_t>(hf - 1)].append(static_cast<const char*>(buf), cb);
    return cb;
}

TCabHandle Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    THarness* h = gReading;
    switch (type) {
    case fdintCABINET_INFO: h->Events.push_back("info"); return 0;
    case fdintPARTIAL_FILE: h->Events.push_back(std::string("partial ") + n->psz1); return 0;
    case fdintCOPY_FILE:
        h->Events.push_back(std::string("copy ") + n->psz1);
        gOutputs.emplace_back();
        h->OutName[static_cast<TCabHandle>(gOutputs.size())] = n->psz1;
        return static_cast<TCabHandle>(gOutputs.size());
    case fdintCLOSE_FILE_INFO:
        h->Events.push_back(std::string("close ") + n->psz1);
        h->Out[n->psz1] = gOutputs[static_cast<std::size_t>(n->hf - 1)];
        return 1;
    case fdintNEXT_CABINET:
        h->Events.push_back(std::string("next ") + n->psz1);
        if (!h->NextPath.empty()) std::snprintf(n->psz3, 256, "%s", h->NextPath.c_str());
        return 0;
    default: return 0;
    }
}

struct TSource {
    std::string Name;
    std::string Data;
};

// Writes Sources into Dir/Cab with our writer; answers whether every call succeeded.
bool MakeCabinet(const std::string& Dir, const std::string& Cab, const std::vector<TSource>& Sources,
                 TCOMP Type, THarness& H, std::uint32_t MaxSize = 0x7FFFFFFF, ERF* ErrOut = nullptr) {
    TTempFolder spool;
    H.TempDir = spool.Str();
    CCAB ccab;
    ccab.cb = MaxSize;
    ccab.cbFolderThresh = 0x7FFFFFFF;
    std::snprintf(ccab.szCab, sizeof ccab.szCab, "%s", Cab.c_str());
    std::snprintf(ccab.szCabPath, sizeof ccab.szCabPath, "%s/", Dir.c_str());
    ERF erf;
    HFCI fci = FCICreate(&erf, nullptr, THarness::Open, THarness::Read, THarness::Write, THarness::Close,
                         THarness::Seek, THarness::Delete, THarness::TempFile, &ccab, &H);
    if (!fci) return false;
    bool ok = true;
    for (const TSource& s : Sources) {
        const std::string src = spool.Str() + "/src-" + std::to_string(&s - Sources.data());
        kv::test::TTempFolder unused;
        (void)unused;
        FILE* f = std::fopen(src.c_str(), "wb");
        std::fwrite(s.Data.data(), 1, s.Data.size(), f);
        std::fclose(f);
        ok = ok && FCIAddFile(fci, src.c_str(), s.Name.c_str(), false, THarness::NextCab, nullptr,
                              THarness::OpenInfo, Type);
    }
    ok = ok && FCIFlushCabinet(fci, false, THarness::NextCab, nullptr);
    FCIDestroy(fci);
    if (ErrOut) *ErrOut = erf;
    return ok;
}

// Reads every file of Dir/Cab through FDI (and the set's next cabinets).
bool ReadCabinet(const std::string& Dir, const std::string& Cab, THarness& H, ERF* ErrOut = nullptr) {
    ERF erf;
    HFDI fdi = FDICreate(THarness::FOpen, THarness::FRead, CollectWrite, THarness::FClose, THarness::FSeek, 0,
                         &erf, &H);
    if (!fdi) return false;
    gReading = &H;
    gOutputs.clear();
    const bool ok = FDICopy(fdi, Cab.c_str(), (Dir + "/").c_str(), 0, Notify, &H);
    FDIDestroy(fdi);
    gReading = nullptr;
    if (ErrOut) *ErrOut = erf;
    return ok;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Text-like data: words from a small vocabulary, so that matches near and far both occur.
std::string TextBytes(std::size_t n, unsigned seed) {
    static const char* kWords[] = {"cabinet ", "folder ", "block ", "the ", "of ",   "data\n", "window ",
                                   "match ",   "offset ", "LZX ",   "a ",   "tree ", "12345 ", "frame "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += kWords[rng() % 14];
    s.resize(n);
    return s;
}

// A table of 16-byte records drawn from a few hundred: its matches lie at multiples of 16
// bytes, so long offsets share their low bits (what aligned-offset blocks code well).
std::string RecordBytes(std::size_t n, unsigned seed) {
    const std::string pool = RandomBytes(300 * 16, seed);
    std::mt19937 rng(seed + 1);
    std::string s;
    while (s.size() < n)
        s += pool.substr((rng() % 300) * 16, 16);
    s.resize(n);
    return s;
}

std::vector<TSource> Corpus() {
    return {{"empty.txt", ""},
            {"one.bin", "x"},
            {"below.bin", TextBytes(32767, 1)},
            {"exact.bin", TextBytes(32768, 2)},
            {"above.bin", TextBytes(32769, 3)},
            {"random.bin", RandomBytes(100000, 4)},
            {"dir/text.txt", TextBytes(300000, 5)},
            {"zeros.bin", std::string(70000, '\0')},
            {"records.bin", RecordBytes(100000, 6)}};
}

struct TMethod {
    const char* Name;
    TCOMP Type;
};

const TMethod kMethods[] = {{"stored", tcompTYPE_NONE},        {"mszip", tcompTYPE_MSZIP},
                            {"lzx15", TCOMPfromLZXWindow(15)}, {"lzx16", TCOMPfromLZXWindow(16)},
                            {"lzx18", TCOMPfromLZXWindow(18)}, {"lzx21", TCOMPfromLZXWindow(21)}};

TEST(CabinetTest, OurCabinetsReadBackThroughLibmspackAndPeers) {
    const std::vector<TSource> corpus = Corpus();
    for (const TMethod& m : kMethods) {
        SCOPED_TRACE(m.Name);
        TTempFolder dir;
        THarness w;
        ASSERT_TRUE(MakeCabinet(dir.Str(), "out.cab", corpus, m.Type, w));
        THarness r;
        ERF erf;
        ASSERT_TRUE(ReadCabinet(dir.Str(), "out.cab", r, &erf)) << erf.erfOper;
        for (const TSource& s : corpus)
            EXPECT_TRUE(r.Out.count(s.Name) && r.Out[s.Name] == s.Data) << s.Name;
        std::string log;
        EXPECT_EQ(RunTool({"cabextract", "-q", "-d", dir.Str() + "/x", dir.Str() + "/out.cab"}, &log), 0)
            << log;
        for (const TSource& s : corpus)
            EXPECT_TRUE(ReadWholeFile(dir.Path() / "x" / s.Name) == s.Data) << s.Name;
        EXPECT_EQ(RunTool({"7z", "t", dir.Str() + "/out.cab"}, &log), 0) << log;
    }
}

TEST(CabinetTest, LzxFramesNeverGrowMuchAndShrinkText) {
    // Incompressible frames fall back to uncompressed blocks; text shrinks well.
    for (int bits : {15, 21}) {
        TLzxEncoder enc(bits);
        std::vector<std::uint8_t> out;
        const std::string noise = RandomBytes(32768, 9);
        enc.EncodeFrame(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size(), out);
        EXPECT_LE(out.size(), noise.size() + 20);
        const std::string text = TextBytes(32768, 10);
        enc.EncodeFrame(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
        EXPECT_LT(out.size(), text.size() / 2);
        EXPECT_EQ(out.size() % 2, 0u);
    }
}

TEST(CabinetTest, LzxPicksAlignedBlocksWhereTheyPayAndVerbatimElse) {
    struct TCase {
        const char* What;
        std::string Data;
        unsigned Type; // of the second frame's block
    } cases[] = {{"records", RecordBytes(65536, 11), 2}, {"text", TextBytes(65536, 12), 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        for (int bits : {15, 21}) {
            TLzxEncoder enc(bits);
            std::vector<std::uint8_t> out;
            const auto* data = reinterpret_cast<const std::uint8_t*>(c.Data.data());
            enc.EncodeFrame(data, 32768, out);
            enc.EncodeFrame(data + 32768, 32768, out);
            // Not the first frame: the block type is the first word's top three bits.
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ((out[0] | out[1] << 8) >> 13, c.Type);
        }
    }
}

TEST(CabinetTest, SmallCabinetSizeMakesASetThatPeersExtract) {
    TTempFolder dir;
    THarness w;
    const std::vector<TSource> files = {{"a.bin", RandomBytes(50000, 11)},
                                        {"b.txt", TextBytes(20000, 12)},
                                        {"c.bin", RandomBytes(60000, 13)}};
    ASSERT_TRUE(MakeCabinet(dir.Str(), "part1.cab", files, tcompTYPE_MSZIP, w, 50000));
    EXPECT_GE(w.NextCabinets, 2);
    for (int i = 1; i <= w.NextCabinets + 1; ++i) {
        const auto name = "part" + std::to_string(i) + ".cab";
        ASSERT_TRUE(std::filesystem::exists(dir.Path() / name)) << name;
        EXPECT_LE(std::filesystem::file_size(dir.Path() / name), 50000u) << name;
    }
    std::string log;
    EXPECT_EQ(RunTool({"cabextract", "-q", "-d", dir.Str() + "/x", dir.Str() + "/part1.cab"}, &log), 0)
        << log;
    for (const TSource& s : files)
        EXPECT_TRUE(ReadWholeFile(dir.Path() / "x" / s.Name) == s.Data) << s.Name;
    // Through FDI: the first cabinet asks for the next one where a file goes on.
    THarness r;
    ERF erf;
    ASSERT_TRUE(ReadCabinet(dir.Str(), "part1.cab", r, &erf)) << erf.erfOper;
    EXPECT_TRUE(r.Out["a.bin"] == files[0].Data);
    // The next cabinet reports the file it continues as partial.
    THarness r2;
    ASSERT_TRUE(ReadCabinet(dir.Str(), "part2.cab", r2, &erf)) << erf.erfOper;
    EXPECT_EQ(r2.Events.at(1).rfind("partial ", 0), 0u);
}

TEST(CabinetTest, WithoutANextCabinetTheSetIsAbandoned) {
    TTempFolder dir;
    THarness w;
    ERF erf;
    const std::vector<TSource> files = {{"a.bin", RandomBytes(80000, 14)}};
    CCAB ccab;
    (void)ccab;
    // NextCab answers with a name; here the limit is too small for even one block.
    EXPECT_FALSE(MakeCabinet(dir.Str(), "tiny.cab", files, tcompTYPE_NONE, w, 100, &erf));
    EXPECT_EQ(erf.erfOper, FCIERR_CAB_FORMAT_LIMIT);
    EXPECT_EQ(kv::test::FilesIn(dir.Path()), 0u);
}

TEST(CabinetTest, DamagedCabinetsFailAsCorrupt) {
    TTempFolder dir;
    THarness w;
    const std::vector<TSource> files = {{"a.txt", TextBytes(90000, 15)}};
    ASSERT_TRUE(MakeCabinet(dir.Str(), "ok.cab", files, tcompTYPE_MSZIP, w));
    const std::string good = ReadWholeFile(dir.Path() / "ok.cab");
    struct TCase {
        const char* Name;
        std::size_t At; // byte to flip, from the end
    } cases[] = {{"last data byte", 1}, {"middle", good.size() / 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bad = good;
        bad[bad.size() - c.At] = static_cast<char>(bad[bad.size() - c.At] ^ 0x40);
        dir.WriteFile("bad.cab", bad);
        THarness r;
        ERF erf;
        EXPECT_FALSE(ReadCabinet(dir.Str(), "bad.cab", r, &erf));
        EXPECT_EQ(erf.erfOper, FDIERROR_CORRUPT_CABINET);
        EXPECT_EQ(r.Out.count("a.txt"), 0u);
    }
    // Cut short.
    dir.WriteFile("short.cab", good.substr(0, good.size() - 100));
    THarness r;
    ERF erf;
    EXPECT_FALSE(ReadCabinet(dir.Str(), "short.cab", r, &erf));
    // Behind a stub, the cabinet is found.
    dir.WriteFile("stub.exe", "MZ" + std::string(5000, 'S') + good);
    THarness s;
    ASSERT_TRUE(ReadCabinet(dir.Str(), "stub.exe", s, &erf)) << erf.erfOper;
    EXPECT_TRUE(s.Out["a.txt"] == files[0].Data);
}

} // namespace
} // namespace kv::platform
