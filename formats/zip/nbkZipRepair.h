// Rebuilding a damaged ZIP archive from its local headers.
//
// The damaged file's central directory is never trusted: the file is mapped read-only and
// scanned for local-header signatures; every entry whose header, name and data look sound is
// copied unchanged into a new archive, which gets a fresh central directory and end record.
// Nothing is decompressed or checked against its CRC. The new archive is written to a
// temporary file beside the output and renamed over it only when it is complete.
//
// Limits: sizes and offsets are 32-bit (no Zip64; an entry whose size fields hold 0xFFFFFFFF
// is refused), and the new archive holds at most 65,535 entries (its counts are 16-bit).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

// One accepted entry. The fields from MadeByVersion to RelOffLocalHdr are the 42 bytes of its
// central header, in this order; Filename holds the stored name bytes.
struct TFileInfo {
    std::uint8_t MadeByVersion = 0;
    std::uint8_t HostVersionNo = 0;
    std::uint16_t Version = 0;
    std::uint16_t Flag = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint32_t FileDate = 0; // DOS time, then date
    std::uint32_t CRC32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t FileNameLength = 0;
    std::uint16_t ExtraFieldLength = 0;
    std::uint16_t FileCommentLen = 0;
    std::uint16_t StartOnDisk = 0;
    std::uint16_t IntFileAttrib = 0;
    std::uint32_t ExtFileAttrib = 0;
    std::uint32_t RelOffLocalHdr = 0;
    std::string Filename;
    // Where the entry lies in the damaged file, and whether a data descriptor follows its data.
    std::uint64_t SourceOffset = 0;
    bool HasDescriptor = false;
};

// A repair that could not be done: an engine message number and a text naming the cause.
class EZipFix : public std::runtime_error {
public:
    EZipFix(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
    int Code;
};

// Raised for every local-header signature examined: the stored name as far as it was read
// (empty when it was refused unread) and whether the entry was accepted.
using TOnFileFoundEvent = std::function<void(const std::string& filename, bool fileInfoIsOK)>;
// Raised as the scan moves through the damaged file, at most once per 64 KiB.
using TOnScanProgressEvent = std::function<void(std::uint64_t position, std::uint64_t size)>;

class TZipFix {
public:
    TZipFix();

    // Stops the scan before the next header or progress step; cleared by Execute.
    std::atomic<bool> Cancel{false};
    TOnFileFoundEvent OnFileFound;
    TOnScanProgressEvent OnProgress;

    // Rebuilds InFilename into OutFilename. Throws EZipFix when the input cannot be read, the
    // output cannot be written, the run was cancelled or the new archive would exceed the
    // format's limits; OutFilename is then as it was before.
    void Execute(const std::string& inFilename, const std::string& outFilename);

    // The entries accepted by the last run, in file order.
    const std::vector<TFileInfo>& Files() const { return fFileList; }

private:
    // The damaged file in memory (mapped) and its size.
    const std::uint8_t* fBuffer = nullptr;
    std::uint64_t fBufferSize = 0;
    std::vector<TFileInfo> fFileList;
    std::uint32_t fJumpValue[256];
    std::uint32_t fJumpValue2[256];
    std::uint64_t fNextProgress = 0;

    void InitializeArrays();
    // Both searches: Pos is the end of the 4-byte window; on success it is the signature's start.
    bool FindNextHeader(std::uint64_t& pos);
    bool FindDataDescriptor(std::uint64_t& pos);
    bool FindSignature(std::uint64_t& pos, const std::uint32_t* jump, const std::uint8_t* sig,
                       std::uint64_t minTail);
    void Progress(std::uint64_t pos);
    void GetLocalHeaderInfo();
    using TWriter = std::function<void(const std::uint8_t* data, std::uint64_t size)>;
    // Writes the accepted entries, their central directory and the end record through Write.
    void DoZipFix(const TWriter& write);
};

} // namespace kv
