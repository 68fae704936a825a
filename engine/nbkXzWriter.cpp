#include "engine/nbkXzWriter.h"

#include "engine/nbkXzFiles.h"

#include <lzma.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kv {

namespace {

using namespace xzfiles;

class TLzmaXzFileWriter : public IXzFileWriter {
public:
    bool WriteXzFile(const std::string& Source, const std::string& Dest, std::uint32_t Preset,
                     const std::function<bool(std::uint64_t)>& Progress) override {
        TFd in{open(Source.c_str(), O_RDONLY | O_CLOEXEC)};
        TFd out{open(Dest.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
        if (in.fd < 0 || out.fd < 0) return false;
        TLzmaStream z;
        if (lzma_easy_encoder(&z.strm, Preset > 9 ? 9 : Preset, LZMA_CHECK_CRC64) != LZMA_OK) return false;
        std::vector<std::uint8_t> inBuf(1 << 16), outBuf(1 << 16);
        std::uint64_t done = 0;
        lzma_action action = LZMA_RUN;
        z.strm.next_out = outBuf.data();
        z.strm.avail_out = outBuf.size();
        for (;;) {
            const lzma_action before = action;
            const ssize_t r = RefillInput(in.fd, z.strm, action, inBuf.data(), inBuf.size());
            if (r < 0) return false;
            if (r > 0 || action != before) {
                done += static_cast<std::uint64_t>(r);
                if (Progress && !Progress(done)) return false;
            }
            const lzma_ret ret = lzma_code(&z.strm, action);
            if (z.strm.avail_out == 0 || ret == LZMA_STREAM_END) {
                if (!WriteAll(out.fd, outBuf.data(), outBuf.size() - z.strm.avail_out)) return false;
                z.strm.next_out = outBuf.data();
                z.strm.avail_out = outBuf.size();
            }
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) return false;
        }
        return fsync(out.fd) == 0 || errno == EINVAL;
    }
};

} // namespace

std::unique_ptr<IXzFileWriter> CreateLzmaXzFileWriter() {
    return std::make_unique<TLzmaXzFileWriter>();
}

} // namespace kv
