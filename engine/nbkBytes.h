// Little-endian field access. Every record field of every format is read and written
// through these, never by laying a structure over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline std::uint16_t GetLE16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLE32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetLE64(const unsigned char* p) {
    return static_cast<std::uint64_t>(GetLE32(p)) | (static_cast<std::uint64_t>(GetLE32(p + 4)) << 32);
}
inline void PutLE16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLE32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutLE64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Appends a little-endian value to a byte container (std::string, std::vector of bytes).
template <class TBytes>
void AppendLE16(TBytes& b, std::uint16_t v) {
    using T = typename TBytes::value_type;
    b.push_back(static_cast<T>(v & 0xFF));
    b.push_back(static_cast<T>(v >> 8));
}
template <class TBytes>
void AppendLE32(TBytes& b, std::uint32_t v) {
    AppendLE16(b, static_cast<std::uint16_t>(v));
    AppendLE16(b, static_cast<std::uint16_t>(v >> 16));
}
template <class TBytes>
void AppendLE64(TBytes& b, std::uint64_t v) {
    AppendLE32(b, static_cast<std::uint32_t>(v));
    AppendLE32(b, static_cast<std::uint32_t>(v >> 32));
}

} // namespace kv
