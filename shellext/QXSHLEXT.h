// The shell-extension library as an in-process server: the class factories of its three
// classes, the count of server locks and registration in the class root of the registry
// store. What every object shares (the class ids, the count of live objects, the library's
// start) is in shellext/ServerBase.h.
//
// The four exports (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer) are the library's only visible symbols.
#pragma once

#include <string>

#include "platform/ShellCom.h"
#include "shellext/ServerBase.h"

namespace kv::shellext {

// Server locks; DllCanUnloadNow answers S_OK only when they and the live objects are 0.
long ServerLockCount();

// Writes (or removes) the registration of the three classes for the library at LibraryPath.
HRESULT RegisterServer(const std::string& libraryPath);
HRESULT UnregisterServer();

} // namespace kv::shellext

extern "C" {
kv::HRESULT DllGetClassObject(const kv::CLSID& classId, const kv::IID& iid, void** object);
kv::HRESULT DllCanUnloadNow();
kv::HRESULT DllRegisterServer();
kv::HRESULT DllUnregisterServer();
}
