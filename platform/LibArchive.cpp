#include "platform/LibArchive.h"

namespace kv::platform {

namespace {

void BindArchive(const TOpenLibrary& Lib, TLibArchive& T){KV_LIBARCHIVE_FUNCTIONS(KV_LIBRARY_BIND)}

TLazyLibrary<TLibArchive>& ArchiveLoader() {
    static auto* loader = new TLazyLibrary<TLibArchive>("libarchive.so.13", BindArchive);
    return *loader;
}

} // namespace

const TLibArchive& LibArchive() {
    return ArchiveLoader().Get();
}

bool LibArchiveAvailable(std::string* Why) {
    return ArchiveLoader().Available(Why);
}

void ReopenLibArchiveForTests(const char* Soname) {
    ArchiveLoader().ReopenForTests(Soname);
}

} // namespace kv::platform
