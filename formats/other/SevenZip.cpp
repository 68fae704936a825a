// TSevenZip: format choice, loading the library, opening, listing, extracting and
// testing, with the open and extract callbacks the library calls.
#include "formats/other/SevenZip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/myfiles.h"
#include "engine/nbkBase.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatView.h"
#include "formats/other/SevenZipCallbacks.h"
#include "platform/SafePath.h"

namespace kv {

using namespace sz;

std::atomic<TSevenZip*> ME{nullptr};

// ---------------------------------------------------------------- one operation at a time

TOperationGuard::TOperationGuard(TSevenZip* component) : fComponent(component) {
    TSevenZip* expected = nullptr;
    if (ME.compare_exchange_strong(expected, component)) {
        fOwner = true;
    } else if (expected != component) {
        fBusy = true;
        return;
    }
    ++component->fDepth;
}

TOperationGuard::~TOperationGuard() {
    if (fBusy) return;
    if (--fComponent->fDepth == 0 && fOwner) ME.store(nullptr);
}

// ---------------------------------------------------------------- small routines

bool issevenzipext(const std::string& ext) {
    return SevenZipOpensByName(ext);
}

std::string AppendDirTail(const std::string& path) {
    return _AppendDirTail(path);
}

std::string WideExcludeFileDriveAndRootDir(const std::string& FileName) {
    std::size_t i = 0;
    while (i < FileName.size() && FileName[i] == '/')
        ++i;
    return FileName.substr(i);
}

bool StringMatchesMask(const std::string& text, const std::string& mask) {
    // Iterative matcher: '*' any run (shortest first, with backtracking), '?' one
    // character or the end of the text.
    std::size_t t = 0, m = 0, starM = std::string::npos, starT = 0;
    while (true) {
        if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starT = t;
            continue;
        }
        if (m < mask.size() && mask[m] == '?') {
            if (t >= text.size()) return true;
            ++t;
            ++m;
            continue;
        }
        if (m < mask.size() && t < text.size() && mask[m] == text[t]) {
            ++t;
            ++m;
            continue;
        }
        if (m == mask.size() && t == text.size()) return true;
        if (starM == std::string::npos || starT >= text.size()) return false;
        m = starM + 1;
        t = ++starT;
    }
}

bool FilenameMatchesMask(const std::string& name, const std::string& mask) {
    if (mask.empty()) return false;
    if (mask.back() == '/') {
        const std::string folder = mask.substr(0, mask.size() - 1);
        return name == folder || name.rfind(mask, 0) == 0;
    }
    if (mask.find_first_of("*?") == std::string::npos) return name == mask;
    const std::size_t ns = name.find_last_of('/');
    const std::size_t ms = mask.find_last_of('/');
    const std::string nameDir = ns == std::string::npos ? std::string() : name.substr(0, ns + 1);
    const std::string maskDir = ms == std::string::npos ? std::string() : mask.substr(0, ms + 1);
    if (nameDir.rfind(maskDir, 0) != 0) return false;
    std::string last = ns == std::string::npos ? name : name.substr(ns + 1);
    if (last.find('.') == std::string::npos) last += '.';
    return StringMatchesMask(last, ms == std::string::npos ? mask : mask.substr(ms + 1));
}

namespace {

std::string frmt(std::uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string s;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

std::string fdatetime(std::int64_t unixNs) {
    const time_t t = static_cast<time_t>(unixNs / 1000000000);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char buf[64];
    return std::strftime(buf, sizeof buf, "%x %H:%M", &tm) ? std::string(buf) : std::string();
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// File-time ticks (100 ns since 1601) between 1601 and 1970.
constexpr std::int64_t kFileTimeEpoch = 116444736000000000LL;

std::string LowerExt(const std::string& name) {
    return _LowerCase(_ExtractFileExt(name));
}

// The archive's file name without its last extension ("x.tar.bz2" gives "x.tar").
std::string BaseNameOf(const std::string& archiveName) {
    const std::string n = _ExtractFileName(archiveName);
    const std::size_t dot = n.find_last_of('.');
    return dot == std::string::npos ? std::string() : n.substr(0, dot);
}

bool IsSingleStream(std::int32_t t) {
    return t == szLzma || t == szGZip || t == szBZip2 || t == szZ || t == szZstd || t == szBase64;
}

// Single-stream formats whose one item is always named after the archive.
bool SingleStreamNamedByArchive(std::int32_t t) {
    return t == szLzma || t == szBZip2 || t == szZ || t == szZstd || t == szBase64;
}

} // namespace

std::int64_t FileTimeToUnixNs(const FILETIME& ft) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - kFileTimeEpoch) * 100;
}

FILETIME UnixNsToFileTime(std::int64_t ns) {
    const auto ticks = static_cast<std::uint64_t>(ns / 100 + kFileTimeEpoch);
    return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

// ---------------------------------------------------------------- component

TSevenZip::TSevenZip() {
    DLLDir = ProgramDir();
    FArcGuid = MakeHandlerCLSID(kHandler7z);
    OFS = new TOutFileStream(this);
    IFS = new TInFileStream(this);
}

TSevenZip::~TSevenZip() {
    if (ME.load() == this) ME.store(nullptr);
    Close();
}

void TSevenZip::StreamVolumeEvent(std::uint8_t mode, const std::string& fileName) {
    if (!OnBegin) return;
    bool proceed = true;
    OnBegin(this, mode, fileName, std::string(), proceed);
}

void TSevenZip::SetFileName(const std::string& X) {
    fFilename = X;
    fWindow = false; // a window belongs to the file it was set for
    const std::string ext = LowerExt(X);
    const std::string lowerName = _LowerCase(X);
    auto digitsAt = [&](std::size_t from) {
        return ext.size() == from + 2 && std::isdigit(static_cast<unsigned char>(ext[from])) &&
               std::isdigit(static_cast<unsigned char>(ext[from + 1]));
    };
    // Names the library takes that no row of the format table lists.
    struct TExtraName {
        const char* ext;
        std::int32_t type;
    };
    static const TExtraName kExtraNames[] = {{".xpi", szZip}, {".ar", szDeb}, {".b64", szBase64}};
    FArcType = sz7z;
    std::uint8_t handler = kHandler7z;
    if (ext.size() > 3 && ext.compare(0, 2, ".r") == 0 && digitsAt(2)) {
        FArcType = szRar;
        handler = kHandlerRar;
    }
    if (ext.size() > 3 && ext.compare(0, 2, ".z") == 0 && digitsAt(2)) {
        FArcType = szZip;
        handler = kHandlerZip;
    }
    if (ext.size() > 4 && ext.compare(0, 3, ".zx") == 0 && digitsAt(3)) {
        FArcType = szZip;
        handler = kHandlerZip;
    }
    // The format number of the table's row for the name.
    if (const TFormatRow* row = FormatForExt(ext); row && row->SevenZipType >= 0) {
        FArcType = row->SevenZipType;
        handler = SevenZipHandlerOf(FArcType);
    }
    for (const TExtraName& extra : kExtraNames) {
        if (ext == extra.ext) {
            FArcType = extra.type;
            handler = SevenZipHandlerOf(FArcType);
        }
    }
    if (ext == ".001" && lowerName.find(".zip") != std::string::npos) {
        FArcType = szZip;
        handler = kHandlerZip;
    }
    if (Offset > 0 && !fWindow) {
        FArcType = szXz;
        handler = kHandlerXz;
    }
    FArcGuid = MakeHandlerCLSID(handler);
}

void TSevenZip::SetArchiveWindow(std::int32_t type, std::int64_t offset, std::int64_t size) {
    fWindow = true;
    Offset = offset;
    MySize = size;
    FArcType = type;
    FArcGuid = MakeHandlerCLSID(type == szZip ? kHandlerZip : kHandler7z);
}

bool TSevenZip::MakeHandler() {
    archive.Reset();
    fLibraryError.clear();
    if (T7zLibrary::Load(DLLDir) != TLoadResult::Loaded) {
        fLibraryError = T7zLibrary::LastError();
        return false;
    }
    void* p = nullptr;
    if (T7zLibrary::CreateObject(FArcGuid, IID_IInArchive, &p) != S_OK || !p) {
        fLibraryError = "The 7-Zip library has no handler for this format";
        return false;
    }
    *archive.Out() = static_cast<IInArchive*>(p);
    return true;
}

bool TSevenZip::RecognisedHandler(std::int32_t& type, std::uint8_t& handler) const {
    // Formats the engine does not know, by their leading bytes.
    struct TSig {
        const char* bytes;
        std::size_t length;
        std::int32_t type;
    };
    static const TSig kSignatures[] = {
        {"7z\xBC\xAF\x27\x1C", 6, sz7z},
        {"\xFD"
         "7zXZ\0",
         6, szXz},
        {"\x28\xB5\x2F\xFD", 4, szZstd},
        {"!<arch>\n", 8, szDeb},
    };
    TArcType found = atNA;
    try {
        TZipCommon recogniser;
        found = recogniser.GetArcType(fFilename);
    } catch (...) {
        found = atNA;
    }
    const GUID tried = FArcGuid;
    // A type the engine recognises: the library's format of its row in the format table (Base64
    // text, which shares its row with uuencoded text, the library reads as Base64).
    const TFormatRow* row = FormatForType(found);
    const std::int32_t recognised = found == atB64 ? szBase64 : row ? row->SevenZipType : -1;
    if (recognised >= 0) {
        if (MakeHandlerCLSID(SevenZipHandlerOf(recognised)) == tried) return false;
        type = recognised;
        handler = SevenZipHandlerOf(type);
        return true;
    }
    char head[8] = {};
    TInFile f;
    std::uint32_t got = 0;
    if (!f.Open(fFilename) || !f.Read(head, sizeof head, got)) return false;
    for (const TSig& sig : kSignatures) {
        if (got < sig.length || std::memcmp(head, sig.bytes, sig.length) != 0) continue;
        if (MakeHandlerCLSID(SevenZipHandlerOf(sig.type)) == tried) return false;
        type = sig.type;
        handler = SevenZipHandlerOf(type);
        return true;
    }
    return false;
}

bool TSevenZip::OpenArchive(bool useexist) {
    TOperationGuard guard(this);
    if (guard.Busy()) return false;
    FCancel = false;
    bool triedContent = false;
    while (true) {
        if (!useexist && !triedContent) {
            Close();
            if (!MakeHandler()) return false;
            struct stat st {};
            if (::stat(fFilename.c_str(), &st) != 0) return true; // ready for a new archive
        } else if (!archive) {
            return false;
        }
        SpanSize = 0;
        if (LowerExt(fFilename) == ".001") {
            struct stat st {};
            if (::stat(fFilename.c_str(), &st) == 0) SpanSize = st.st_size;
        }
        IFS = new TInFileStream(this);
        IFS->VolumeSize = SpanSize;
        IFS->MyOffset = Offset;
        IFS->MySize = MySize;
        bool open = IFS->Open(fFilename, vsmNone);
        if (open) {
            TComPtr<TArchiveOpenCallback> callback(new TArchiveOpenCallback(this));
            fEncFileNames.clear();
            const std::uint64_t maxCheck = 5000000;
            // Only a successful Open counts: a handler whose Open failed still answers an
            // item count, but extracting through it crashes inside the library.
            open = archive->Open(IFS.Get(), &maxCheck, callback.Get()) == S_OK;
        }
        if (!open) {
            bool retry = false;
            const std::string ext = LowerExt(fFilename);
            if (ext == ".exe" && !fWindow && FArcType == sz7z && FArcGuid == MakeHandlerCLSID(kHandler7z)) {
                FArcGuid = MakeHandlerCLSID(kHandlerNsis);
                FArcType = szNsis;
                retry = true;
            } else if (FArcType == szIso && FArcGuid == MakeHandlerCLSID(kHandlerUdf)) {
                FArcGuid = MakeHandlerCLSID(kHandlerIso);
                retry = true;
            } else if (FArcType == szIso && FArcGuid == MakeHandlerCLSID(kHandlerIso)) {
                FArcGuid = MakeHandlerCLSID(kHandlerFat);
                retry = true;
            }
            // Last, a misnamed file: the handler of the format its content shows.
            std::int32_t type = 0;
            std::uint8_t handler = 0;
            if (!retry && !triedContent && Offset <= 0) {
                triedContent = true;
                if (RecognisedHandler(type, handler)) {
                    FArcType = type;
                    FArcGuid = MakeHandlerCLSID(handler);
                    retry = true;
                }
            }
            if (retry) {
                IFS->Close();
                archive->Close();
                if (useexist || triedContent) {
                    // A reused handler cannot change its format: make the new one.
                    if (!MakeHandler()) return false;
                }
                continue;
            }
        }
        fIsOpen = open;
        FOldSolid = false;
        if (FArcType == sz7z && fIsOpen) {
            TPropVariant v;
            if (archive->GetArchiveProperty(kpidSolid, &v) == S_OK) {
                bool b = false;
                if (v.GetBool(b)) FOldSolid = b;
            } else {
                fIsOpen = false;
            }
        }
        FSolid = FOldSolid;
        if (IsSingleStream(FArcType)) SingleFile = true;
        if (!fIsOpen) IFS->Close();
        return fIsOpen;
    }
}

void TSevenZip::Close() {
    fIsOpen = false;
    fEncFileNames.clear();
    if (archive) archive->Close();
    archive.Reset();
    if (IFS) IFS->Close();
    IFS = new TInFileStream(this);
}

void TSevenZip::CLOSEDLL() {
    Close();
    T7zLibrary::Unload();
}

bool TSevenZip::CheckWildCard(const std::string& FileName) const {
    if (FileName.empty()) return false;
    for (const std::string& mask : FileSpec)
        if (FilenameMatchesMask(FileName, mask)) return true;
    return false;
}

std::uint32_t TSevenZip::ItemCount() const {
    std::uint32_t n = 0;
    if (archive && archive->GetNumberOfItems(&n) != S_OK) n = 0;
    return n;
}

bool TSevenZip::GetItem(std::uint32_t index, TSevenZipItem& item) const {
    if (!archive) return false;
    item = TSevenZipItem{};
    TPropVariant v;
    if (archive->GetProperty(index, kpidPath, &v) != S_OK) return false;
    item.Path = v.GetName();
    v.Clear();
    bool b = false;
    if (archive->GetProperty(index, kpidIsDir, &v) == S_OK && v.GetBool(b)) item.IsFolder = b;
    v.Clear();
    if (archive->GetProperty(index, kpidSize, &v) == S_OK) v.GetUInt64(item.Size);
    v.Clear();
    if (archive->GetProperty(index, kpidPackSize, &v) == S_OK) v.GetUInt64(item.PackedSize);
    v.Clear();
    std::uint64_t u = 0;
    if (archive->GetProperty(index, kpidAttrib, &v) == S_OK && v.GetUInt64(u))
        item.Attributes = static_cast<std::uint32_t>(u);
    v.Clear();
    if (archive->GetProperty(index, kpidMTime, &v) == S_OK && v.vt == VT_FILETIME)
        item.ModTime = FileTimeToUnixNs(v.filetime) / 1000000000;
    v.Clear();
    if (archive->GetProperty(index, kpidCRC, &v) == S_OK && v.GetUInt64(u)) {
        item.CRC = static_cast<std::uint32_t>(u);
        item.HasCRC = true;
    }
    v.Clear();
    if (archive->GetProperty(index, kpidEncrypted, &v) == S_OK && v.GetBool(b)) item.Encrypted = b;
    v.Clear();
    if (archive->GetProperty(index, kpidMethod, &v) == S_OK) item.Method = v.GetString();
    if (item.Attributes & kAttrDirectory) item.IsFolder = true;
    return true;
}

bool TSevenZip::StartExtracting(bool Busy) {
    if (Busy) {
        ErrorCode = 1;
        error = 1;
        ErrorMessage = "Another 7-Zip operation is running";
        return false;
    }
    OperationMode = TOperationMode::EXTRACT_MODE;
    FCancel = false;
    FLastCompleted = 0;
    SingleFile = false;
    error = 0;
    ErrorCode = 0;
    Written = 0;
    ItemFailure.clear();
    FCurFileName.clear();
    ErrorMessage.clear();
    return true;
}

std::int32_t TSevenZip::Extract() {
    TOperationGuard guard(this);
    if (!StartExtracting(guard.Busy())) return 1;
    if (!OpenArchive(false) || !fIsOpen) {
        ErrorCode = 1;
        error = 1;
        if (ErrorMessage.empty())
            ErrorMessage = fLibraryError.empty() ? "Cannot open archive " + fFilename : fLibraryError;
        return 1;
    }
    if (TComPtr<ISetProperties> props = QueryAs<ISetProperties>(archive.Get(), IID_ISetProperties)) {
        const wchar_t* names[] = {L"mt"};
        TPropVariant value;
        value.vt = VT_BSTR;
        value.bstrVal = T7zLibrary::AllocString(std::string("off"));
        props->SetProperties(names, &value, 1);
    }
    TComPtr<TArchiveExtractCallback> callback(new TArchiveExtractCallback(this, false));
    OFS = new TOutFileStream(this);
    if (!ExtractBaseDir.empty()) MyForceDirectories(ExtractBaseDir);

    std::vector<std::uint32_t> indices;
    bool all = FileSpec.empty();
    if (!all || FArcType == szBZip2) {
        if (FArcType == szLzma || FArcType == szRpm || FArcType == szVhd) {
            all = true;
        } else if (FArcType == szBZip2) {
            all = false;
            indices.push_back(0);
        } else {
            const std::uint32_t n = ItemCount();
            for (std::uint32_t i = 0; i < n; ++i) {
                TPropVariant v;
                if (archive->GetProperty(i, kpidPath, &v) == S_OK && CheckWildCard(v.GetName()))
                    indices.push_back(i);
            }
        }
    }
    HRESULT r = S_OK;
    if (all) {
        r = archive->Extract(nullptr, static_cast<std::uint32_t>(-1), 0, callback.Get());
    } else if (!indices.empty()) {
        r = archive->Extract(indices.data(), static_cast<std::uint32_t>(indices.size()), 0, callback.Get());
    }
    if (r != S_OK) {
        ErrorCode = r;
        ErrorMessage = "Error " + std::to_string(r) + " when extracting " + fFilename;
    }
    callback->CloseOutput();
    callback->ReportPendingFailure();
    callback->SetFolderTimes();
    Close();
    if (OnProgress && !FCancel) OnProgress(this, 100, 100, FCancel);
    if (error > 0) Password.clear();
    return r;
}

void TSevenZip::Test() {
    TOperationGuard guard(this);
    if (!StartExtracting(guard.Busy())) return;
    if (!OpenArchive(false) || !fIsOpen) {
        // An archive that does not even open has failed its test.
        ErrorCode = 1;
        error = 1;
        ErrorMessage = fLibraryError.empty() ? "Cannot open archive " + fFilename : fLibraryError;
        return;
    }
    TComPtr<TArchiveExtractCallback> callback(new TArchiveExtractCallback(this, true));
    const HRESULT r = archive->Extract(nullptr, static_cast<std::uint32_t>(-1), 1, callback.Get());
    if (r != S_OK) {
        ErrorCode = r;
        ErrorMessage = "Error " + std::to_string(r) + " when testing " + fFilename;
    }
    Close();
    if (OnProgress && !FCancel) OnProgress(this, 100, 100, FCancel);
    if (error > 0) Password.clear();
}

bool TSevenZip::IsSFXArchive(const std::string& filename) {
    TOperationGuard guard(this);
    if (guard.Busy()) return false;
    fFilename = filename;
    bool ok = OpenArchive(false) && fIsOpen;
    Close();
    if (!ok) {
        FArcType = szNsis;
        FArcGuid = MakeHandlerCLSID(kHandlerNsis);
        ok = OpenArchive(false) && fIsOpen;
        Close();
    }
    return ok;
}

// ---------------------------------------------------------------- open callback

HRESULT TArchiveOpenCallback::QueryInterface(const GUID& iid, void** object) noexcept {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IArchiveOpenCallback)
        return Answer(static_cast<IArchiveOpenCallback*>(this), object);
    if (iid == IID_ICryptoGetTextPassword) return Answer(static_cast<ICryptoGetTextPassword*>(this), object);
    return E_NOINTERFACE;
}

HRESULT TArchiveOpenCallback::CryptoGetTextPassword(BSTR* password) noexcept {
    return Guard([&]() -> HRESULT {
        if (!password) return E_INVALIDARG;
        *password = nullptr;
        std::string pw;
        if (fOwner->OnPassword) fOwner->OnPassword(fOwner, fOwner->FCurFileName, pw);
        fOwner->fEncFileNames = pw;
        if (!pw.empty()) *password = T7zLibrary::AllocString(pw);
        return S_OK;
    });
}

// ---------------------------------------------------------------- extract callback

namespace {

// The output of an item extracted to the component's OutputSink.
class TSinkOutStream final : public TComObject, public ISequentialOutStream {
public:
    explicit TSinkOutStream(const std::function<bool(const std::uint8_t*, std::size_t)>& sink)
        : fSink(sink) {}
    HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_ISequentialOutStream)
            return Answer(static_cast<ISequentialOutStream*>(this), object);
        return E_NOINTERFACE;
    }
    KV_SZ_REFCOUNT
    HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processedSize) noexcept override {
        return Guard([&]() -> HRESULT {
            if (processedSize) *processedSize = 0;
            if (size == 0) return S_OK;
            if (!data) return E_INVALIDARG;
            if (!fSink(static_cast<const std::uint8_t*>(data), size)) return E_FAIL;
            if (processedSize) *processedSize = size;
            return S_OK;
        });
    }

private:
    std::function<bool(const std::uint8_t*, std::size_t)> fSink;
};

} // namespace

HRESULT TArchiveExtractCallback::QueryInterface(const GUID& iid, void** object) noexcept {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IProgress || iid == IID_IArchiveExtractCallback)
        return Answer(static_cast<IArchiveExtractCallback*>(this), object);
    if (iid == IID_ICryptoGetTextPassword) return Answer(static_cast<ICryptoGetTextPassword*>(this), object);
    return E_NOINTERFACE;
}

HRESULT TArchiveExtractCallback::SetTotal(std::uint64_t total) noexcept {
    fOwner->FTotalSize = static_cast<std::int64_t>(total);
    return S_OK;
}

HRESULT TArchiveExtractCallback::SetCompleted(const std::uint64_t* completeValue) noexcept {
    return Guard([&]() -> HRESULT {
        if (!completeValue) return S_OK;
        TSevenZip& c = *fOwner;
        const auto done = static_cast<std::int64_t>(*completeValue);
        c.FCurFileSize += done - c.FLastCompleted;
        if (c.FCurFileSize > c.FTotalFileSize) c.FCurFileSize = c.FTotalFileSize;
        c.FLastCompleted = done;
        if (c.FTotalSize != 0 && c.FTotalFileSize != 0 && c.OnProgress) {
            const auto total =
                static_cast<std::uint8_t>(std::min<std::int64_t>(100, done * 100 / c.FTotalSize));
            const std::uint8_t file = c.SingleFile ? total
                                                   : static_cast<std::uint8_t>(std::min<std::int64_t>(
                                                         100, c.FCurFileSize * 100 / c.FTotalFileSize));
            c.OnProgress(&c, file, total, c.FCancel);
        }
        return c.FCancel ? E_ABORT : S_OK;
    });
}

void TArchiveExtractCallback::CloseOutput() {
    if (fOutput) fOutput->Close();
    fOutput.Reset();
    fSafe.Discard();
}

void TArchiveExtractCallback::ReportPendingFailure() {
    if (!fFailurePending) return;
    fFailurePending = false;
    TSevenZip& c = *fOwner;
    if (c.OnEnd) c.OnEnd(&c, c.FCurFileName, kResultNotWritten);
    c.ItemFailure.clear();
}

std::string SevenZipResultText(std::int32_t result) {
    switch (result) {
    case 0: return {};
    case 1: return "Unsupported compression method";
    case 2: return "Data error";
    case 3: return "CRC error";
    case 4: return "Data unavailable (a volume is missing)";
    case 5: return "Unexpected end of data";
    case 6: return "Data after the end of the payload";
    case 7: return "Not an archive";
    case 8: return "Headers error";
    case 9: return "Wrong password";
    case kResultNotWritten: return "Not written";
    default: return "Error " + std::to_string(result);
    }
}

void TArchiveExtractCallback::SetFolderTimes() {
    // Deepest first, so that setting a folder's time is not undone by its subfolders.
    std::sort(fFolders.begin(), fFolders.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [entry, time] : fFolders)
        SetSafeFolderTime(fBase, entry, time);
    fFolders.clear();
}

namespace {

bool WriteText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyData(int from, int to) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteText(to, std::string(buf, static_cast<std::size_t>(n)))) return false;
    }
}

} // namespace

bool TArchiveExtractCallback::FinishOutput() {
    TSevenZip& c = *fOwner;
    TOutFile& f = fOutput->File();
    const int fd = f.Handle();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_size == 0 && !fHardLink.empty()) {
        // A hard link carries no data of its own: it gets a copy of its file's, when that
        // file was extracted in this run.
        const auto it = fExtracted.find(fHardLink);
        if (it == fExtracted.end()) return false;
        const int in = OpenSafeExistingFile(fBase, it->second, O_RDONLY);
        if (in < 0) return false;
        const bool ok = CopyData(in, fd);
        ::close(in);
        if (!ok) return false;
    } else if (st.st_size == 0 && !fSymLink.empty()) {
        // A symbolic link becomes a regular file holding its target's text.
        if (!WriteText(fd, fSymLink)) return false;
    }
    const std::int32_t t = c.FArcType;
    const bool singleStream = t == szGZip || t == szBZip2 || t == szZ;
    // The mode the archive stores, else that of any new file (0666 less the umask).
    unsigned mode = 0666;
    if (!singleStream) {
        if (c.fPosixMode >= 0) {
            mode = static_cast<unsigned>(c.fPosixMode);
        } else if (c.fattr & kAttrUnixMode) {
            mode = (c.fattr >> 16) & 0777;
        } else if (c.fattr & kAttrReadOnly) {
            mode = 0444;
        }
    }
    ::fchmod(fd, SafeMode(mode));
    // A single stream keeps the time its header stores, when it stores one.
    if (!singleStream || c.fHasCurrentDate) f.SetTime(nullptr, &c.FCurrentDate);
    // Named while its descriptor is still open: until then the file has no name, and a run
    // killed half-way leaves nothing in the target.
    const bool committed = fSafe.Commit();
    fOutput->Close();
    if (!committed) return false;
    fExtracted[fPath] = fEntry;
    return true;
}

HRESULT TArchiveExtractCallback::GetStream(std::uint32_t index, ISequentialOutStream** outStream,
                                           std::int32_t askExtractMode) noexcept {
    return Guard([&]() -> HRESULT {
        if (!outStream) return E_INVALIDARG;
        *outStream = nullptr;
        CloseOutput();
        ReportPendingFailure();
        fItemFailed = false;
        fSymLink.clear();
        fHardLink.clear();
        TSevenZip& c = *fOwner;
        IInArchive* a = c.archive.Get();
        if (!a) return E_FAIL;
        const std::int32_t t = c.FArcType;

        TPropVariant v;
        std::string path;
        if (a->GetProperty(index, kpidPath, &v) == S_OK) path = v.GetName();
        v.Clear();
        bool isDir = false;
        if (t != szDmg && a->GetProperty(index, kpidIsDir, &v) == S_OK) v.GetBool(isDir);
        v.Clear();
        std::uint64_t u = 0;
        c.fattr = 0;
        if (a->GetProperty(index, kpidAttrib, &v) == S_OK && v.GetUInt64(u))
            c.fattr = static_cast<std::uint32_t>(u);
        v.Clear();
        c.fPosixMode = -1;
        if (a->GetProperty(index, kpidPosixAttrib, &v) == S_OK && v.GetUInt64(u))
            c.fPosixMode = static_cast<std::int32_t>(u & 07777);
        v.Clear();
        if (a->GetProperty(index, kpidSymLink, &v) == S_OK) fSymLink = v.GetName();
        v.Clear();
        if (a->GetProperty(index, kpidHardLink, &v) == S_OK) fHardLink = v.GetName();
        v.Clear();
        if (c.fattr & kAttrDirectory) isDir = true;
        if (t == szGZip || t == szNsis) isDir = false;
        std::uint64_t size = 0;
        if (a->GetProperty(index, kpidSize, &v) == S_OK) v.GetUInt64(size);
        v.Clear();
        if (t == szLzh) size &= 0xFFFFFFFFu;
        c.FTotalFileSize = static_cast<std::int64_t>(size);
        if (c.SingleFile) c.FTotalSize = static_cast<std::int64_t>(size);
        c.fHasCurrentDate = false;
        c.FCurrentDate = NowNs();
        if (a->GetProperty(index, kpidMTime, &v) == S_OK && v.vt == VT_FILETIME &&
            (v.filetime.dwLowDateTime | v.filetime.dwHighDateTime) != 0) {
            c.FCurrentDate = FileTimeToUnixNs(v.filetime);
            c.fHasCurrentDate = true;
        }
        v.Clear();
        c.FCurFileSize = 0;

        // The item's name.
        std::string name = path;
        if (!c.MyFileName.empty() || (c.Offset > 0 && !c.ArchiveWindow())) {
            name = c.MyFileName;
            isDir = false;
        }
        if (t == szGZip) {
            const std::size_t s = name.find_last_of("/\\");
            if (s != std::string::npos) name = name.substr(s + 1);
        }
        // A folder that names nothing below the target ("./" of a TAR made from a folder's
        // contents) is the target itself: nothing to do and no failure.
        std::vector<std::string> nameParts;
        if (isDir && name.find_first_not_of("./\\") == std::string::npos) return S_OK;
        if (name.empty() || SingleStreamNamedByArchive(t)) {
            name = BaseNameOf(c.Filename());
            isDir = false;
        }
        if (t == szRpm || t == szDeb) isDir = false;
        if (t == szRpm) {
            std::string ext;
            if (a->GetProperty(index, kpidExtension, &v) == S_OK) ext = v.GetString();
            v.Clear();
            name = BaseNameOf(c.Filename()) + "." + ext;
        }
        if (t == szVhd) name = "0.mbr";
        if (!c.FStartDir.empty() && askExtractMode == 0) {
            const std::string start = _AppendDirTail(c.FStartDir);
            // Entry names compare case-sensitively, as paths do here.
            if (name.rfind(start, 0) == 0) name = name.substr(start.size());
        }
        for (char& ch : name)
            if (ch == ':') ch = '_';

        // An item listed twice in a row under one name is written once; in a TAR a later
        // copy of a name is a newer version of that file and replaces the earlier one.
        if (name == fLastName && !name.empty() && t != szTar) return S_OK;
        fLastName = name;
        c.fCurFileName2 = name;
        c.FCurFileName = name;
        fPath = path;

        if (askExtractMode != 0 || c.FCancel) {
            if (fTestMode && !isDir && c.OnBegin) {
                bool proceed = true;
                c.OnBegin(&c, 1, frmt(size) + " bytes, " + fdatetime(c.FCurrentDate), name, proceed);
            }
            return S_OK;
        }
        if (c.OutputSink && !isDir) {
            TComPtr<TSinkOutStream> sink(new TSinkOutStream(c.OutputSink));
            *outStream = static_cast<ISequentialOutStream*>(sink.Get());
            sink->AddRef();
            return S_OK;
        }
        const std::string base = c.ExtractBaseDir;
        fBase = base;
        if (isDir) {
            if (c.UseFolderNames) {
                if (!ForceSafeDirectories(base, name)) {
                    ++c.error;
                    c.ItemFailure = "Error creating dir";
                    fItemFailed = fFailurePending = true;
                } else if (c.fHasCurrentDate) {
                    fFolders.emplace_back(name, c.FCurrentDate);
                }
            }
            return S_OK;
        }
        // Every name goes through the safe-path routine; without folder names only the
        // last part is used.
        std::string entry = name;
        if (!c.UseFolderNames) {
            if (SplitEntryName(name, nameParts)) entry = nameParts.back();
        }
        std::string target;
        if (!SafeEntryPath(base, entry, target) || SafeEntryState(base, entry) < 0) {
            // Absolute, climbing out, or reached through a link in the target: refused.
            ++c.error;
            fItemFailed = fFailurePending = true;
            c.ErrorMessage = "Unsafe name refused: " + name;
            c.ItemFailure = "Unsafe name refused";
            return S_OK;
        }
        c.FCurFileName = target;
        if (c.OnBegin) {
            bool proceed = true;
            const std::string sizeText =
                (t == szGZip || t == szBZip2) ? std::string("? bytes, ") : frmt(size) + " bytes, ";
            c.OnBegin(&c, 0, sizeText + fdatetime(c.FCurrentDate), target, proceed);
            // A handler that declines the item, or cancels, gets nothing written.
            if (!proceed || c.FCancel) return S_OK;
        }
        // Not replaced unless OnBegin removed it; a folder that became a link meanwhile is
        // refused like one found at the start.
        const int state = SafeEntryState(base, entry);
        if (state != 0) {
            if (state < 0) {
                ++c.error;
                c.ItemFailure = "Unsafe name refused";
                fItemFailed = fFailurePending = true;
            }
            return S_OK;
        }
        const int fd = fSafe.Open(base, entry, true);
        if (fd < 0) {
            ++c.error;
            c.ItemFailure = std::string("Error opening file: ") + std::strerror(errno);
            fItemFailed = fFailurePending = true;
            return S_OK;
        }
        fEntry = entry;
        fOutput = new TOutFileStream(&c);
        fOutput->Attach(fd);
        c.OFS = fOutput;
        c.LastFileName = target;
        *outStream = static_cast<ISequentialOutStream*>(fOutput.Get());
        fOutput->AddRef();
        return S_OK;
    });
}

HRESULT TArchiveExtractCallback::SetOperationResult(std::int32_t opRes) noexcept {
    return Guard([&]() -> HRESULT {
        TSevenZip& c = *fOwner;
        std::int32_t result = opRes;
        if (opRes != 0) {
            ++c.error;
        } else if (fItemFailed) {
            result = kResultNotWritten;
        } else if (fOutput && fOutput->IsOpen()) {
            // Only a complete item the library reports sound is put in place.
            if (FinishOutput()) {
                ++c.Written;
            } else {
                ++c.error;
                if (c.ItemFailure.empty()) c.ItemFailure = "Error writing to file";
                result = kResultNotWritten;
            }
        }
        CloseOutput();
        fItemFailed = fFailurePending = false;
        if (c.OnEnd) c.OnEnd(&c, c.FCurFileName, static_cast<std::uint8_t>(result));
        c.ItemFailure.clear();
        return S_OK;
    });
}

HRESULT TArchiveExtractCallback::CryptoGetTextPassword(BSTR* password) noexcept {
    return Guard([&]() -> HRESULT {
        if (!password) return E_INVALIDARG;
        *password = nullptr;
        std::string pw;
        if (fOwner->OnPassword) fOwner->OnPassword(fOwner, fOwner->FCurFileName, pw);
        if (!pw.empty()) *password = T7zLibrary::AllocString(pw);
        return S_OK;
    });
}

bool ListSevenZipEntries(const std::string& Archive, std::vector<TFormatEntry>& Entries) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(Archive, ec)) return false;
    TSevenZip z;
    z.SetFileName(Archive);
    if (!z.OpenArchive(false)) return false;
    for (std::uint32_t i = 0; i < z.ItemCount(); ++i) {
        TSevenZipItem item;
        if (!z.GetItem(i, item)) continue;
        TFormatEntry out;
        out.Name = item.Path;
        out.Folder = item.IsFolder;
        out.Encrypted = item.Encrypted;
        out.Size = static_cast<std::int64_t>(item.Size);
        out.PackedSize = static_cast<std::int64_t>(item.PackedSize);
        out.CRC = item.CRC;
        out.Attr = item.Attributes;
        Entries.push_back(std::move(out));
    }
    z.Close();
    return true;
}

} // namespace kv
