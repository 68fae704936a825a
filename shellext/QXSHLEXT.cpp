#include "shellext/QXSHLEXT.h"

#include <atomic>

#include "platform/Registry.h"
#include "shellext/DragDrop.h"
#include "shellext/Drop.h"
#include "shellext/FProc.h"
#include "shellext/QXSHLEXTUnit.h"

namespace kv::shellext {

namespace {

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

std::string ClassKey(const CLSID& classId) {
    return "\\CLSID\\" + GuidToString(classId);
}

} // namespace

long ServerLockCount() {
    return gLocks;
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
