#include "engine/nbkXzReader.h"

#include "engine/myfiles.h"
#include "engine/nbkXzFiles.h"

#include <lzma.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace kv {

namespace {

using namespace xzfiles;

constexpr std::uint64_t kMemoryLimit = std::uint64_t{1} << 30;
constexpr std::size_t kBlock = 1 << 16;

class TLzmaXzFileReader : public IXzFileReader {
public:
    bool ReadXzFile(const std::string& Source, const TXzSink& Sink,
                    const std::function<bool(std::uint64_t)>& Progress) override {
        TFd in{open(Source.c_str(), O_RDONLY | O_CLOEXEC)};
        if (in.fd < 0) return false;
        TLzmaStream z;
        if (lzma_stream_decoder(&z.strm, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return false;
        std::vector<std::uint8_t> inBuf(kBlock), outBuf(kBlock);
        std::uint64_t done = 0;
        lzma_action action = LZMA_RUN;
        z.strm.next_out = outBuf.data();
        z.strm.avail_out = outBuf.size();
        for (;;) {
            if (RefillInput(in.fd, z.strm, action, inBuf.data(), inBuf.size()) < 0) return false;
            const lzma_ret ret = lzma_code(&z.strm, action);
            if (z.strm.avail_out == 0 || ret == LZMA_STREAM_END) {
                const std::size_t n = outBuf.size() - z.strm.avail_out;
                if (n > 0) {
                    if (!Sink(outBuf.data(), n)) return false;
                    done += n;
                    if (Progress && !Progress(done)) return false;
                }
                z.strm.next_out = outBuf.data();
                z.strm.avail_out = outBuf.size();
            }
            if (ret == LZMA_STREAM_END) return true;
            if (ret != LZMA_OK) return false;
        }
    }
};

// Deletes its file when it ends.
struct TTempFile {
    std::string Name;
    ~TTempFile() {
        if (!Name.empty()) unlink(Name.c_str());
    }
};

// The index of every stream of the file, or null when it cannot be read.
struct TIndexFree {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};
using TIndex = std::unique_ptr<lzma_index, TIndexFree>;

TIndex ReadXzIndex(int fd, std::uint64_t fileSize) {
    lzma_index* index = nullptr;
    TLzmaStream z;
    if (lzma_file_info_decoder(&z.strm, &index, UINT64_MAX, fileSize) != LZMA_OK) return nullptr;
    std::vector<std::uint8_t> buf(kBlock);
    std::uint64_t at = 0;
    for (;;) {
        if (z.strm.avail_in == 0) {
            const ssize_t got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
            if (got < 0) return nullptr;
            z.strm.next_in = buf.data();
            z.strm.avail_in = static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        const lzma_ret r = lzma_code(&z.strm, LZMA_RUN);
        if (r == LZMA_STREAM_END) return TIndex(index);
        if (r == LZMA_SEEK_NEEDED) {
            at = z.strm.seek_pos;
            z.strm.avail_in = 0;
        } else if (r != LZMA_OK || (z.strm.avail_in == 0 && at >= fileSize)) {
            // On failure the decoder has freed what it built.
            return nullptr;
        }
    }
}

// Lowers the dictionary of the block header at Offset to Bound; false when it is there but
// cannot be rewritten.
bool BoundBlockHeader(int fd, std::uint64_t offset, lzma_check check, std::uint32_t bound) {
    std::uint8_t head[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (pread(fd, head, 1, static_cast<off_t>(offset)) != 1 || head[0] == 0) return true;
    const std::size_t size = lzma_block_header_size_decode(head[0]);
    if (pread(fd, head, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) return true;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = static_cast<std::uint32_t>(size);
    if (lzma_block_header_decode(&block, nullptr, head) != LZMA_OK) return true;
    struct TFiltersFree {
        lzma_filter* f;
        ~TFiltersFree() { lzma_filters_free(f, nullptr); }
    } owned{filters};
    bool lowered = false;
    for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        if (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_LZMA1) continue;
        auto* options = static_cast<lzma_options_lzma*>(filters[i].options);
        if (options && options->dict_size > bound) {
            options->dict_size = bound;
            lowered = true;
        }
    }
    if (!lowered) return true;
    // The properties keep their length, so the header keeps its size.
    if (lzma_block_header_encode(&block, head) != LZMA_OK) return false;
    return pwrite(fd, head, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

} // namespace

bool BoundXzDictionaries(int Fd, std::uint64_t Bound) {
    struct stat st {};
    if (fstat(Fd, &st) != 0 || st.st_size <= 0) return true;
    const TIndex index = ReadXzIndex(Fd, static_cast<std::uint64_t>(st.st_size));
    if (!index) return true;
    const auto bound = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(Bound, LZMA_DICT_SIZE_MIN, std::numeric_limits<std::uint32_t>::max()));
    lzma_index_iter it;
    lzma_index_iter_init(&it, index.get());
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK))
        if (!BoundBlockHeader(Fd, it.block.compressed_file_offset,
                              it.stream.flags ? it.stream.flags->check : LZMA_CHECK_NONE, bound))
            return false;
    return true;
}

bool DecodeXzEntry(IXzFileReader& Reader,
                   const std::function<std::int64_t(std::uint8_t*, std::int64_t)>& Read,
                   std::int64_t PackedSize, const TXzSink& Sink,
                   const std::function<bool(std::uint64_t)>& Progress, const bool* Cancel,
                   std::int64_t UnpackedSize) {
    TTempFile temp;
    {
        TFd out;
        temp.Name = MakeTempFile(PrivateTempDir(), "XZ", &out.fd);
        if (temp.Name.empty()) return false;
        std::vector<std::uint8_t> buf(kBlock);
        for (std::int64_t left = PackedSize; left > 0;) {
            if (Cancel && *Cancel) return false;
            const std::int64_t got = Read(buf.data(), std::min<std::int64_t>(left, kBlock));
            if (got < 0) return false;
            if (got == 0) break;
            if (!WriteAll(out.fd, buf.data(), static_cast<std::size_t>(got))) return false;
            left -= got;
        }
        if (UnpackedSize >= 0 && !BoundXzDictionaries(out.fd, static_cast<std::uint64_t>(UnpackedSize)))
            return false;
    }
    return Reader.ReadXzFile(temp.Name, Sink, Progress);
}

std::unique_ptr<IXzFileReader> CreateLzmaXzFileReader() {
    return std::make_unique<TLzmaXzFileReader>();
}

} // namespace kv
