#include "shellext/QXSHLEXT.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/Registry.h"
#include "shellext/DragDrop.h"
#include "shellext/Drop.h"
#include "shellext/FProc.h"
#include "shellext/QXSHLEXTUnit.h"
#include "shellext/SEstrings.h"

namespace kv::shellext {

const CLSID CLSID_ContextMenu = {
    0xE03D3E68, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};
const CLSID CLSID_DragDropContextMenu = {
    0xE03D3E69, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};
const CLSID CLSID_DropTarget = {0xE03D3E6A, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};

namespace {

std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};

// ---- class factories ----------------------------------------------------------------------

using TCreateObject = IUnknown* (*)();

// One factory per class, living as long as the library: its references are counted for the
// callers' sake but never free it, and holding one does not keep the library loaded (a
// server lock does).
class TClassFactory final : public IClassFactory {
public:
    TClassFactory(const CLSID& classId, const char* description, TCreateObject create)
        : fClassId(classId), fDescription(description), fCreate(create) {}

    const CLSID& ClassId() const { return fClassId; }
    const char* Description() const { return fDescription; }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++fRefCount; }
    ULONG Release() override { return fRefCount > 1 ? --fRefCount : 1; }

    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return GuardedCall([&]() -> HRESULT {
            IUnknown* created = fCreate();
            const HRESULT hr = created->QueryInterface(iid, object);
            created->Release(); // the object lives on only through the caller's reference
            return hr;
        });
    }

    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ++gLocks;
        } else {
            long current = gLocks.load();
            while (current > 0 && !gLocks.compare_exchange_weak(current, current - 1)) {
            }
        }
        return S_OK;
    }

private:
    CLSID fClassId;
    const char* fDescription;
    TCreateObject fCreate;
    std::atomic<ULONG> fRefCount{1};
};

IUnknown* NewContextMenu() {
    return static_cast<IShellExtInit*>(new TContextMenu());
}
IUnknown* NewDragDropContextMenu() {
    return static_cast<IShellExtInit*>(new TDragDropContextMenu());
}
IUnknown* NewDropTarget() {
    return static_cast<IDropTarget*>(new TDropTarget());
}

// The factories in the order of the classes.
TClassFactory* Factories() {
    static TClassFactory factories[] = {
        {CLSID_ContextMenu, "KavelinZip Shell Extensions", NewContextMenu},
        {CLSID_DragDropContextMenu, "KavelinZip Shell Extensions DragDrop Handler", NewDragDropContextMenu},
        {CLSID_DropTarget, "KavelinZip Shell Extensions Drop Handler", NewDropTarget},
    };
    return factories;
}
constexpr int kFactoryCount = 3;

// ---- library start ----------------------------------------------------------------------

std::once_flag gStarted;
std::string gModulePath;
std::string gOpenWithCaption;

std::string FindModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.empty() || path[0] != '/') {
        // A library loaded by a relative name: its absolute form (from the folder then current).
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
        path = resolved ? resolved.get() : std::string();
    }
    return path;
}

std::string ClassKey(const CLSID& classId) {
    return "\\CLSID\\" + GuidToString(classId);
}

} // namespace

TComObject::TComObject() {
    ++gObjects;
}

TComObject::~TComObject() {
    --gObjects;
}

ULONG TComObject::AddRefObject() {
    return ++fRefCount;
}

ULONG TComObject::ReleaseObject() {
    const ULONG left = --fRefCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TMenuHandlerObject::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IShellExtInit) {
        *object = static_cast<IShellExtInit*>(this);
    } else if (iid == IID_IContextMenu) {
        *object = static_cast<IContextMenu*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

long ServerObjectCount() {
    return gObjects;
}

long ServerLockCount() {
    return gLocks;
}

void LibraryStart() {
    std::call_once(gStarted, [] {
        Factories();
        gModulePath = FindModulePath();
        SelectLanguage(ModuleFolder());
        gOpenWithCaption = BuildOpenWithCaption();
    });
}

const std::string& ModulePath() {
    return gModulePath;
}

std::string ModuleFolder() {
    const std::size_t slash = gModulePath.find_last_of('/');
    return slash == std::string::npos ? std::string() : gModulePath.substr(0, slash + 1);
}

const std::string& OpenWithCaption() {
    return gOpenWithCaption;
}

HRESULT RegisterServer(const std::string& libraryPath) {
    if (libraryPath.empty() || libraryPath[0] != '/') return E_FAIL;
    try {
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        for (int i = 0; i < kFactoryCount; ++i) {
            const TClassFactory& factory = Factories()[i];
            if (!reg.OpenKey(ClassKey(factory.ClassId()), true)) return E_FAIL;
            reg.WriteString("", factory.Description());
            if (!reg.OpenKey(ClassKey(factory.ClassId()) + "\\InprocServer32", true)) return E_FAIL;
            reg.WriteString("", libraryPath);
            reg.CloseKey();
        }
        return S_OK;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

HRESULT UnregisterServer() {
    try {
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        for (int i = 0; i < kFactoryCount; ++i) {
            const std::string key = ClassKey(Factories()[i].ClassId());
            reg.DeleteKey(key + "\\InprocServer32");
            // The class key goes with it unless someone else keeps keys below it.
            if (reg.OpenKeyReadOnly(key)) {
                const bool others = reg.HasSubKeys();
                reg.CloseKey();
                if (!others) reg.DeleteKey(key);
            }
            if (reg.KeyExists(key + "\\InprocServer32")) return E_FAIL;
        }
        return S_OK;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

} // namespace kv::shellext

using namespace kv;
using namespace kv::shellext;

extern "C" HRESULT DllGetClassObject(const CLSID& classId, const IID& iid, void** object) {
    return GuardedCall([&]() -> HRESULT {
        LibraryStart();
        if (!object) return E_POINTER;
        *object = nullptr;
        for (int i = 0; i < kFactoryCount; ++i)
            if (Factories()[i].ClassId() == classId) return Factories()[i].QueryInterface(iid, object);
        return CLASS_E_CLASSNOTAVAILABLE;
    });
}

extern "C" HRESULT DllCanUnloadNow() {
    return GuardedCall([]() -> HRESULT {
        LibraryStart();
        return ServerObjectCount() == 0 && ServerLockCount() == 0 ? S_OK : S_FALSE;
    });
}

extern "C" HRESULT DllRegisterServer() {
    return GuardedCall([]() -> HRESULT {
        LibraryStart();
        return RegisterServer(ModulePath());
    });
}

extern "C" HRESULT DllUnregisterServer() {
    return GuardedCall([]() -> HRESULT {
        LibraryStart();
        return UnregisterServer();
    });
}
