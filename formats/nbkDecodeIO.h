// How an entry decoder meets its caller: the ZIP family's decoders and those other formats
// borrow from them (bzip2 for BH) read packed bytes and write output through a TUnZipIO.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

// Where a legacy decoder takes its packed bytes from and puts its output.
struct TUnZipIO {
    // Up to Count packed bytes of the entry into Buf, already decrypted. Answers the bytes
    // read; 0 ends the input (also on a read error).
    std::function<std::int64_t(std::uint8_t* Buf, std::int64_t Count)> Read;
    // Count bytes of output. Answers the bytes written; fewer than Count is a failed write.
    std::function<std::int64_t(const std::uint8_t* Buf, std::int64_t Count)> Write;
    // Packed bytes of the entry (after any encryption header): no more are asked of Read.
    std::int64_t PackedSize = 0;
    // The entry's unpacked size; a decoder never writes more. Negative: not known.
    std::int64_t UnpackedSize = -1;
    // A set flag ends the input (optional).
    const bool* Cancel = nullptr;
    // After each block written, with the block's size (optional).
    std::function<void(std::int64_t Written)> OnBlock;
};

// What a decoder answers. The numbers of implode's status are kept for all decoders.
enum TUnZipStatus : std::int32_t {
    usOK = 0,            // the entry's size was produced, or the packed data ended
    usWriteFailed = -2,  // Write took fewer bytes than given
    usTruncated = -3,    // the packed data ended inside a structure that must be complete
    usBadData = -4,      // a code, table or tree the format does not allow
    usCancelled = -5,    // the cancel flag was set
    usStackOverflow = -6 // a shrink string longer than the code table (a cycle)
};

} // namespace kv
