// kvregsvr [/s] [/u] LIBRARY
//
// Loads the shared library LIBRARY (an absolute path) and calls its export DllRegisterServer,
// or DllUnregisterServer with /u. /s is accepted for the installer's command line; the helper
// never shows anything. Exit code: 0 done, 1 bad command line, 2 library not loadable,
// 3 export missing, 4 the export reported a failure (its result code is not 0).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ShellCom.h"

int main(int argc, char** argv) {
    bool unregister = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/s") == 0) continue;
        if (std::strcmp(argv[i], "/u") == 0) {
            unregister = true;
            continue;
        }
        if (!library.empty()) return 1;
        library = argv[i];
    }
    // A bare or relative name would let the loader's search path choose the library.
    if (library.empty() || library[0] != '/') return 1;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return 2;
    // The exports answer a 32-bit result code.
    auto proc = reinterpret_cast<kv::TDllRegisterServer>(
        dlsym(handle, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
    int rc = 3;
    if (proc) rc = proc() == 0 ? 0 : 4;
    dlclose(handle);
    return rc;
}
