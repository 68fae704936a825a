#include "engine/nbkBaseUtils.h"
#include "engine/mytools.h"

#include <sys/stat.h>
#include <zlib.h>

#include "engine/nbkFileScan.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"

namespace kv {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
        t[n] = static_cast<std::uint16_t>(c);
    }
    return t;
}

} // namespace

const std::array<std::uint32_t, 256> Crc32Table = MakeCrc32Table();
const std::array<std::uint16_t, 256> CRC16Table = MakeCrc16Table();

void Crc32_buf(const void* buffer, std::size_t len, std::uint32_t& crc) {
    if (!buffer || len == 0) return;
    // zlib runs the same register (with its own pre- and post-inversion, undone here) and
    // is much faster than one table step per byte.
    const auto* p = static_cast<const Bytef*>(buffer);
    uLong c = ~crc & 0xFFFFFFFFu;
    while (len > 0) {
        const uInt chunk = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        c = crc32(c, p, chunk);
        p += chunk;
        len -= chunk;
    }
    crc = ~static_cast<std::uint32_t>(c);
}

void Crc16_buf(const void* buffer, std::size_t len, std::uint16_t& crc) {
    if (!buffer) return;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::uint16_t c = crc;
    for (std::size_t i = 0; i < len; ++i)
        c = static_cast<std::uint16_t>(CRC16Table[(c ^ p[i]) & 0xFF] ^ (c >> 8));
    crc = c;
}

std::uint32_t CalcCrc32(const void* buffer, std::size_t len, std::uint32_t& crc) {
    const std::array<std::uint32_t, 256> table = MakeCrc32Table();
    std::uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t i = 0; p && i < len; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    crc = ~c;
    return crc;
}

std::uint32_t CalcCheckSum(const std::uint8_t* tarHeader) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? 32u : tarHeader[i];
    return sum;
}

bool ValidateTarHeader(const std::uint8_t* buffer) {
    const std::string field(reinterpret_cast<const char*>(buffer) + 148, 8);
    return CalcCheckSum(buffer) == OctStrToInt(field);
}

std::string WinAttrToString(std::uint32_t attr, char padChar) {
    std::string s(5, padChar);
    if (attr & kAttrArchive) s[0] = 'a';
    if (attr & kAttrDirectory) s[0] = 'd';
    if (attr & kAttrReadOnly) s[1] = 'r';
    if (attr & kAttrSystem) s[2] = 's';
    if (attr & kAttrHidden) s[3] = 'h';
    if (attr & kAttrEncrypted) s[3] = 'e';
    return s;
}

std::string UnixAttrToStr(std::uint32_t mode, char padChar) {
    std::string s(10, padChar);
    if (mode & kUnixModeDirectory) s[0] = 'd';
    if (mode & S_IRUSR) s[1] = 'r';
    if (mode & S_IWUSR) s[2] = 'w';
    if (mode & S_IXUSR)
        s[3] = (mode & S_ISUID) ? 's' : 'x';
    else if (mode & S_ISUID)
        s[3] = 'S';
    if (mode & S_IRGRP) s[4] = 'r';
    if (mode & S_IWGRP) s[5] = 'w';
    if (mode & S_IXGRP)
        s[6] = (mode & S_ISGID) ? 's' : 'x';
    else if (mode & S_ISGID)
        s[6] = 'S';
    if (mode & S_IROTH) s[7] = 'r';
    if (mode & S_IWOTH) s[8] = 'w';
    if (mode & S_IXOTH) s[9] = 'x';
    return s;
}

std::string FileAttrToString(TArcType arcType, std::uint8_t hostOS, std::uint32_t attr, char padChar) {
    if (!IsArcValid(arcType)) return {};
    const bool unixHost = hostOS == 3 && (arcType == atAce || arcType == atRar || arcType == atRarExe);
    return unixHost ? UnixAttrToStr(attr, padChar) : WinAttrToString(attr, padChar);
}

bool FileInExcludeList(const std::vector<std::string>& excludeSpec, bool recurseDirs, const std::string& dir,
                       std::uint32_t attributes, const std::string& /*rootDir*/,
                       const std::string& /*formattedName*/, const std::string& fileName) {
    if (excludeSpec.empty()) return false;
    const std::string lowerDir = _LowerCase(dir);
    for (const std::string& mask : excludeSpec) {
        if (mask.find('/') == std::string::npos) {
            if (MatchesMask(fileName, mask)) return true;
            continue;
        }
        std::string excludeDir = Trim(_LowerCase(_ExtractFilePath(mask)));
        if (excludeDir.empty() || excludeDir[0] != '/') excludeDir = '/' + excludeDir;
        bool folderMatch = false;
        if (lowerDir.size() >= excludeDir.size()) {
            if (recurseDirs)
                folderMatch = lowerDir.find(excludeDir) != std::string::npos;
            else
                folderMatch =
                    lowerDir.compare(lowerDir.size() - excludeDir.size(), excludeDir.size(), excludeDir) == 0;
        }
        if (!folderMatch) continue;
        if (attributes & kAttrDirectory) return true;
        if (MatchesMask(fileName, _ExtractFileName(mask))) return true;
    }
    return false;
}

} // namespace kv
