// The RAR header walk (both formats). Layouts, all little-endian:
//
// Format 4: the signature "Rar!" 1A 07 00, then blocks:
//
//   +----------+------+-------+------+-----------------------------+
//   | HEAD_CRC | TYPE | FLAGS | SIZE | ADD_SIZE (when FLAGS 8000)  |
//   | 2        | 1    | 2     | 2    | 4                           |
//   +----------+------+-------+------+-----------------------------+
//   HEAD_CRC: low 16 bits of the CRC-32 of the header from TYPE to its end (SIZE bytes from
//   HEAD_CRC on). The block ends SIZE + ADD_SIZE bytes after its start.
//   TYPE 73 main header: FLAGS 0001 volume, 0008 solid, 0010 new volume naming,
//        0080 headers encrypted, 0100 first volume.
//   TYPE 74 file header, 7A service header (same layout; the data size is the packed size):
//   +-----------+----------+---------+-----+------+---------+--------+-----------+------+
//   | PACK_SIZE | UNP_SIZE | HOST_OS | CRC | TIME | UNP_VER | METHOD | NAME_SIZE | ATTR |
//   | 4         | 4        | 1       | 4   | 4    | 1       | 1      | 2         | 4    |
//   +-----------+----------+---------+-----+------+---------+--------+-----------+------+
//   then HIGH_PACK_SIZE 4, HIGH_UNP_SIZE 4 (FLAGS 0100), the name (NAME_SIZE bytes; with
//   FLAGS 0200 an ANSI name, a zero byte and the packed UTF-16 form), ...
//   FLAGS: 01 continued from the previous volume, 02 continued in the next, 04 encrypted,
//   10 solid, E0 in the dictionary bits: a folder.
//   TYPE 7B end of archive: FLAGS 0001 another volume follows.
//
// Format 5: the signature "Rar!" 1A 07 01 00, then headers:
//
//   +-------+-------------+------+-------+--------------+-----------+-----+-------+------+
//   | CRC32 | HEADER_SIZE | TYPE | FLAGS | [EXTRA_SIZE] | [DATA_SIZE] | ... | extra | data |
//   | 4     | vint        | vint | vint  | vint (0001)  | vint (0002) |     |       |      |
//   +-------+-------------+------+-------+--------------+-----------+-----+-------+------+
//   CRC32 covers HEADER_SIZE and the HEADER_SIZE bytes after it. vint: 7 bits a byte, low
//   first, high bit set while more follow. FLAGS 0008 data continued from the previous
//   volume, 0010 continued in the next.
//   TYPE 1 main: archive flags vint (0001 volume, 0002 volume number follows, 0004 solid).
//   TYPE 2 file, 3 service: file flags vint (0001 folder, 0002 time, 0004 CRC), unpacked size
//        vint, attributes vint, [mtime 4], [CRC 4], compression vint (bits 0-5 version,
//        6 solid, 7-9 method, 10-13 dictionary), host vint (0 Windows, 1 Unix), name length
//        vint, name (UTF-8); extra records (size vint, type vint, ...): 1 encryption,
//        3 times (flags vint: 0001 Unix format, 0002 mtime).
//   TYPE 4 archive encryption (every header after it is encrypted), TYPE 5 end
//        (flags vint: 0001 not the last volume).
#include "platform/unrar/RarHeaders.h"

#include "platform/CodePages.h"
#include "platform/Utf8Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kv::unrar {

namespace {

constexpr unsigned char kSig4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr unsigned char kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// Format-4 block types and sizes.
constexpr unsigned kBlockMain = 0x73;
constexpr unsigned kBlockFile = 0x74;
constexpr unsigned kBlockService = 0x7A;
constexpr unsigned kBlockEnd = 0x7B;
constexpr std::size_t kBaseHead4 = 7;
constexpr std::size_t kFileHead4 = 32; // the fixed part up to ATTR
constexpr std::uint32_t kLongBlock = 0x8000;
constexpr std::uint32_t kLargeFile = 0x0100;

// Format-5 header types.
constexpr std::uint64_t kHead5Main = 1;
constexpr std::uint64_t kHead5File = 2;
constexpr std::uint64_t kHead5Service = 3;
constexpr std::uint64_t kHead5Crypt = 4;
constexpr std::uint64_t kHead5End = 5;
// The largest header either format lets a writer make.
constexpr std::uint64_t kMaxHeader = 2 * 1024 * 1024;

std::uint16_t Le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t Crc(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Names use '/' here; format 4 stores '\' for Windows hosts.
void Separators(std::string& name) {
    std::replace(name.begin(), name.end(), '\\', '/');
}

// A format-5 variable-length integer from a bounded cursor.
struct TCursor {
    const unsigned char* p;
    std::size_t left;
    bool ok = true;

    std::uint64_t Vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (left == 0) break;
            const unsigned char b = *p++;
            --left;
            if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::uint32_t U32() {
        if (left < 4) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = Le32(p);
        p += 4;
        left -= 4;
        return v;
    }
    bool Skip(std::uint64_t n) {
        if (n > left) return ok = false;
        p += n;
        left -= static_cast<std::size_t>(n);
        return true;
    }
};

std::int64_t FindSignature(const TRarByteSource& src, std::int64_t maxSearch, int& format) {
    format = 0;
    const std::int64_t limit = std::min<std::int64_t>(src.Size(), maxSearch);
    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<unsigned char> buf(kChunk + 8);
    for (std::int64_t at = 0; at < limit; at += kChunk) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(src.Size() - at, kChunk + 8));
        if (want < 7 || !src.ReadAt(at, buf.data(), want)) break;
        for (std::size_t i = 0; i + 7 <= want && at + static_cast<std::int64_t>(i) < limit; ++i) {
            if (buf[i] != 'R' || std::memcmp(buf.data() + i, kSig4, 6) != 0) continue;
            if (buf[i + 6] == 0x00) {
                format = 4;
                return at + static_cast<std::int64_t>(i);
            }
            if (buf[i + 6] == 0x01 && i + 8 <= want && buf[i + 7] == 0x00) {
                format = 5;
                return at + static_cast<std::int64_t>(i);
            }
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Format 4

std::string Rar4Name(const unsigned char* field, std::size_t size, std::uint32_t flags, std::uint8_t host) {
    std::size_t ansiLen = size;
    if (flags & kRarUnicode) {
        const void* zero = std::memchr(field, 0, size);
        if (zero) {
            ansiLen = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - field);
            if (ansiLen + 1 < size) {
                std::string wide = DecodeRar4UnicodeName(field, size);
                if (!wide.empty()) return wide;
            }
        }
        // No packed form: the name field itself is UTF-8.
        std::string plain(reinterpret_cast<const char*>(field), ansiLen);
        if (IsValidUtf8(plain)) return plain;
        return SanitizeUtf8(plain).text;
    }
    std::string raw(reinterpret_cast<const char*>(field), ansiLen);
    const auto nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    if (host == kRarHostUnix && IsValidUtf8(raw)) return raw;
    return OemToUnicode(raw);
}

void WalkRar4(const TRarByteSource& src, std::int64_t pos, TRarVolume& vol) {
    const std::int64_t size = src.Size();
    std::vector<unsigned char> head;
    while (pos < size) {
        unsigned char base[kBaseHead4 + 4];
        if (pos + static_cast<std::int64_t>(kBaseHead4) > size || !src.ReadAt(pos, base, kBaseHead4)) {
            // Bytes after the last block (a recovery record cut short, padding) end the walk.
            if (!vol.EndSeen && !vol.Parts.empty() && (vol.Parts.back().Flags & kRarSplitAfter))
                vol.Damaged = true;
            return;
        }
        const unsigned type = base[2];
        const std::uint32_t flags = Le16(base + 3);
        const std::uint32_t headSize = Le16(base + 5);
        if (headSize < kBaseHead4 || pos + headSize > size) {
            vol.Damaged = true;
            return;
        }
        head.resize(headSize);
        if (!src.ReadAt(pos, head.data(), headSize) ||
            (Crc(head.data() + 2, headSize - 2) & 0xFFFF) != Le16(head.data())) {
            // Old archives computed the main header's CRC over its first 11 bytes only.
            if (!(type == kBlockMain && headSize >= 13 &&
                  (Crc(head.data() + 2, 11) & 0xFFFF) == Le16(head.data()))) {
                vol.Damaged = true;
                return;
            }
        }
        std::uint64_t addSize = 0;
        if ((flags & kLongBlock) || type == kBlockFile || type == kBlockService) {
            if (headSize < kBaseHead4 + 4) {
                vol.Damaged = true;
                return;
            }
            addSize = Le32(head.data() + kBaseHead4);
            if ((flags & kLargeFile) && (type == kBlockFile || type == kBlockService) &&
                headSize >= kFileHead4 + 8)
                addSize |= static_cast<std::uint64_t>(Le32(head.data() + kFileHead4)) << 32;
        }
        const unsigned char* h = head.data();
        if (type == kBlockMain) {
            vol.IsVolume = flags & 0x0001;
            vol.Solid = flags & 0x0008;
            vol.NewNaming = flags & 0x0010;
            vol.FirstVolume = flags & 0x0100;
            if (flags & 0x0080) {
                vol.HeadersEncrypted = true;
                return;
            }
        } else if (type == kBlockFile) {
            if (headSize < kFileHead4) {
                vol.Damaged = true;
                return;
            }
            TRarPart part;
            part.Flags = flags & 0x7FFF;
            std::uint64_t pack = Le32(h + 7);
            std::uint64_t unp = Le32(h + 11);
            part.HostOS = h[15];
            part.FileCRC = Le32(h + 16);
            part.FileTime = Le32(h + 20);
            part.UnpVer = h[24];
            part.Method = h[25];
            const std::size_t nameSize = Le16(h + 26);
            part.FileAttr = Le32(h + 28);
            std::size_t at = kFileHead4;
            if (flags & kLargeFile) {
                if (headSize < at + 8) {
                    vol.Damaged = true;
                    return;
                }
                pack |= static_cast<std::uint64_t>(Le32(h + at)) << 32;
                unp |= static_cast<std::uint64_t>(Le32(h + at + 4)) << 32;
                at += 8;
            }
            if (nameSize == 0 || headSize < at + nameSize) {
                vol.Damaged = true;
                return;
            }
            part.Name = Rar4Name(h + at, nameSize, flags, part.HostOS);
            Separators(part.Name);
            part.IsDir = (flags & kRarDirectory) == kRarDirectory;
            part.PackSize = pack;
            part.UnpSize = unp;
            part.DictSize = part.IsDir ? 0 : 64u << ((flags >> 5) & 7);
            part.DataOffset = pos + headSize;
            addSize = pack;
            // An entry whose data runs past the volume is not listed as if it were whole.
            if (pack > static_cast<std::uint64_t>(size - part.DataOffset)) {
                vol.Damaged = true;
                return;
            }
            vol.Parts.push_back(std::move(part));
        } else if (type == kBlockEnd) {
            vol.EndSeen = true;
            vol.MoreVolumes = flags & 0x0001;
            return;
        } else if (type < 0x72 || type > 0x7B) {
            vol.Damaged = true;
            return;
        }
        const std::uint64_t next = static_cast<std::uint64_t>(pos) + headSize + addSize;
        if (next > static_cast<std::uint64_t>(size)) {
            vol.Damaged = true;
            return;
        }
        pos = static_cast<std::int64_t>(next);
    }
}

// ---------------------------------------------------------------------------
// Format 5

void Rar5Extra(TCursor c, TRarPart& part) {
    while (c.left > 0 && c.ok) {
        const std::uint64_t recSize = c.Vint();
        if (!c.ok || recSize == 0 || recSize > c.left) return;
        TCursor rec{c.p, static_cast<std::size_t>(recSize)};
        c.Skip(recSize);
        const std::uint64_t recType = rec.Vint();
        if (!rec.ok) return;
        if (recType == 1) {
            part.Flags |= kRarEncrypted;
        } else if (recType == 3) {
            const std::uint64_t tflags = rec.Vint();
            if (!rec.ok || !(tflags & 0x0002)) continue;
            if (tflags & 0x0001) {
                const std::uint32_t t = rec.U32();
                if (rec.ok) part.FileTime = RarUnixToDos(t);
            } else if (rec.left >= 8) {
                const std::uint64_t ft = static_cast<std::uint64_t>(Le32(rec.p)) |
                                         (static_cast<std::uint64_t>(Le32(rec.p + 4)) << 32);
                const std::int64_t unixTime = static_cast<std::int64_t>(ft / 10000000ULL) - 11644473600LL;
                part.FileTime = RarUnixToDos(unixTime);
            }
        }
    }
}

void WalkRar5(const TRarByteSource& src, std::int64_t pos, TRarVolume& vol) {
    const std::int64_t size = src.Size();
    std::vector<unsigned char> head;
    while (pos < size) {
        unsigned char pre[4 + 3];
        const std::size_t preLen = static_cast<std::size_t>(std::min<std::int64_t>(size - pos, sizeof pre));
        if (preLen < 5 || !src.ReadAt(pos, pre, preLen)) {
            if (!vol.EndSeen && !vol.Parts.empty() && (vol.Parts.back().Flags & kRarSplitAfter))
                vol.Damaged = true;
            return;
        }
        TCursor sizeCur{pre + 4, preLen - 4};
        const std::uint64_t headSize = sizeCur.Vint();
        const std::size_t sizeLen = preLen - 4 - sizeCur.left;
        if (!sizeCur.ok || headSize == 0 || headSize > kMaxHeader ||
            static_cast<std::uint64_t>(pos) + 4 + sizeLen + headSize > static_cast<std::uint64_t>(size)) {
            vol.Damaged = true;
            return;
        }
        head.resize(sizeLen + static_cast<std::size_t>(headSize));
        if (!src.ReadAt(pos + 4, head.data(), head.size()) || Crc(head.data(), head.size()) != Le32(pre)) {
            vol.Damaged = true;
            return;
        }
        TCursor c{head.data() + sizeLen, static_cast<std::size_t>(headSize)};
        const std::uint64_t type = c.Vint();
        const std::uint64_t flags = c.Vint();
        const std::uint64_t extraSize = (flags & 0x0001) ? c.Vint() : 0;
        const std::uint64_t dataSize = (flags & 0x0002) ? c.Vint() : 0;
        if (!c.ok || extraSize > c.left) {
            vol.Damaged = true;
            return;
        }
        const std::int64_t dataStart = pos + 4 + static_cast<std::int64_t>(head.size());
        if (dataSize > static_cast<std::uint64_t>(size - dataStart)) {
            vol.Damaged = true;
            return;
        }
        TCursor extra{c.p + (c.left - extraSize), static_cast<std::size_t>(extraSize)};
        c.left -= static_cast<std::size_t>(extraSize);
        if (type == kHead5Main) {
            const std::uint64_t aflags = c.Vint();
            vol.IsVolume = aflags & 0x0001;
            vol.Solid = aflags & 0x0004;
            vol.NewNaming = true;
            std::uint64_t number = 0;
            if (aflags & 0x0002) number = c.Vint();
            vol.FirstVolume = vol.IsVolume && number == 0;
            if (!c.ok) {
                vol.Damaged = true;
                return;
            }
        } else if (type == kHead5File || type == kHead5Service) {
            TRarPart part;
            const std::uint64_t fflags = c.Vint();
            const std::uint64_t unp = c.Vint();
            const std::uint64_t attr = c.Vint();
            if (fflags & 0x0002) part.FileTime = RarUnixToDos(c.U32());
            part.HasCRC = fflags & 0x0004;
            if (part.HasCRC) part.FileCRC = c.U32();
            const std::uint64_t comp = c.Vint();
            const std::uint64_t host = c.Vint();
            const std::uint64_t nameLen = c.Vint();
            if (!c.ok || nameLen == 0 || nameLen > c.left) {
                vol.Damaged = true;
                return;
            }
            if (type == kHead5File) {
                part.Name.assign(reinterpret_cast<const char*>(c.p), static_cast<std::size_t>(nameLen));
                const auto nul = part.Name.find('\0');
                if (nul != std::string::npos) part.Name.resize(nul);
                if (!IsValidUtf8(part.Name)) part.Name = SanitizeUtf8(part.Name).text;
                part.IsDir = fflags & 0x0001;
                part.UnpSize = (fflags & 0x0008) ? 0 : unp;
                part.FileAttr = static_cast<std::uint32_t>(attr);
                part.HostOS = host == 1 ? kRarHostUnix : kRarHostWin32;
                part.UnpVer = (comp & 0x3F) == 0 ? 50 : 70;
                part.Method = static_cast<std::uint8_t>(0x30 + ((comp >> 7) & 7));
                part.DictSize = part.IsDir ? 0 : 128u << ((comp >> 10) & 0x0F);
                part.Flags = kRarUnicode;
                if (flags & 0x0008) part.Flags |= kRarSplitBefore;
                if (flags & 0x0010) part.Flags |= kRarSplitAfter;
                if (comp & 0x0040) part.Flags |= kRarSolid;
                if (part.IsDir) part.Flags |= kRarDirectory;
                part.PackSize = dataSize;
                part.DataOffset = dataStart;
                Rar5Extra(extra, part);
                vol.Parts.push_back(std::move(part));
            }
        } else if (type == kHead5Crypt) {
            vol.HeadersEncrypted = true;
            return;
        } else if (type == kHead5End) {
            const std::uint64_t eflags = c.Vint();
            vol.EndSeen = true;
            vol.MoreVolumes = c.ok && (eflags & 0x0001);
            return;
        } else if (!(flags & 0x0004)) {
            // An unknown header that may not be skipped.
            vol.Damaged = true;
            return;
        }
        pos = dataStart + static_cast<std::int64_t>(dataSize);
    }
}

} // namespace

bool TRarMemorySource::ReadAt(std::int64_t pos, void* buf, std::size_t n) const {
    if (pos < 0 || static_cast<std::uint64_t>(pos) > fSize || n > fSize - static_cast<std::size_t>(pos))
        return false;
    if (n) std::memcpy(buf, fData + pos, n);
    return true;
}

TRarFileSource::TRarFileSource(const std::string& path) {
    fFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fFd >= 0 && (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fFd);
        fFd = -1;
    }
    if (fFd >= 0) fSize = st.st_size;
}

TRarFileSource::~TRarFileSource() {
    if (fFd >= 0) close(fFd);
}

bool TRarFileSource::ReadAt(std::int64_t pos, void* buf, std::size_t n) const {
    auto* out = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = pread(fFd, out, n, pos);
        if (got <= 0) return false;
        out += got;
        pos += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string DecodeRar4UnicodeName(const unsigned char* field, std::size_t size) {
    const void* zero = std::memchr(field, 0, size);
    if (!zero) return {};
    const std::size_t ansiLen = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - field);
    const unsigned char* enc = field + ansiLen + 1;
    const std::size_t encSize = size - ansiLen - 1;
    if (encSize == 0) return {};
    // The packed form never yields more characters than the name field has bytes.
    const std::size_t maxOut = size;
    std::vector<std::uint16_t> out;
    const unsigned highByte = enc[0];
    std::size_t pos = 1;
    unsigned flags = 0;
    int flagBits = 0;
    while (pos < encSize && out.size() < maxOut) {
        if (flagBits == 0) {
            flags = enc[pos++];
            flagBits = 8;
            if (pos >= encSize) break;
        }
        switch (flags >> 6) {
        case 0: out.push_back(enc[pos++]); break;
        case 1: out.push_back(static_cast<std::uint16_t>(enc[pos++] | (highByte << 8))); break;
        case 2:
            if (pos + 1 >= encSize) return {};
            out.push_back(static_cast<std::uint16_t>(enc[pos] | (enc[pos + 1] << 8)));
            pos += 2;
            break;
        default: {
            unsigned length = enc[pos++];
            if (length & 0x80) {
                if (pos >= encSize) return {};
                const unsigned correction = enc[pos++];
                for (length = (length & 0x7F) + 2; length > 0 && out.size() < maxOut; --length) {
                    const std::size_t i = out.size();
                    const unsigned a = i < ansiLen ? field[i] : 0;
                    out.push_back(static_cast<std::uint16_t>(((a + correction) & 0xFF) | (highByte << 8)));
                }
            } else {
                for (length += 2; length > 0 && out.size() < maxOut; --length) {
                    const std::size_t i = out.size();
                    out.push_back(i < ansiLen ? field[i] : 0);
                }
            }
            break;
        }
        }
        flags = (flags << 2) & 0xFF;
        flagBits -= 2;
    }
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    if (std::find(out.begin(), out.end(), 0) != out.end()) return {};
    return Utf16ToUtf8(out);
}

std::uint32_t RarUnixToDos(std::int64_t unixTime) {
    const time_t t = static_cast<time_t>(unixTime);
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return 0x00210000;
    if (tm.tm_year > 207) return 0xFF9FBF7D;
    return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) |
           (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
           (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2);
}

TRarVolume WalkRarVolume(const TRarByteSource& src, std::int64_t maxSfxSearch) {
    TRarVolume vol;
    int format = 0;
    const std::int64_t at = FindSignature(src, std::max<std::int64_t>(maxSfxSearch, 1), format);
    if (at < 0) return vol;
    vol.Format = format;
    vol.SignatureOffset = at;
    if (format == 4)
        WalkRar4(src, at + static_cast<std::int64_t>(sizeof kSig4), vol);
    else
        WalkRar5(src, at + static_cast<std::int64_t>(sizeof kSig5), vol);
    return vol;
}

} // namespace kv::unrar
