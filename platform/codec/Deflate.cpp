// Deflate (ZIP method 8): compression on one or many cores, and inflation.
//
// Compression runs libdeflate on whole pieces of input. An entry that fits one chunk is one
// libdeflate call. A longer entry is cut into chunks that are compressed independently (on
// worker threads for the multi-core form) and joined into one raw deflate stream: in every
// chunk but the last the final-block bit of its last block is cleared and an empty stored
// block follows, which aligns the stream to a byte for the next chunk. The block walker
// (Inflate.h) finds that bit. Both forms cut at the same places, so their outputs are the
// same bytes; any inflater reads them.
//
// Inflation: an entry whose compressed data fits kWholeInput goes through libdeflate in one
// call (the output buffer grows until it holds the entry, up to kWholeOutput); anything
// larger streams through our own inflater. Both bounds are small: the whole road holds the
// entry's packed and unpacked data at once, which for an entry of tens of megabytes took
// more memory than any other method, and the stream is as fast per byte once the entry is
// that large.
#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec/CodecIo.h"
#include "platform/codec/Inflate.h"
#include "platform/codec/kvcodec.h"

namespace kvcodec {
namespace {

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kWholeInput = 1 << 20;
constexpr std::size_t kWholeOutput = 4 << 20;

// Library levels 1-9 to libdeflate's 1-12.
int LibdeflateLevel(int level) {
    static constexpr int kMap[10] = {6, 1, 2, 4, 5, 6, 7, 9, 10, 12};
    return kMap[std::clamp(level, 1, 9)];
}

struct TCompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using TCompressorPtr = std::unique_ptr<libdeflate_compressor, TCompressorFree>;

// The single-thread compressor is kept between entries until the free call. The slot is never
// destroyed: a codec call may still be finishing while the process exits.
struct TCachedCompressor {
    std::mutex lock;
    libdeflate_compressor* compressor = nullptr;
    int level = 0;
};
TCachedCompressor& Cached() {
    static auto* cached = new TCachedCompressor;
    return *cached;
}

TCompressorPtr TakeCompressor(int level) {
    TCachedCompressor& c = Cached();
    {
        std::lock_guard lock(c.lock);
        if (c.compressor && c.level == level) return TCompressorPtr(std::exchange(c.compressor, nullptr));
    }
    return TCompressorPtr(libdeflate_alloc_compressor(level));
}

void ReturnCompressor(TCompressorPtr compressor, int level) {
    TCachedCompressor& c = Cached();
    std::lock_guard lock(c.lock);
    if (c.compressor) libdeflate_free_compressor(c.compressor);
    c.compressor = compressor.release();
    c.level = level;
}

// Compresses one chunk into Out; a chunk that is not the last ends byte-aligned and open
// for the next one. False when memory or the walker failed.
bool CompressChunk(libdeflate_compressor* c, const TBuffer& in, bool last, TBuffer& out) {
    out.resize(libdeflate_deflate_compress_bound(c, in.size()) + 8);
    std::size_t size = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    if (size == 0) return false;
    if (!last) {
        std::uint64_t header = 0;
        std::uint64_t end = 0;
        if (!ScanDeflate(out.data(), size, header, end)) return false;
        out[header >> 3] &= static_cast<std::uint8_t>(~(1u << (header & 7)));
        if (end & 7) out[end >> 3] &= static_cast<std::uint8_t>((1u << (end & 7)) - 1);
        // An empty stored block: three zero header bits (the padding is zero already),
        // alignment, LEN 0, NLEN 0xFFFF.
        size = static_cast<std::size_t>((end + 3 + 7) >> 3);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>((end + 7) >> 3),
                  out.begin() + static_cast<std::ptrdiff_t>(size), 0);
        static constexpr std::uint8_t kSync[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(out.data() + size, kSync, 4);
        size += 4;
    }
    out.resize(size);
    return true;
}

struct TChunkJob {
    TBuffer in;
    TBuffer out;
    bool last = false;
    bool done = false;
    bool ok = false;
};

// Runs chunk jobs on Count threads, each with its own compressor.
class TChunkPool {
public:
    TChunkPool(int level, unsigned count) : fLevel(level) {
        for (unsigned i = 0; i < count; ++i)
            fThreads.emplace_back([this] { Work(); });
    }
    ~TChunkPool() {
        {
            std::lock_guard lock(fLock);
            fStop = true;
        }
        fWake.notify_all();
        for (auto& t : fThreads)
            t.join();
    }
    void Submit(std::shared_ptr<TChunkJob> job) {
        {
            std::lock_guard lock(fLock);
            fQueue.push_back(std::move(job));
        }
        fWake.notify_one();
    }
    void Wait(const TChunkJob& job) {
        std::unique_lock lock(fLock);
        fDone.wait(lock, [&] { return job.done; });
    }

private:
    void Work() {
        TCompressorPtr c(libdeflate_alloc_compressor(fLevel));
        for (;;) {
            std::shared_ptr<TChunkJob> job;
            {
                std::unique_lock lock(fLock);
                fWake.wait(lock, [&] { return fStop || !fQueue.empty(); });
                if (fQueue.empty()) return;
                job = std::move(fQueue.front());
                fQueue.pop_front();
            }
            bool ok = false;
            try {
                ok = c && CompressChunk(c.get(), job->in, job->last, job->out);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            {
                std::lock_guard lock(fLock);
                job->ok = ok;
                job->done = true;
            }
            fDone.notify_all();
        }
    }

    int fLevel;
    std::mutex fLock;
    std::condition_variable fWake;
    std::condition_variable fDone;
    std::deque<std::shared_ptr<TChunkJob>> fQueue;
    bool fStop = false;
    std::vector<std::thread> fThreads;
};

int CompressChunked(TCodecRead read, TCodecWrite write, int level, unsigned threads) {
    const int dl = LibdeflateLevel(level);
    auto next = std::make_shared<TChunkJob>();
    const bool ended = ReadUpTo(read, next->in, kChunk);
    if (ended || threads <= 1) {
        // One thread: chunk after chunk with the kept compressor.
        TCompressorPtr c = TakeCompressor(dl);
        if (!c) return kCodecMemError;
        bool atEnd = ended;
        auto spare = std::make_shared<TChunkJob>();
        for (;;) {
            auto cur = std::move(next);
            next = std::move(spare);
            next->in.clear();
            if (!atEnd) atEnd = ReadUpTo(read, next->in, kChunk);
            cur->last = atEnd && next->in.empty();
            if (!CompressChunk(c.get(), cur->in, cur->last, cur->out)) return kCodecMemError;
            if (!WriteAll(write, cur->out.data(), cur->out.size())) return kCodecDataError;
            if (cur->last) break;
            spare = std::move(cur);
        }
        ReturnCompressor(std::move(c), dl);
        return kCodecOk;
    }
    TChunkPool pool(dl, threads);
    std::deque<std::shared_ptr<TChunkJob>> inflight;
    bool atEnd = false;
    bool submittedLast = false;
    while (!submittedLast || !inflight.empty()) {
        if (!submittedLast && inflight.size() < 2 * threads) {
            auto cur = std::move(next);
            next = std::make_shared<TChunkJob>();
            if (!atEnd) atEnd = ReadUpTo(read, next->in, kChunk);
            cur->last = atEnd && next->in.empty();
            submittedLast = cur->last;
            inflight.push_back(cur);
            pool.Submit(std::move(cur));
            continue;
        }
        auto front = std::move(inflight.front());
        inflight.pop_front();
        pool.Wait(*front);
        if (!front->ok) return kCodecMemError;
        if (!WriteAll(write, front->out.data(), front->out.size())) return kCodecDataError;
    }
    return kCodecOk;
}

struct TDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Each thread keeps its decompressor and buffers from entry to entry: a tree of small entries
// made and freed them once per file (and the heap mapped and unmapped their pages as often).
// An output buffer grown past kKeptOutput is let go after its entry.
struct TInflateScratch {
    std::unique_ptr<libdeflate_decompressor, TDecompressorFree> d;
    TBuffer in;
    TBuffer out;
};
constexpr std::size_t kKeptOutput = 1 << 20;

int InflateWhole(TCodecRead read, TCodecWrite write) {
    // Neither buffer is cleared first: a megabyte zeroed per entry costs more than small
    // entries take to inflate.
    thread_local TInflateScratch scratch;
    TBuffer& in = scratch.in;
    in.clear();
    if (!ReadUpTo(read, in, kWholeInput)) return InflateStream(read, write, false, in.data(), in.size());
    if (!scratch.d) scratch.d.reset(libdeflate_alloc_decompressor());
    if (!scratch.d) return kCodecMemError;
    TBuffer& out = scratch.out;
    struct TTrim {
        TBuffer& out;
        ~TTrim() {
            if (out.capacity() > kKeptOutput) TBuffer().swap(out);
        }
    } trim{out};
    std::size_t capacity = std::max<std::size_t>(in.size() * 4, 1 << 16);
    for (;;) {
        out.resize(capacity);
        std::size_t used = 0;
        std::size_t produced = 0;
        const libdeflate_result r = libdeflate_deflate_decompress_ex(
            scratch.d.get(), in.data(), in.size(), out.data(), out.size(), &used, &produced);
        if (r == LIBDEFLATE_SUCCESS)
            return WriteAll(write, out.data(), produced) ? kCodecOk : kCodecDataError;
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return kCodecDataError;
        if (capacity >= kWholeOutput) break;
        capacity = std::min(capacity * 4, kWholeOutput);
    }
    // Larger than the output bound: stream it.
    TBuffer().swap(out);
    return InflateStream(read, write, false, in.data(), in.size());
}

template <typename F>
int Guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kCodecMemError;
    } catch (...) {
        return kCodecDataError;
    }
}

} // namespace
} // namespace kvcodec

using namespace kvcodec;

KV_CODEC_API int MyDeflateCompress(TCodecRead read, TCodecWrite write, int level) {
    return Guarded([&] { return CompressChunked(read, write, level, 1); });
}

KV_CODEC_API int MyDeflateMTCompress(TCodecRead read, TCodecWrite write, int level, std::int32_t inputSize) {
    return Guarded([&] {
        unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        if (inputSize > 0) {
            const std::size_t chunks = (static_cast<std::size_t>(inputSize) + kChunk - 1) / kChunk;
            threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chunks, 1)));
        }
        return CompressChunked(read, write, level, threads);
    });
}

KV_CODEC_API int MyDeflateDecompress(TCodecRead read, TCodecWrite write) {
    return Guarded([&] { return InflateWhole(read, write); });
}

KV_CODEC_API int MyDeflate64Decompress(TCodecRead read, TCodecWrite write) {
    return Guarded([&] { return InflateStream(read, write, true); });
}

KV_CODEC_API void MyDeflateFreeMemory() {
    TCachedCompressor& c = Cached();
    std::lock_guard lock(c.lock);
    if (c.compressor) libdeflate_free_compressor(c.compressor);
    c.compressor = nullptr;
}
