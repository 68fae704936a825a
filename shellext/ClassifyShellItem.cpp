// The archive classifier of the shell menus.
//
// An item is judged by its extension; only a program (".exe") is opened and searched for the
// signatures of the archives that self-extracting programs carry. The search, in three passes
// that share nothing but the file:
//
//   pass 1   offset 0 ......... 64,000 | 63,984 ........ 127,984 | ...   up to 15 blocks,
//            each block overlapping the one before by 16 bytes, so a signature across a
//            block edge is still seen whole; a short block ends the pass. Before it, the
//            stub marker "QX80SFX" at offset 28 decides at once (byte 35 "Z": ZIP).
//   pass 2   the 7z signature alone, in 26 blocks of 64,000 bytes that do not overlap
//            (up to offset 1,664,000).
//   pass 3   "MSCF" (a cabinet) in blocks of 1,024 bytes read backwards from the end over
//            the last 102,400 bytes, then from offset 102,400 down to the start.
//
// Signatures of pass 1, tested at every position p of a block in this order; a signature
// counts only when it lies wholly inside the bytes read:
//
//   "NSIS.e"                                    other SFX
//   "aRJs", p below 1,005                       other SFX
//   "PK" 03 04 <= 3F 00                         ZIP SFX
//   00 09 ?? "**ACE**" <1E <1E <0C              other SFX
//   "RarS"                                      other SFX
//   "lh" ?? "-"                                 other SFX
//   2A 30 05 07                                 other SFX
//   "Rar!" 1A                                   other SFX
//   "7z" BC AF                                  7z SFX
//
// The file is opened without blocking and searched only when it is a regular file, so a
// FIFO or a device with a program's name answers at once.
#include "shellext/ClassifyShellItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/nbkBytes.h"
#include "engine/nbkZipRecordIds.h"
#include "formats/nbkFormatView.h"
#include "platform/Drives.h"
#include "shellext/FJunction.h"

namespace kv::shellext {

namespace {

constexpr auto kZipLocalSigBytes = ZipSigBytes(kLocalSig);
constexpr std::size_t kBlock = 64000;
constexpr std::size_t kOverlap = 16;
constexpr int kFirstPassBlocks = 15;
constexpr int kSevenZipBlocks = 26;
constexpr std::int64_t kCabBlock = 1024;
constexpr std::int64_t kCabTail = 102400;
constexpr std::size_t kMarkerOffset = 28;

// ---- extensions -------------------------------------------------------------------------

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// From the last '.' of the name, folded to lower case; empty when the name has none.
std::string ExtensionOf(const std::string& path) {
    const std::string name = FileNameOf(path);
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : Lower(name.substr(dot));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// ".r" NN, ".z" NN, ".zx" NN, ".0" NN and "." NN for every NN from 00 to 99.
bool IsNumberedVolumeExtension(const std::string& ext) {
    for (const char* stem : {".r", ".z", ".zx", ".0", "."}) {
        const std::size_t len = std::strlen(stem);
        if (ext.size() == len + 2 && ext.compare(0, len, stem) == 0 && IsDigit(ext[len]) &&
            IsDigit(ext[len + 1]))
            return true;
    }
    return false;
}

bool IsReadOnlyArchiveExtension(const std::string& ext) {
    // The extensions of every format the program extracts, and the other names archives go by
    // (programs' packages, comic books, skins, mail and news packets, disc images).
    if (const TFormatView* row = FormatViewOfExt(ext); row && row->Can(faExtract)) return true;
    static const char* const kOtherNames[] = {".001", ".01",  ".nrg", ".ntx", ".b64", ".cbr", ".cbz",
                                              ".imf", ".mim", ".xpi", ".pk3", ".war", ".qwk", ".rep",
                                              ".ear", ".wsz", ".wal", ".mzp", ".wsp"};
    for (const char* e : kOtherNames)
        if (ext == e) return true;
    return false;
}

// ---- the remote test --------------------------------------------------------------------

std::mutex gRemoteLock;
TRemoteTest gRemoteTest;

// Mount-table fields write space, tab, newline and backslash as '\' and three octal digits.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool UnderMount(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return true;
    return path.size() >= mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The file-system type of the mount that holds Path by name: the longest mount point that
// is a prefix of it, the later of two equal ones (it lies on top).
bool SystemIsRemote(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, bestType;
    std::size_t bestLen = 0;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        if (!(fields >> id >> parent >> devno >> root >> mountPoint)) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        mountPoint = UnescapeMountField(mountPoint);
        if (!UnderMount(path, mountPoint)) continue;
        if (!found || mountPoint.size() >= bestLen) {
            bestLen = mountPoint.size();
            bestType = type;
            found = true;
        }
    }
    return found && platform::IsNetworkFileSystem(bestType);
}

// ---- reading a program ------------------------------------------------------------------

class TProgramFile {
public:
    explicit TProgramFile(const std::string& path) {
        fFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fFd >= 0 && (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fFd);
            fFd = -1;
        }
        if (fFd >= 0) fSize = static_cast<std::uint64_t>(st.st_size);
    }
    ~TProgramFile() {
        if (fFd >= 0) close(fFd);
    }
    TProgramFile(const TProgramFile&) = delete;
    TProgramFile& operator=(const TProgramFile&) = delete;

    bool IsOpen() const { return fFd >= 0; }
    std::uint64_t Size() const { return fSize; }

    // Up to Length bytes at Offset; false on a read error.
    bool ReadAt(std::uint64_t offset, unsigned char* buffer, std::size_t length, std::size_t& got) const {
        got = 0;
        while (got < length) {
            const ssize_t n = pread(fFd, buffer + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fFd = -1;
    std::uint64_t fSize = 0;
};

bool Bytes(const unsigned char* block, std::size_t n, std::size_t p, const char* text, std::size_t len) {
    return p + len <= n && std::memcmp(block + p, text, len) == 0;
}

bool IsSevenZipAt(const unsigned char* b, std::size_t n, std::size_t p) {
    return Bytes(b, n, p, "7z\xBC\xAF", 4);
}

// The class a signature of pass 1 at P gives, or 0. Every signature begins with a different
// byte (the two RAR ones aside, which cannot both match), so the first byte picks the test.
int SignatureAt(const unsigned char* b, std::size_t n, std::size_t p) {
    switch (b[p]) {
    case 'N': return Bytes(b, n, p, "NSIS.e", 6) ? sicOtherSfx : sicNone;
    case 'a': return p < 1005 && Bytes(b, n, p, "aRJs", 4) ? sicOtherSfx : sicNone;
    case kZipLocalSigBytes[0]:
        // A local header with a plausible version needed to extract.
        return p + 6 <= n && GetLE32(b + p) == kLocalSig && b[p + 4] <= 0x3F && b[p + 5] == 0x00
                   ? sicZipOr7zSfx
                   : sicNone;
    case 0x00:
        return p + 13 <= n && b[p + 1] == 0x09 && Bytes(b, n, p + 3, "**ACE**", 7) && b[p + 10] < 0x1E &&
                       b[p + 11] < 0x1E && b[p + 12] < 0x0C
                   ? sicOtherSfx
                   : sicNone;
    case 'R': return Bytes(b, n, p, "RarS", 4) || Bytes(b, n, p, "Rar!\x1A", 5) ? sicOtherSfx : sicNone;
    case 'l': return p + 4 <= n && b[p + 1] == 'h' && b[p + 3] == '-' ? sicOtherSfx : sicNone;
    case 0x2A: return Bytes(b, n, p, "\x2A\x30\x05\x07", 4) ? sicOtherSfx : sicNone;
    case '7': return IsSevenZipAt(b, n, p) ? sicZipOr7zSfx : sicNone;
    default: return sicNone;
    }
}

// Pass 1: the marker, then every signature in up to 15 overlapping blocks.
int FirstPass(const TProgramFile& file, std::vector<unsigned char>& block) {
    std::uint64_t offset = 0;
    for (int i = 0; i < kFirstPassBlocks; ++i) {
        std::size_t n = 0;
        if (!file.ReadAt(offset, block.data(), kBlock, n)) return -1;
        if (i == 0 && n > 40 && std::memcmp(block.data() + kMarkerOffset, "QX80SFX", 7) == 0)
            return block[kMarkerOffset + 7] == 'Z' ? sicZipOr7zSfx : sicOtherSfx;
        if (n > 3) {
            for (std::size_t p = 0; p + 4 <= n; ++p)
                if (const int c = SignatureAt(block.data(), n, p)) return c;
        }
        if (n < kBlock) break;
        offset += kBlock - kOverlap;
    }
    return sicNone;
}

// Pass 2: the 7z signature in 26 blocks side by side.
int SevenZipPass(const TProgramFile& file, std::vector<unsigned char>& block) {
    for (int i = 0; i < kSevenZipBlocks; ++i) {
        std::size_t n = 0;
        if (!file.ReadAt(static_cast<std::uint64_t>(i) * kBlock, block.data(), kBlock, n)) return -1;
        for (std::size_t p = 0; p + 4 <= n; ++p)
            if (block[p] == '7' && IsSevenZipAt(block.data(), n, p)) return sicZipOr7zSfx;
    }
    return sicNone;
}

// Pass 3: "MSCF" in 1,024-byte blocks from the end backwards, then from 102,400 down.
int CabinetPass(const TProgramFile& file) {
    const auto size = static_cast<std::int64_t>(file.Size() & 0xFFFFFFFFu);
    if (size == 0) return sicNone;
    const std::int64_t length = std::min(size, kCabBlock);
    std::array<unsigned char, kCabBlock> block{};
    std::int64_t pos = size - length;
    bool jumped = false;
    bool last = false;
    while (true) {
        std::size_t n = 0;
        if (!file.ReadAt(static_cast<std::uint64_t>(pos), block.data(), static_cast<std::size_t>(length), n))
            return -1;
        for (std::size_t p = 0; p + 5 <= n; ++p)
            if (std::memcmp(block.data() + p, "MSCF", 4) == 0) return sicOtherSfx;
        if (last) break;
        const std::int64_t previous = pos;
        pos -= kCabBlock;
        if (size > kCabTail && !jumped && pos < size - kCabTail) {
            pos = kCabTail;
            jumped = true;
        }
        if (pos < 0) {
            if (previous == 0) break;
            pos = 0;
            last = true;
        }
    }
    return sicNone;
}

} // namespace

int ScanProgram(const std::string& path) {
    try {
        TProgramFile file(path);
        if (!file.IsOpen()) return sicNone;
        std::vector<unsigned char> block(kBlock);
        for (auto pass : {FirstPass, SevenZipPass}) {
            const int c = pass(file, block);
            if (c < 0) return sicNone;
            if (c != sicNone) return c;
        }
        const int c = CabinetPass(file);
        return c < 0 ? sicNone : c;
    } catch (const std::exception&) {
        return sicNone;
    }
}

std::string AddSwitchOf(const std::string& ext) {
    // The program's command line adds to these formats; each row must say it adds.
    static const std::pair<std::string_view, const char*> kSwitches[] = {
        {"ZIP", "-az"}, {"7z", "-asz"}, {"TAR", "-at"}};
    const TFormatView* row = FormatViewOfExt(ext);
    if (!row || !row->Can(faAdd)) return {};
    for (const auto& [name, flag] : kSwitches)
        if (row->Name == name) return flag;
    return {};
}

bool IsNumberedVolumeName(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot);
    if (ext.size() < 4 || !IsDigit(ext[1]) || !IsDigit(ext[2]) || !IsDigit(ext[3])) return false;
    const std::string_view set = std::string_view(name).substr(0, dot);
    return NameIsFormat(set, "ZIP") || NameIsFormat(set, "7z");
}

void SetRemoteTest(TRemoteTest test) {
    std::lock_guard<std::mutex> guard(gRemoteLock);
    gRemoteTest = std::move(test);
}

bool IsRemotePath(const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(gRemoteLock);
        if (gRemoteTest) return gRemoteTest(path);
    }
    return SystemIsRemote(path);
}

int ClassifyShellItem(const std::string& path) {
    try {
        if (path.empty()) return sicNone;
        const bool remote = IsRemotePath(path);
        if (!remote) {
            if (IsMountPoint(path)) return sicNone;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return sicNone;
        }
        const std::string ext = ExtensionOf(path);
        if (!AddSwitchOf(ext).empty()) return sicWritable;
        if (IsNumberedVolumeExtension(ext) || IsReadOnlyArchiveExtension(ext)) return sicReadOnly;
        if (ext == kSelfExtractorExtension && !remote) return ScanProgram(path);
        return sicNone;
    } catch (const std::exception&) {
        return sicNone;
    }
}

} // namespace kv::shellext
