// The offsets of a ZIP archive put behind a self-extractor's program.
//
// The archive's stored offsets (the end record's directory offset, every central record's
// local-header offset) count from its first byte; once a program of StubSize bytes stands in
// front, each must grow by StubSize for readers to find the entries. The directory is placed
// and walked by the directory unit, so the end records are believed exactly as far as every
// reader believes them.
#pragma once

#include "engine/nbkStreams.h"
#include "engine/nbkZipRecord.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv {

// Enciphers a record of the engine's encrypted form in place from the byte after its signature.
using TZipHeadEncoder = std::function<void(unsigned char* Head, std::size_t Len, THeaderType Kind)>;

// Moves the offsets of the ZIP archive that lies in File behind StubSize bytes: the end
// record's directory offset and every central record's local-header offset, each written back
// in the form it was found in (Forms reads the engine's forms, Encode writes its encrypted
// one). False, with nothing written, when the archive's directory cannot be placed, is not a
// plain 32-bit one at its recorded offset (a Zip64 archive, the engine's own 64-bit end record,
// offsets that already count other bytes), a record is cut, the walk does not end at the end
// record after every entry announced, or a moved offset would not fit in 32 bits.
bool ZipSlideOffsets(TMStream32& File, std::int64_t StubSize, const TZipHeaderForms& Forms,
                     const TZipHeadEncoder& Encode);

} // namespace kv
