// The component-object interfaces between a file-manager host and the shell-extension library:
// result codes, class and interface identifiers, the base interface with reference counting,
// class factories, the data object that carries a selection in the file-drop format, the
// initialisation, context-menu, drop-target and persist-file interfaces, and the item-list
// form of a folder.
//
// This is the C++ ABI both sides are built with (the x86-64 System V ABI of g++): interfaces
// are classes of pure virtual functions without a virtual destructor, so the slot order of a
// table is the order written here. Strings that cross the boundary are UTF-16 (char16_t),
// except the verb and the command-string buffers of the context menu, which are narrow.
// Memory handed across (the file-drop block, item lists) comes from the C heap, so either
// side can free it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
// A success code of the null facility carrying Code (the context menu's identifier count).
inline constexpr HRESULT MAKE_HRESULT_SUCCESS(std::uint16_t code) {
    return static_cast<HRESULT>(code);
}

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
// "{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}": upper-case hexadecimal in braces.
std::string GuidToString(const GUID& guid);
// Reads the braced form (either letter case); false for anything else.
bool GuidFromString(const std::string& text, GUID& guid);

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IShellExtInit;
extern const IID IID_IContextMenu;
extern const IID IID_IDropTarget;
extern const IID IID_IPersist;
extern const IID IID_IPersistFile;
extern const IID IID_IDataObject;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Global memory: a block of the C heap that knows its size.
using HGLOBAL = void*;
HGLOBAL GlobalAlloc(std::size_t size);
std::size_t GlobalSize(HGLOBAL block);
void* GlobalLock(HGLOBAL block);
void GlobalUnlock(HGLOBAL block);
void GlobalFree(HGLOBAL block);

inline constexpr std::uint16_t CF_HDROP = 15;
inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD TYMED_HGLOBAL = 1;

struct FORMATETC {
    std::uint16_t cfFormat;
    void* ptd;
    DWORD dwAspect;
    std::int32_t lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown* pUnkForRelease;
};
// Frees the medium's block (or releases its owner) and clears it.
void ReleaseStgMedium(STGMEDIUM* medium);

class IDataObject : public IUnknown {
public:
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;

protected:
    ~IDataObject() = default;
};

// The file-drop block: a 20-byte header (offset of the file list, drop point x and y, the
// non-client flag, the wide flag), then each path in UTF-16 with its terminating zero and one
// more zero after the last.
using HDROP = HGLOBAL;
struct DROPFILES {
    DWORD pFiles;
    std::int32_t ptX;
    std::int32_t ptY;
    BOOL fNC;
    BOOL fWide;
};
static_assert(sizeof(DROPFILES) == 20);
HDROP MakeHDrop(const std::vector<std::u16string>& paths);
// The paths of a file-drop block. Everything is bounded by the block's size: a list that runs
// past it, a narrow list or a header that points outside gives false.
bool DragQueryFiles(HDROP drop, std::vector<std::u16string>& paths);

// An item list standing for a folder of the file system: one item holding the path in UTF-16
// with its zero, then a zero-length terminator. Size fields count bytes.
struct ITEMIDLIST {
    std::uint16_t cb; // bytes of the first item, this field included
};
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
// Null when Path does not fit an item (more than 32,000 code units).
PIDLIST_ABSOLUTE ILCreateFromPath(const std::u16string& path);
void ILFree(PIDLIST_ABSOLUTE list);
// The path of a list made by ILCreateFromPath; false for an empty or malformed list.
bool SHGetPathFromIDList(PCIDLIST_ABSOLUTE list, std::u16string& path);

// A registry key handle as the shell passes it to initialisation; the library does not use it.
using HKEY_HANDLE = void*;

class IShellExtInit : public IUnknown {
public:
    virtual HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY_HANDLE progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};

struct TMenu;
using HMENU = TMenu*;
using HWND = void*;

// The command the user chose. A verb whose value is below 65,536 is an offset from the first
// command identifier; any other is a pointer to a narrow text.
struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    const char* lpVerb;
    const char* lpParameters;
    const char* lpDirectory;
    std::int32_t nShow;
    DWORD dwHotKey;
    void* hIcon;
};
inline bool IS_INTRESOURCE(const char* verb) {
    return (reinterpret_cast<std::uintptr_t>(verb) >> 16) == 0;
}
inline const char* MAKEINTRESOURCE(UINT offset) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(offset));
}

inline constexpr UINT GCS_VERBA = 0;
inline constexpr UINT GCS_HELPTEXTA = 1;
inline constexpr UINT GCS_VALIDATEA = 2;
inline constexpr UINT GCS_UNICODE = 4;
inline constexpr UINT GCS_VERBW = 4;
inline constexpr UINT GCS_HELPTEXTW = 5;

class IContextMenu : public IUnknown {
public:
    virtual HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                     UINT flags) = 0;
    virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
    // Name is a narrow or (with GCS_UNICODE) a UTF-16 buffer of Size characters.
    virtual HRESULT GetCommandString(std::uintptr_t idCmd, UINT type, UINT* reserved, char* name,
                                     UINT size) = 0;

protected:
    ~IContextMenu() = default;
};

struct POINTL {
    std::int32_t x;
    std::int32_t y;
};

inline constexpr DWORD DROPEFFECT_NONE = 0;
inline constexpr DWORD DROPEFFECT_COPY = 1;

class IDropTarget : public IUnknown {
public:
    virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;

protected:
    ~IDropTarget() = default;
};

class IPersist : public IUnknown {
public:
    virtual HRESULT GetClassID(CLSID* classId) = 0;

protected:
    ~IPersist() = default;
};

class IPersistFile : public IPersist {
public:
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(const char16_t* fileName, DWORD mode) = 0;
    virtual HRESULT Save(const char16_t* fileName, BOOL remember) = 0;
    virtual HRESULT SaveCompleted(const char16_t* fileName) = 0;
    virtual HRESULT GetCurFile(char16_t** fileName) = 0;

protected:
    ~IPersistFile() = default;
};

// The four exports of an in-process server, as a host looks them up.
using TDllGetClassObject = HRESULT (*)(const CLSID& classId, const IID& iid, void** object);
using TDllCanUnloadNow = HRESULT (*)();
using TDllRegisterServer = HRESULT (*)();
using TDllUnregisterServer = HRESULT (*)();

// UTF-8 and UTF-16. A byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC80 + byte, so a name that is not UTF-8 survives the trip to UTF-16 and back; *Valid
// (when given) tells whether the input was valid. Utf16ToUtf8 turns such surrogates back
// into their byte and reports any lone surrogate as invalid.
std::u16string Utf8ToUtf16(const std::string& text, bool* valid = nullptr);
std::string Utf16ToUtf8(const std::u16string& text, bool* valid = nullptr);

} // namespace kv
