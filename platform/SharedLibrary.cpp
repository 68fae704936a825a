#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace kv::platform {

TOpenLibrary::TOpenLibrary(const std::string& Soname) : fSoname(Soname) {
    // Bound now, so that a missing function shows here rather than in the middle of a run.
    fHandle = dlopen(Soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!fHandle) {
        const char* why = dlerror();
        throw ELibraryUnavailable("The library " + Soname + " cannot be loaded" +
                                  (why ? std::string(": ") + why : ""));
    }
}

TOpenLibrary::~TOpenLibrary() {
    dlclose(fHandle);
}

void* TOpenLibrary::Symbol(const char* Name) const {
    dlerror();
    void* address = dlsym(fHandle, Name);
    if (!address) throw ELibraryUnavailable("The library " + fSoname + " lacks the function " + Name);
    return address;
}

} // namespace kv::platform
