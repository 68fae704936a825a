// bzip2-method entries (ZIP method 12, and the bzip2 method of BH archives), decompressed
// on the calling thread with libbz2.
//
// TBzDecompressStream is a reading stream over the entry's packed bytes: it pulls them
// through a read callback (which decrypts), asks for the next disk or volume when they
// stop before the entry's packed size, and reports progress by packed bytes fed.
// BzDecompressFile drives it for one entry and answers the CRC-32 of what it wrote.
#pragma once

#include "engine/nbkBase.h"
#include "engine/nbkStreams.h"
#include "formats/nbkDecodeIO.h"

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace kv {

class Ebz2libError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class Ebz2MEMError : public Ebz2libError {
public:
    using Ebz2libError::Ebz2libError;
};

// Accepted for its callers; libbz2 always runs in its normal (not small) mode.
enum TMemoryUse { muNormal, muLow };

// Packed bytes: up to Count into Buf, decrypted; 0 when none are left in this volume.
using TBzRead = std::function<std::int64_t(std::uint8_t* Buf, std::int64_t Count)>;
// The packed data stopped before the entry's packed size: the caller puts the next disk or
// volume in place so that the read callback goes on there. False: there is none (or the
// operation was cancelled); the entry then ends early and fails its CRC check.
using TBzNextVolume = std::function<bool()>;

inline constexpr std::int64_t kBzBufferSize = 16384;

class TBzDecompressStream : public TMStream32 {
public:
    // Sender (optional) receives the progress percentages and has its ProgressPosPacked
    // lowered by the packed bytes read. Raises Ebz2MEMError or Ebz2libError when libbz2
    // cannot start.
    TBzDecompressStream(TZipCommon* Sender, TProgress ProgressProc, std::int64_t UnpackedSize,
                        std::int64_t PackedSize, TBzRead Source, TBzNextVolume NextVolume = {},
                        TMemoryUse MemoryUse = muNormal, const bool* Cancel = nullptr);
    ~TBzDecompressStream() override;

    // Fills Buffer with up to Count bytes; answers the bytes produced. Bad bzip2 data sets
    // CrcError and ends the stream. Raises Ebz2MEMError or Ebz2libError on library failures.
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    // Always raises Ebz2libError "Invalid stream operation".
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    // Forward only (from the current position, or from the start to a later position): the
    // bytes between are decoded and dropped. Answers the position.
    std::int64_t Seek(std::int64_t Offset, int Origin) override;

    void UpdateProgress();
    // The library reported the end of the bzip2 stream.
    bool StreamEnded() const { return fStreamEnded; }
    // Packed bytes not yet read.
    std::int64_t PS() const { return fPS; }

    bool CrcError = false;

private:
    void EndLib();

    TZipCommon* nbkObject;
    TProgress FOnProgress;
    std::int64_t fSourceSize;
    std::int64_t fPS;
    std::int64_t Max_in = 0;
    std::int64_t fTotalOut = 0;
    TBzRead fSource;
    TBzNextVolume fNextVolume;
    const bool* fCancel;
    bz_stream FBZStreamRec{};
    bool FreeLib = false;
    bool fStreamEnded = false;
    std::vector<char> BuffIn;
};

// Decodes one entry: io.Read gives the packed bytes (io.PackedSize of them), io.Write takes
// the output (a failed write reports 25136 "Error writing to file" through Sender and ends
// the entry). Answers the CRC-32 of the output, or 0xFFFFFFFF when the entry has no packed
// bytes, its data is bad or ends early, it decodes to more than io.UnpackedSize, or a
// library error occurred: the caller's CRC check then fails. io.Cancel defaults to Sender's
// flag; progress goes to ProgressProc (by packed bytes).
std::uint32_t BzDecompressFile(TZipCommon& Sender, const TUnZipIO& io, TProgress ProgressProc = {},
                               TBzNextVolume NextVolume = {});

} // namespace kv
