// The ARC reader. `arc` writes stored, packed, crunched (method 8) and squashed archives; the
// methods it no longer writes (1, 4 where it does not pick it, 5, 6, 7) and folder records
// come from the small encoders below, checked by `arc t` and `nomarch -t`.
//
// Layout written by BuildArc (little-endian): per entry the record 1A, method, name (13
// bytes, NUL-padded), packed size, DOS date, DOS time, CRC-16, unpacked size (absent for
// method 1), then the packed data; a folder is a record of method 30 whose data is its own
// records closed by 1A 1F; the archive ends with 1A 00.
#include "formats/other/nbkUnArc.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/formats/other/NorbeckTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <queue>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kDle = 0x90;

// Run-length packing: a run of 3 to 255 equal bytes is the byte, 0x90 and the length; 0x90
// itself is 0x90 0.
std::string Pack(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == kDle) {
            out += "\x90";
            out.push_back('\0');
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < in.size() && in[i + n] == in[i] && n < 255)
            ++n;
        out.push_back(static_cast<char>(c));
        if (n >= 3) {
            out.push_back(static_cast<char>(kDle));
            out.push_back(static_cast<char>(n));
        } else {
            out.append(n - 1, static_cast<char>(c));
        }
        i += n;
    }
    return out;
}

// Squeezing: Huffman codes of the packed bytes and the end symbol 256; node 0 is the root,
// a leaf for symbol s is -(s + 1); the bits go least significant first.
std::string Squeeze(const std::string& data) {
    const std::string packed = Pack(data);
    std::vector<std::uint64_t> freq(257, 0);
    for (char c : packed)
        ++freq[static_cast<unsigned char>(c)];
    freq[256] = 1;
    // Trees are built bottom-up as (weight, id); ids >= 1000 are internal nodes.
    struct TNode {
        int child[2];
    };
    std::vector<TNode> built;
    using TItem = std::pair<std::uint64_t, int>;
    std::priority_queue<TItem, std::vector<TItem>, std::greater<>> q;
    for (int s = 0; s < 257; ++s)
        if (freq[static_cast<std::size_t>(s)]) q.push({freq[static_cast<std::size_t>(s)], -(s + 1)});
    while (q.size() > 1) {
        const TItem a = q.top();
        q.pop();
        const TItem b = q.top();
        q.pop();
        built.push_back({{a.second, b.second}});
        q.push({a.first + b.first, 1000 + static_cast<int>(built.size()) - 1});
    }
    if (built.empty()) built.push_back({{q.top().second, q.top().second}});
    // Renumber so that the root (the last built) is node 0.
    const int n = static_cast<int>(built.size());
    auto renum = [n](int id) { return id >= 1000 ? n - 1 - (id - 1000) : id; };
    std::vector<TNode> nodes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        nodes[static_cast<std::size_t>(n - 1 - i)] = {{renum(built[static_cast<std::size_t>(i)].child[0]),
                                                       renum(built[static_cast<std::size_t>(i)].child[1])}};
    std::map<int, std::string> codes; // symbol -> bits
    std::vector<std::pair<int, std::string>> stack{{0, ""}};
    while (!stack.empty()) {
        auto [node, path] = stack.back();
        stack.pop_back();
        for (int bit = 0; bit < 2; ++bit) {
            const int c = nodes[static_cast<std::size_t>(node)].child[bit];
            const std::string p = path + static_cast<char>('0' + bit);
            if (c >= 0)
                stack.push_back({c, p});
            else
                codes.emplace(-(c + 1), p);
        }
    }
    std::string out(2, '\0');
    PutLE16(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::uint16_t>(n));
    for (const TNode& node : nodes)
        for (int c : node.child) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>((c >> 8) & 0xFF));
        }
    std::uint32_t acc = 0;
    int bits = 0;
    auto put = [&](const std::string& code) {
        for (char b : code) {
            acc |= static_cast<std::uint32_t>(b - '0') << bits;
            if (++bits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    for (char c : packed)
        put(codes[static_cast<unsigned char>(c)]);
    put(codes[256]);
    if (bits) out.push_back(static_cast<char>(acc));
    return out;
}

// The 12-bit static LZW ("crunch") of methods 5 to 7: the same hashed table as the decoder.
std::string Crunch(const std::string& data, bool newHash) {
    struct TSlot {
        bool used = false;
        int next = -1;
    };
    std::vector<TSlot> table(4096);
    std::map<std::pair<int, int>, int> known;
    auto hash = [newHash](int pred, int foll) -> int {
        const std::uint32_t sum = static_cast<std::uint16_t>(pred + foll);
        if (newHash) return static_cast<int>((sum * 15073u) & 0xFFF);
        const std::uint64_t key = (sum | 0x800) & 0xFFFF;
        return static_cast<int>(((key * key) >> 6) & 0xFFF);
    };
    auto add = [&](int pred, int foll) {
        int local = hash(pred, foll);
        if (table[static_cast<std::size_t>(local)].used) {
            while (table[static_cast<std::size_t>(local)].next >= 0)
                local = table[static_cast<std::size_t>(local)].next;
            const int end = local;
            local = (local + 101) & 0xFFF;
            while (table[static_cast<std::size_t>(local)].used)
                local = (local + 1) & 0xFFF;
            table[static_cast<std::size_t>(end)].next = local;
        }
        table[static_cast<std::size_t>(local)].used = true;
        known[{pred, foll}] = local;
    };
    for (int i = 0; i < 256; ++i)
        add(0xFFFF, i);
    std::vector<int> codes;
    if (!data.empty()) {
        int left = 4096 - 256;
        int w = known[{0xFFFF, static_cast<unsigned char>(data[0])}];
        for (std::size_t i = 1; i < data.size(); ++i) {
            const int c = static_cast<unsigned char>(data[i]);
            const auto it = known.find({w, c});
            if (it != known.end()) {
                w = it->second;
                continue;
            }
            codes.push_back(w);
            if (left > 0) {
                add(w, c);
                --left;
            }
            w = known[{0xFFFF, c}];
        }
        codes.push_back(w);
    }
    std::string out;
    for (std::size_t i = 0; i < codes.size(); i += 2) {
        const int a = codes[i];
        out.push_back(static_cast<char>(a >> 4));
        if (i + 1 < codes.size()) {
            const int b = codes[i + 1];
            out.push_back(static_cast<char>(((a & 0xF) << 4) | (b >> 8)));
            out.push_back(static_cast<char>(b & 0xFF));
        } else {
            out.push_back(static_cast<char>((a & 0xF) << 4));
        }
    }
    return out;
}

std::uint16_t Crc16Of(const std::string& s) {
    std::uint16_t crc = 0;
    Crc16_buf(s.data(), s.size(), crc);
    return crc;
}

// One record of BuildArc: a file (method 1 to 10), a folder with its entries (method 30), or
// a record given as raw packed bytes (raw set).
struct TArcNode {
    TArcNode(std::string n, std::string d, int m) : name(std::move(n)), data(std::move(d)), method(m) {}
    std::string name;
    std::string data;
    int method = 2;
    std::vector<TArcNode> children;
    std::string packed;
    bool raw = false;
    int crcFlip = 0;
};

TArcNode Folder(const std::string& name, std::vector<TArcNode> children) {
    TArcNode n(name, "", 30);
    n.children = std::move(children);
    return n;
}

// An entry whose packed bytes are given.
TArcNode Raw(const std::string& name, const std::string& data, int method, const std::string& packed) {
    TArcNode n(name, data, method);
    n.packed = packed;
    n.raw = true;
    return n;
}

constexpr std::uint16_t kDosDate = 0x5A21; // 2025-01-01
constexpr std::uint16_t kDosTime = 0x5C2E; // 11:33:28

std::string EncodeFor(const TArcNode& n) {
    if (n.raw) return n.packed;
    switch (n.method) {
    case 3: return Pack(n.data);
    case 4: return Squeeze(n.data);
    case 5: return Crunch(n.data, false);
    case 6: return Crunch(Pack(n.data), false);
    case 7: return Crunch(Pack(n.data), true);
    default: return n.data;
    }
}

std::string Records(const std::vector<TArcNode>& nodes);

std::string Record(const TArcNode& n) {
    std::string packed = n.method == 30 ? Records(n.children) + "\x1a\x1f" : EncodeFor(n);
    std::string r(n.method == 1 ? 25 : 29, '\0');
    auto* p = reinterpret_cast<unsigned char*>(r.data());
    p[0] = 0x1A;
    p[1] = static_cast<unsigned char>(n.method);
    std::memcpy(p + 2, n.name.data(), std::min<std::size_t>(n.name.size(), 12));
    PutLE32(p + 15, static_cast<std::uint32_t>(packed.size()));
    PutLE16(p + 19, kDosDate);
    PutLE16(p + 21, kDosTime);
    PutLE16(p + 23, static_cast<std::uint16_t>(Crc16Of(n.data) ^ n.crcFlip));
    if (n.method != 1) PutLE32(p + 25, static_cast<std::uint32_t>(n.data.size()));
    return r + packed;
}

std::string Records(const std::vector<TArcNode>& nodes) {
    std::string s;
    for (const TArcNode& n : nodes)
        s += Record(n);
    return s;
}

std::string BuildArc(const std::vector<TArcNode>& nodes) {
    return Records(nodes) + std::string("\x1a\x00", 2);
}

std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
    return files;
}

struct TArcRun {
    TTempFolder root;
    fs::path arc = root.Path() / "a.arc";
    fs::path out = root.Path() / "out";
    std::vector<int> codes;
    TArcType type = atArc;
    std::function<void(TUnArc&)> setup;

    std::int32_t Extract(const std::string& archive) {
        std::ofstream(arc, std::ios::binary) << archive;
        return ExtractFile();
    }
    std::int32_t ExtractFile() {
        fs::remove_all(out);
        TUnArc r;
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        r.SetArchiveFile(arc.string());
        r.SetArcType(type);
        r.SetExtractDir(out.string());
        r.SetFileSpec({"*"});
        if (setup) setup(r);
        return r.Extract();
    }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

// Archives `arc` writes: its own choice of method, squashed, stored.
TEST(ArcReader, ExtractsWhatArcWrites) {
    TTempFolder src;
    const std::map<std::string, std::string> files = {
        {"TEXT.TXT", TextBytes(120000, 5)}, // crunched (8), with clears
        {"RUNS.BIN", std::string(5000, 'A') + std::string(300, '\x90') + RandomBytes(700, 6)},
        {"RANDOM.BIN", RandomBytes(40000, 7)}, // stored
        {"SMALL.TXT", "hello\n"},
        {"EMPTY.TXT", ""},
    };
    for (const auto& [name, data] : files)
        src.WriteFile(name, data);
    struct TCase {
        const char* command;
        const char* method; // a method `arc v` must show
    };
    const TCase cases[] = {{"a", "Crunched"}, {"aq", "Squashed"}, {"as", nullptr}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.command);
        TArcRun r;
        std::vector<std::string> argv = {"arc", c.command, r.arc.string()};
        for (const auto& f : files)
            argv.push_back(f.first);
        ASSERT_EQ(RunTool(argv, nullptr, src.Path()), 0);
        std::string listing;
        RunTool({"arc", "v", r.arc.string()}, &listing);
        if (c.method) {
            EXPECT_NE(listing.find(c.method), std::string::npos) << listing;
        }
        EXPECT_EQ(r.ExtractFile(), static_cast<std::int32_t>(files.size()));
        EXPECT_TRUE(r.codes.empty());
        EXPECT_EQ(FilesBelow(r.out), files);
        // The source's date, to the two seconds a DOS time holds.
        struct stat a {
        }, b{};
        ASSERT_EQ(stat((src.Path() / "TEXT.TXT").c_str(), &a), 0);
        ASSERT_EQ(stat((r.out / "TEXT.TXT").c_str(), &b), 0);
        EXPECT_LE(std::abs(static_cast<long>(a.st_mtime - b.st_mtime)), 2);
    }
}

// Every method from the test encoders, one archive each way: the peers accept what the
// encoders write, and the reader gets the sources back.
TEST(ArcReader, DecodesEveryMethodThePeersAccept) {
    const std::string text = TextBytes(70000, 11);
    const std::string runs = std::string(3000, 'x') + std::string(40, '\x90') + TextBytes(5000, 12);
    std::vector<TArcNode> nodes = {
        {"OLD.TXT", "the oldest stored form\n", 1},
        {"STORED.TXT", "stored\n", 2},
        {"PACKED.BIN", runs, 3},
        {"SQUEEZE.TXT", text, 4},
        {"CRUNCH5.TXT", text, 5},
        {"CRUNCH6.BIN", runs + text, 6}, // fills the table
        {"ONE4.TXT", "z", 4},
    };
    std::map<std::string, std::string> want;
    for (const TArcNode& n : nodes)
        want[n.name] = n.data;
    TArcRun r;
    EXPECT_EQ(r.Extract(BuildArc(nodes)), static_cast<std::int32_t>(nodes.size()));
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(FilesBelow(r.out), want);
    std::string log;
    EXPECT_EQ(RunTool({"nomarch", "-t", r.arc.string()}, &log), 0) << log;
    EXPECT_EQ(RunTool({"arc", "t", r.arc.string()}, &log), 0) << log;
    EXPECT_NE(log.find("No errors detected"), std::string::npos) << log;

    // Method 7 (the newer hash): `arc` alone knows it.
    const std::vector<TArcNode> seven = {{"CRUNCH7.TXT", text, 7}, {"RUNS7.BIN", runs + text, 7}};
    TArcRun r7;
    EXPECT_EQ(r7.Extract(BuildArc(seven)), 2);
    EXPECT_EQ(FilesBelow(r7.out),
              (std::map<std::string, std::string>{{"CRUNCH7.TXT", text}, {"RUNS7.BIN", runs + text}}));
    EXPECT_EQ(RunTool({"arc", "t", r7.arc.string()}, &log), 0) << log;
    EXPECT_NE(log.find("No errors detected"), std::string::npos) << log;
}

// Folder records: a folder's entries land in it, and after its end record the entries belong
// to the parent again, at every depth.
TEST(ArcReader, FolderRecordsNestAndClose) {
    const std::vector<TArcNode> nodes = {
        {"TOP.TXT", "top", 2},
        Folder(
            "A",
            {{"IN_A.TXT", "in a", 2}, Folder("B", {{"IN_B.TXT", "in b", 5}}), {"AFTER_B.TXT", "a again", 2}}),
        {"LAST.TXT", "root again", 2},
    };
    const std::map<std::string, std::string> want = {
        {"TOP.TXT", "top"},           {"A/IN_A.TXT", "in a"},     {"A/B/IN_B.TXT", "in b"},
        {"A/AFTER_B.TXT", "a again"}, {"LAST.TXT", "root again"},
    };
    TArcRun r;
    r.setup = [](TUnArc& u) { u.CreateStoredDirs = true; };
    EXPECT_EQ(r.Extract(BuildArc(nodes)), 5);
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(FilesBelow(r.out), want);
    EXPECT_TRUE(fs::is_directory(r.out / "A" / "B"));
}

// Entries the masks leave out are not touched, also inside folders.
TEST(ArcReader, MasksSelectEntriesInFolders) {
    const std::vector<TArcNode> nodes = {
        {"A.BIN", "a", 2}, {"B.TXT", "b", 2}, Folder("D", {{"C.BIN", "c", 5}, {"E.TXT", "e", 2}})};
    TArcRun r;
    r.setup = [](TUnArc& u) { u.SetFileSpec({"*.BIN"}); };
    EXPECT_EQ(r.Extract(BuildArc(nodes)), 2);
    EXPECT_EQ(FilesBelow(r.out), (std::map<std::string, std::string>{{"A.BIN", "a"}, {"D/C.BIN", "c"}}));
}

TEST(ArcReader, DamagedEntriesEndAloneWithTheirNumbers) {
    std::string badTree(2, '\0');
    PutLE16(reinterpret_cast<unsigned char*>(badTree.data()), 300);
    std::string childOut = "\x01\x00" + std::string("\x05\x00\xff\xfe", 4); // child 5 of 1 node
    const std::string text = TextBytes(3000, 21);
    TArcNode badCrc("BAD.TXT", "data", 2);
    badCrc.crcFlip = 1;
    struct TCase {
        const char* label;
        std::vector<TArcNode> nodes;
        int code; // 0: none
        std::map<std::string, std::string> want;
    };
    const TCase cases[] = {
        {"runs and a literal 0x90",
         {Raw("R.BIN", "AAAAAB\x90", 3, std::string("\x41\x90\x05\x42\x90\x00", 6))},
         0,
         {{"R.BIN", "AAAAAB\x90"}}},
        {"tree of 300 nodes, then a good entry",
         {Raw("T.TXT", "x", 4, badTree), {"NEXT.TXT", "next", 2}},
         kErrDecodeTree,
         {{"NEXT.TXT", "next"}}},
        {"tree child past the nodes",
         {Raw("T.TXT", "x", 4, childOut), {"N.TXT", "n", 2}},
         kErrDecodeTree,
         {{"N.TXT", "n"}}},
        {"method 8 without 12 bits",
         {Raw("C.TXT", "abc", 8, "\x0d\x61\x00"), {"N.TXT", "n", 2}},
         kErrBitCount,
         {{"N.TXT", "n"}}},
        {"method 10",
         {Raw("M.TXT", "abc", 10, "abc"), {"N.TXT", "n", 2}},
         kErrUnsupportedMethod,
         {{"N.TXT", "n"}}},
        {"crunched after stored",
         {{"S.TXT", text, 2}, {"C.TXT", text, 5}},
         0,
         {{"S.TXT", text}, {"C.TXT", text}}},
        {"empty stored entry", {{"E.TXT", "", 2}}, 0, {{"E.TXT", ""}}},
        {"CRC mismatch leaves no file", {badCrc, {"N.TXT", "n", 2}}, kErrCrc, {{"N.TXT", "n"}}},
        {"names out of the target",
         {{"../x", "evil", 2}, {"/x", "evil", 2}, {"OK.TXT", "ok", 2}},
         kErrInvalidFileName,
         {{"OK.TXT", "ok"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TArcRun r;
        r.Extract(BuildArc(c.nodes));
        if (c.code) {
            EXPECT_TRUE(r.Has(c.code));
        } else {
            EXPECT_TRUE(r.codes.empty());
        }
        EXPECT_EQ(FilesBelow(r.out), c.want);
        EXPECT_FALSE(fs::exists(r.root.Path() / "x"));
    }
}

TEST(ArcReader, WalkStopsAtTheEndAndAtDataPastTheFile) {
    const std::string good = BuildArc({{"A.TXT", "alpha", 2}, {"B.TXT", "bravo", 2}});
    // Bytes after the end record are not entries.
    std::string trailing = good + std::string(40, '\x1a');
    // B's packed size runs past the file.
    std::string pastEnd = good;
    PutLE32(reinterpret_cast<unsigned char*>(pastEnd.data()) + 29 + 5 + 15, 1000000);
    // A cut inside B's record.
    const std::string cut = good.substr(0, 29 + 5 + 20);
    struct TCase {
        const char* label;
        std::string bytes;
        std::size_t files;
        int code;
    };
    const TCase cases[] = {
        {"two-byte end record then bytes", trailing, 2, 0},
        {"data past the end", pastEnd, 1, kErrBadFileHeader},
        {"record cut short", cut, 1, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TArcRun r;
        EXPECT_EQ(r.Extract(c.bytes), static_cast<std::int32_t>(c.files));
        EXPECT_EQ(FilesBelow(r.out).size(), c.files);
        if (c.code) {
            EXPECT_TRUE(r.Has(c.code));
        }
    }
}

// PAK archives share the records; PAK's own methods above 9 are not supported.
TEST(ArcReader, PakArchivesUseTheSameRecords) {
    const std::string text = TextBytes(9000, 31);
    TArcRun r;
    r.type = atPak;
    r.Extract(BuildArc({{"P.TXT", text, 5}, Raw("D.TXT", "distilled", 11, "????")}));
    EXPECT_EQ(FilesBelow(r.out), (std::map<std::string, std::string>{{"P.TXT", text}}));
    EXPECT_TRUE(r.Has(kErrUnsupportedMethod));
}

// The decoders alone: whatever the data, they stop inside their tables and never write past
// the entry's size.
TEST(ArcDecoder, RejectsCodesItCannotHold) {
    auto decode = [](int method, const std::string& packed, std::int64_t unpacked, std::string& out) {
        std::size_t pos = 0;
        TLzhIO io;
        io.Read = [&](std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            const std::size_t m = std::min(static_cast<std::size_t>(n), packed.size() - pos);
            std::memcpy(buf, packed.data() + pos, m);
            pos += m;
            return static_cast<std::int64_t>(m);
        };
        io.Write = [&](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            return n;
        };
        io.PackedSize = static_cast<std::int64_t>(packed.size());
        io.UnpackedSize = unpacked;
        TArcDecoder d;
        return d.Decode(method, io);
    };
    // 9-bit codes, least significant bit first, in one group.
    auto codes9 = [](std::vector<int> codes) {
        std::string s;
        std::uint32_t acc = 0;
        int bits = 0;
        for (int c : codes) {
            acc |= static_cast<std::uint32_t>(c) << bits;
            bits += 9;
            while (bits >= 8) {
                s.push_back(static_cast<char>(acc & 0xFF));
                acc >>= 8;
                bits -= 8;
            }
        }
        if (bits) s.push_back(static_cast<char>(acc));
        return s;
    };
    struct TCase {
        const char* label;
        int method;
        std::string packed;
        std::int64_t unpacked;
        TArcStatus status;
        std::string out;
    };
    const TCase cases[] = {
        {"code past the next free entry", 9, codes9({'a', 300}), 10, arCorrupt, "a"},
        {"first code above a byte", 9, codes9({260}), 10, arCorrupt, ""},
        {"code equal to the next free entry", 9, codes9({'a', 257}), 3, arOK, "aaa"},
        {"more output than the entry holds", 2, "abcdef", 3, arCorrupt, "abc"},
        {"run past the entry's size", 3, std::string("x\x90\xff", 3), 10, arCorrupt, std::string(10, 'x')},
        {"method 8 with 13 bits", 8, "\x0d\x61", 1, arBadBits, ""},
        {"unknown method", 12, "abc", 3, arBadMethod, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out;
        EXPECT_EQ(decode(c.method, c.packed, c.unpacked, out), c.status);
        EXPECT_EQ(out, c.out);
    }
}

// The lister's walk over ARC records: the same values nomarch shows.
TEST(ArcLister, ListsWhatNomarchLists) {
    TTempFolder src;
    const std::map<std::string, std::string> files = {
        {"text.txt", TextBytes(30000, 101)}, {"random.bin", RandomBytes(9000, 102)}, {"small.txt", "hi\n"}};
    for (const auto& [name, data] : files)
        src.WriteFile(name, data);
    const fs::path a = src.Path() / "l.arc";
    ASSERT_EQ(RunTool({"arc", "a", a.string(), "text.txt", "random.bin", "small.txt"}, nullptr, src.Path()),
              0);
    const TListRun run = ListArchive(a.string());
    EXPECT_TRUE(run.Result);
    EXPECT_TRUE(run.Errors.empty());
    EXPECT_EQ(run.Totals, 1);
    EXPECT_EQ(run.NumFiles, 3);
    // name, method, (text), packed, unpacked, date, time, CRC
    const auto lines = Fields(ToolOutput({"nomarch", "-lv", a.string()}));
    ASSERT_EQ(lines.size(), run.Entries.size());
    std::int64_t packed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& f = lines[i];
        ASSERT_EQ(f.size(), 8u);
        const TSeenEntry& e = run.Entries[i];
        SCOPED_TRACE(f[0]);
        EXPECT_EQ(e.Name, f[0]);
        EXPECT_EQ(std::to_string(e.Method), f[1]);
        EXPECT_EQ(std::to_string(e.Packed), f[3]);
        EXPECT_EQ(std::to_string(e.Unpacked), f[4]);
        EXPECT_EQ(e.Unpacked, static_cast<std::int64_t>(files.at(f[0]).size()));
        char crc[8];
        std::snprintf(crc, sizeof crc, "%04X", e.Crc);
        EXPECT_EQ(crc, f[7]);
        const TDateTime at = EncodeDate(std::stoi(f[5].substr(0, 4)), std::stoi(f[5].substr(5, 2)),
                                        std::stoi(f[5].substr(8, 2))) +
                             EncodeTime(std::stoi(f[6].substr(0, 2)), std::stoi(f[6].substr(3, 2)), 0);
        EXPECT_GE(e.Date, at);
        EXPECT_LT(e.Date, at + 1.0 / 1440);
        EXPECT_EQ(e.Attr, 0x20u);
        packed += e.Packed;
    }
    EXPECT_EQ(run.TotalPacked, packed);
}

// Folder records in the listing: a folder's entries carry its name, and after its end record
// the names belong to the parent again; folders themselves show with ShowEmptyDirs.
TEST(ArcLister, FolderRecordsNestAndCloseInTheListing) {
    const std::vector<TArcNode> nodes = {
        {"TOP.TXT", "top", 2},
        Folder(
            "A",
            {{"IN_A.TXT", "in a", 2}, Folder("B", {{"IN_B.TXT", "in b", 5}}), {"AFTER_B.TXT", "a again", 2}}),
        {"LAST.TXT", "root again", 2},
    };
    TTempFolder tmp;
    const fs::path a = tmp.Path() / "f.arc";
    std::ofstream(a, std::ios::binary) << BuildArc(nodes);
    struct TCase {
        bool showDirs;
        std::vector<std::string> names;
    };
    const TCase cases[] = {
        {false, {"TOP.TXT", "A/IN_A.TXT", "A/B/IN_B.TXT", "A/AFTER_B.TXT", "LAST.TXT"}},
        {true, {"TOP.TXT", "A/", "A/IN_A.TXT", "A/B/", "A/B/IN_B.TXT", "A/AFTER_B.TXT", "LAST.TXT"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.showDirs);
        const TListRun run = ListArchive(a.string(), [&](TNorbeck& L) { L.ShowEmptyDirs = c.showDirs; });
        EXPECT_TRUE(run.Errors.empty());
        EXPECT_EQ(run.Names(), c.names);
        EXPECT_EQ(run.NumFiles, 5);
        if (c.showDirs) {
            ASSERT_NE(run.Find("A/"), nullptr);
            EXPECT_EQ(run.Find("A/")->Attr, 0x10u);
        }
    }
}

// A nest of 4,000 folders (124 KB of records) with a file at its bottom and one at the top
// after it: the names of nested folders grow with every level, so those past the longest
// path are refused once as a whole, and every other name stays within that length; the walk
// goes on behind the nest. Before, the names (and the walk's cost) grew with the square of
// the records.
std::string DeepNest(int depth) {
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "F%07d", i);
        std::string r(29, '\0');
        auto* p = reinterpret_cast<unsigned char*>(r.data());
        p[0] = 0x1A;
        p[1] = 30;
        std::memcpy(p + 2, name, 8);
        head += r;
        tail += "\x1a\x1f";
    }
    return head + Record({"DEEP.TXT", "deep", 2}) + tail + Record({"TOP.TXT", "top", 2}) +
           std::string("\x1a\x00", 2);
}

constexpr std::size_t kLongestName = 4095;
constexpr int kNestDepth = 4000;
// Levels of "F0000000/" within the longest name.
constexpr int kLevelsKept = static_cast<int>(kLongestName / 9);

// The depth of the chain of single folders below Dir, walked by descriptor (its path is
// longer than a path may be).
int ChainDepth(const fs::path& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    while (fd >= 0) {
        DIR* d = fdopendir(fd);
        if (!d) {
            close(fd);
            break;
        }
        int next = -1;
        while (dirent* e = readdir(d)) {
            if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 &&
                std::strcmp(e->d_name, "..") != 0) {
                next = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                break;
            }
        }
        closedir(d);
        if (next < 0) break;
        ++depth;
        fd = next;
    }
    return depth;
}

TEST(ArcReader, ADeepNestOfFoldersIsCutAtTheLongestName) {
    TArcRun r;
    r.setup = [](TUnArc& u) { u.CreateStoredDirs = true; };
    EXPECT_EQ(r.Extract(DeepNest(kNestDepth)), 1);
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), kErrInvalidFileName), 1);
    EXPECT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(FilesBelow(r.out), (std::map<std::string, std::string>{{"TOP.TXT", "top"}}));
    EXPECT_EQ(ChainDepth(r.out), kLevelsKept);
}

TEST(ArcLister, ADeepNestOfFoldersIsCutAtTheLongestName) {
    TTempFolder tmp;
    const fs::path a = tmp.Path() / "deep.arc";
    std::ofstream(a, std::ios::binary) << DeepNest(kNestDepth);
    const TListRun run = ListArchive(a.string(), [&](TNorbeck& L) { L.ShowEmptyDirs = true; });
    EXPECT_EQ(run.Count(kErrInvalidFileName), 1);
    EXPECT_EQ(run.Errors.size(), 1u);
    ASSERT_EQ(run.Entries.size(), static_cast<std::size_t>(kLevelsKept) + 1);
    std::size_t longest = 0;
    for (const TSeenEntry& e : run.Entries)
        longest = std::max(longest, e.Name.size());
    EXPECT_LE(longest, kLongestName);
    EXPECT_EQ(run.Entries.back().Name, "TOP.TXT");
    EXPECT_EQ(run.NumFiles, 1);
}

TEST(ArcLister, DataPastTheFileEndsTheListing) {
    std::string bytes = BuildArc({{"A.TXT", "alpha", 2}, {"B.TXT", "bravo", 2}, {"C.TXT", "charlie", 2}});
    PutLE32(reinterpret_cast<unsigned char*>(bytes.data()) + 29 + 5 + 15, 1000000);
    TTempFolder tmp;
    const fs::path a = tmp.Path() / "p.arc";
    std::ofstream(a, std::ios::binary) << bytes;
    const TListRun run = ListArchive(a.string());
    EXPECT_EQ(run.Names(), std::vector<std::string>{"A.TXT"});
    EXPECT_EQ(run.Count(kErrBadFileHeader), 1);
    EXPECT_EQ(run.Totals, 1);
}

} // namespace
} // namespace kv::test
