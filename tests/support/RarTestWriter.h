// A writer of stored RAR archives (format 4 and format 5) for the tests: no packer that
// makes RAR is in the distribution. It writes what the tests need: files and folders,
// Unix and Windows hosts, Unicode names, an entry flagged encrypted, a self-extracting stub,
// and volume sets with one entry split over every volume.
//
// Layouts: format 4 blocks are HEAD_CRC(2) TYPE(1) FLAGS(2) SIZE(2) and the file header's
// fixed fields; format 5 headers are CRC32(4) SIZE(vint) TYPE FLAGS ... (see the walker's
// comment in platform/unrar/RarHeaders.cpp for the boxes).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace kv::test {

struct TRarTestEntry {
    std::string name; // UTF-8, '/' separated
    std::string data;
    bool folder = false;
    bool unixHost = true;
    std::uint32_t attr = 0;             // 0: 0100644 / 040755 for Unix, 0x20 / 0x10 for Windows
    bool encrypted = false;             // flagged only; the data is written as it is
    std::uint32_t dosTime = 0x5865524F; // 2024-03-05 10:18:30
};

enum class TRarTestFormat { Rar4, Rar5 };

struct TRarTestOptions {
    int volumes = 1;       // > 1: the entry at splitEntry is spread over every volume
    int splitEntry = -1;   // entries before it go to the first volume, after it to the last
    std::string sfxStub;   // written before the first volume's signature
    bool newNaming = true; // format 4: name.partN.rar rather than .rar/.r00
};

namespace rarw {

inline std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
inline void Le(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void Vint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out += static_cast<char>(b);
    } while (v);
}
inline bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
inline std::vector<std::uint16_t> Utf16(const std::string& s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t c = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (b >= 0xE0) {
            c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (b >= 0xC0) {
            c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(c));
        }
        i += len;
    }
    return out;
}

// Format 4 -------------------------------------------------------------------

inline std::string Block4(unsigned type, unsigned flags, const std::string& body) {
    std::string h;
    h += static_cast<char>(type);
    Le(h, flags, 2);
    Le(h, body.size() + 7, 2);
    h += body;
    std::string out;
    Le(out, Crc(h) & 0xFFFF, 2);
    return out + h;
}

// The name field: plain ASCII, or "?"-replaced ANSI, a zero and the packed UTF-16 form (every
// character written whole, two bytes each).
inline std::string Name4(const std::string& name, bool& unicode) {
    std::string stored = name;
    for (char& c : stored)
        if (c == '/') c = '\\';
    unicode = !IsAscii(stored);
    if (!unicode) return stored;
    std::string ansi;
    for (unsigned char c : stored)
        if (c < 0x80 || (c & 0xC0) == 0xC0) ansi += c < 0x80 ? static_cast<char>(c) : '?';
    std::string out = ansi;
    out += '\0';
    const auto units = Utf16(stored);
    out += '\0'; // high byte (unused: every character is written whole)
    for (std::size_t i = 0; i < units.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, units.size() - i);
        out += static_cast<char>(0xAA); // mode 2 for each character
        for (std::size_t k = 0; k < n; ++k)
            Le(out, units[i + k], 2);
    }
    return out;
}

inline std::string File4(const TRarTestEntry& e, const std::string& part, std::uint64_t unpSize,
                         std::uint32_t crc, unsigned splitFlags) {
    bool unicode = false;
    const std::string name = Name4(e.name, unicode);
    unsigned flags = 0x8000 | splitFlags | (unicode ? 0x200 : 0) | (e.encrypted ? 0x04 : 0);
    flags |= e.folder ? 0xE0 : 0x00;
    std::uint32_t attr = e.attr;
    if (attr == 0) attr = e.unixHost ? (e.folder ? 040755 : 0100644) : (e.folder ? 0x10 : 0x20);
    std::string body;
    Le(body, part.size(), 4);
    Le(body, unpSize, 4);
    body += static_cast<char>(e.unixHost ? 3 : 2);
    Le(body, crc, 4);
    Le(body, e.dosTime, 4);
    body += static_cast<char>(20); // unpacker version 2.0
    body += static_cast<char>(0x30);
    Le(body, name.size(), 2);
    Le(body, attr, 4);
    body += name;
    return Block4(0x74, flags, body) + part;
}

// Format 5 -------------------------------------------------------------------

inline std::string Head5(std::uint64_t type, std::uint64_t flags, const std::string& fields,
                         const std::string& extra, std::uint64_t dataSize) {
    std::string body;
    Vint(body, type);
    Vint(body, flags | (extra.empty() ? 0 : 0x01) | (flags & 0x02));
    if (!extra.empty()) Vint(body, extra.size());
    if (flags & 0x02) Vint(body, dataSize);
    body += fields;
    body += extra;
    std::string sized;
    Vint(sized, body.size());
    sized += body;
    std::string out;
    Le(out, Crc(sized), 4);
    return out + sized;
}

inline std::string File5(const TRarTestEntry& e, const std::string& part, std::uint64_t unpSize,
                         std::uint32_t crc, unsigned splitFlags) {
    std::uint32_t attr = e.attr;
    if (attr == 0) attr = e.unixHost ? (e.folder ? 040755 : 0100644) : (e.folder ? 0x10 : 0x20);
    std::string f;
    const unsigned fileFlags = (e.folder ? 0x01 : 0) | 0x02 | (e.folder ? 0 : 0x04);
    Vint(f, fileFlags);
    Vint(f, unpSize);
    Vint(f, attr);
    // The time field holds Unix seconds; the DOS value is read as UTC here.
    const unsigned d = e.dosTime;
    struct tm tm {};
    tm.tm_year = static_cast<int>((d >> 25) & 0x7F) + 80;
    tm.tm_mon = static_cast<int>((d >> 21) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>((d >> 16) & 0x1F);
    tm.tm_hour = static_cast<int>((d >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((d >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>((d & 0x1F) * 2);
    tm.tm_isdst = -1;
    Le(f, static_cast<std::uint64_t>(mktime(&tm)), 4);
    if (!e.folder) Le(f, crc, 4);
    Vint(f, 0); // compression: version 0, stored
    Vint(f, e.unixHost ? 1 : 0);
    Vint(f, e.name.size());
    f += e.name;
    std::string extra;
    if (e.encrypted) {
        std::string rec;
        Vint(rec, 1); // encryption record
        Vint(rec, 0); // AES-256
        Vint(rec, 0); // no check value
        rec += static_cast<char>(15);
        rec += std::string(32, '\x5A'); // salt and IV
        Vint(extra, rec.size());
        extra += rec;
    }
    return Head5(2, 0x02 | splitFlags, f, extra, part.size()) + part;
}

} // namespace rarw

// The bytes of each volume.
inline std::vector<std::string> BuildRarVolumes(TRarTestFormat format,
                                                const std::vector<TRarTestEntry>& entries,
                                                const TRarTestOptions& opt = {}) {
    using namespace rarw;
    const bool rar5 = format == TRarTestFormat::Rar5;
    const int vols = std::max(1, opt.volumes);
    std::vector<std::string> out(static_cast<std::size_t>(vols));
    for (int v = 0; v < vols; ++v) {
        std::string& o = out[static_cast<std::size_t>(v)];
        if (v == 0) o += opt.sfxStub;
        if (rar5) {
            o += std::string("Rar!\x1A\x07\x01\x00", 8);
            std::string f;
            Vint(f, vols > 1 ? (v > 0 ? 0x03 : 0x01) : 0);
            if (vols > 1 && v > 0) Vint(f, static_cast<std::uint64_t>(v));
            o += Head5(1, 0, f, "", 0);
        } else {
            o += std::string("Rar!\x1A\x07\x00", 7);
            unsigned flags = 0;
            if (vols > 1) flags |= 0x0001 | (opt.newNaming ? 0x0010 : 0) | (v == 0 ? 0x0100 : 0);
            o += Block4(0x73, flags, std::string(6, '\0'));
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TRarTestEntry& e = entries[i];
        const int idx = static_cast<int>(i);
        const std::uint32_t crc = e.folder ? 0 : Crc(e.data);
        if (vols > 1 && idx == opt.splitEntry) {
            const std::size_t step =
                (e.data.size() + static_cast<std::size_t>(vols) - 1) / static_cast<std::size_t>(vols);
            for (int v = 0; v < vols; ++v) {
                const std::size_t from = std::min(e.data.size(), step * static_cast<std::size_t>(v));
                const std::string part = e.data.substr(from, v == vols - 1 ? std::string::npos : step);
                unsigned split = 0;
                if (v > 0) split |= rar5 ? 0x08 : 0x01;
                if (v < vols - 1) split |= rar5 ? 0x10 : 0x02;
                const std::uint32_t partCrc = v < vols - 1 ? Crc(part) : crc;
                out[static_cast<std::size_t>(v)] += rar5 ? File5(e, part, e.data.size(), partCrc, split)
                                                         : File4(e, part, e.data.size(), partCrc, split);
            }
            continue;
        }
        const int v = vols > 1 && opt.splitEntry >= 0 && idx > opt.splitEntry ? vols - 1 : 0;
        out[static_cast<std::size_t>(v)] +=
            rar5 ? File5(e, e.data, e.data.size(), crc, 0) : File4(e, e.data, e.data.size(), crc, 0);
    }
    for (int v = 0; v < vols; ++v) {
        const bool more = v < vols - 1;
        if (rar5) {
            std::string f;
            Vint(f, more ? 1 : 0);
            out[static_cast<std::size_t>(v)] += Head5(5, 0, f, "", 0);
        } else {
            out[static_cast<std::size_t>(v)] += Block4(0x7B, more ? 0x0001 : 0, "");
        }
    }
    return out;
}

// Volume file names for a set based on Base ("dir/x"): x.rar alone; x.partN.rar with new
// naming; x.rar, x.r00, x.r01 with old naming.
inline std::vector<std::string> RarVolumeNames(const std::string& base, int volumes, bool newNaming) {
    std::vector<std::string> names;
    for (int v = 0; v < volumes; ++v) {
        if (volumes == 1)
            names.push_back(base + ".rar");
        else if (newNaming)
            names.push_back(base + ".part" + std::to_string(v + 1) + ".rar");
        else
            names.push_back(v == 0 ? base + ".rar" : base + ".r0" + std::to_string(v - 1));
    }
    return names;
}

// Writes the volumes of a set into Folder; answers their paths, the first volume first.
inline std::vector<std::string> WriteRarSet(const std::string& folder, const std::string& base,
                                            TRarTestFormat format, const std::vector<TRarTestEntry>& entries,
                                            const TRarTestOptions& opt = {}) {
    const std::vector<std::string> bytes = BuildRarVolumes(format, entries, opt);
    std::vector<std::string> names = RarVolumeNames(folder + "/" + base, static_cast<int>(bytes.size()),
                                                    format == TRarTestFormat::Rar5 || opt.newNaming);
    if (!opt.sfxStub.empty()) names[0] = names[0].substr(0, names[0].size() - 4) + ".exe";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::ofstream(names[i], std::ios::binary) << bytes[i];
    return names;
}

} // namespace kv::test
