#include "platform/StreamHead.h"

#include "platform/LibArchive.h"

#include <zlib.h>

#include <memory>

namespace kv {

using platform::LibArchive;

namespace {

struct TArchiveFree {
    void operator()(archive* a) const { LibArchive().archive_read_free(a); }
};

struct TGzClose {
    void operator()(gzFile_s* f) const { gzclose(f); }
};

// libarchive refuses a gzip file cut short within its first block of input; zlib gives the
// bytes that are there (a cut compressed TAR is still known by its first header).
std::size_t GzipHead(const std::string& Path, void* buf, std::size_t size) {
    std::unique_ptr<gzFile_s, TGzClose> f(gzopen(Path.c_str(), "rb"));
    if (!f) return 0;
    unsigned char* out = static_cast<unsigned char*>(buf);
    const int n = gzread(f.get(), out, static_cast<unsigned>(size));
    // A file that is no gzip stream is read through as it is: that is no decompression.
    if (n <= 0 || gzdirect(f.get())) return 0;
    return static_cast<std::size_t>(n);
}

} // namespace

std::size_t ReadStreamHead(const std::string& Path, void* buf, std::size_t size) {
    const std::size_t gz = GzipHead(Path, buf, size);
    if (gz > 0) return gz;
    // Without libarchive only gzip is known here.
    if (!platform::LibArchiveAvailable()) return 0;
    std::unique_ptr<archive, TArchiveFree> a(LibArchive().archive_read_new());
    if (!a) return 0;
    // Only the filters the library decodes itself: none that would start an outside program.
    LibArchive().archive_read_support_filter_gzip(a.get());
    LibArchive().archive_read_support_filter_bzip2(a.get());
    LibArchive().archive_read_support_filter_xz(a.get());
    LibArchive().archive_read_support_filter_lzma(a.get());
    LibArchive().archive_read_support_filter_zstd(a.get());
    LibArchive().archive_read_support_filter_compress(a.get());
    LibArchive().archive_read_support_format_raw(a.get());
    if (LibArchive().archive_read_open_filename(a.get(), Path.c_str(), 64 * 1024) != ARCHIVE_OK) return 0;
    archive_entry* entry = nullptr;
    if (LibArchive().archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return 0;
    // The raw format takes any file as it is: only a real decompression layer counts.
    if (LibArchive().archive_filter_count(a.get()) < 2 ||
        LibArchive().archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE)
        return 0;
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < size) {
        const la_ssize_t n = LibArchive().archive_read_data(a.get(), out + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace kv
