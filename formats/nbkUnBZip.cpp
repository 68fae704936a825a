// bzip2 extraction over libbz2.
//
// An entry ends at the end of its bzip2 stream, on bad data, or when its packed bytes run
// out (after the last volume) before that end; bytes after the stream's end are ignored.
// Each of these ends the loop, so a short or padded entry never keeps the reader waiting.
#include "formats/nbkUnBZip.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"

#include <algorithm>
#include <limits>

namespace kv {

// Bounds the switches made without getting a byte: after 16 in a row the next empty read ends the
// input, so a volume callback that keeps answering true cannot loop forever.
constexpr int kMaxEmptyVolumes = 16;

// A negative PackedSize counts as 0. fPS is initialised from fSourceSize, so fSourceSize must stay
// declared before it. Cancel is kept as a pointer and must outlive the stream.
TBzDecompressStream::TBzDecompressStream(TZipCommon* Sender, TProgress ProgressProc,
                                         std::int64_t /*UnpackedSize*/, std::int64_t PackedSize,
                                         TBzRead Source, TBzNextVolume NextVolume, TMemoryUse /*MemoryUse*/,
                                         const bool* Cancel)
    : nbkObject(Sender), FOnProgress(std::move(ProgressProc)),
      fSourceSize(std::max<std::int64_t>(PackedSize, 0)), fPS(fSourceSize), fSource(std::move(Source)),
      fNextVolume(std::move(NextVolume)), fCancel(Cancel), BuffIn(static_cast<std::size_t>(kBzBufferSize)) {
    UpdateProgress();
    const int r = BZ2_bzDecompressInit(&FBZStreamRec, 0, 0);
    if (r == BZ_MEM_ERROR) throw Ebz2MEMError("The bz2 engine have not enough memory to initialize !");
    if (r != BZ_OK)
        throw Ebz2libError("The bz2 engine reports a fatal error during initialization process !");
}

TBzDecompressStream::~TBzDecompressStream() {
    EndLib();
}

// Runs at the stream's end, on bad data, on lack of memory and from the destructor; FreeLib makes
// sure the library state is released once, and makes later reads answer 0.
void TBzDecompressStream::EndLib() {
    if (FreeLib) return;
    BZ2_bzDecompressEnd(&FBZStreamRec);
    FreeLib = true;
}

// The inner loop refills BuffIn only when the decoder has used all of it, so input left by one
// call serves the next. CrcError is cleared on entry, so callers must test it after each call.
std::int64_t TBzDecompressStream::Read(void* Buffer, std::int64_t Count) {
    CrcError = false;
    if (FreeLib || Count <= 0) return 0;
    // avail_out is an unsigned int, so a larger Count gives a short read of at most 2147483647
    // bytes.
    const auto room = static_cast<unsigned>(std::min<std::int64_t>(Count, std::numeric_limits<int>::max()));
    FBZStreamRec.next_out = static_cast<char*>(Buffer);
    FBZStreamRec.avail_out = room;
    bool inputDone = false;
    int emptyVolumes = 0; // volumes switched to in a row without a byte of the entry
    while (FBZStreamRec.avail_out > 0) {
        while (FBZStreamRec.avail_in == 0 && !inputDone) {
            if (fPS <= 0) { // the entry's packed bytes are used up
                inputDone = true;
                break;
            }
            // Never asks past the entry: 20000 packed bytes are read as 16384, then 3616.
            const std::int64_t want = std::min(fPS, kBzBufferSize);
            const std::int64_t got =
                std::min(fSource(reinterpret_cast<std::uint8_t*>(BuffIn.data()), want), want);
            // The order of the tests matters: a cancelled run or a missing callback never asks for
            // a volume. After a successful switch the loop reads again with fPS unchanged.
            if (got <= 0) {
                // Next disk or volume, unless cancelled or there is none.
                inputDone = (fCancel && *fCancel) || !fNextVolume || ++emptyVolumes > kMaxEmptyVolumes ||
                            !fNextVolume();
                continue;
            }
            emptyVolumes = 0;
            fPS -= got;
            Max_in += got;
            if (nbkObject) nbkObject->ProgressPosPacked -= got;
            UpdateProgress();
            FBZStreamRec.next_in = BuffIn.data();
            FBZStreamRec.avail_in = static_cast<unsigned>(got);
        }
        // Kept to tell whether the call below produced output, since the decoder can still hold
        // decoded data after its input is used up.
        const unsigned roomBefore = FBZStreamRec.avail_out;
        const int r = BZ2_bzDecompress(&FBZStreamRec);
        if (r == BZ_DATA_ERROR || r == BZ_DATA_ERROR_MAGIC) {
            EndLib();
            CrcError = true;
            break;
        }
        if (r == BZ_MEM_ERROR) {
            EndLib();
            throw Ebz2MEMError("The bz2 engine have not enough memory to initialize !");
        }
        if (r == BZ_STREAM_END) {
            EndLib();
            fStreamEnded = true;
            break;
        }
        if (r != BZ_OK)
            throw Ebz2libError("The bz2 engine reports a fatal error during decompression process.");
        // Without new input the library only empties what it holds; once that gives
        // nothing, the stream is cut short.
        if (FBZStreamRec.avail_in == 0 && inputDone && FBZStreamRec.avail_out == roomBefore) break;
    }
    // Includes bytes decoded before an error or the stream's end in this call.
    const std::int64_t produced = room - FBZStreamRec.avail_out;
    fTotalOut += produced;
    return produced;
}

std::int64_t TBzDecompressStream::Write(const void* /*Buffer*/, std::int64_t /*Count*/) {
    throw Ebz2libError("Invalid stream operation");
}

// With 1000 bytes already produced, seeking to 1500 from the beginning decodes and drops 500. If
// the data ends first, the position actually reached is returned without an exception.
std::int64_t TBzDecompressStream::Seek(std::int64_t Offset, int Origin) {
    std::int64_t distance;
    if (Origin == soFromCurrent && Offset >= 0)
        distance = Offset;
    else if (Origin == soFromBeginning && Offset >= fTotalOut)
        distance = Offset - fTotalOut;
    else
        throw Ebz2libError("Invalid stream operation");
    std::vector<char> skip(static_cast<std::size_t>(kBzBufferSize));
    while (distance > 0) {
        const std::int64_t n = Read(skip.data(), std::min(distance, kBzBufferSize));
        if (n <= 0) break;
        distance -= n;
    }
    return fTotalOut;
}

// Without a callback or a sender, the percentages are not updated either.
void TBzDecompressStream::UpdateProgress() {
    if (!FOnProgress || !nbkObject) return;
    TZipCommon& o = *nbkObject;
    o.PercentByFile = static_cast<std::uint8_t>(CalcProgress64(fSourceSize, Max_in));
    // ProgressPosPacked counts down, so a total of 1000 with 250 left reports 750 done.
    o.PercentByArchive =
        static_cast<std::uint8_t>(CalcProgress64(o.TotalPackedSize, o.TotalPackedSize - o.ProgressPosPacked));
    FOnProgress(o.PercentByFile, o.PercentByArchive);
}

std::uint32_t BzDecompressFile(TZipCommon& Sender, const TUnZipIO& io, TProgress ProgressProc,
                               TBzNextVolume NextVolume) {
    constexpr std::uint32_t kFailed = 0xFFFFFFFF;
    if (io.PackedSize <= 0) return kFailed;
    const bool* cancel = io.Cancel ? io.Cancel : Sender.pCancel;
    TBzDecompressStream stream(&Sender, std::move(ProgressProc), io.UnpackedSize, io.PackedSize, io.Read,
                               std::move(NextVolume), muNormal, cancel);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kBzBufferSize));
    std::uint32_t crc = 0xFFFFFFFF;
    std::int64_t written = 0;
    try {
        for (;;) {
            const std::int64_t n = stream.Read(buffer.data(), kBzBufferSize);
            // Tested before writing, so output decoded in the same call as the error is dropped.
            if (stream.CrcError) return kFailed;
            if (n > 0) {
                // A negative UnpackedSize turns the limit off. With 20000 expected and 16384
                // written, a block of 4000 fails unwritten, but the earlier block stays in the
                // output.
                if (io.UnpackedSize >= 0 && written + n > io.UnpackedSize) return kFailed;
                if (io.Write(buffer.data(), n) != n) {
                    Sender.RaiseErrorStr(Sender.FileName(), "", "", kErrWrite);
                    return kFailed;
                }
                Crc32_buf(buffer.data(), static_cast<std::size_t>(n), crc);
                written += n;
                if (io.OnBlock) io.OnBlock(n);
            }
            // Tested after the write because the last bytes and the stream's end can arrive in one
            // read, and before cancellation so that a finished entry still counts.
            if (stream.StreamEnded()) return ~crc;
            if (n == 0 || (cancel && *cancel)) return kFailed;
        }
    } catch (const std::exception&) {
        // Exceptions from the callbacks that derive from std::exception also end here as a failed
        // entry.
        return kFailed;
    }
}

} // namespace kv
