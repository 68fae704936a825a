// The outside 7-Zip library (7z.so) and the COM-style interfaces it speaks.
//
// The library is loaded at run time by absolute path and reached through its exported
// CreateObject; everything else goes through reference-counted objects whose method
// tables are laid out as below. The layouts follow the library's published Linux ABI:
//
//   - IUnknown has no virtual destructor (the library reports which form it was built
//     with; a library built with one is refused), so a method table starts
//     QueryInterface, AddRef, Release and the interface's own methods follow in order;
//   - HRESULT, PROPID and the counts are 32-bit; positions and sizes are 64-bit;
//   - wchar_t is 4 bytes (UTF-32); a BSTR points at the text, with its byte length in the
//     4 bytes before it; BSTRs and PROPVARIANTs are allocated and freed only by the
//     library's own SysAllocString, SysFreeString and VariantClear;
//   - paths inside archives come back with '/' as separator; 8-bit names inside archives
//     are read as UTF-8 (the library's switch for it is set when it is loaded).
//
// Objects of ours handed to the library derive from TComObject: they answer
// E_NOINTERFACE for interfaces they do not implement, and every method catches its own
// exceptions (Guard) so that none crosses into the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kv::sz {

static_assert(sizeof(wchar_t) == 4, "the library's text is UTF-32");

using HRESULT = std::int32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BSTR = wchar_t*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_UI8 = 21,
    VT_FILETIME = 64,
};

// Item and archive property ids of the library.
enum : PROPID {
    kpidPath = 3,
    kpidName = 4,
    kpidExtension = 5,
    kpidIsDir = 6,
    kpidSize = 7,
    kpidPackSize = 8,
    kpidAttrib = 9,
    kpidCTime = 10,
    kpidATime = 11,
    kpidMTime = 12,
    kpidSolid = 13,
    kpidEncrypted = 15,
    kpidCRC = 19,
    kpidIsAnti = 21,
    kpidMethod = 22,
    kpidPosixAttrib = 53,
    kpidSymLink = 54,
    kpidHardLink = 90,
};

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);

// The library's ids share one frame {23170F69-40C1-278A-xxxx-xxxxxxxxxxxx}.
constexpr GUID MakeIID(std::uint8_t group, std::uint8_t id) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
// Class id of a format handler: {23170F69-40C1-278A-1000-000110xx0000}.
constexpr GUID MakeHandlerCLSID(std::uint8_t xx) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, xx, 0x00, 0x00}};
}

constexpr GUID IID_IUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_ISequentialInStream = MakeIID(0x03, 0x01);
constexpr GUID IID_ISequentialOutStream = MakeIID(0x03, 0x02);
constexpr GUID IID_IInStream = MakeIID(0x03, 0x03);
constexpr GUID IID_IOutStream = MakeIID(0x03, 0x04);
constexpr GUID IID_IStreamGetSize = MakeIID(0x03, 0x06);
constexpr GUID IID_IProgress = MakeIID(0x00, 0x05);
constexpr GUID IID_ICryptoGetTextPassword = MakeIID(0x05, 0x10);
constexpr GUID IID_ICryptoGetTextPassword2 = MakeIID(0x05, 0x11);
constexpr GUID IID_ISetProperties = MakeIID(0x06, 0x03);
constexpr GUID IID_IArchiveOpenCallback = MakeIID(0x06, 0x10);
constexpr GUID IID_IArchiveExtractCallback = MakeIID(0x06, 0x20);
constexpr GUID IID_IInArchiveGetStream = MakeIID(0x06, 0x40);
constexpr GUID IID_IInArchive = MakeIID(0x06, 0x60);
constexpr GUID IID_IArchiveUpdateCallback = MakeIID(0x06, 0x80);
constexpr GUID IID_IOutArchive = MakeIID(0x06, 0xA0);

struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

struct PROPVARIANT {
    VARTYPE vt;
    std::uint16_t wReserved1;
    std::uint16_t wReserved2;
    std::uint16_t wReserved3;
    union {
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t hVal;
        std::uint64_t uhVal;
        VARIANT_BOOL boolVal;
        FILETIME filetime;
        BSTR bstrVal;
    };
};
static_assert(sizeof(PROPVARIANT) == 16);

// --- interfaces (method order is the library's) ---

struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** object) noexcept = 0;
    virtual std::uint32_t AddRef() noexcept = 0;
    virtual std::uint32_t Release() noexcept = 0;

protected:
    ~IUnknown() = default;
};

struct ISequentialInStream : IUnknown {
    virtual HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processedSize) noexcept = 0;

protected:
    ~ISequentialInStream() = default;
};

struct ISequentialOutStream : IUnknown {
    virtual HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processedSize) noexcept = 0;

protected:
    ~ISequentialOutStream() = default;
};

struct IInStream : ISequentialInStream {
    virtual HRESULT Seek(std::int64_t offset, std::uint32_t seekOrigin,
                         std::uint64_t* newPosition) noexcept = 0;

protected:
    ~IInStream() = default;
};

struct IOutStream : ISequentialOutStream {
    virtual HRESULT Seek(std::int64_t offset, std::uint32_t seekOrigin,
                         std::uint64_t* newPosition) noexcept = 0;
    virtual HRESULT SetSize(std::uint64_t newSize) noexcept = 0;

protected:
    ~IOutStream() = default;
};

struct IStreamGetSize : IUnknown {
    virtual HRESULT GetSize(std::uint64_t* size) noexcept = 0;

protected:
    ~IStreamGetSize() = default;
};

struct IInArchiveGetStream : IUnknown {
    virtual HRESULT GetStream(std::uint32_t index, ISequentialInStream** stream) noexcept = 0;

protected:
    ~IInArchiveGetStream() = default;
};

struct IProgress : IUnknown {
    virtual HRESULT SetTotal(std::uint64_t total) noexcept = 0;
    virtual HRESULT SetCompleted(const std::uint64_t* completeValue) noexcept = 0;

protected:
    ~IProgress() = default;
};

struct IArchiveOpenCallback : IUnknown {
    virtual HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) noexcept = 0;
    virtual HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) noexcept = 0;

protected:
    ~IArchiveOpenCallback() = default;
};

struct IArchiveExtractCallback : IProgress {
    virtual HRESULT GetStream(std::uint32_t index, ISequentialOutStream** outStream,
                              std::int32_t askExtractMode) noexcept = 0;
    virtual HRESULT PrepareOperation(std::int32_t askExtractMode) noexcept = 0;
    virtual HRESULT SetOperationResult(std::int32_t opRes) noexcept = 0;

protected:
    ~IArchiveExtractCallback() = default;
};

struct IArchiveUpdateCallback : IProgress {
    virtual HRESULT GetUpdateItemInfo(std::uint32_t index, std::int32_t* newData, std::int32_t* newProps,
                                      std::uint32_t* indexInArchive) noexcept = 0;
    virtual HRESULT GetProperty(std::uint32_t index, PROPID propID, PROPVARIANT* value) noexcept = 0;
    virtual HRESULT GetStream(std::uint32_t index, ISequentialInStream** inStream) noexcept = 0;
    virtual HRESULT SetOperationResult(std::int32_t operationResult) noexcept = 0;

protected:
    ~IArchiveUpdateCallback() = default;
};

struct ICryptoGetTextPassword : IUnknown {
    virtual HRESULT CryptoGetTextPassword(BSTR* password) noexcept = 0;

protected:
    ~ICryptoGetTextPassword() = default;
};

struct ICryptoGetTextPassword2 : IUnknown {
    virtual HRESULT CryptoGetTextPassword2(std::int32_t* passwordIsDefined, BSTR* password) noexcept = 0;

protected:
    ~ICryptoGetTextPassword2() = default;
};

struct IInArchive : IUnknown {
    virtual HRESULT Open(IInStream* stream, const std::uint64_t* maxCheckStartPosition,
                         IArchiveOpenCallback* openCallback) noexcept = 0;
    virtual HRESULT Close() noexcept = 0;
    virtual HRESULT GetNumberOfItems(std::uint32_t* numItems) noexcept = 0;
    virtual HRESULT GetProperty(std::uint32_t index, PROPID propID, PROPVARIANT* value) noexcept = 0;
    virtual HRESULT Extract(const std::uint32_t* indices, std::uint32_t numItems, std::int32_t testMode,
                            IArchiveExtractCallback* extractCallback) noexcept = 0;
    virtual HRESULT GetArchiveProperty(PROPID propID, PROPVARIANT* value) noexcept = 0;
    virtual HRESULT GetNumberOfProperties(std::uint32_t* numProps) noexcept = 0;
    virtual HRESULT GetPropertyInfo(std::uint32_t index, BSTR* name, PROPID* propID,
                                    VARTYPE* varType) noexcept = 0;
    virtual HRESULT GetNumberOfArchiveProperties(std::uint32_t* numProps) noexcept = 0;
    virtual HRESULT GetArchivePropertyInfo(std::uint32_t index, BSTR* name, PROPID* propID,
                                           VARTYPE* varType) noexcept = 0;

protected:
    ~IInArchive() = default;
};

struct IOutArchive : IUnknown {
    virtual HRESULT UpdateItems(ISequentialOutStream* outStream, std::uint32_t numItems,
                                IArchiveUpdateCallback* updateCallback) noexcept = 0;
    virtual HRESULT GetFileTimeType(std::uint32_t* type) noexcept = 0;

protected:
    ~IOutArchive() = default;
};

struct ISetProperties : IUnknown {
    virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                                  std::uint32_t numProps) noexcept = 0;

protected:
    ~ISetProperties() = default;
};

// --- the library ---

// The oldest library accepted: 25.01 (older ones write through symbolic links out of the
// target folder). Versions are major << 16 | minor.
constexpr std::uint32_t kMinLibraryVersion = (25u << 16) | 1u;
// Where the distribution's package installs the library.
inline constexpr const char* kPackageLibraryDir = "/usr/lib/p7zip";
inline constexpr const char* kLibraryFileName = "7z.so";

enum class TLoadResult { Loaded, Missing, NoExports, WrongInterface, TooOld };

// The process's one loaded library. Load tries, in order, ConfiguredDir (when not empty),
// the program folder and the package's folder, each by absolute path. The first library
// found decides: when it passes the checks it stays loaded until Unload or the process
// end, else it is refused (LastError tells why) and no other is tried.
class T7zLibrary {
public:
    static TLoadResult Load(const std::string& configuredDir);
    static bool IsLoaded();
    static void Unload();
    // Text of the last Load failure.
    static std::string LastError();
    static std::uint32_t Version();
    static std::string Path();

    static HRESULT CreateObject(const GUID& clsid, const GUID& iid, void** object);
    static BSTR AllocString(const std::wstring& text);
    static BSTR AllocString(const std::string& utf8);
    static void FreeString(BSTR text);
    static void ClearVariant(PROPVARIANT& value);
};

// UTF-8 <-> UTF-32 for names crossing to and from the library. Bytes that are not valid
// UTF-8, surrogates and values past U+10FFFF become U+FFFD, so nothing invalid ever
// reaches a file-system call.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(const std::wstring& text);

// Names of files crossing to and from the library, as the library's own programs map them: a
// byte that is not part of valid UTF-8 (a Latin-1 name from an old disk) becomes U+EF80..U+EFFF
// (U+EF00 + the byte) on the way in, and such a character becomes that byte again on the way
// out, so the name comes back byte for byte. The bytes so given back are 0x80..0xFF: never a
// separator or a NUL.
std::wstring NameToWide(const std::string& name);
std::string WideToName(const wchar_t* text);

// A PROPVARIANT that clears itself through the library.
class TPropVariant : public PROPVARIANT {
public:
    TPropVariant() : PROPVARIANT{} {}
    ~TPropVariant() { Clear(); }
    TPropVariant(const TPropVariant&) = delete;
    TPropVariant& operator=(const TPropVariant&) = delete;
    void Clear() { T7zLibrary::ClearVariant(*this); }
    // Readers that accept any of the integer forms the library uses.
    bool GetUInt64(std::uint64_t& out) const;
    bool GetBool(bool& out) const;
    std::string GetString() const;
    // A file's name (see NameToWide).
    std::string GetName() const;
};

// A BSTR we own until it is handed over (Detach) or we end.
class TBstr {
public:
    TBstr() = default;
    ~TBstr() { T7zLibrary::FreeString(fText); }
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
    BSTR* operator&() { return &fText; }
    BSTR Get() const { return fText; }
    BSTR Detach() {
        BSTR t = fText;
        fText = nullptr;
        return t;
    }

private:
    BSTR fText = nullptr;
};

// Runs F and turns any exception into E_FAIL, so that no exception leaves a method the
// library calls.
template <class F>
HRESULT Guard(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return E_FAIL;
    }
}

// Reference counting shared by the objects of ours handed to the library. Derived
// classes list their interfaces in QueryInterface through Answer.
class TComObject {
public:
    virtual ~TComObject() = default;
    std::uint32_t DoAddRef() noexcept { return ++fRefCount; }
    std::uint32_t DoRelease() noexcept {
        const std::uint32_t n = --fRefCount;
        if (n == 0) delete this;
        return n;
    }

protected:
    template <class I>
    static HRESULT Answer(I* self, void** object) noexcept {
        *object = self;
        self->AddRef();
        return S_OK;
    }

private:
    std::atomic<std::uint32_t> fRefCount{0};
};

// The IUnknown methods of a TComObject class; QueryInterface is written per class.
#define KV_SZ_REFCOUNT                                                                                       \
    std::uint32_t AddRef() noexcept override {                                                               \
        return DoAddRef();                                                                                   \
    }                                                                                                        \
    std::uint32_t Release() noexcept override {                                                              \
        return DoRelease();                                                                                  \
    }

// A counted reference to a library interface or to one of our objects.
template <class T>
class TComPtr {
public:
    TComPtr() = default;
    TComPtr(T* p) : fP(p) {
        if (fP) fP->AddRef();
    }
    TComPtr(const TComPtr& o) : TComPtr(o.fP) {}
    TComPtr(TComPtr&& o) noexcept : fP(o.fP) { o.fP = nullptr; }
    ~TComPtr() { Reset(); }
    TComPtr& operator=(TComPtr o) noexcept {
        std::swap(fP, o.fP);
        return *this;
    }
    void Reset() {
        if (fP) fP->Release();
        fP = nullptr;
    }
    // For out-parameters that hand over a reference already counted.
    T** Out() {
        Reset();
        return &fP;
    }
    T* Get() const { return fP; }
    T* operator->() const { return fP; }
    explicit operator bool() const { return fP != nullptr; }
    // Hands the reference out (the receiver owns it).
    T* Detach() {
        T* p = fP;
        fP = nullptr;
        return p;
    }

private:
    T* fP = nullptr;
};

// Asks Object for interface I; null when it has none.
template <class I, class U>
TComPtr<I> QueryAs(U* object, const GUID& iid) {
    TComPtr<I> out;
    if (object) {
        void* p = nullptr;
        if (object->QueryInterface(iid, &p) == S_OK && p) *out.Out() = static_cast<I*>(p);
    }
    return out;
}

} // namespace kv::sz
