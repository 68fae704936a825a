/*
 * Feeds the ZIP decoders packed bytes or bits and takes their output through a 32 KB window. Input
 * is refilled through the caller's Read; output leaves through Write whenever the window fills, so
 * a decoder must call Write_Out_Block once more at the end for the tail. Both classes hold the
 * TUnZipIO by reference, so it must outlive them.
 */
#include "formats/zip/nbkUnZipIO.h"

#include "engine/nbkBase.h"

#include <algorithm>
#include <memory>

namespace kv {

// ---------------------------------------------------------------------------
// Input

TUnZipInput::TUnZipInput(const TUnZipIO& io)
    : fIO(io), fInbuf(kUnZipBlockSize), fBytes_To_Go(std::max<std::int64_t>(io.PackedSize, 0)) {}

int TUnZipInput::Get_Compressed() {
    if (fCancelled || (fIO.Cancel && *fIO.Cancel)) {
        fCancelled = true;
        fBytes_To_Go = 0;
        return -1;
    }
    if (fInptr >= fZipCount) {
        if (fBytes_To_Go <= 0) return -1;
        // fBytes_To_Go counts bytes not yet handed out; the buffer is empty here, so it also
        // equals the bytes not yet read.
        const std::int64_t want = std::min<std::int64_t>(fBytes_To_Go, kUnZipBlockSize);
        const std::int64_t got = fIO.Read(fInbuf.data(), want);
        if (got <= 0) {
            fBytes_To_Go = 0;
            return -1;
        }
        fZipCount = static_cast<std::int32_t>(std::min(got, want));
        fInptr = 0;
    }
    --fBytes_To_Go;
    return fInbuf[static_cast<std::size_t>(fInptr++)];
}

int TUnZipInput::NeedBits(int n) {
    while (fBitCount < n) {
        const int b = Get_Compressed();
        if (b < 0) break;
        // With n up to 24, at most 23 bits are held here, so the new byte ends at bit 31 at the
        // latest and none is lost.
        fBitBuf |= static_cast<std::uint32_t>(b) << fBitCount;
        fBitCount += 8;
    }
    return std::min(fBitCount, n);
}

int TUnZipInput::GetCode(int n) {
    if (NeedBits(n) < n) return -1;
    const int code = static_cast<int>(PeekBits(n));
    DumpBits(n);
    return code;
}

// ---------------------------------------------------------------------------
// Output

TUnZipOutput::TUnZipOutput(const TUnZipIO& io) : fIO(io), fSlide(kUnZipBlockSize, 0) {}

bool TUnZipOutput::put_ext(std::uint8_t b) {
    if (fFailed || Full()) return false;
    fSlide[static_cast<std::size_t>(fWP++)] = b;
    ++fExtCount;
    if (fWP == kUnZipBlockSize) return Write_Out_Block();
    return true;
}

bool TUnZipOutput::CopyMatch(std::uint32_t Distance, std::uint32_t Length) {
    for (std::uint32_t i = 0; i < Length; ++i) {
        std::uint8_t b = 0;
        // Copying byte by byte lets a match overlap its own output: distance 1, length 5 repeats
        // the last byte five times. The mask wraps the source: fWP 10 and distance 20 give slot
        // 32758.
        if (Distance <= static_cast<std::uint64_t>(fExtCount))
            b = fSlide[static_cast<std::size_t>((fWP - static_cast<std::int64_t>(Distance)) &
                                                (kUnZipBlockSize - 1))];
        if (!put_ext(b)) return false;
    }
    return true;
}

bool TUnZipOutput::Write_Out_Block() {
    if (fFailed) return false;
    const std::int32_t n = fWP;
    // The bytes stay in fSlide for later matches. Flushing a partly filled window suits only the
    // end of the output, since restarting at 0 would misplace later distances.
    fWP = 0;
    if (n == 0) return true;
    if (fIO.Write(fSlide.data(), n) != n) {
        fFailed = true;
        return false;
    }
    if (fIO.OnBlock) fIO.OnBlock(n);
    return true;
}

TUnZipIO BindComponent(TZipCommon& UnBase, const TUnZipIO& io) {
    TUnZipIO bound = io;
    if (!bound.Cancel) bound.Cancel = UnBase.pCancel;
    const std::int64_t fileTotal = std::max<std::int64_t>(io.UnpackedSize, 0);
    // Shared, so that copies of the callback advance one total.
    auto written = std::make_shared<std::int64_t>(0);
    bound.OnBlock = [&UnBase, fileTotal, written, inner = io.OnBlock](std::int64_t n) {
        if (inner) inner(n);
        *written += n;
        UnBase.ProgressPosUnpacked -= n;
        UnBase.doBranchProgress(
            static_cast<std::uint64_t>(std::max<std::int64_t>(UnBase.TotalUnpackedSize, 0)),
            static_cast<std::uint64_t>(fileTotal), static_cast<std::uint64_t>(std::min(*written, fileTotal)));
    };
    return bound;
}

} // namespace kv
