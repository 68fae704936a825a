// The crypto layer: the functions of libcrypto (OpenSSL 3) and libgcrypt that the ciphers,
// hashes, key derivation, certificates and random numbers of the engine use, reached through
// tables resolved the first time an operation needs them (see SharedLibrary.h). Most runs
// meet no encrypted entry and so never map either library.
//
// The types, constants and macros stay those of the libraries' public headers; only the
// calls go through the tables. A caller writes LibCrypto().EVP_CIPHER_CTX_new() where it
// would have called the function itself; a header macro that stands for a function call is
// written out (OPENSSL_free(p) is LibCrypto().CRYPTO_free(p, __FILE__, __LINE__)).
// LibCrypto() and LibGcrypt() throw ELibraryUnavailable when their library cannot be used.
#pragma once

#include "platform/SharedLibrary.h"

#include <cstddef>

#include <gcrypt.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kv::platform {

inline constexpr char kLibCryptoSoname[] = "libcrypto.so.3";
inline constexpr char kLibGcryptSoname[] = "libgcrypt.so.20";

// clang-format off
#define KV_LIBCRYPTO_FUNCTIONS(X) \
    X(BIO_free) \
    X(BIO_new_mem_buf) \
    X(CRYPTO_free) \
    X(CRYPTO_memcmp) \
    X(ERR_clear_error) \
    X(EVP_CIPHER_CTX_free) \
    X(EVP_CIPHER_CTX_get_key_length) \
    X(EVP_CIPHER_CTX_new) \
    X(EVP_CIPHER_CTX_reset) \
    X(EVP_CIPHER_CTX_set_key_length) \
    X(EVP_CIPHER_CTX_set_padding) \
    X(EVP_CIPHER_CTX_set_params) \
    X(EVP_CIPHER_fetch) \
    X(EVP_CIPHER_free) \
    X(EVP_CIPHER_get_block_size) \
    X(EVP_CipherInit_ex2) \
    X(EVP_CipherUpdate) \
    X(EVP_DecryptInit_ex2) \
    X(EVP_DecryptUpdate) \
    X(EVP_Digest) \
    X(EVP_EncryptInit_ex) \
    X(EVP_EncryptUpdate) \
    X(EVP_MAC_CTX_free) \
    X(EVP_MAC_CTX_new) \
    X(EVP_MAC_fetch) \
    X(EVP_MAC_final) \
    X(EVP_MAC_free) \
    X(EVP_MAC_init) \
    X(EVP_MAC_update) \
    X(EVP_PKEY_CTX_free) \
    X(EVP_PKEY_CTX_new) \
    X(EVP_PKEY_CTX_set_rsa_mgf1_md) \
    X(EVP_PKEY_CTX_set_rsa_oaep_md) \
    X(EVP_PKEY_CTX_set_rsa_padding) \
    X(EVP_PKEY_decrypt) \
    X(EVP_PKEY_decrypt_init) \
    X(EVP_PKEY_free) \
    X(EVP_PKEY_get_base_id) \
    X(EVP_PKEY_up_ref) \
    X(EVP_aes_128_ecb) \
    X(EVP_aes_192_ecb) \
    X(EVP_aes_256_ecb) \
    X(EVP_sha1) \
    X(OSSL_LIB_CTX_free) \
    X(OSSL_LIB_CTX_new) \
    X(OSSL_PARAM_construct_uint) \
    X(OSSL_PARAM_construct_utf8_string) \
    X(OSSL_PROVIDER_load) \
    X(OSSL_PROVIDER_unload) \
    X(PEM_read_bio_PrivateKey) \
    X(PEM_read_bio_X509) \
    X(PKCS5_PBKDF2_HMAC) \
    X(RAND_bytes) \
    X(X509_check_private_key) \
    X(X509_free) \
    X(X509_get0_pubkey) \
    X(X509_get_X509_PUBKEY) \
    X(X509_up_ref) \
    X(d2i_PrivateKey_bio) \
    X(d2i_X509_bio) \
    X(i2d_X509_PUBKEY)
// clang-format on

// Twofish, which libcrypto does not have.
// clang-format off
#define KV_LIBGCRYPT_FUNCTIONS(X) \
    X(gcry_check_version) \
    X(gcry_cipher_close) \
    X(gcry_cipher_decrypt) \
    X(gcry_cipher_encrypt) \
    X(gcry_cipher_open) \
    X(gcry_cipher_setiv) \
    X(gcry_cipher_setkey) \
    X(gcry_control)
// clang-format on

struct TLibCrypto {
    KV_LIBCRYPTO_FUNCTIONS(KV_LIBRARY_SLOT)
};

struct TLibGcrypt {
    KV_LIBGCRYPT_FUNCTIONS(KV_LIBRARY_SLOT)
};

const TLibCrypto& LibCrypto();
const TLibGcrypt& LibGcrypt();

// Whether the table can be had (the library is opened when it was not tried yet); Why, when
// given, receives the reason it cannot.
bool LibCryptoAvailable(std::string* Why = nullptr);
bool LibGcryptAvailable();

// Overwrites key material in a way the compiler keeps; needs neither library.
void SecureZero(void* Data, std::size_t Size) noexcept;

// Tests: the next use of the table opens Soname instead (a missing one shows the failure).
void ReopenLibCryptoForTests(const char* Soname);
void ReopenLibGcryptForTests(const char* Soname);

} // namespace kv::platform
