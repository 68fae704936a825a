// libarchive's reading functions that the unrar layer (RAR entry data) and the stream-head
// probe (compressed single files) use, opened the first time one of them needs data
// (see SharedLibrary.h): listing a RAR archive, the walk of our own, never maps it.
//
// Types and constants stay those of archive.h; LibArchive() throws ELibraryUnavailable when
// libarchive.so.13 cannot be used.
#pragma once

#include "platform/SharedLibrary.h"

#include <string>

#include <archive.h>
#include <archive_entry.h>

namespace kv::platform {

// clang-format off
#define KV_LIBARCHIVE_FUNCTIONS(X) \
    X(archive_entry_hardlink) \
    X(archive_entry_symlink) \
    X(archive_filter_code) \
    X(archive_filter_count) \
    X(archive_read_data) \
    X(archive_read_free) \
    X(archive_read_new) \
    X(archive_read_next_header) \
    X(archive_read_open_filename) \
    X(archive_read_open_filenames) \
    X(archive_read_support_filter_bzip2) \
    X(archive_read_support_filter_compress) \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_filter_lzma) \
    X(archive_read_support_filter_xz) \
    X(archive_read_support_filter_zstd) \
    X(archive_read_support_format_rar) \
    X(archive_read_support_format_rar5) \
    X(archive_read_support_format_raw)
// clang-format on

struct TLibArchive {
    KV_LIBARCHIVE_FUNCTIONS(KV_LIBRARY_SLOT)
};

const TLibArchive& LibArchive();
// Whether the table can be had (the library is opened when it was not tried yet); Why, when
// given, receives the reason it cannot.
bool LibArchiveAvailable(std::string* Why = nullptr);
// Tests: the next use of the table opens Soname instead.
void ReopenLibArchiveForTests(const char* Soname);

} // namespace kv::platform
