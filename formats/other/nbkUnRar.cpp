/*
 * Reads RAR archives through the unrar library, whose calls go through function pointers that can
 * be switched to failing placeholders. An extraction walks the archive twice: CalcVolumeSize lists
 * it, counting the selected entries and adding up their sizes, then ExtractFile opens it again and
 * processes entry by entry. The library writes plain files itself, while for other targets it
 * hands the data to CallbackProc, which also reports progress and answers requests for volumes and
 * passwords. CallbackProc finds its reader through the global Me, so Me must be set before a walk
 * starts and one reader can work at a time. Listing runs the first walk alone, on a private reader
 * whose values the walker at the end copies into the lister.
 */
#include "formats/other/nbkUnRar.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

// Placeholders bound when the library is missing.
unrar::RARHANDLE PlaceholderOpen(unrar::RAROpenArchiveDataEx* Data) {
    // Callers judge an open by OpenResult, not by the handle, so the failure has to be stored
    // here; the null handle tells them there is nothing to close.
    if (Data) Data->OpenResult = unrar::ERAR_EOPEN;
    return nullptr;
}
int PlaceholderClose(unrar::RARHANDLE) {
    return 0;
}
int PlaceholderReadHeader(unrar::RARHANDLE, unrar::RARHeaderDataEx*) {
    return unrar::ERAR_BAD_DATA;
}
int PlaceholderProcess(unrar::RARHANDLE, int, const wchar_t*, const wchar_t*) {
    return unrar::ERAR_BAD_ARCHIVE;
}
void PlaceholderSetCallback(unrar::RARHANDLE, unrar::UNRARCALLBACK, std::intptr_t) {}

constexpr std::uint32_t kHeadSplitAfter = 0x02;
constexpr std::uint32_t kHeadEncrypted = 0x04;
constexpr std::uint32_t kHeadDirectory = 0xE0;
constexpr std::uint32_t kHeadUnicode = 0x200;
constexpr std::uint32_t kHostUnix = 3;
// ProcessOp's operation that passes over the current entry without decoding it.
constexpr int kPassOver = 100;
// Why an encrypted entry or an archive with encrypted names cannot be read.
constexpr const char* kEncryptedRarReason = "encrypted RAR data cannot be decrypted by this program";

// The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 16 give 4294967312.
std::int64_t Wide64(unsigned low, unsigned high) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

bool IsFolderHeader(const unrar::RARHeaderDataEx& h) {
    // All three bits must be set: flags of 0x60 hold only two of them and do not mark a folder.
    return (h.HeadFlags & kHeadDirectory) == kHeadDirectory;
}

// Closes a library handle when the walk ends, however it ends.
class THandleCloser {
public:
    // Made only after OpenResult has been checked; the failing paths before that close the handle
    // themselves.
    explicit THandleCloser(unrar::RARHANDLE h) : fHandle(h) {}
    ~THandleCloser() {
        if (fHandle) RARCloseArchive(fHandle);
    }
    THandleCloser(const THandleCloser&) = delete;
    THandleCloser& operator=(const THandleCloser&) = delete;

private:
    unrar::RARHANDLE fHandle;
};

// size counts wide characters and includes the terminator: with a size of 5, "secret" is cut to
// "secr". A missing buffer or a size of zero is left alone.
void CopyWideOut(wchar_t* buf, std::intptr_t size, const std::string& text) {
    if (!buf || size <= 0) return;
    const std::wstring w = unrar::Utf8ToWide(text);
    const std::size_t n = std::min<std::size_t>(w.size(), static_cast<std::size_t>(size) - 1);
    std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), buf);
    buf[n] = L'\0';
}

} // namespace

TRAROpenArchiveEx RAROpenArchiveEx = unrar::RAROpenArchiveEx;
TRARCloseArchive RARCloseArchive = unrar::RARCloseArchive;
TRARReadHeaderEx RARReadHeaderEx = unrar::RARReadHeaderEx;
TRARProcessFileW RARProcessFileW = unrar::RARProcessFileW;
TRarSetCallback RarSetCallback = unrar::RARSetCallback;
bool IsUNRARDLLAvailable = true;
// The reader CallbackProc works on, whatever user data was registered with the library.
TUnRar* Me = nullptr;

// The five pointers change together, so that one walk never mixes library and placeholder calls.
// Switch only between walks: a handle opened by the library would otherwise be passed to
// PlaceholderClose, which does not release it.
void SetUnRarLibraryMissing(bool Missing) {
    IsUNRARDLLAvailable = !Missing;
    RAROpenArchiveEx = Missing ? PlaceholderOpen : unrar::RAROpenArchiveEx;
    RARCloseArchive = Missing ? PlaceholderClose : unrar::RARCloseArchive;
    RARReadHeaderEx = Missing ? PlaceholderReadHeader : unrar::RARReadHeaderEx;
    RARProcessFileW = Missing ? PlaceholderProcess : unrar::RARProcessFileW;
    RarSetCallback = Missing ? PlaceholderSetCallback : unrar::RARSetCallback;
}

// The header belongs to the reader, not to a walk, because CallbackProc reads its checksum and
// name while the library is working.
TUnRar::TUnRar() : fHeader(std::make_unique<unrar::RARHeaderDataEx>()) {
    std::memset(fHeader.get(), 0, sizeof(unrar::RARHeaderDataEx));
    ConfirmOverwrites = false;
    CreateStoredDirs = false;
    OverwriteMode = omOverwrite;
    RestoreFileAttr = true;
    UseStoredDirs = true;
}

TUnRar::~TUnRar() {
    // Once Me is null, CallbackProc answers -1 instead of reaching into a destroyed reader. If
    // another reader has taken over Me, it is left in place.
    if (Me == this) Me = nullptr;
}

std::int32_t TUnRar::RARGetDllVersion() const {
    return IsUNRARDLLAvailable ? unrar::RARGetDllVersion() : -1;
}

// Maps the library's codes to the engine's. Zero means there is no counterpart, and ProcessOp then
// raises no error though it still returns the failure.
std::int32_t TUnRar::OutProcessFileError(int Error) {
    switch (Error) {
    case unrar::ERAR_END_ARCHIVE: return kErrEofNotFound;
    case unrar::ERAR_NO_MEMORY: return kErrOutOfMemory;
    case unrar::ERAR_BAD_DATA: return kErrBadBlock;
    case unrar::ERAR_BAD_ARCHIVE:
    case unrar::ERAR_UNKNOWN_FORMAT: return kErrArcTypeForOperation;
    case unrar::ERAR_EOPEN: return kErrOpen;
    case unrar::ERAR_ECREATE:
    case unrar::ERAR_EWRITE: return kErrWrite;
    case unrar::ERAR_ECLOSE: return kErrClose;
    case unrar::ERAR_EREAD: return kErrRead;
    case unrar::ERAR_UNKNOWN: return kErrBrokenChain;
    case unrar::ERAR_MISSING_PASSWORD: return kErrInvalidPassword;
    default: return 0;
    }
}

// Processes the current entry, which also moves the library on to the next header. Operations 0
// and 1 decode without writing a file, the data going through CallbackProc; 2 lets the library
// write the file; kPassOver skips it. Other values call nothing and come back as ERAR_BAD_DATA.
int TUnRar::ProcessOp(unrar::RARHANDLE Handle, int Op) {
    int result = unrar::ERAR_BAD_DATA;
    if (Op == 0 || Op == 1) {
        result = RARProcessFileW(Handle, unrar::RAR_TEST, nullptr, nullptr);
    } else if (Op == 2) {
        // The file goes below the target as its relative name; a name chosen elsewhere (a
        // rename) goes into its own folder.
        std::string base;
        std::string name = fFileName;
        // With fExtractDir "/out/", the name "/out/a/b.txt" splits into "/out/" and "a/b.txt". A
        // name elsewhere, such as "/tmp/new.txt", splits at its last slash, and a bare "new.txt"
        // gets "." as its folder.
        if (!fExtractDir.empty() && name.rfind(fExtractDir, 0) == 0 && name.size() > fExtractDir.size()) {
            base = fExtractDir;
            name = name.substr(fExtractDir.size());
        } else {
            const auto slash = name.find_last_of('/');
            base = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
            name = slash == std::string::npos ? name : name.substr(slash + 1);
            if (!base.empty()) _ForceDirectories(base);
        }
        // A folder's name may end in a slash; "docs/" is passed on as "docs".
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        // The wide strings need names of their own: the library is given pointers into them, and
        // they must live until the call returns.
        const std::wstring wbase = unrar::Utf8ToWide(base);
        const std::wstring wname = unrar::Utf8ToWide(name);
        result = RARProcessFileW(Handle, unrar::RAR_EXTRACT, wbase.c_str(), wname.c_str());
    } else if (Op == kPassOver) {
        result = RARProcessFileW(Handle, unrar::RAR_SKIP, nullptr, nullptr);
    }
    if (result == unrar::ERAR_MISSING_PASSWORD) {
        // The library layer decrypts nothing: no password would be the right one.
        RaiseErrorStr(ActualFileName, kEncryptedRarReason, VolumeName, kErrUnsupportedEncryption);
    } else if (result != 0) {
        const std::int32_t code = OutProcessFileError(result);
        if (code != 0) RaiseErrorStr(ActualFileName, "", VolumeName, code);
    }
    return result;
}

// Returns the number of selected entries, not a size. The sizes go into fNextVolSize, which
// CallbackProc uses for progress, and into the two totals.
std::int32_t TUnRar::CalcVolumeSize(const std::string& ArchiveName) {
    Offset = OffsetStart;
    std::int32_t counter = 0;
    std::int32_t result = 0;
    fNextVolSize = 0;
    unrar::RAROpenArchiveDataEx od;
    const std::wstring wname = unrar::Utf8ToWide(ArchiveName);
    std::vector<char> comment(32768);
    od.ArcNameW = wname.c_str();
    // This list mode also returns the header of each part of a split entry, which the sum in
    // RarPackedSize needs.
    od.OpenMode = unrar::RAR_OM_LIST_INCSPLIT;
    od.CmtBuf = comment.data();
    od.CmtBufSize = static_cast<unsigned>(comment.size());
    unrar::RARHANDLE h = RAROpenArchiveEx(&od);
    if (od.OpenResult != 0) {
        RaiseErrorStr(ArchiveName, "", VolumeName, OutProcessFileError(static_cast<int>(od.OpenResult)));
        if (h) RARCloseArchive(h);
        return 0;
    }
    THandleCloser closer(h);
    RarSetCallback(h, CallbackProc, reinterpret_cast<std::intptr_t>(&ArchiveMode));
    FileIndex = 0;
    RarPackedSize = 0;
    unrar::RARHeaderDataEx& hdr = *fHeader;
    std::memset(&hdr, 0, sizeof hdr);
    int read = 0;
    try {
        while ((read = RARReadHeaderEx(h, &hdr)) == 0) {
            const std::int64_t packed = Wide64(hdr.PackedSize, hdr.PackedSizeHigh);
            const std::int64_t unpacked = Wide64(hdr.UnpackedSize, hdr.UnpackedSizeHigh);
            RarPackedSize += packed;
            // A part that continues in the next volume only adds its packed size; the entry is
            // counted and reported once, at its last part. Parts of 1000, 1000 and 500 bytes are
            // reported as one entry with 2500 packed bytes.
            if (hdr.HeadFlags & kHeadSplitAfter) {
                if (ProcessOp(h, 1) != 0) break;
                continue;
            }
            ++counter;
            if (counter % 1000 == 0) Application_ProcessMessages();
            ++FileIndex;
            if (GetCancel()) break;
            const bool folder = IsFolderHeader(hdr);
            // On a Unix host FileAttr holds the file mode, not DOS attributes, so only the folder
            // bit is translated.
            if (hdr.HostOS == kHostUnix)
                ExternalAttr = (hdr.FileAttr & kUnixModeDirectory) ? kAttrDirectory : kAttrNormal;
            else
                ExternalAttr = hdr.FileAttr;
            // The header flags can mark a folder that the attributes do not, so the bit is added
            // here. RarMethodName shows "<Dir>" by this field.
            RarFileAttr = folder ? (ExternalAttr | kAttrDirectory) : ExternalAttr;
            std::string name = unrar::WideToUtf8(hdr.FileNameW);
            // A folder is matched against the patterns, and reported, with a trailing slash.
            if (folder && (name.empty() || name.back() != '/')) name += '/';
            if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
                ++result;
                if (OnRead) {
                    if (OnReadBegin) OnReadBegin(this);
                    fFileName = name;
                    ActualFileName = name;
                    Date = nbkConvertDate(hdr.FileDate);
                    fVersionMadeBy = static_cast<std::uint16_t>(hdr.UnpVer);
                    MinVersion = 0;
                    CRC = hdr.CRC32;
                    Encrypted = hdr.HeadFlags & kHeadEncrypted;
                    wCompressionMethod = static_cast<std::uint16_t>(hdr.CompressType);
                    sCompressionMethod = GetCompressMethodStr(wCompressionMethod, 0);
                    PackedSize = RarPackedSize;
                    UnpackedSize = unpacked;
                    Ratio = static_cast<std::uint8_t>(CalcRatio(static_cast<std::uint64_t>(unpacked),
                                                                static_cast<std::uint64_t>(RarPackedSize)));
                    // A run for names alone fills NameList and does not call OnRead, though the
                    // begin and end handlers still run.
                    if (nbkOps == opFileOnly) {
                        if (NameList) NameList->push_back(name);
                    } else if (!folder || ShowEmptyDirs) {
                        // counter numbers every entry, selected or not: if only the third entry
                        // matches, OnRead gets 3.
                        OnRead(this, Offset, counter);
                    }
                    if (OnReadEnd) OnReadEnd(this);
                } else if (nbkOps == opFileOnly && NameList) {
                    NameList->push_back(name);
                }
                fNextVolSize += unpacked;
                TotalPackedSize += packed;
                TotalUnpackedSize += unpacked;
            }
            // Starts the sum afresh for the next entry; this line is not reached for a part that
            // continues.
            RarPackedSize = 0;
            // The archive is open for listing, so this only moves on to the next header.
            ProcessOp(h, 1);
            // Offset is an estimate that takes a header as 32 bytes plus the name: 1000 packed
            // bytes and a five-byte name move it on by 1037.
            Offset += packed + static_cast<std::int64_t>(name.size()) + 32;
        }
    } catch (const E_RAISE&) {
        // Reported already.
    }
    // read still holds the code that ended the loop. The normal end, ERAR_END_ARCHIVE, raises
    // nothing.
    if (read == unrar::ERAR_BAD_DATA) RaiseErrorStr(ArchiveName, "", VolumeName, kErrBadFileHeader);
    if (read == unrar::ERAR_MISSING_PASSWORD)
        RaiseErrorStr(ArchiveName, kEncryptedRarReason, VolumeName, kErrUnsupportedEncryption);
    return result;
}

void TUnRar::ExtractFile(const std::string& ArchiveName) {
    fNextVolSize = 0;
    ProgressPosUnpacked = 0;
    Count = 0;
    // Without a selected entry the archive is not opened a second time.
    if (CalcVolumeSize(ArchiveName) == 0) return;
    SetCancel(false);
    // Files are written by the library; every other target takes the data through the
    // callback (a file to run lands in the private folder the pipeline chose).
    ArchiveMode = WriteMethod == faFile ? 0 : 1;
    fVolNum = -1;
    VolumeName = fArchiveFile;
    unrar::RAROpenArchiveDataEx od;
    const std::wstring wname = unrar::Utf8ToWide(ArchiveName);
    od.ArcNameW = wname.c_str();
    // A handle opened for listing cannot extract, hence the second open.
    od.OpenMode = unrar::RAR_OM_EXTRACT;
    unrar::RARHANDLE h = RAROpenArchiveEx(&od);
    if (od.OpenResult != 0) {
        if (h) RARCloseArchive(h);
        RaiseError(ArchiveName, "", VolumeName, OutProcessFileError(static_cast<int>(od.OpenResult)));
        return;
    }
    THandleCloser closer(h);
    RarSetCallback(h, CallbackProc, reinterpret_cast<std::intptr_t>(&ArchiveMode));
    // This must be the reader's own header, not a local one, as CallbackProc looks at it during
    // the calls below.
    unrar::RARHeaderDataEx& hdr = *fHeader;
    std::memset(&hdr, 0, sizeof hdr);
    std::int32_t passed = 0;
    int read = 0;
    // The cancel flag is tested before the read, so after a cancel read keeps the 0 of the last
    // good header and no header error is raised below.
    while (!GetCancel() && (read = RARReadHeaderEx(h, &hdr)) == 0) {
        const std::int64_t unpacked = Wide64(hdr.UnpackedSize, hdr.UnpackedSizeHigh);
        Bytes_To_Go = unpacked;
        UnpackedSize = unpacked;
        PackedSize = Wide64(hdr.PackedSize, hdr.PackedSizeHigh);
        if (++passed % 1000 == 0) Application_ProcessMessages();
        // While this is 0, CallbackProc neither counts nor writes data. It changes only for an
        // entry that is really extracted.
        FileMode = 0;
        ActualFileName = unrar::WideToUtf8(hdr.FileNameW);
        const bool folder = IsFolderHeader(hdr);
        // A name meant for the disk goes through SetFilename, which may refuse it and leave
        // fFileName empty. Other targets keep the stored name as it is.
        if (WriteToFile())
            SetFilename(ActualFileName);
        else
            fFileName = ActualFileName;
        // For a Unix host the low 16 bits of the mode go into the high half, above the DOS
        // attribute: mode 0x81A4 gives 0x81A40000 with the archive bit added.
        const std::uint32_t attr =
            hdr.HostOS == kHostUnix ? ((hdr.FileAttr & kUnixModeDirectory) ? kAttrDirectory : kAttrArchive) |
                                          ((hdr.FileAttr & 0xFFFF) << 16)
                                    : hdr.FileAttr;
        Encrypted = hdr.HeadFlags & kHeadEncrypted;
        EntryDosDate = hdr.FileDate;
        std::string selectName = ActualFileName;
        if (folder && CreateStoredDirs) selectName += '/';
        const bool selected = CheckWildCard2(this, selectName, FileSpec(), RecurseDirs, ExcludeSpec());
        int result = 0;
        if (folder || !selected) {
            if (folder && selected && CreateStoredDirs && WriteToFile() && !fFileName.empty()) {
                // Counted before the attempt and taken back on failure. The outcome does not go
                // into result, so a folder that cannot be made does not end the walk.
                ++Count;
                FileMode = 2;
                if (ProcessOp(h, 2) != 0) --Count;
            } else {
                result = ProcessOp(h, kPassOver);
            }
        } else if (fFileName.empty()) {
            // A refused name (reported by SetFilename).
            result = ProcessOp(h, kPassOver);
        } else {
            // A name flagged as Unicode needs no OEM translation. The setting is switched off for
            // this entry alone and restored below.
            const bool savedOem = TranslateOemChar;
            if (hdr.HeadFlags & kHeadUnicode) TranslateOemChar = false;
            if (doOnBegin(false)) {
                // Mode 0 makes the library write the file (operation 2). Mode 1 only has it decode
                // (operation 1), and CallbackProc writes the blocks to fOut.
                FileMode = ArchiveMode == 0 ? 2 : 1;
                fOut = nullptr;
                bool opened = true;
                if (ArchiveMode == 1) opened = Open_OutFile(fOut, fFileName, ActualFileName);
                Crc32Val = CRC_MASK;
                const std::uint32_t errorsBefore = fErrorsReported;
                // An entry whose output could not be opened is still passed over, because the
                // library must leave it before the next header can be read.
                result = opened ? ProcessOp(h, FileMode) : ProcessOp(h, kPassOver);
                // An entry that said why it failed reports no CRC failure besides.
                FailEntry(errorsBefore);
                // The library checked the data; a failed entry fails the end check.
                Crc32Val = opened && result == 0 ? hdr.CRC32 : hdr.CRC32 ^ 0x5A5A5A5Au;
                if (ArchiveMode == 1) CloseAndSetDate(fOut, fFileName, attr, hdr.FileDate);
                fOut = nullptr;
                // The header's checksum is compared with Crc32Val, which was set equal to it only
                // after success. On failure it was XORed with a nonzero constant, so the two
                // always differ.
                doOnEnd(32, hdr.CRC32); // a failed entry comes off Count there
            } else {
                result = ProcessOp(h, kPassOver);
            }
            TranslateOemChar = savedOem;
        }
        // Damaged data or a missing password spoils one entry, and the walk goes on. Other
        // failures, such as a write error or a volume that cannot be opened, would hit the
        // following entries as well.
        if (result != 0 && result != unrar::ERAR_BAD_DATA && result != unrar::ERAR_MISSING_PASSWORD) break;
    }
    if (read == unrar::ERAR_BAD_DATA) RaiseErrorStr(ArchiveName, "", VolumeName, kErrBadFileHeader);
}

void TUnRar::_Extract(TMStream32*&, TMStream32*) {
    // Needed before any walk, since CallbackProc refuses to work without a reader.
    Me = this;
    try {
        // The library that decodes entry data is opened here, the first time it is needed.
        std::string why;
        // If the library is marked as missing, the second test is not made and the error below
        // carries an empty reason.
        if (IsUNRARDLLAvailable && unrar::RARDataLibraryAvailable(&why))
            ExtractFile(VolumeName);
        else
            RaiseError(fArchiveFile, why, VolumeName, kErrUnrarLoad);
    } catch (const E_RAISE&) {
        // Reported already.
    }
}

// Called by the library in the middle of its own calls. A return of -1 makes it give up the
// current operation, and 0 lets it go on.
int TUnRar::CallbackProc(unsigned Msg, std::intptr_t, std::intptr_t P1, std::intptr_t P2) {
    TUnRar* me = Me;
    if (!me) return -1;
    try {
        switch (Msg) {
        case unrar::UCM_CHANGEVOLUME: {
            auto* buf = reinterpret_cast<char*>(P1);
            if (!buf) return -1;
            // Offsets are counted from the start of each volume.
            me->Offset = me->OffsetStart;
            // The length is bounded by the buffer's size, so a name that fills it without a NUL is
            // not read past its end.
            me->VolumeName.assign(buf, strnlen(buf, unrar::kRarVolNameSize));
            if (!me->GetNextVolume(me->VolumeName, me->fVolNum)) return -1;
            // GetNextVolume may have changed the name, so it is copied back, cut to leave room for
            // the NUL. An empty name stops the library.
            const std::size_t n = std::min(me->VolumeName.size(), unrar::kRarVolNameSize - 1);
            std::memcpy(buf, me->VolumeName.data(), n);
            buf[n] = '\0';
            return n == 0 ? -1 : 0;
        }
        case unrar::UCM_PROCESSDATA: {
            if (me->GetCancel()) return -1;
            // ExtractFile sets the counter to 0, so the first block loads it with the total that
            // CalcVolumeSize left in fNextVolSize.
            if (me->ProgressPosUnpacked <= 0) {
                me->RarTotalSize = me->fNextVolSize;
                me->ProgressPosUnpacked = me->RarTotalSize;
            }
            if (me->FileMode != 0) {
                if (me->fNextVolSize > 0) {
                    // For an entry of 5000 bytes, a first block of 4096 leaves 904 to go, and 4096
                    // is reported as done. Once fNextVolSize has run down to zero, progress is no
                    // longer reported.
                    me->Bytes_To_Go -= P2;
                    me->fNextVolSize -= P2;
                    me->ProgressPosUnpacked -= P2;
                    me->doBranchProgress(
                        static_cast<std::uint64_t>(std::max<std::int64_t>(me->RarTotalSize, 0)),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(me->UnpackedSize, 0)),
                        static_cast<std::uint64_t>(
                            std::max<std::int64_t>(me->UnpackedSize - me->Bytes_To_Go, 0)));
                }
                if (me->ArchiveMode == 1 && me->fHeader->CRC32 != CRC_MASK && P2 > 0) {
                    auto* data = reinterpret_cast<std::uint8_t*>(P1);
                    // Fewer bytes written than given stops the library, so the entry ends as
                    // failed.
                    if (me->ExtractWriteBlock(me->fOut, data, false, 0, static_cast<std::int32_t>(P2),
                                              dtData) != static_cast<std::int32_t>(P2))
                        return -1;
                }
            }
            // Asked again because the progress call or the write may have set the flag since the
            // first test.
            return me->GetCancel() ? -1 : 0;
        }
        case unrar::UCM_NEEDPASSWORDW: {
            auto* buf = reinterpret_cast<wchar_t*>(P1);
            if (!me->OnGetPassword) {
                me->RaiseErrorStr(me->ActualFileName, "", me->VolumeName, kErrInvalidPassword);
                return 0;
            }
            // A password known from before, or from an earlier answer, is used without asking.
            if (!me->Password().empty()) {
                CopyWideOut(buf, P2, me->Password());
                return 0;
            }
            // Asked once per operation, whatever the answer.
            if (me->fPasswordAsked) return 0;
            me->fPasswordAsked = true;
            me->ActualFileName = unrar::WideToUtf8(me->fHeader->FileNameW);
            std::string password = me->Password();
            bool tryAgain = true;
            // These only fill the handler's parameters; nothing here reads them after the call.
            TSeedKeyRecord headerKeys = StartingHeadKeys();
            TSeedKeyRecord dataKeys = StartingDataKeys();
            me->OnGetPassword(me, me->ActualFileName, password, headerKeys, dataKeys, tryAgain);
            if (!tryAgain) return 0;
            // Kept for the rest of the operation, so the next request is answered by the test
            // above without the handler.
            me->SetPassword(password);
            CopyWideOut(buf, P2, password);
            return 0;
        }
        default: return 0;
        }
    } catch (...) {
        // Nothing may cross the library's frames.
        return -1;
    }
}

void RarGetList(TZipCommon& Lister, TStringList* NameList) {
    if (!IsUNRARDLLAvailable) {
        try {
            Lister.RaiseError(Lister.ArchiveFile(), "", Lister.VolumeName, kErrUnrarLoad);
        } catch (const E_RAISE&) {
        }
        Lister.Count = 0;
        return;
    }
    try {
        TUnRar reader;
        // CalcVolumeSize registers CallbackProc, which needs this reader. Its destructor clears Me
        // again when the block ends.
        Me = &reader;
        reader.SetArchiveFile(Lister.ArchiveFile());
        reader.VolumeName = Lister.ArchiveFile();
        // A value other than 0 and 1, so CallbackProc writes no data.
        reader.ArchiveMode = 3;
        reader.SetFileSpec(Lister.FileSpec());
        reader.SetExcludeSpec(Lister.ExcludeSpec());
        reader.OnGetPassword = Lister.OnGetPassword;
        // The reader passes itself as Sender, which the walker's wrapper relies on to copy the
        // values. OnReadBegin and OnReadEnd are not handed over, as the wrapper calls the lister's
        // own and they would run twice.
        reader.OnRead = Lister.OnRead;
        reader.OnElapsedTime = Lister.OnElapsedTime;
        reader.ShowEmptyDirs = Lister.ShowEmptyDirs;
        reader.OnNextVolume = Lister.OnNextVolume;
        reader.OnError = Lister.OnError;
        reader.OffsetStart = std::max<std::int64_t>(Lister.fOffsetStart, 0);
        reader.nbkOps = Lister.nbkOps;
        reader.NameList = NameList;
        // Sharing the flag lets a cancel of the lister stop this walk.
        reader.pCancel = Lister.pCancel;
        Lister.Count = reader.CalcVolumeSize(reader.VolumeName);
        Lister.TotalUnpackedSize = reader.TotalUnpackedSize;
        Lister.TotalPackedSize = reader.TotalPackedSize;
    } catch (const E_RAISE&) {
    }
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// RarGetList reports each entry from its own reader; the lister passes the entry on as its own
// (the reader's values copied into the lister, OnReadBegin and OnReadEnd around OnRead), so a
// handler sees every format the same way.

namespace {

class TRarNorbeckWalker : public INorbeckWalker {
public:
    // The whole listing happens in here. OnRead and the selection are replaced for its duration
    // and put back on both ways out, so the caller finds the lister's settings unchanged.
    void Setup(TNorbeck& L) override {
        const TOnRead outer = L.OnRead;
        if (outer) {
            // The original handler is captured by value, since L.OnRead holds this wrapper while
            // the walk runs.
            L.OnRead = [&L, outer](TObject* Sender, std::int64_t Offset, std::int32_t Filenum) {
                // Values are copied only from another reader; if the sender is the lister itself,
                // they are already in place.
                if (auto* r = dynamic_cast<TZipCommon*>(Sender); r && r != &L) {
                    L.SetFilename(r->FileName());
                    L.Date = r->Date;
                    L.CRC = r->CRC;
                    L.Encrypted = r->Encrypted;
                    L.PackedSize = r->PackedSize;
                    L.UnpackedSize = r->UnpackedSize;
                    L.Ratio = r->Ratio;
                    L.wCompressionMethod = r->wCompressionMethod;
                    L.sCompressionMethod = r->sCompressionMethod;
                    L.ExternalAttr = r->ExternalAttr;
                    L.InternalAttr = r->InternalAttr;
                    L.fVersionMadeBy = r->fVersionMadeBy;
                    L.MinVersion = r->MinVersion;
                }
                // The same estimate of a header as in CalcVolumeSize: a five-byte name gives 37.
                L.RecSize = static_cast<std::uint16_t>(32 + L.FileName().size());
                L.NoteReported();
                if (L.OnReadBegin) L.OnReadBegin(&L);
                outer(&L, Offset, Filenum);
                if (L.OnReadEnd) L.OnReadEnd(&L);
            };
        }
        // An empty selection selects every entry.
        const TStringList spec = L.FileSpec();
        if (spec.empty()) L.SetFileSpec({"*"});
        try {
            RarGetList(L, L.nbkOps == opFileOnly ? L.zFilesList : nullptr);
        } catch (...) {
            L.OnRead = outer;
            L.SetFileSpec(spec);
            throw;
        }
        L.OnRead = outer;
        L.SetFileSpec(spec);
        L.fRecordSize = 32;
        // Moves the position to the end, as Setup has reported every entry and there are no
        // records left to step through.
        L.fOffsetStart = L.fOffsetEnd;
    }

    // Nothing remains to be read record by record, so the lister is stopped at once.
    void doProcRecord(TNorbeck& L) override { L.Stop(); }
    std::int64_t FillEntry(TNorbeck& L) override { return L.fOffsetStart; }
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeRarNorbeckWalker() {
    return std::make_unique<TRarNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of RAR

namespace {

std::string RarMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    // The method is a character, not a number: '3' picks the fourth name, "Normal". Anything
    // outside '0' to '5' gives an empty name, and a folder is recognised before the method is
    // looked at.
    static const char* const kNames[] = {"Stored", "Fastest", "Fast", "Normal", "Good", "Best"};
    if (Entry.RarFileAttr & kAttrDirectory) return "<Dir>";
    return Method >= '0' && Method <= '5' ? kNames[Method - '0'] : "";
}

} // namespace

namespace {

// Every RAR archive begins with the marker "Rar!" (then 0x1A 0x07 and a version byte).
constexpr unsigned char kRarMark[4] = {'R', 'a', 'r', '!'};

TArcType RarSignatureBid(TSignatureProbe& Probe) {
    if (std::memcmp(Probe.Word, kRarMark, 4) != 0) return atNA;
    // The same marker behind a program stub means a self-extracting archive.
    return Probe.Stub ? atRarExe : atRar;
}

TSearchAnswer RarSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    // The marker must lie wholly inside the block, which is tested before the comparison reads it:
    // in a block of 512 bytes, position 509 would need byte 513 and is passed.
    if (Probe.At + 4 > Probe.Len || std::memcmp(Probe.Block + Probe.At, kRarMark, 4) != 0) return saPass;
    // A marker at the very start is a plain archive; further in, something precedes it and it is
    // taken as self-extracting.
    Type = Probe.Offset == 0 ? atRar : atRarExe;
    Start = Probe.Offset;
    return saFound;
}

} // namespace

const TEngineFormat& RarEngineFormat() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atRar, atRarExe};
        f.MethodName = RarMethodName;
        f.VolumeLetter = 'r';
        f.SignatureBid = RarSignatureBid;
        // The first byte of kRarMark; the two must change together.
        f.SearchLead = 'R';
        f.SearchBid = RarSearchBid;
        return f;
    }();
    return format;
}

} // namespace kv
