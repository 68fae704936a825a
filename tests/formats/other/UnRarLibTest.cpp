// The unrar layer and its header walk, checked against lsar -L (unar) and bsdtar -tvf on
// archives of the test-side writer (tests/support/RarTestWriter.h).
#include "platform/unrar/UnRarLib.h"
#include "platform/unrar/RarHeaders.h"
#include "tests/support/RarTestWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>

namespace kv::test {
namespace {

using namespace kv::unrar;

std::vector<TRarTestEntry> SampleEntries() {
    std::vector<TRarTestEntry> e;
    e.push_back({"dir", "", true});
    e.push_back({"dir/a.txt", "hello world\n"});
    e.push_back({"Grüße/файл 😀.txt", std::string(1000, 'x') + "end", false, false});
    e.push_back({"winfolder", "", true, false});
    e.push_back({"big.bin", std::string(3000, 'q') + std::string(500, 'r')});
    e.push_back({"ro.txt", "read only", false, false, 0x21});
    e.push_back({"last.txt", "zzz"});
    return e;
}

struct THeader {
    std::string name;
    unsigned flags = 0;
    std::uint64_t packed = 0, unpacked = 0;
    unsigned host = 0, crc = 0, date = 0, unpVer = 0, method = 0, attr = 0;
};

// Every header the layer answers in Mode; the last read result goes to *last.
std::vector<THeader> ListAll(const std::string& archive, unsigned mode, int* last = nullptr,
                             UNRARCALLBACK callback = nullptr, std::intptr_t user = 0) {
    std::vector<THeader> out;
    RAROpenArchiveDataEx od;
    const std::wstring name = Utf8ToWide(archive);
    od.ArcNameW = name.c_str();
    od.OpenMode = mode;
    RARHANDLE h = RAROpenArchiveEx(&od);
    EXPECT_EQ(od.OpenResult, 0u) << archive;
    if (!h) return out;
    if (callback) RARSetCallback(h, callback, user);
    auto hd = std::make_unique<RARHeaderDataEx>();
    int r;
    while ((r = RARReadHeaderEx(h, hd.get())) == 0) {
        THeader x;
        x.name = WideToUtf8(hd->FileNameW);
        x.flags = hd->HeadFlags;
        x.packed = (static_cast<std::uint64_t>(hd->PackedSizeHigh) << 32) | hd->PackedSize;
        x.unpacked = (static_cast<std::uint64_t>(hd->UnpackedSizeHigh) << 32) | hd->UnpackedSize;
        x.host = hd->HostOS;
        x.crc = hd->CRC32;
        x.date = hd->FileDate;
        x.unpVer = hd->UnpVer;
        x.method = hd->CompressType;
        x.attr = hd->FileAttr;
        out.push_back(x);
        EXPECT_EQ(RARProcessFileW(h, RAR_SKIP, nullptr, nullptr), 0);
    }
    if (last) *last = r;
    EXPECT_EQ(RARCloseArchive(h), 0);
    return out;
}

// lsar -L: entry name -> field -> value.
std::map<std::string, std::map<std::string, std::string>> Lsar(const std::string& archive) {
    std::string text;
    EXPECT_EQ(RunTool({"lsar", "-L", archive}, &text), 0) << archive;
    std::map<std::string, std::map<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line, current;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            continue;
        }
        if (!line.empty() && line[0] != ' ' && line.size() >= 2 && line.substr(line.size() - 2) == ": ") {
            current = line.substr(0, line.size() - 2);
            if (!current.empty() && current.back() == '/') current.pop_back();
            out[current];
            continue;
        }
        const auto colon = line.find(':');
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ' && colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            out[current][line.substr(2, colon - 2)] = value;
        }
    }
    return out;
}

std::uint64_t Bytes(const std::string& lsarSize) {
    std::smatch m;
    static const std::regex re("([0-9]+) bytes\\)?$");
    return std::regex_search(lsarSize, m, re) ? std::stoull(m[1]) : ~0ull;
}

std::string DosText(unsigned dos) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", ((dos >> 25) & 0x7F) + 1980,
                  (dos >> 21) & 0x0F, (dos >> 16) & 0x1F, (dos >> 11) & 0x1F, (dos >> 5) & 0x3F,
                  (dos & 0x1F) * 2);
    return buf;
}

struct TOracleCase {
    const char* label;
    TRarTestFormat format;
    int volumes;
    bool newNaming;
    bool sfx;
    bool lsarReads; // lsar knows no format-5 self-extractor
};

class RarLayerOracle : public ::testing::TestWithParam<TOracleCase> {};

TEST_P(RarLayerOracle, FieldsMatchTheOtherReaders) {
    const TOracleCase& c = GetParam();
    TTempFolder tmp;
    TRarTestOptions opt;
    opt.volumes = c.volumes;
    opt.splitEntry = c.volumes > 1 ? 4 : -1;
    opt.newNaming = c.newNaming;
    if (c.sfx) opt.sfxStub = "MZ" + std::string(65534, '\x90');
    const auto entries = SampleEntries();
    const auto names = WriteRarSet(tmp.Str(), "set", c.format, entries, opt);
    const bool rar5 = c.format == TRarTestFormat::Rar5;

    int last = 0;
    const auto ours = ListAll(names[0], RAR_OM_LIST, &last);
    EXPECT_EQ(last, ERAR_END_ARCHIVE);
    ASSERT_EQ(ours.size(), entries.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(ours[i].name);
        EXPECT_EQ(ours[i].name, entries[i].name);
        EXPECT_EQ((ours[i].flags & 0xE0) == 0xE0, entries[i].folder);
        EXPECT_EQ(ours[i].flags & 0x03, 0u); // a split entry is one entry here
        EXPECT_EQ(ours[i].unpacked, entries[i].data.size());
        EXPECT_EQ(ours[i].packed, entries[i].data.size());
        EXPECT_EQ(ours[i].host, entries[i].unixHost ? 3u : 2u);
        EXPECT_EQ(ours[i].method, 0x30u);
    }

    if (c.lsarReads) {
        const auto lsar = Lsar(names[0]);
        ASSERT_EQ(lsar.size(), ours.size());
        const std::string p = rar5 ? "RAR5" : "RAR";
        for (const THeader& h : ours) {
            SCOPED_TRACE(h.name);
            ASSERT_TRUE(lsar.count(h.name));
            const auto& f = lsar.at(h.name);
            EXPECT_EQ(std::stoul(f.at(p + "Attributes")), h.attr);
            EXPECT_EQ(std::stoul(f.at(p + "OS")), rar5 ? h.host - 2 : h.host);
            if (f.count("Size")) {
                EXPECT_EQ(Bytes(f.at("Size")), h.unpacked);
            }
            if (f.count("Compressed size")) {
                EXPECT_EQ(Bytes(f.at("Compressed size")), h.packed);
            }
            EXPECT_EQ(f.at("Last modified").substr(0, 19), DosText(h.date));
            if (f.count(p + "CRC32")) {
                EXPECT_EQ(std::stoul(f.at(p + "CRC32"), nullptr, 16), h.crc);
            }
            if (rar5) {
                if (f.count("RAR5CompressionMethod")) {
                    EXPECT_EQ(std::stoul(f.at("RAR5CompressionMethod")) + 0x30, h.method);
                }
            } else {
                EXPECT_EQ(std::stoul(f.at("RARCompressionMethod")), h.method);
                EXPECT_EQ(std::stoul(f.at("RARCompressionVersion")), h.unpVer);
                EXPECT_EQ(std::stoul(f.at("RARFlags")) & 0x7FFC, h.flags);
            }
        }
    }
    if (c.volumes == 1) {
        std::string text;
        ASSERT_EQ(RunTool({"bsdtar", "-tvf", names[0]}, &text), 0);
        std::istringstream in(text);
        std::string line;
        std::size_t i = 0;
        while (std::getline(in, line)) {
            ASSERT_LT(i, ours.size());
            std::istringstream fields(line);
            std::string mode, links, user, group;
            std::uint64_t size = 0;
            fields >> mode >> links >> user >> group >> size;
            EXPECT_EQ(mode[0] == 'd', (ours[i].flags & 0xE0) == 0xE0);
            EXPECT_EQ(size, ours[i].unpacked);
            EXPECT_NE(line.find(ours[i].name), std::string::npos) << line;
            ++i;
        }
        EXPECT_EQ(i, ours.size());
    }

    // With the parts: the split entry once per volume, its sizes summing up.
    const auto parts = ListAll(names[0], RAR_OM_LIST_INCSPLIT);
    ASSERT_EQ(parts.size(), entries.size() + static_cast<std::size_t>(c.volumes - 1));
    std::uint64_t splitPacked = 0;
    for (int v = 0; v < c.volumes; ++v) {
        const THeader& h = parts[4 + static_cast<std::size_t>(v)];
        EXPECT_EQ(h.name, "big.bin");
        EXPECT_EQ((h.flags & 0x01) != 0, v > 0);
        EXPECT_EQ((h.flags & 0x02) != 0, v < c.volumes - 1);
        splitPacked += h.packed;
    }
    EXPECT_EQ(splitPacked, entries[4].data.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RarLayerOracle,
    ::testing::Values(TOracleCase{"rar4", TRarTestFormat::Rar4, 1, true, false, true},
                      TOracleCase{"rar5", TRarTestFormat::Rar5, 1, true, false, true},
                      TOracleCase{"rar4_volumes", TRarTestFormat::Rar4, 3, true, false, true},
                      TOracleCase{"rar4_old_naming", TRarTestFormat::Rar4, 3, false, false, true},
                      TOracleCase{"rar5_volumes", TRarTestFormat::Rar5, 3, true, false, true},
                      TOracleCase{"rar4_sfx", TRarTestFormat::Rar4, 1, true, true, true},
                      TOracleCase{"rar5_sfx", TRarTestFormat::Rar5, 1, true, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A format-4 header's packed name in its shortest forms: a high byte shared by the
// characters, and runs copied from the ANSI name (with and without a correction).
TEST(RarHeaderWalk, PackedUnicodeNames) {
    struct TCase {
        std::string field;
        std::string expected;
    };
    const std::vector<TCase> cases = {
        // ANSI "abc", high byte 0x04, flags 01 01 01: three characters with the high byte.
        {std::string("abc\0\x04\x54\x30\x31\x32", 9), "\xD0\xB0\xD0\xB1\xD0\xB2"},
        // A run of 3 copied from the ANSI name (flags 11), then one whole character (10).
        {std::string("abcd\0\x00\xE0\x01\x3D\x26", 10), "abc\xE2\x98\xBD"},
        // A run of 2 with the correction 1 and the high byte 0x04: 'a'+1, 'b'+1.
        {std::string("ab\0\x04\xC0\x80\x01", 7), "\xD1\xA2\xD1\xA3"},
        // Cut short: nothing decodes.
        {std::string("ab\0\x04\x80\x01", 6), ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(
            DecodeRar4UnicodeName(reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()),
            c.expected)
            << testing::PrintToString(c.field);
}

TEST(RarHeaderWalk, NextVolumeNames) {
    const std::vector<std::pair<std::string, std::string>> newNaming = {
        {"a/x.part1.rar", "a/x.part2.rar"}, {"x.part09.rar", "x.part10.rar"},
        {"x.part99.rar", "x.part100.rar"},  {"x.part1.exe", "x.part2.rar"},
        {"x.rar", "x.part2.rar"},
    };
    for (const auto& [from, to] : newNaming)
        EXPECT_EQ(NextRarVolumeName(from, true), to);
    const std::vector<std::pair<std::string, std::string>> oldNaming = {
        {"x.rar", "x.r00"}, {"x.r00", "x.r01"}, {"x.r99", "x.s00"},
        {"X.RAR", "X.R00"}, {"x.exe", "x.r00"}, {"dir.v2/x", "dir.v2/x.r00"},
    };
    for (const auto& [from, to] : oldNaming)
        EXPECT_EQ(NextRarVolumeName(from, false), to);
}

// Damage anywhere in the headers ends the walk with 12 after the entries before it; cut and
// damaged files never make the walk read outside the bytes.
TEST(RarHeaderWalk, DamagedAndCutArchives) {
    for (TRarTestFormat format : {TRarTestFormat::Rar4, TRarTestFormat::Rar5}) {
        const std::string whole = BuildRarVolumes(format, SampleEntries())[0];
        // The third entry's header: a byte inside it changed.
        const std::size_t third = whole.find("Gr");
        ASSERT_NE(third, std::string::npos);
        std::string damaged = whole;
        damaged[third + 1] ^= 0x20;
        TTempFolder tmp;
        tmp.WriteFile("d.rar", damaged);
        int last = 0;
        const auto listed = ListAll(tmp.Str() + "/d.rar", RAR_OM_LIST, &last);
        EXPECT_EQ(listed.size(), 2u);
        EXPECT_EQ(last, ERAR_BAD_DATA);

        for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
            TRarMemorySource src(whole.data(), cut);
            const TRarVolume v = WalkRarVolume(src);
            for (const TRarPart& p : v.Parts)
                EXPECT_LE(p.DataOffset + static_cast<std::int64_t>(p.PackSize),
                          static_cast<std::int64_t>(cut));
        }
        for (std::size_t at = 0; at < whole.size(); ++at) {
            std::string bad = whole;
            bad[at] = static_cast<char>(bad[at] ^ 0xFF);
            TRarMemorySource src(bad.data(), bad.size());
            const TRarVolume v = WalkRarVolume(src);
            EXPECT_LE(v.Parts.size(), SampleEntries().size());
        }
    }
}

struct TCallbackLog {
    std::vector<unsigned> messages;
    std::intptr_t passwordSize = 0;
    std::string volumeAsked;
    std::string volumeAnswer; // written into the buffer; empty: refuse
    bool fillPassword = true;
};

int LogCallback(unsigned msg, std::intptr_t user, std::intptr_t p1, std::intptr_t p2) {
    auto* log = reinterpret_cast<TCallbackLog*>(user);
    log->messages.push_back(msg);
    if (msg == UCM_NEEDPASSWORDW) {
        log->passwordSize = p2;
        // Fills the whole buffer, no terminator: the layer must cope.
        auto* buf = reinterpret_cast<wchar_t*>(p1);
        if (log->fillPassword)
            for (std::intptr_t i = 0; i < p2; ++i)
                buf[i] = L'p';
    }
    if (msg == UCM_CHANGEVOLUME) {
        auto* buf = reinterpret_cast<char*>(p1);
        log->volumeAsked = buf;
        EXPECT_EQ(p2, RAR_VOL_ASK);
        if (log->volumeAnswer.empty()) return -1;
        std::strncpy(buf, log->volumeAnswer.c_str(), kRarVolNameSize - 1);
    }
    return 0;
}

// Encrypted headers cannot be read: the password request runs, then 22.
TEST(RarLayer, EncryptedHeadersAskThenRefuse) {
    TTempFolder tmp;
    // Format 4: the main header's flag 0080.
    std::string rar4 = std::string("Rar!\x1A\x07\x00", 7) + rarw::Block4(0x73, 0x0080, std::string(6, '\0')) +
                       std::string(64, '\x33');
    // Format 5: an archive encryption header after the signature.
    std::string cryptFields;
    rarw::Vint(cryptFields, 0);
    rarw::Vint(cryptFields, 0);
    cryptFields += '\x0F';
    cryptFields += std::string(16, '\x11');
    std::string rar5 = std::string("Rar!\x1A\x07\x01\x00", 8) + rarw::Head5(4, 0, cryptFields, "", 0) +
                       std::string(64, '\x33');
    for (const std::string& bytes : {rar4, rar5}) {
        tmp.WriteFile("h.rar", bytes);
        TCallbackLog log;
        int last = 0;
        const auto listed = ListAll(tmp.Str() + "/h.rar", RAR_OM_EXTRACT, &last, LogCallback,
                                    reinterpret_cast<std::intptr_t>(&log));
        EXPECT_TRUE(listed.empty());
        EXPECT_EQ(last, ERAR_MISSING_PASSWORD);
        ASSERT_EQ(log.messages, std::vector<unsigned>{UCM_NEEDPASSWORDW});
        EXPECT_EQ(log.passwordSize, static_cast<std::intptr_t>(kRarPasswordSize));
    }
}

// A volume that is not where its name says is asked for once through message 0 in a buffer
// of known size; a refused one ends the set there.
TEST(RarLayer, MissingVolumeIsAskedFor) {
    TTempFolder tmp;
    TRarTestOptions opt;
    opt.volumes = 3;
    opt.splitEntry = 4;
    const auto names = WriteRarSet(tmp.Str(), "set", TRarTestFormat::Rar5, SampleEntries(), opt);
    // A long path, still shorter than the buffer.
    std::string folder = tmp.Str();
    for (int i = 0; i < 5; ++i)
        folder += "/" + std::string(200, 'm');
    std::filesystem::create_directories(folder);
    const std::string moved = folder + "/v2";
    std::filesystem::rename(names[1], moved);

    TCallbackLog log;
    log.volumeAnswer = moved;
    EXPECT_EQ(
        ListAll(names[0], RAR_OM_LIST_INCSPLIT, nullptr, LogCallback, reinterpret_cast<std::intptr_t>(&log))
            .size(),
        SampleEntries().size() + 2);
    EXPECT_EQ(log.volumeAsked, names[1]);

    TCallbackLog refuse;
    int last = 0;
    const auto parts =
        ListAll(names[0], RAR_OM_LIST_INCSPLIT, &last, LogCallback, reinterpret_cast<std::intptr_t>(&refuse));
    EXPECT_EQ(parts.size(), 5u); // the first volume only
    EXPECT_EQ(refuse.messages, std::vector<unsigned>{UCM_CHANGEVOLUME});
}

} // namespace
} // namespace kv::test
