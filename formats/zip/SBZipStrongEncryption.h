// Strong encryption of ZIP entries: the decryption header in front of the entry data, the
// password and certificate keys, and the units that decrypt and encrypt such entries.
//
// An entry so encrypted has general-purpose flags 0x0001 and 0x0040 and a 0x0017 extra field
// (TElZipEntityStrongEncryptionExtension) naming its algorithm. Its data starts with the
// decryption header (all numbers little-endian; n = IVSize, e = ErdSize):
//
//   +--------+----+------+--------+-------+--------+-------+---------+-----+
//   | IVSize | IV | Size | Format | AlgID | BitLen | Flags | ErdSize | Erd |
//   |   2    | n  |  4   | 2 (=3) |   2   |   2    |   2   |    2    |  e  |
//   +--------+----+------+--------+-------+--------+-------+---------+-----+
//   +--------+---------------------------------------------------+-------+-------+
//   | RCount | with RCount > 0: HashAlg 2, HSize 2, RCount times  | VSize | VData |
//   |   4    |   { RSize 2, hash HSize, key blob RSize - HSize }  |   2   | VSize |
//   +--------+---------------------------------------------------+-------+-------+
//
// Size counts the bytes after itself; the whole header is at most 65,536 bytes. The encrypted
// entry data follows VData and continues its cipher stream (the same CBC chain); block
// ciphers end it with PKCS#5 padding, the stream cipher RC4 has none.
//
// Keys: DeriveKey (SHA-1 of the input, then SHA-1 of the digest XORed into a 64-byte block of
// 0x36 and of one of 0x5C) makes the master key from the password, or the master key comes
// RSA-wrapped in a recipient record. Erd, decrypted with the master key (3DES-168 when flag
// 0x4000 is set, else the entry's algorithm), is the random data R; the file key is
// DeriveKey(IV || R). VData decrypted with the file key is random bytes followed by their
// CRC-32: that is the password check. The IV is the header's, or with IVSize 0 the entry's
// CRC-32 and 64-bit size.
//
// Every field length is checked against the header before it is used; a header that does not
// hold its fields is "Invalid encrypted data". CBC carries no authentication code: whoever
// reads an entry compares the CRC-32 of the extracted data, for every strong-encrypted entry.
// Signatures (extra fields 0x0015, 0x0016) are never taken as proof of anything here.
//
// Passwords: we encrypt with the password's UTF-8 bytes; reading tries them and then the
// older form, one byte per UTF-16 unit keeping its low 8 bits, as for ZIP AES.
//
// Ciphers: AES, 3DES (three and two keys) from OpenSSL's default provider; DES, RC2, RC4 and
// Blowfish from its legacy provider (loaded into a private library context); Twofish (128 and
// 256-bit keys) from libgcrypt. RC2 runs with effective key bits equal to its key bits.
#pragma once

#include "formats/zip/MySBArcZip.h"
#include "formats/zip/SBZipUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// Algorithm ids (kZipAlg...) and flags (kStrongFlag...) are in the record unit.

// The whole decryption header may not be longer.
inline constexpr std::uint32_t kMaxDecryptionHeader = 65536;
// Bytes of random data the encrypting unit draws.
inline constexpr std::size_t kStrongRandomDataSize = 128;

// The SHA-1 key derivation of strong encryption; KeySize in bits. Raises "Invalid key size" above 320 bits or
// for a size that is not a multiple of 8.
ByteArray DeriveKey(const ByteArray& DerivationData, std::int32_t KeySize);

// Key bits the algorithm gets by default (the table of the 0x0017 field); 0 for an unknown id.
std::int32_t StrongDefaultKeyBits(std::uint16_t AlgId);
// Whether the cipher of AlgId takes a key of Bits bits.
bool StrongKeyBitsValid(std::uint16_t AlgId, std::int32_t Bits);

// One cipher of the algorithm table in CBC mode (RC4: as a stream), with PKCS#5 padding done
// here so that every cipher library behaves alike. Raises EElZipError on a failure of the
// library ("Decryption failed" while decrypting, "Internal error" while encrypting) and
// "Invalid encrypted data" for a bad padding or a partial last block.
class TZipStrongCipher {
public:
    // Null when AlgId has no cipher here.
    static std::unique_ptr<TZipStrongCipher> Create(std::uint16_t AlgId);
    virtual ~TZipStrongCipher();
    TZipStrongCipher(const TZipStrongCipher&) = delete;
    TZipStrongCipher& operator=(const TZipStrongCipher&) = delete;

    // 1 for a stream cipher.
    std::size_t BlockSize() const { return fBlockSize; }
    // Key: its length is the key size. IV: BlockSize bytes (ignored for a stream cipher).
    void Start(bool Encrypt, const ByteArray& Key, const ByteArray& IV, bool Padding);
    // Block ciphers only; a stream cipher never pads.
    void SetPadding(bool Padding) { fPadding = Padding && fBlockSize > 1; }
    // Appends what is ready to Out. Decrypting with padding holds back the last block.
    void Update(const std::uint8_t* In, std::size_t Size, ByteArray& Out);
    // Appends the rest: the padded last block, or the last block without its padding.
    void Finish(ByteArray& Out);

protected:
    explicit TZipStrongCipher(std::size_t blockSize) : fBlockSize(blockSize) {}
    // The library's part: keyed CBC (or stream) over whole blocks, no padding.
    virtual void Init(bool encrypt, const ByteArray& key, const ByteArray& iv) = 0;
    virtual void Run(const std::uint8_t* in, std::uint8_t* out, std::size_t size) = 0;
    [[noreturn]] void Fail() const;

    bool fEncrypt = true;

private:
    void RunInto(const std::uint8_t* in, std::size_t size, ByteArray& out);

    std::size_t fBlockSize;
    bool fPadding = false;
    bool fStarted = false;
    ByteArray fPending;
};

// A recipient certificate, with its private key when one was loaded.
class TElX509Certificate {
public:
    TElX509Certificate();
    ~TElX509Certificate();
    TElX509Certificate(const TElX509Certificate&) = delete;
    TElX509Certificate& operator=(const TElX509Certificate&) = delete;

    // PEM or DER. False (and nothing loaded) when the file holds no certificate.
    bool LoadFromFile(const std::string& FileName);
    bool LoadFromBuffer(const ByteArray& Data);
    // The private key (PEM or DER, unencrypted) that belongs to the loaded certificate; false
    // when there is none or it does not belong to the certificate.
    bool LoadKeyFromFile(const std::string& FileName);
    void Assign(const TElX509Certificate& Source);
    void Clear();

    bool Loaded() const;
    bool PrivateKeyExists() const;
    bool PublicKeyIsRSA() const;
    // SHA-1 of the DER SubjectPublicKeyInfo (20 bytes); empty without a certificate.
    ByteArray GetZIPCertIdentifier() const;
    // RSA decryption with the private key (OAEP with SHA-1, or PKCS#1 v1.5); raises
    // "Decryption failed".
    ByteArray DecryptWithPrivateKey(const ByteArray& Data, bool OAEP) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> fImpl;
};

// Param is the unit's ProcessingEntry; the handler loads a certificate with its private key
// into Certificate.
using TSBZipPrivateKeyNeededEvent =
    std::function<void(TObject* Sender, void* Param, TElX509Certificate& Certificate)>;

class TElZipStrongEncryptionBaseUnit : public TElZipProcessingUnit {
public:
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    TSBZipPasswordNeededEvent OnPasswordNeeded;

    // Password set: answers it with Cancel true; otherwise asks OnPasswordNeeded; without a
    // handler answers "" with Cancel true.
    void DoPasswordNeeded(void* Param, std::string& Passphrase, bool& Cancel);

protected:
    std::string FPassword;
};

class TElZipStrongEncryptionDecryptingUnit : public TElZipStrongEncryptionBaseUnit {
public:
    TElZipStrongEncryptionDecryptingUnit();
    ~TElZipStrongEncryptionDecryptingUnit() override;

    // The entry's uncompressed size and CRC-32: they form the IV of a header without one.
    std::int64_t FileSize() const { return FFileSize; }
    void SetFileSize(std::int64_t value) { FFileSize = value; }
    std::uint32_t FileCRC32() const { return FFileCRC32; }
    void SetFileCRC32(std::uint32_t value) { FFileCRC32 = value; }
    TElX509Certificate& Recipient() { return *FRecipient; }
    TSBZipPrivateKeyNeededEvent OnPrivateKeyNeeded;

    bool OAEPUsed() const { return (FFlags & kStrongFlagPkcs1) == 0; }
    bool TripleDESUsed() const { return (FFlags & kStrongFlag3Des) != 0; }
    bool PasswordUsed() const { return (FFlags & kStrongFlagPassword) != 0; }
    bool PublicKeyUsed() const { return (FFlags & kStrongFlagCertificates) != 0; }
    std::uint32_t AlgorithmID() const { return FAlgorithmID; }
    std::uint32_t KeyLength() const { return FKeyLength; }
    std::uint32_t RecipientCount() const { return FRecipientCount; }

    // Keeps the master key of an earlier entry, drops the rest of the last run.
    void InitializeProcessing() override;
    // Reads the decryption header from MyStream (at most CompSize bytes; CompSize <= 0: no
    // limit) and tries passwd and, with Cert or when the header allows it, the recipient
    // certificate. True leaves MyStream right after the header; false puts it back. A damaged
    // header raises "Invalid encrypted data" (EElZipFatalError for a bad key blob), a refused
    // key size "Invalid key size", an unknown algorithm "Decryption failed".
    bool CheckPassword(TElStream& MyStream, const std::string& passwd, std::int64_t CompSize,
                       bool Cert) override;
    // Takes the header first when CheckPassword did not; raises "Invalid password",
    // "Invalid recipient key", "Decryption failed : no certificate" or "Decryption failed :
    // no password specified" when nothing opens the entry.
    void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) override;
    // Removes the padding; raises "Invalid encrypted data" for a bad padding or an entry that
    // ended inside its header.
    void FinalizeProcessing() override;

private:
    bool LoadHeaderBlock(const std::uint8_t* Buffer, std::int32_t& Index, std::int32_t& Size);
    void ParseHeader();
    ByteArray GetIV(std::size_t Len) const;
    ByteArray DecryptRandomData();
    void InitializeFileDecryption();
    std::int32_t RecipientIndex(const TElX509Certificate& Certificate) const;
    ByteArray DecryptMasterKey(const ByteArray& KeyBlob, const TElX509Certificate& Certificate) const;
    void DoPrivateKeyNeeded();
    // The three attempts; Passwd empty skips the password one.
    bool OpenEntry(const std::string& Passwd);
    bool TryMasterKey(const ByteArray& Key);
    void FreeCipher();
    void Finish(bool raise);

    ByteArray FMasterSessionKey;
    bool FHeaderLoaded = false;
    ByteArray FHeaderData;
    std::uint32_t FIVSize = 0;
    ByteArray FIV;
    std::uint32_t FFormat = 0;
    std::uint32_t FAlgorithmID = 0;
    std::uint32_t FKeyLength = 0;
    std::uint32_t FFlags = 0;
    std::uint32_t FErdSize = 0;
    ByteArray FErd;
    ByteArray FRandomData;
    std::uint32_t FValidationDataSize = 0;
    ByteArray FValidationData;
    std::unique_ptr<TElX509Certificate> FRecipient;
    std::uint32_t FRecipientCount = 0;
    std::vector<ByteArray> FRecipientHashes;
    std::vector<ByteArray> FRecipientKeyBlobs;
    std::uint32_t FHashAlgorithm = 0;
    std::uint32_t FHashSize = 0;
    std::int64_t FFileSize = 0;
    std::uint32_t FFileCRC32 = 0;
    std::unique_ptr<TZipStrongCipher> FFileCrypto;
    bool fOpened = false;
    bool fPasswordCounts = false;
    bool fRecipientListed = false;
};

class TElZipStrongEncryptionEncryptingUnit : public TElZipStrongEncryptionBaseUnit {
public:
    TElZipStrongEncryptionEncryptingUnit() = default;
    ~TElZipStrongEncryptionEncryptingUnit() override;

    std::uint16_t EncryptionAlgorithm() const { return FEncryptionAlgorithm; }
    void SetEncryptionAlgorithm(std::uint16_t value) { FEncryptionAlgorithm = value; }
    // Bits; 0 takes the algorithm's default key size.
    std::int32_t EncryptionKeySize() const { return FEncryptionKeySize; }
    void SetEncryptionKeySize(std::int32_t value) { FEncryptionKeySize = value; }
    bool UseTripleDES() const { return FUseTripleDES; }
    void SetUseTripleDES(bool value) { FUseTripleDES = value; }

    void InitializeProcessing() override;
    // The first call (also with Size 0) writes the decryption header. Raises "Invalid
    // encryption algorithm", "Invalid key size" or, for an empty password, "Invalid password".
    void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) override;
    // Writes the padded last block (an empty entry still gets its header).
    void FinalizeProcessing() override;

private:
    void SendHeaders();
    void Output(const ByteArray& data);

    std::uint16_t FEncryptionAlgorithm = kZipAlgAes128;
    std::int32_t FEncryptionKeySize = 0;
    bool FUseTripleDES = true;
    std::unique_ptr<TZipStrongCipher> FFileCrypto;
    bool FHeadersSent = false;
};

// The engine's side: a strong-encryption unit as the slot's unit, its output bound to the
// slot's TmpBuffer, initialised. False (and aeserror) when initialisation failed.
bool StartStrongDecryption(TZipEncryptionSlot& Slot, const std::string& Password, std::int64_t FileSize,
                           std::uint32_t FileCRC32, TSBZipPasswordNeededEvent PasswordNeeded,
                           TSBZipPrivateKeyNeededEvent PrivateKeyNeeded);
bool StartStrongEncryption(TZipEncryptionSlot& Slot, std::uint16_t AlgId, std::int32_t KeyBits,
                           const std::string& Password, TSBZipPasswordNeededEvent PasswordNeeded);
// The unit's header check with one password; an accepted one sets the slot's totalaessize.
// A damaged header answers false like a wrong password (the caller's next try fails alike).
bool CheckStrongPassword(TZipEncryptionSlot& Slot, TElStream& Stream, const std::string& Password,
                         std::int64_t CompSize, bool Cert);

} // namespace kv
