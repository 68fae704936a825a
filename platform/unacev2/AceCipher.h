// The entry encryption of ACE archives: Blowfish in CBC mode with a zero start vector, over
// the packed data padded to whole 8-byte blocks. The format reads each block as two 32-bit
// little-endian words (left, right). The 160-bit key is one SHA-1 compression of the password
// bytes with the format's own padding: the bytes, 0x80, zeros up to 60 bytes, read as 15
// little-endian words, then the password's length in bits as the 16th word; the message
// schedule is the first SHA-1's (no rotation); the five result words are the Blowfish key,
// word i going into P-array entries i, i + 5, ... .
//
// Blowfish itself comes from OpenSSL's legacy provider (a library context of our own). The
// password counts at most 59 bytes (what the padding leaves room for).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv::ace {

// The key the format derives from Password.
std::array<std::uint32_t, 5> AceKeyFromPassword(const std::string& Password);

class TAceCipher {
public:
    TAceCipher();
    ~TAceCipher();
    TAceCipher(const TAceCipher&) = delete;
    TAceCipher& operator=(const TAceCipher&) = delete;
    // Starts decrypting with the key of Password; false when Blowfish is not available.
    bool Start(const std::string& Password);
    // Decrypts Size bytes (a multiple of 8) in place, chained to the blocks before.
    bool Decrypt(std::uint8_t* Data, std::size_t Size);

private:
    struct TState;
    std::unique_ptr<TState> fState;
};

} // namespace kv::ace
