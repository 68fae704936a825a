#include "engine/nbkXzReader.h"

#include "engine/myfiles.h"
#include "engine/nbkXzFiles.h"

#include <lzma.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

} // namespace

bool DecodeXzEntry(IXzFileReader& Reader,
                   const std::function<std::int64_t(std::uint8_t*, std::int64_t)>& Read,
                   std::int64_t PackedSize, const TXzSink& Sink,
                   const std::function<bool(std::uint64_t)>& Progress, const bool* Cancel) {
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
    }
    return Reader.ReadXzFile(temp.Name, Sink, Progress);
}

std::unique_ptr<IXzFileReader> CreateLzmaXzFileReader() {
    return std::make_unique<TLzmaXzFileReader>();
}

} // namespace kv
