// libcrypto for the tests' own fixtures (RSA-wrapped keys, Blowfish-encrypted data, hashes to
// compare with): a table of its own, opened on first use like the program's crypto layer, so
// that no test program links the library and a test that points the layer at a missing
// library leaves this one alone.
#pragma once

#include "platform/SharedLibrary.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kv::test {

// clang-format off
#define KV_TEST_LIBCRYPTO_FUNCTIONS(X) \
    X(EVP_CIPHER_CTX_free) \
    X(EVP_CIPHER_CTX_new) \
    X(EVP_CIPHER_CTX_set_key_length) \
    X(EVP_CIPHER_CTX_set_padding) \
    X(EVP_CIPHER_fetch) \
    X(EVP_CIPHER_free) \
    X(EVP_Digest) \
    X(EVP_EncryptInit_ex2) \
    X(EVP_EncryptUpdate) \
    X(EVP_PKEY_CTX_free) \
    X(EVP_PKEY_CTX_new) \
    X(EVP_PKEY_CTX_set_rsa_padding) \
    X(EVP_PKEY_encrypt) \
    X(EVP_PKEY_encrypt_init) \
    X(EVP_sha1) \
    X(OSSL_LIB_CTX_free) \
    X(OSSL_LIB_CTX_new) \
    X(OSSL_PROVIDER_load) \
    X(OSSL_PROVIDER_unload) \
    X(PEM_read_X509) \
    X(X509_free) \
    X(X509_get0_pubkey)
// clang-format on

struct TTestLibCrypto {
    KV_TEST_LIBCRYPTO_FUNCTIONS(KV_LIBRARY_SLOT)
};

inline const TTestLibCrypto& TestLibCrypto() {
    static auto* loader = new platform::TLazyLibrary<TTestLibCrypto>(
        "libcrypto.so.3", [](const platform::TOpenLibrary& Lib, TTestLibCrypto& T) {
            KV_TEST_LIBCRYPTO_FUNCTIONS(KV_LIBRARY_BIND)
        });
    return loader->Get();
}

} // namespace kv::test
