// The cabinet reader (FDI) over libmspack: see Cabinet.h.
//
// libmspack parses the cabinet and decodes its folders through an mspack_system of ours whose
// files are the caller's handles: reads and seeks go to the caller's callbacks, and the one
// output file libmspack opens is a stand-in whose writes go to the caller's write callback
// with the handle that copy-file answered. Which files began in an earlier cabinet or go on in
// the next one is read from the CFFILE records themselves (their folder index), since
// libmspack keeps that to itself.
#include "platform/Cabinet.h"
#include "platform/SharedLibrary.h"

#include <mspack.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {

namespace {

// Folder indexes from 0xFFFD upward are markers, not positions in the folder table. They are
// compared with the values ReadFolderIndexes collects and also reach the caller unchanged in
// iFolder.
constexpr std::uint16_t kContinuedFromPrev = 0xFFFD;
constexpr std::uint16_t kContinuedToNext = 0xFFFE;
constexpr std::uint16_t kContinuedPrevAndNext = 0xFFFF;
// SysOpen recognises the output file by this exact name. The leading control byte keeps it apart
// from ordinary paths.
constexpr char kOutputName[] = "\x01kv-fdi-output";
// Bound on the cabinets one call of appendNext may join, so a set whose cabinets keep naming a
// successor still ends.
constexpr int kMaxJoined = 1000;

// The two entry points of libmspack; everything else is reached through the decompressor's
// own function pointers.
// clang-format off
#define KV_LIBMSPACK_FUNCTIONS(X) \
    X(mspack_create_cab_decompressor) \
    X(mspack_destroy_cab_decompressor)
// clang-format on

struct TLibMspack {
    KV_LIBMSPACK_FUNCTIONS(KV_LIBRARY_SLOT)
};

// Expands the same list as the struct above, so a function added to the macro gets its slot and
// its binding together.
void BindMspack(const TOpenLibrary& Lib, TLibMspack& T){KV_LIBMSPACK_FUNCTIONS(KV_LIBRARY_BIND)}

// The loader is created on first use and never deleted, so it stays usable while other static
// objects are being destroyed at exit.
TLazyLibrary<TLibMspack>& MspackLoader() {
    static auto* loader = new TLazyLibrary<TLibMspack>("libmspack.so.0", BindMspack);
    return *loader;
}

// Handle belongs to us only when Output is false; an output handle came from the caller's
// copy-file answer and is not closed by SysClose.
struct TMsFile {
    TCabHandle Handle = -1;
    bool Output = false;
};

// Reads byte by byte, so neither alignment nor host byte order matters: 34 12 in the buffer gives
// 0x1234.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The file-name part of a name a cabinet stores for its neighbour: never a path.
std::string FileNamePart(const char* Name) {
    // Both separators count, so "..\disk2.cab" gives "disk2.cab". A null pointer, a trailing
    // separator, "." and ".." all give an empty string, which appendNext rejects as a cabinet
    // name.
    std::string s = Name ? Name : "";
    const auto at = s.find_last_of("/\\");
    if (at != std::string::npos) s.erase(0, at + 1);
    if (s == "." || s == "..") s.clear();
    return s;
}

} // namespace

// The state behind an HFDI. Copy sets Output and WriteAborted around each extraction while SysOpen
// and SysWrite use them from inside libmspack, so one context can serve only one copy at a time.
struct TFdiContext {
    // The system libmspack calls; first member, so that libmspack's pointer is ours.
    mspack_system Sys{};
    PFNFDIOPEN Open = nullptr;
    PFNFDIREAD Read = nullptr;
    PFNFDIWRITE Write = nullptr;
    PFNFDICLOSE Close = nullptr;
    PFNFDISEEK Seek = nullptr;
    ERF* Erf = nullptr;
    void* Pv = nullptr;
    const TLibMspack* Mspack = nullptr;
    mscab_decompressor* Cabd = nullptr;
    TCabHandle Output = -1;
    // Tells a write callback that answered -1 from a write error of libmspack's own; Copy reports
    // the first as a user abort.
    bool WriteAborted = false;

    // The body runs before the members are destroyed, so Sys and its function pointers still work
    // while libmspack frees its memory. Cabd is null when creation failed.
    ~TFdiContext() {
        if (Cabd) Mspack->mspack_destroy_cab_decompressor(Cabd);
    }

    // The result is always false, so callers can record the error and leave in one statement.
    // Without an ERF only the return value tells of the failure.
    bool Fail(std::int32_t Oper, std::int32_t Type = 0) {
        if (Erf) {
            Erf->erfOper = Oper;
            Erf->erfType = Type;
            Erf->fError = 1;
        }
        return false;
    }

    // Valid only for the address of a context's own Sys, and only while Sys stays the first
    // member.
    static TFdiContext* Of(mspack_system* s) { return reinterpret_cast<TFdiContext*>(s); }

    // The folder index of each CFFILE record of the cabinet at Base in File; false when the
    // records cannot be read.
    bool ReadFolderIndexes(const char* File, std::int64_t Base, std::vector<std::uint16_t>& Out);
    bool Copy(const char* Cabinet, const char* Path, PFNFDINOTIFY Notify, void* User);
};

namespace {

// The one context libmspack's file callbacks need is kept beside each file.
struct TMsFileOf {
    TMsFile File;
    TFdiContext* Context;
};

// Only two kinds of open succeed: reading, through the caller's open callback, and writing to
// kOutputName. Any other request gets null, so libmspack cannot create a file by itself.
mspack_file* SysOpen(mspack_system* self, const char* filename, int mode) {
    TFdiContext* c = TFdiContext::Of(self);
    auto f = std::make_unique<TMsFileOf>();
    f->Context = c;
    if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(filename, kOutputName) == 0) {
        f->File.Output = true;
        f->File.Handle = c->Output;
    } else if (mode == MSPACK_SYS_OPEN_READ) {
        f->File.Handle = c->Open(filename, kCabOpenRead, 0, c->Pv);
        if (f->File.Handle == -1) return nullptr;
    } else {
        return nullptr;
    }
    // libmspack owns the record from here until it passes it to SysClose.
    return reinterpret_cast<mspack_file*>(f.release());
}

// The unique_ptr frees the record for both kinds of file, but only input handles are closed. The
// output handle stays open for the caller, who gets it back with fdintCLOSE_FILE_INFO.
void SysClose(mspack_file* file) {
    std::unique_ptr<TMsFileOf> f(reinterpret_cast<TMsFileOf*>(file));
    if (f && !f->File.Output) f->Context->Close(f->File.Handle, f->Context->Pv);
}

int SysRead(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<TMsFileOf*>(file);
    if (!f || bytes < 0 || f->File.Output) return -1;
    // The callback signals failure as -1 in an unsigned result. A count above the request is also
    // refused, since it would make libmspack trust bytes beyond those asked for; a short count
    // passes through as it is.
    const unsigned got =
        f->Context->Read(f->File.Handle, buffer, static_cast<unsigned>(bytes), f->Context->Pv);
    if (got == static_cast<unsigned>(-1) || got > static_cast<unsigned>(bytes)) return -1;
    return static_cast<int>(got);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<TMsFileOf*>(file);
    if (!f || bytes < 0 || !f->File.Output) return -1;
    const unsigned put =
        f->Context->Write(f->File.Handle, buffer, static_cast<unsigned>(bytes), f->Context->Pv);
    if (put == static_cast<unsigned>(-1)) {
        f->Context->WriteAborted = true;
        return -1;
    }
    // A short count is passed on as it is; a count above the request is capped so that libmspack
    // never sees more than it offered.
    return static_cast<int>(std::min(put, static_cast<unsigned>(bytes)));
}

// The callback answers with the new position, while libmspack expects 0 for success. A seek from
// the start must also land exactly: asking for 100 and being answered 80 is a failure.
int SysSeek(mspack_file* file, off_t offset, int mode) {
    auto* f = reinterpret_cast<TMsFileOf*>(file);
    if (!f || f->File.Output) return -1;
    const long at = f->Context->Seek(f->File.Handle, static_cast<long>(offset), mode, f->Context->Pv);
    if (at < 0) return -1;
    return mode == MSPACK_SYS_SEEK_START && at != offset ? -1 : 0;
}

// A relative seek by 0 leaves the position alone and returns it; a failing callback's negative
// answer is passed on.
off_t SysTell(mspack_file* file) {
    auto* f = reinterpret_cast<TMsFileOf*>(file);
    if (!f || f->File.Output) return -1;
    return f->Context->Seek(f->File.Handle, 0, MSPACK_SYS_SEEK_CUR, f->Context->Pv);
}

// Messages are dropped; Copy learns of errors from return values and last_error.
void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) {
    return std::malloc(bytes);
}
void SysFree(void* p) {
    std::free(p);
}
// libmspack passes the source first, the reverse of memmove's order.
void SysCopy(void* src, void* dest, size_t bytes) {
    std::memmove(dest, src, bytes);
}

// Errors without a case of their own, such as a bad checksum or a failed read, are all reported as
// a corrupt cabinet. Copy tests WriteAborted before it uses this mapping for an extraction.
std::int32_t FdiErrorOf(int mspackError) {
    switch (mspackError) {
    case MSPACK_ERR_OK: return FDIERROR_NONE;
    case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;
    case MSPACK_ERR_SIGNATURE: return FDIERROR_NOT_A_CABINET;
    case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
    case MSPACK_ERR_WRITE: return FDIERROR_TARGET_FILE;
    default: return FDIERROR_CORRUPT_CABINET;
    }
}

// Year since 1980 in the top seven bits, then four bits of month and five of day. The clamp keeps
// the year within 0 to 127. For 15 March 2024: 44 << 9 | 3 << 5 | 15 = 0x586F.
std::uint16_t DosDate(const mscabd_file* f) {
    const int y = std::clamp(f->date_y, 1980, 2107) - 1980;
    return static_cast<std::uint16_t>(y << 9 | (f->date_m & 15) << 5 | (f->date_d & 31));
}
// Seconds are stored in steps of two, so an odd second is lost: 13:45:30 gives 13 << 11 | 45 << 5
// | 15 = 0x6DAF, and 13:45:31 gives the same.
std::uint16_t DosTime(const mscabd_file* f) {
    return static_cast<std::uint16_t>((f->time_h & 31) << 11 | (f->time_m & 63) << 5 |
                                      ((f->time_s & 63) / 2));
}

// The name as the cabinet stores it (libmspack converts nothing).
std::string StoredName(const mscabd_file* f) {
    return f->filename ? f->filename : "";
}

} // namespace

// Works on a handle of its own, so the positions of libmspack's open files are not disturbed. Out
// may hold some of the indexes when the result is false, so callers must not use it then.
bool TFdiContext::ReadFolderIndexes(const char* File, std::int64_t Base, std::vector<std::uint16_t>& Out) {
    Out.clear();
    const TCabHandle h = Open(File, kCabOpenRead, 0, Pv);
    if (h == -1) return false;
    // Closes the handle on each of the return paths below.
    struct TCloser {
        TFdiContext* c;
        TCabHandle h;
        ~TCloser() { c->Close(h, c->Pv); }
    } closer{this, h};
    std::uint8_t head[36];
    if (Seek(h, static_cast<long>(Base), 0, Pv) != Base || Read(h, head, sizeof head, Pv) != sizeof head)
        return false;
    // Offsets in the header count from the start of the cabinet, not of the file. Base is
    // therefore added before seeking, which matters when the cabinet sits inside a larger file.
    const std::uint32_t coffFiles = Le32(head + 16);
    const std::uint16_t cFiles = Le16(head + 28);
    if (Seek(h, static_cast<long>(Base + coffFiles), 0, Pv) != Base + coffFiles) return false;
    // The records, read in chunks: 16 fixed bytes, then the name up to its NUL.
    std::vector<std::uint8_t> buf(65536);
    // The bytes from at up to have are read but not yet consumed.
    std::size_t have = 0;
    std::size_t at = 0;
    // Makes n bytes available at position at. When they are not there yet, the unread rest slides
    // to the front and one read fills the space behind it, so pointers into buf do not survive a
    // call. A failed read adds nothing and shows up as too few bytes.
    auto need = [&](std::size_t n) {
        if (have - at >= n) return true;
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        at = 0;
        const unsigned got = Read(h, buf.data() + have, static_cast<unsigned>(buf.size() - have), Pv);
        if (got != static_cast<unsigned>(-1)) have += got;
        return have - at >= n;
    };
    for (std::uint32_t i = 0; i < cFiles; ++i) {
        // 273 bytes hold the fixed part and a name of up to 256 bytes with its NUL. Near the end
        // of the file fewer may remain, so 17 are enough to go on: the fixed part and at least one
        // byte of name.
        if (!need(16 + 257) && !need(17)) return false;
        Out.push_back(Le16(buf.data() + at + 8));
        at += 16;
        // The search stays within bytes really read and within the longest name allowed; no NUL
        // there means a malformed record.
        const std::size_t limit = std::min<std::size_t>(have - at, 257);
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(buf.data() + at, 0, limit));
        if (!nul) return false;
        // Steps over the NUL to the next record: with the name "a.txt" a record takes 16 + 6 = 22
        // bytes.
        at = static_cast<std::size_t>(nul - buf.data()) + 1;
    }
    return true;
}

bool TFdiContext::Copy(const char* Cabinet, const char* Path, PFNFDINOTIFY Notify, void* User) {
    if (!Cabinet || !Notify) return Fail(FDIERROR_CABINET_NOT_FOUND);
    std::string path = Path ? Path : "";
    // No separator is inserted, so Path has to end with one.
    const std::string full = path + Cabinet;
    mscabd_cabinet* cab = Cabd->open(Cabd, full.c_str());
    if (!cab) {
        const int err = Cabd->last_error(Cabd);
        // Only a file that does not begin with a cabinet is searched for one inside it, as in a
        // self-extracting program. Other errors are final.
        if (err != MSPACK_ERR_SIGNATURE) return Fail(FdiErrorOf(err));
        cab = Cabd->search(Cabd, full.c_str());
        if (!cab) {
            const int err2 = Cabd->last_error(Cabd);
            // A search that finds nothing returns null without setting an error.
            return Fail(err2 == MSPACK_ERR_OK ? FDIERROR_NOT_A_CABINET : FdiErrorOf(err2));
        }
    }
    // Appended cabinets are closed with the first; the names they were opened by live here.
    std::vector<std::unique_ptr<std::string>> names;
    // Declared after the path strings, so it is destroyed before them: libmspack keeps the name
    // pointers given to open and the cabinets must be closed while those are valid.
    struct TCabCloser {
        mscab_decompressor* d;
        mscabd_cabinet* cab;
        ~TCabCloser() { d->close(d, cab); }
    } closer{Cabd, cab};

    std::vector<std::uint16_t> index;
    if (!ReadFolderIndexes(full.c_str(), cab->base_offset, index)) return Fail(FDIERROR_CORRUPT_CABINET);
    std::size_t own = 0;
    for (mscabd_file* f = cab->files; f; f = f->next)
        ++own;
    // Indexes and files are paired by position, index[i] with the i-th entry of the list, so the
    // list must be at least as long as the records.
    if (own < index.size()) return Fail(FDIERROR_CORRUPT_CABINET);

    FDINOTIFICATION n;
    std::string nextName = FileNamePart(cab->nextname);
    std::string nextDisk = cab->nextinfo ? cab->nextinfo : "";
    char pathBuf[256] = {};
    // At most 255 bytes are copied into a zeroed buffer, so a longer path is cut but still
    // terminated.
    std::strncpy(pathBuf, path.c_str(), sizeof pathBuf - 1);
    n.psz1 = nextName.data();
    n.psz2 = nextDisk.data();
    n.psz3 = pathBuf;
    n.pv = User;
    n.setID = cab->set_id;
    n.iCabinet = cab->set_index;
    if (Notify(fdintCABINET_INFO, &n) == -1) return Fail(FDIERROR_USER_ABORT);

    // While this equals cab nothing has been joined yet; the copy loop relies on that to join the
    // set once.
    mscabd_cabinet* last = cab; // the last cabinet appended
    std::string lastPath = path;
    // Joins one or more following cabinets, asking the caller for each. On false the error is
    // already recorded, so the caller just returns.
    auto appendNext = [&]() -> bool {
        // The file goes on in the next cabinet(s) of the set (a set that never ends is cut).
        for (int joined = 0;; ++joined) {
            if (joined >= kMaxJoined) return Fail(FDIERROR_CORRUPT_CABINET);
            if (!(last->flags & MSCAB_HDR_NEXTCAB)) return Fail(FDIERROR_CORRUPT_CABINET);
            std::string name = FileNamePart(last->nextname);
            std::string disk = last->nextinfo ? last->nextinfo : "";
            char buf1[256] = {};
            char buf3[256] = {};
            std::strncpy(buf1, name.c_str(), sizeof buf1 - 1);
            std::strncpy(buf3, lastPath.c_str(), sizeof buf3 - 1);
            mscabd_cabinet* next = nullptr;
            int fdie = FDIERROR_NONE;
            // The caller gets three chances to supply the cabinet. After a failed open fdie says
            // so, and both buffers keep what the callback last wrote into them.
            for (int attempt = 0; attempt < 3 && !next; ++attempt) {
                FDINOTIFICATION nn;
                nn.psz1 = buf1;
                nn.psz2 = disk.data();
                nn.psz3 = buf3;
                nn.pv = User;
                nn.setID = last->set_id;
                nn.iCabinet = static_cast<std::uint16_t>(last->set_index + 1);
                nn.fdie = fdie;
                if (Notify(fdintNEXT_CABINET, &nn) == -1) return Fail(FDIERROR_USER_ABORT);
                // The callback may rewrite the name and the path in place, so the last byte is
                // zeroed again before they are read as strings.
                buf1[255] = buf3[255] = 0;
                // The answered name is reduced again, so a directory can be changed only through
                // the path buffer.
                const std::string fixed = FileNamePart(buf1);
                if (fixed.empty()) return Fail(FDIERROR_CABINET_NOT_FOUND);
                // Each string is allocated separately because libmspack holds on to its
                // characters: growth of the vector moves the pointers, not the text.
                names.push_back(std::make_unique<std::string>(std::string(buf3) + fixed));
                next = Cabd->open(Cabd, names.back()->c_str());
                if (!next) fdie = FDIERROR_CABINET_NOT_FOUND;
            }
            if (!next) return Fail(FDIERROR_CABINET_NOT_FOUND);
            std::vector<std::uint16_t> nextIndex;
            const bool read = ReadFolderIndexes(names.back()->c_str(), next->base_offset, nextIndex);
            if (!read || Cabd->append(Cabd, last, next) != MSPACK_ERR_OK) {
                // A cabinet that was not appended is not reached when the first one is closed, so
                // it is closed here.
                Cabd->close(Cabd, next);
                return Fail(read ? FDIERROR_WRONG_CABINET : FDIERROR_CORRUPT_CABINET);
            }
            last = next;
            // A path changed by the caller becomes the starting point for the cabinet after this
            // one. With a file spread over cabinets 1 to 3, the first record of cabinet 2 is
            // 0xFFFF and the loop goes round again; that of cabinet 3 is 0xFFFD and ends it.
            lastPath = buf3;
            // A file that also goes on past this cabinet needs the one after it too.
            if (nextIndex.empty() || nextIndex.front() != kContinuedPrevAndNext) return true;
        }
    };

    // The folder that goes on in the next cabinet: its decoder may read ahead into the next
    // cabinet even for the files before the cut, so the set is joined before any of them is
    // copied.
    const mscabd_folder* split = nullptr;
    {
        std::size_t k = 0;
        for (mscabd_file* f = cab->files; f && k < index.size(); f = f->next, ++k)
            if (index[k] == kContinuedToNext) split = f->folder;
    }

    mscabd_file* file = nullptr;
    // Appending also puts the files of later cabinets on the list. The bound is the first
    // cabinet's own record count, so those are not copied here.
    for (std::size_t i = 0; i < index.size(); ++i) {
        file = file ? file->next : cab->files;
        if (!file) return Fail(FDIERROR_CORRUPT_CABINET);
        std::string name = StoredName(file);
        FDINOTIFICATION fn;
        fn.psz1 = name.data();
        fn.pv = User;
        fn.cb = static_cast<long>(file->length);
        fn.date = DosDate(file);
        fn.time = DosTime(file);
        fn.attribs = static_cast<std::uint16_t>(file->attribs);
        fn.iFolder = index[i];
        // The beginning of such a file lies in an earlier cabinet, so it is only announced, with
        // that cabinet's name and disk, and never extracted.
        if (index[i] == kContinuedFromPrev || index[i] == kContinuedPrevAndNext) {
            std::string prevName = FileNamePart(cab->prevname);
            std::string prevDisk = cab->previnfo ? cab->previnfo : "";
            fn.psz2 = prevName.data();
            fn.psz3 = prevDisk.data();
            if (Notify(fdintPARTIAL_FILE, &fn) == -1) return Fail(FDIERROR_USER_ABORT);
            continue;
        }
        // The answer is -1 to abort, 0 to skip the file, or the handle that receives its data.
        const TCabHandle out = Notify(fdintCOPY_FILE, &fn);
        if (out == -1) return Fail(FDIERROR_USER_ABORT);
        if (out == 0) continue;
        // The set is joined only when a file of the split folder is really wanted, so skipping
        // those files never asks the caller for another cabinet.
        if (split && last == cab && file->folder == split) {
            if (!appendNext()) return false;
            // Appending relinks libmspack's lists: find the entry again by its place.
            file = cab->files;
            for (std::size_t k = 0; k < i && file; ++k)
                file = file->next;
            if (!file) return Fail(FDIERROR_CORRUPT_CABINET);
        }
        // Set just before extract, because SysOpen picks the handle up when libmspack opens
        // kOutputName, and cleared again right after it.
        Output = out;
        WriteAborted = false;
        const int err = Cabd->extract(Cabd, file, kOutputName);
        Output = -1;
        if (err != MSPACK_ERR_OK) return Fail(WriteAborted ? FDIERROR_USER_ABORT : FdiErrorOf(err));
        FDINOTIFICATION cn = fn;
        cn.hf = out;
        // In this notification cb is no longer the file size but a flag: 1 when the file is marked
        // to be run after extraction.
        cn.cb = (file->attribs & MSCAB_ATTRIB_EXEC) ? 1 : 0;
        // Unlike the other notifications, this one must be answered with exactly 1 to go on.
        if (Notify(fdintCLOSE_FILE_INFO, &cn) != 1) return Fail(FDIERROR_USER_ABORT);
    }
    return true;
}

// The ERF is not copied: the context keeps the pointer for later errors, so it must outlive the
// handle.
HFDI FDICreate(PFNFDIOPEN pfnopen, PFNFDIREAD pfnread, PFNFDIWRITE pfnwrite, PFNFDICLOSE pfnclose,
               PFNFDISEEK pfnseek, int, ERF* perf, void* pv) {
    if (perf) *perf = ERF{};
    if (!pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
        if (perf) {
            perf->erfOper = FDIERROR_ALLOC_FAIL;
            perf->fError = 1;
        }
        return nullptr;
    }
    // Checked before the function table is fetched, so a missing libmspack gives a null handle and
    // an error here.
    if (!CabinetLibraryAvailable()) {
        if (perf) {
            perf->erfOper = FDIERROR_ALLOC_FAIL;
            perf->fError = 1;
        }
        return nullptr;
    }
    auto c = std::make_unique<TFdiContext>();
    c->Sys.open = SysOpen;
    c->Sys.close = SysClose;
    c->Sys.read = SysRead;
    c->Sys.write = SysWrite;
    c->Sys.seek = SysSeek;
    c->Sys.tell = SysTell;
    c->Sys.message = SysMessage;
    c->Sys.alloc = SysAlloc;
    c->Sys.free = SysFree;
    c->Sys.copy = SysCopy;
    c->Open = pfnopen;
    c->Read = pfnread;
    c->Write = pfnwrite;
    c->Close = pfnclose;
    c->Seek = pfnseek;
    c->Erf = perf;
    c->Pv = pv;
    c->Mspack = &MspackLoader().Get();
    // The decompressor keeps the address of Sys, so the table is filled in first and the context
    // stays at one place on the heap.
    c->Cabd = c->Mspack->mspack_create_cab_decompressor(&c->Sys);
    if (!c->Cabd) {
        if (perf) {
            perf->erfOper = FDIERROR_ALLOC_FAIL;
            perf->fError = 1;
        }
        return nullptr;
    }
    // The caller owns the context until FDIDestroy.
    return c.release();
}

bool FDIIsCabinet(HFDI hfdi, TCabHandle hf, FDICABINETINFO* pfdici) {
    if (!hfdi || !pfdici) return false;
    // The header at the current position, else the first plausible one after it.
    const long start = hfdi->Seek(hf, 0, 1, hfdi->Pv);
    const long size = hfdi->Seek(hf, 0, 2, hfdi->Pv);
    if (start < 0 || size < 0 || hfdi->Seek(hf, start, 0, hfdi->Pv) != start)
        return hfdi->Fail(FDIERROR_NOT_A_CABINET);
    std::vector<std::uint8_t> buf(65536 + 36);
    long at = start;
    std::size_t have = 0;
    // At the top of each round at is the file offset of buf[0], and have counts the bytes kept
    // from the round before.
    while (at + 36 <= size) {
        const unsigned want = static_cast<unsigned>(buf.size() - have);
        const unsigned got = hfdi->Read(hf, buf.data() + have, want, hfdi->Pv);
        if (got == static_cast<unsigned>(-1)) return hfdi->Fail(FDIERROR_NOT_A_CABINET);
        have += got;
        if (have < 36) break;
        for (std::size_t i = 0; i + 36 <= have; ++i) {
            const std::uint8_t* h = buf.data() + i;
            if (std::memcmp(h, "MSCF", 4) != 0 || Le32(h + 4) != 0) continue;
            const std::uint32_t length = Le32(h + 8);
            // Four bytes of signature can occur by chance, so the length must cover a header and
            // fit in the file, the file records must start inside it and the major version must be
            // 1. The sum is taken in 64 bits so that a huge length cannot wrap.
            if (length < 36 ||
                static_cast<std::uint64_t>(at) + i + length > static_cast<std::uint64_t>(size) ||
                Le32(h + 16) >= length || h[25] != 1)
                continue;
            pfdici->cbCabinet = static_cast<long>(length);
            pfdici->cFolders = Le16(h + 26);
            pfdici->cFiles = Le16(h + 28);
            pfdici->setID = Le16(h + 32);
            pfdici->iCabinet = Le16(h + 34);
            const std::uint16_t flags = Le16(h + 30);
            pfdici->fReserve = (flags & MSCAB_HDR_RESV) != 0;
            pfdici->hasprev = (flags & MSCAB_HDR_PREVCAB) != 0;
            pfdici->hasnext = (flags & MSCAB_HDR_NEXTCAB) != 0;
            return true;
        }
        if (got == 0) break;
        // Keep the last 35 bytes: a header may straddle the chunks.
        const std::size_t keep = 35;
        std::memmove(buf.data(), buf.data() + have - keep, keep);
        // A full buffer of 65572 bytes was tested at starts 0 to 65536. Moving on by 65537 makes
        // the next start the first untested one, with no gap and no repeat.
        at += static_cast<long>(have - keep);
        have = keep;
    }
    return hfdi->Fail(FDIERROR_NOT_A_CABINET);
}

// The error record is cleared first, so after a call it describes that call alone.
bool FDICopy(HFDI hfdi, const char* pszCabinet, const char* pszCabPath, int, PFNFDINOTIFY pfnfdin,
             void* pvUser) {
    if (!hfdi) return false;
    if (hfdi->Erf) *hfdi->Erf = ERF{};
    return hfdi->Copy(pszCabinet, pszCabPath, pfnfdin, pvUser);
}

bool FDIDestroy(HFDI hfdi) {
    if (!hfdi) return false;
    delete hfdi;
    return true;
}

bool CabinetLibraryAvailable(std::string* Why) {
    return MspackLoader().Available(Why);
}

void ReopenCabinetLibraryForTests(const char* Soname) {
    MspackLoader().ReopenForTests(Soname);
}

} // namespace kv::platform
