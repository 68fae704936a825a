#include "platform/Crypto.h"

#include <string.h>

namespace kv::platform {

namespace {

void BindCrypto(const TOpenLibrary& Lib, TLibCrypto& T) {
    KV_LIBCRYPTO_FUNCTIONS(KV_LIBRARY_BIND)
}

void BindGcrypt(const TOpenLibrary& Lib, TLibGcrypt& T){KV_LIBGCRYPT_FUNCTIONS(KV_LIBRARY_BIND)}

// Never destroyed: a cipher freed by another static object's destructor still finds them.
TLazyLibrary<TLibCrypto>& CryptoLoader() {
    static auto* loader = new TLazyLibrary<TLibCrypto>(kLibCryptoSoname, BindCrypto);
    return *loader;
}

TLazyLibrary<TLibGcrypt>& GcryptLoader() {
    static auto* loader = new TLazyLibrary<TLibGcrypt>(kLibGcryptSoname, BindGcrypt);
    return *loader;
}

} // namespace

const TLibCrypto& LibCrypto() {
    return CryptoLoader().Get();
}

const TLibGcrypt& LibGcrypt() {
    return GcryptLoader().Get();
}

bool LibCryptoAvailable(std::string* Why) {
    return CryptoLoader().Available(Why);
}

bool LibGcryptAvailable() {
    return GcryptLoader().Available();
}

void SecureZero(void* Data, std::size_t Size) noexcept {
    if (Size > 0) explicit_bzero(Data, Size);
}

void ReopenLibCryptoForTests(const char* Soname) {
    CryptoLoader().ReopenForTests(Soname);
}

void ReopenLibGcryptForTests(const char* Soname) {
    GcryptLoader().ReopenForTests(Soname);
}

} // namespace kv::platform
