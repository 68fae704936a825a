#include "platform/unacev2/UnAceV2.h"

#include "platform/CodePages.h"
#include "platform/SafePath.h"
#include "platform/unacev2/AceCipher.h"
#include "platform/unacev2/AceDecoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kv {

using namespace kv::ace;

namespace {

std::recursive_mutex gLock;
TAceGlobalData gGlobal;
bool gInitialised = false;
std::optional<std::string> gMissing; // "" the whole library, else one function

constexpr std::uint64_t kMaxEmptyVolumes = 16;

bool WildMatch(const char* m, const char* s) {
    // Linear two-pointer match of '*' and '?'.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s) {
        if (*m == '?' || (*m && *m != '*' && *m == *s)) {
            ++m;
            ++s;
        } else if (*m == '*') {
            star = m++;
            resume = s;
        } else if (star) {
            m = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*m == '*')
        ++m;
    return *m == 0;
}

std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : list) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c == '\\' ? '/' : c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool MatchesAny(const std::vector<std::string>& masks, const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const std::string& m : masks) {
        if (WildMatch(m.c_str(), name.c_str())) return true;
        if (m.find('/') == std::string::npos && WildMatch(m.c_str(), bare.c_str())) return true;
    }
    return false;
}

std::string EntryName(const std::string& raw) {
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!IsValidUtf8(name)) name = OemToUnicode(name);
    return name;
}

std::string WithoutTail(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

time_t DosToUnix(std::uint32_t dos) {
    struct tm t {};
    t.tm_year = static_cast<int>(((dos >> 25) & 0x7F) + 80);
    t.tm_mon = static_cast<int>(((dos >> 21) & 0x0F)) - 1;
    t.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    t.tm_sec = static_cast<int>((dos & 0x1F) * 2);
    t.tm_isdst = -1;
    return mktime(&t);
}

// One list, test or extract run over an archive and its volumes.
class TAceRun {
public:
    TAceRun(int Operation, std::string Archive, const TAceFiles& Files, std::string Dest, bool ExcludePath,
            std::string Password)
        : fOperation(Operation), fArchiveName(std::move(Archive)), fMasks(SplitList(Files.FileList)),
          fExcludes(SplitList(Files.ExcludeList)), fDest(WithoutTail(std::move(Dest))),
          fExcludePath(ExcludePath), fPassword(std::move(Password)) {
        if (fMasks.empty()) fMasks.push_back("*");
    }

    int Run();

private:
    int Call(TAceCallbackProc proc, int type, int code, TAceFileData* file = nullptr,
             int fallback = kAceYes) {
        if (!proc) return fallback;
        TAceCallback cb;
        cb.StructureType = type;
        cb.Code = code;
        cb.Operation = fOperation;
        cb.GlobalData = &gGlobal;
        cb.ArchiveData = &fArchive;
        cb.FileData = file;
        return proc(&cb);
    }
    int Error(int code) {
        fResult = code;
        return Call(gGlobal.ErrorCallbackProc, kAceTypeArchive, code, nullptr, kAceCancel);
    }
    bool Selected(const std::string& name) const {
        return MatchesAny(fMasks, name) && !(!fExcludes.empty() && MatchesAny(fExcludes, name));
    }
    bool OpenVolume(const std::string& name);
    bool NextVolume();
    void StartPieces(const TAceBlock& block);
    std::size_t Pull(std::uint8_t* buf, std::size_t n);
    // The packed bytes of an encrypted entry through the cipher, in whole 8-byte blocks.
    std::size_t PullDecrypted(std::uint8_t* buf, std::size_t n);
    // Starts the cipher for an entry with the password there; false without one, or when
    // Blowfish is not available.
    bool StartCipher();
    void SkipPieces();
    // kAceYes: go on; kAceCancel: stop the run.
    int DoEntry(const TAceBlock& block);
    int Decode(const TAceBlock& block, TAceFileData& fd, bool quiet);

    int fOperation;
    std::string fArchiveName;
    std::vector<std::string> fMasks;
    std::vector<std::string> fExcludes;
    std::string fDest;
    bool fExcludePath;
    std::string fPassword;
    int fResult = kAceOk;
    bool fCancelled = false;

    TAceArchiveData fArchive;
    std::unique_ptr<TAceFileSource> fSource;
    TAceMainHeader fMain;
    bool fSolid = false;
    TAceLz77 fLz77;
    bool fSolidStarted = false;
    TAceCipher fCipher;
    std::vector<std::uint8_t> fPlain; // decrypted bytes not yet handed on
    std::size_t fPlainAt = 0;
    std::vector<std::uint8_t> fCarry; // packed bytes short of a whole block

    // The pieces of the entry being read.
    TAceBlock fPiece;
    std::uint64_t fPieceAt = 0;
    std::uint64_t fPieceLeft = 0;
    bool fVolumeFailed = false;
    std::uint64_t fTotalSize = 0;
    std::uint64_t fTotalDone = 0;
};

bool TAceRun::OpenVolume(const std::string& name) {
    auto source = std::make_unique<TAceFileSource>(name);
    if (!source->Ok()) return false;
    TAceMainHeader main;
    if (!FindAceMainHeader(*source, 0, std::max<std::uint32_t>(gGlobal.MaxArchiveTestBytes, 1024), main))
        return false;
    fSource = std::move(source);
    fMain = main;
    fArchive.ArchiveName = name;
    fArchive.Flags = main.Flags;
    fArchive.VerExtract = main.VerExtract;
    fArchive.VerCreated = main.VerCreated;
    fArchive.Host = main.Host;
    fArchive.VolumeNumber = main.VolumeNum;
    fArchive.Time = main.Time;
    return true;
}

bool TAceRun::NextVolume() {
    if (fCancelled) return false;
    const std::string current = fArchive.ArchiveName;
    fArchive.VolumeNumber = fMain.VolumeNum + 1;
    const int answer =
        Call(gGlobal.RequestCallbackProc, kAceTypeArchive, kAceRequestChangeVolume, nullptr, kAceCancel);
    if (answer == kAceCancel) {
        fCancelled = true;
        return false;
    }
    const std::string next = fArchive.ArchiveName;
    const std::uint8_t wanted = static_cast<std::uint8_t>(fMain.VolumeNum + 1);
    // Volume numbers only grow, so a set can never lead back to a volume already read.
    if (answer != kAceYes || next.empty() || next == current || wanted == 0 || !OpenVolume(next) ||
        fMain.VolumeNum != wanted) {
        fArchive.ArchiveName = current;
        fVolumeFailed = true;
        return false;
    }
    return true;
}

void TAceRun::StartPieces(const TAceBlock& block) {
    fPiece = block;
    fPieceAt = block.DataPos;
    const std::uint64_t there = fSource->Size() > block.DataPos ? fSource->Size() - block.DataPos : 0;
    fPieceLeft = std::min(block.PackedSize, there);
    fVolumeFailed = false;
}

std::size_t TAceRun::Pull(std::uint8_t* buf, std::size_t n) {
    for (std::uint64_t empty = 0; fPieceLeft == 0; ++empty) {
        if (!(fPiece.Flags & kAceFlagSplitAfter) || empty >= kMaxEmptyVolumes || !NextVolume()) return 0;
        TAceBlock next;
        if (ReadAceBlock(*fSource, fMain.Next, next) != TAceHeaderResult::Ok || next.Type != kAceBlockFile ||
            !(next.Flags & kAceFlagSplitBefore)) {
            fVolumeFailed = true;
            return 0;
        }
        StartPieces(next);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, fPieceLeft));
    const std::size_t got = fSource->ReadAt(fPieceAt, buf, want);
    fPieceAt += got;
    fPieceLeft = got == want ? fPieceLeft - got : 0;
    return got;
}

bool TAceRun::StartCipher() {
    const std::string& password = !fPassword.empty() ? fPassword : gGlobal.DecryptPassword;
    return !password.empty() && fCipher.Start(password);
}

std::size_t TAceRun::PullDecrypted(std::uint8_t* buf, std::size_t n) {
    if (fPlainAt == fPlain.size()) {
        constexpr std::size_t kChunk = 65536;
        fPlain = fCarry;
        std::size_t have = fPlain.size();
        fPlain.resize(kChunk);
        while (have < kChunk) {
            const std::size_t got = Pull(fPlain.data() + have, kChunk - have);
            if (got == 0) break;
            have += got;
        }
        const std::size_t whole = have & ~std::size_t{7};
        fCarry.assign(fPlain.begin() + static_cast<std::ptrdiff_t>(whole),
                      fPlain.begin() + static_cast<std::ptrdiff_t>(have));
        fPlain.resize(whole);
        fPlainAt = 0;
        if (whole == 0 || !fCipher.Decrypt(fPlain.data(), whole)) {
            fPlain.clear();
            return 0;
        }
    }
    const std::size_t k = std::min(n, fPlain.size() - fPlainAt);
    std::memcpy(buf, fPlain.data() + fPlainAt, k);
    fPlainAt += k;
    return k;
}

void TAceRun::SkipPieces() {
    std::uint8_t none = 0;
    fPieceLeft = 0;
    while ((fPiece.Flags & kAceFlagSplitAfter) && !fCancelled && !fVolumeFailed) {
        Pull(&none, 0); // moves to the next piece, or fails
        fPieceLeft = 0;
    }
}

int TAceRun::Decode(const TAceBlock& block, TAceFileData& fd, bool quiet) {
    const bool extract = fOperation == kAceOperationExtract && !quiet;
    std::string base;
    std::string rel;
    TSafeOutputFile out;
    int outFd = -1;
    if (extract) {
        const std::string& target = fd.ActualFileName;
        if (!fDest.empty() && target.size() > fDest.size() + 1 &&
            target.compare(0, fDest.size(), fDest) == 0 && target[fDest.size()] == '/') {
            base = fDest;
            rel = target.substr(fDest.size() + 1);
        } else {
            const std::size_t slash = target.rfind('/');
            base = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
            rel = slash == std::string::npos ? target : target.substr(slash + 1);
        }
        std::string path;
        if (rel.empty() || !SafeEntryPath(base, rel, path)) {
            fResult = kAceErrorFiles;
            SkipPieces();
            return kAceYes;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            const int answer =
                Call(gGlobal.RequestCallbackProc, kAceTypeArchivedFile, kAceRequestOverwrite, &fd);
            if (answer == kAceCancel) return kAceCancel;
            if (answer != kAceYes) {
                SkipPieces();
                return kAceYes;
            }
        }
        outFd = out.Open(base, rel);
        if (outFd < 0) {
            SkipPieces();
            return Error(kAceErrorFiles) == kAceCancel ? kAceCancel : kAceYes;
        }
    }
    struct TCloser {
        int& fd;
        ~TCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{outFd};

    bool writeFailed = false;
    bool cancelled = false;
    std::uint64_t fileDone = 0;
    const TAceEmit emit = [&](const std::uint8_t* d, std::size_t n) {
        if (quiet) return true;
        if (outFd >= 0) {
            std::size_t done = 0;
            while (done < n) {
                const ssize_t w = ::write(outFd, d + done, n - done);
                if (w <= 0) {
                    writeFailed = true;
                    return false;
                }
                done += static_cast<std::size_t>(w);
            }
        }
        fileDone += n;
        fTotalDone += n;
        TAceCallback cb;
        cb.StructureType = kAceTypeProgress;
        cb.Code = kAceStateProgress;
        cb.Operation = fOperation;
        cb.GlobalData = &gGlobal;
        cb.ArchiveData = &fArchive;
        cb.FileData = &fd;
        cb.Addr = d;
        cb.Size = static_cast<std::uint32_t>(n);
        cb.FileProcessedSize = fileDone;
        cb.TotalProcessedSize = fTotalDone;
        cb.TotalSize = fTotalSize;
        if (gGlobal.StateCallbackProc && gGlobal.StateCallbackProc(&cb) == kAceCancel) {
            cancelled = true;
            return false;
        }
        return true;
    };
    const bool solid = fSolid && fSolidStarted;
    fSolidStarted = true;
    std::uint32_t crc = 0;
    const bool encrypted = (block.Flags & kAceFlagPassword) != 0;
    fPlain.clear();
    fPlainAt = 0;
    fCarry.clear();
    const TAceDataResult r = AceDecodeEntry(
        block,
        [this, encrypted](std::uint8_t* b, std::size_t n) {
            return encrypted ? PullDecrypted(b, n) : Pull(b, n);
        },
        fLz77, solid, emit, crc);
    // The header of the last piece holds the CRC of the whole entry.
    bool ok = r == TAceDataResult::Ok && crc == fPiece.Crc32 && fPieceLeft == 0 &&
              !(fPiece.Flags & kAceFlagSplitAfter);
    if (fPieceLeft != 0 || (fPiece.Flags & kAceFlagSplitAfter)) SkipPieces();
    if (cancelled || fCancelled) return kAceCancel;
    if (quiet) return kAceYes;
    if (extract) {
        if (ok) {
            const time_t t = DosToUnix(fd.Time);
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            futimens(outFd, times);
            fchmod(outFd, SafeMode(0666));
            ok = ::close(outFd) == 0 && !writeFailed;
            outFd = -1;
            ok = ok && out.Commit();
        } else {
            out.Discard();
        }
        if (writeFailed) fResult = kAceErrorWrite;
    }
    if (!ok && fResult == kAceOk)
        fResult = r == TAceDataResult::Unsupported ? kAceErrorUnsupported : kAceErrorCrc;
    TAceCallback cb;
    cb.StructureType = kAceTypeCrcCheck;
    cb.Code = kAceStateEndFile;
    cb.Operation = fOperation;
    cb.GlobalData = &gGlobal;
    cb.ArchiveData = &fArchive;
    cb.FileData = &fd;
    cb.CRCOk = ok;
    if (gGlobal.StateCallbackProc && gGlobal.StateCallbackProc(&cb) == kAceCancel) return kAceCancel;
    return kAceYes;
}

int TAceRun::DoEntry(const TAceBlock& block) {
    StartPieces(block);
    TAceFileData fd;
    fd.SourceFileName = EntryName(block.Name);
    fd.PackedSize = block.PackedSize;
    fd.Size = block.Size;
    fd.Time = block.Time;
    fd.Attributes = block.Attr;
    fd.CRC32 = block.Crc32;
    fd.Flags = block.Flags;
    fd.Method = block.Method;
    fd.Quality = block.Quality;
    fd.Parameter = block.Parm;
    const bool folder = (block.Attr & kAceAttrFolder) != 0;
    const bool selected = !folder && Selected(fd.SourceFileName);
    const bool decodable = block.Method == kAceMethodStored || block.Method == kAceMethodLz77 ||
                           block.Method == kAceMethodBlocked;
    const bool encrypted = (block.Flags & kAceFlagPassword) != 0;
    // A solid chain needs every entry decoded, also the ones not asked for (an encrypted one
    // with the password there is).
    const bool chained =
        fSolid && !folder && decodable && fOperation != kAceOperationList &&
        (!encrypted || (!(fPassword.empty() && gGlobal.DecryptPassword.empty()) && StartCipher()));
    if (!selected) {
        if (chained) return Decode(block, fd, true);
        SkipPieces();
        return kAceYes;
    }
    if (fOperation == kAceOperationExtract) {
        const std::string rel = fExcludePath && fd.SourceFileName.rfind('/') != std::string::npos
                                    ? fd.SourceFileName.substr(fd.SourceFileName.rfind('/') + 1)
                                    : fd.SourceFileName;
        std::string path;
        // A refused name gets no target: the start callback learns of it, and nothing is
        // written for it whatever it answers.
        if (SafeEntryPath(fDest.empty() ? std::string(".") : fDest, rel, path)) fd.ActualFileName = path;
    }
    const int start = Call(gGlobal.StateCallbackProc, kAceTypeArchivedFile, kAceStateStartFile, &fd);
    if (start == kAceCancel) return kAceCancel;
    if (fOperation == kAceOperationExtract && fd.ActualFileName.empty()) {
        fResult = kAceErrorFiles;
        SkipPieces();
        return kAceYes;
    }
    if (start != kAceYes || fOperation == kAceOperationList) {
        if (chained && start != kAceCancel) return Decode(block, fd, true);
        SkipPieces();
        return kAceYes;
    }
    if (encrypted) {
        if (fPassword.empty() && gGlobal.DecryptPassword.empty()) {
            const int answer =
                Call(gGlobal.RequestCallbackProc, kAceTypeArchivedFile, kAceRequestPassword, &fd, kAceCancel);
            if (answer == kAceCancel) return kAceCancel;
            if (answer != kAceYes) {
                SkipPieces();
                return kAceYes;
            }
        }
        if (!StartCipher()) {
            SkipPieces();
            return Error(kAceErrorUnsupported) == kAceCancel ? kAceCancel : kAceYes;
        }
    }
    if (!decodable) {
        SkipPieces();
        return Error(kAceErrorUnsupported) == kAceCancel ? kAceCancel : kAceYes;
    }
    return Decode(block, fd, false);
}

int TAceRun::Run() {
    if (!OpenVolume(fArchiveName)) {
        TAceFileSource probe(fArchiveName);
        const int code = probe.Ok() ? kAceErrorNotAce : kAceErrorNotFound;
        Error(code);
        return code;
    }
    fSolid = (fMain.Flags & kAceFlagSolidArchive) != 0;
    if (gGlobal.CommentBuf && gGlobal.CommentBufSize > 0) {
        const std::size_t n = std::min<std::size_t>(fMain.Comment.size(), gGlobal.CommentBufSize - 1);
        std::memcpy(gGlobal.CommentBuf, fMain.Comment.data(), n);
        gGlobal.CommentBuf[n] = 0;
    }
    if (Call(gGlobal.StateCallbackProc, kAceTypeArchive, kAceStateStartArchive) == kAceCancel)
        return kAceErrorUser;

    // The file list: the entries of this volume that will be worked on.
    if (Call(gGlobal.InfoCallbackProc, kAceTypeArchive, kAceInfoFileListCreate) == kAceCancel)
        return kAceErrorUser;
    for (std::uint64_t pos = fMain.Next;;) {
        TAceBlock b;
        if (ReadAceBlock(*fSource, pos, b) != TAceHeaderResult::Ok || b.Next <= pos) break;
        if (b.Type == kAceBlockFile && !(b.Flags & kAceFlagSplitBefore) && !(b.Attr & kAceAttrFolder) &&
            Selected(EntryName(b.Name))) {
            fTotalSize += b.Size;
            if (Call(gGlobal.InfoCallbackProc, kAceTypeArchive, kAceInfoFileListAdd) == kAceCancel)
                return kAceErrorUser;
        }
        pos = b.Next;
    }
    if (Call(gGlobal.InfoCallbackProc, kAceTypeArchive, kAceInfoFileListCreateEnd) == kAceCancel)
        return kAceErrorUser;

    std::uint64_t pos = fMain.Next;
    for (;;) {
        TAceBlock b;
        const TAceHeaderResult h = ReadAceBlock(*fSource, pos, b);
        if (h == TAceHeaderResult::End) break;
        if (h == TAceHeaderResult::Bad) {
            if (Error(kAceErrorHeader) == kAceCancel) return kAceErrorUser;
            break;
        }
        if (b.Type != kAceBlockFile || (b.Flags & kAceFlagSplitBefore)) {
            if (b.Next <= pos || b.Next > fSource->Size()) break;
            pos = b.Next;
            continue;
        }
        if (DoEntry(b) == kAceCancel || fCancelled) return kAceErrorUser;
        if (fVolumeFailed) {
            Error(kAceErrorVolume);
            return kAceErrorVolume;
        }
        // Go on after the entry's last piece, in the volume that holds it.
        pos = fPiece.Next;
        if (pos > fSource->Size()) break;
    }
    return fResult;
}

int Guarded(const char* name) {
    if (!gMissing) return kAceOk;
    return gMissing->empty() || *gMissing == name ? kAceErrorOther : kAceOk;
}

} // namespace

int ACEInitDll(TAceInitDll* DllData) {
    std::lock_guard lock(gLock);
    if (!DllData) return kAceErrorParameter;
    gGlobal = DllData->GlobalData;
    gInitialised = true;
    return kAceOk;
}

int ACEReadArchiveData(const char* ArchiveName, TAceReadArchiveData* ArchiveData) {
    std::lock_guard lock(gLock);
    if (!ArchiveName || !ArchiveData) return kAceErrorParameter;
    TAceFileSource source(ArchiveName);
    if (!source.Ok()) return kAceErrorNotFound;
    TAceMainHeader main;
    if (!FindAceMainHeader(source, 0, std::max<std::uint32_t>(gGlobal.MaxArchiveTestBytes, 1024), main))
        return kAceErrorNotAce;
    ArchiveData->ArchiveData.ArchiveName = ArchiveName;
    ArchiveData->ArchiveData.Flags = main.Flags;
    ArchiveData->ArchiveData.VerExtract = main.VerExtract;
    ArchiveData->ArchiveData.VerCreated = main.VerCreated;
    ArchiveData->ArchiveData.Host = main.Host;
    ArchiveData->ArchiveData.VolumeNumber = main.VolumeNum;
    ArchiveData->ArchiveData.Time = main.Time;
    ArchiveData->Comment = main.Comment;
    return kAceOk;
}

int ACEList(const char* ArchiveName, TAceList* List) {
    std::lock_guard lock(gLock);
    if (!gInitialised) return kAceErrorParameter;
    if (!ArchiveName || !List) return kAceErrorParameter;
    return TAceRun(kAceOperationList, ArchiveName, List->Files, {}, false, {}).Run();
}

int ACETest(const char* ArchiveName, TAceTest* Test) {
    std::lock_guard lock(gLock);
    if (!gInitialised) return kAceErrorParameter;
    if (!ArchiveName || !Test) return kAceErrorParameter;
    return TAceRun(kAceOperationTest, ArchiveName, Test->Files, {}, false, Test->DecryptPassword).Run();
}

int ACEExtract(const char* ArchiveName, TAceExtract* Extract) {
    std::lock_guard lock(gLock);
    if (!gInitialised) return kAceErrorParameter;
    if (!ArchiveName || !Extract) return kAceErrorParameter;
    return TAceRun(kAceOperationExtract, ArchiveName, Extract->Files, Extract->DestinationDir,
                   Extract->ExcludePath, Extract->DecryptPassword)
        .Run();
}

void* UnAceV2GetProcAddress(const char* Name) {
    std::lock_guard lock(gLock);
    if (!Name || Guarded(Name) != kAceOk) return nullptr;
    const std::string n = Name;
    if (n == "ACEInitDll") return reinterpret_cast<void*>(&ACEInitDll);
    if (n == "ACEReadArchiveData") return reinterpret_cast<void*>(&ACEReadArchiveData);
    if (n == "ACEList") return reinterpret_cast<void*>(&ACEList);
    if (n == "ACETest") return reinterpret_cast<void*>(&ACETest);
    if (n == "ACEExtract") return reinterpret_cast<void*>(&ACEExtract);
    return nullptr;
}

void UnAceV2SetMissing(const char* Name) {
    std::lock_guard lock(gLock);
    if (Name)
        gMissing = std::string(Name);
    else
        gMissing.reset();
}

bool UnAceV2Available() {
    std::lock_guard lock(gLock);
    return !gMissing || !gMissing->empty();
}

} // namespace kv
