// What a format tells the engine about itself where the engine's own code needs it: its bid in
// recognition, the names of its methods, the cipher of its entries and how its volumes are
// named. The engine knows no format: the formats register this knowledge (the format table's
// rows hold it, formats/nbkFormatRegistry.cpp registers it), and recognition, the method
// names, the read path and the volume naming ask it by the recognised type.
#pragma once

#include "engine/nbkConsts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TZipCommon;

struct TEngineFormat {
    // The recognition results this knowledge belongs to.
    TArcTypeSet Types;
    // The bid on the first four bytes of a file (Stub: they follow an executable stub); atNA
    // when they are none of this format's. Asked after the engine's own signatures.
    TArcType (*SignatureBid)(const unsigned char* Word, bool Stub) = nullptr;
    // The byte search's bid at Block[At] (Len bytes in the block, Offset the file offset of
    // Block[At]); asked only where the byte is SearchLead. True with Type set when the format
    // begins there.
    unsigned char SearchLead = 0;
    bool (*SearchBid)(const unsigned char* Block, std::int64_t At, std::int64_t Len, std::int64_t Offset,
                      TArcType& Type) = nullptr;
    // The display name of Method for the entry Entry holds; empty for a method without one.
    std::string (*MethodName)(std::uint16_t Method, const TZipCommon& Entry) = nullptr;
    // Deciphers Count bytes of entry data in place as they are read, with Password and the
    // cipher's position in it (Cursor, 1-based; the format keeps it in range).
    void (*Decipher)(const std::string& Password, std::int32_t& Cursor, std::uint8_t* Buf,
                     std::int32_t Count) = nullptr;
    // Volumes: the letter of the numbered extension (".a01": 'a'), 0 for none, and the number a
    // first volume counts from when the archive's own name carries none.
    char VolumeLetter = 0;
    std::int32_t FirstVolumeNumber = 0;
};

// Adds a format's knowledge; a later registration for the same types replaces the earlier one.
void RegisterEngineFormat(const TEngineFormat& Format);
// Every registered format, in the order of registration.
const std::vector<TEngineFormat>& EngineFormats();
// The knowledge registered for Type, or null.
const TEngineFormat* EngineFormatFor(TArcType Type);

} // namespace kv
