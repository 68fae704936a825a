// What a format tells the engine about itself where the engine's own code needs it: its bids in
// recognition, the names of its methods, the cipher of its entries and how its volumes are
// named. The engine knows no format: the formats register this knowledge (the format table's
// rows hold it, formats/nbkFormatRegistry.cpp registers it), and recognition, the method
// names, the read path and the volume naming ask it by the recognised type.
#pragma once

#include "engine/nbkConsts.h"
#include "engine/nbkZipRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TMStream32;
class TZipCommon;

// What a bid on a file's first word sees: the four bytes (Stub: they follow an executable
// stub), the component recognising (a bid may set its data start, fOffsetStart, or ask it for
// the ZIP directory) and the file.
struct TSignatureProbe {
    const unsigned char* Word;
    bool Stub;
    TZipCommon& Component;
    TMStream32& Stream;
};

// What a bid of the byte search sees: the byte Block[At] of a block of Len bytes, its offset
// in the file, the file's size and where the search began (0 for a file that is no
// executable).
struct TSearchProbe {
    const unsigned char* Block;
    std::int64_t At;
    std::int64_t Len;
    std::int64_t Offset;
    std::int64_t FileSize;
    std::int64_t SearchFrom;
    TZipCommon& Component;
    TMStream32& Stream;
};

// A search bid's answer: the format begins here (Type and Start set), the search of this block
// ends here without an answer, or the byte is not the format's.
enum TSearchAnswer : std::uint8_t { saPass, saFound, saEndBlock };

// Where a ZIP directory stands, as the ZIP family's one directory reader places it: found (Start,
// the first central record; End, where the records end; Shift, the bytes in front of the
// archive its offsets do not count), refused (Fault: "Zip64", "volume", "offset" or "count"; one
// refused for its count keeps its place) or without end records.
struct TZipDirectoryPlace {
    enum TState : std::uint8_t { zpNone, zpFound, zpRefused };
    TState State = zpNone;
    std::int64_t Start = -1;
    std::int64_t End = -1;
    std::int64_t Shift = 0;
    std::uint64_t Count = 0;
    const char* Fault = "";
};

struct TEngineFormat {
    // The recognition results this knowledge belongs to.
    TArcTypeSet Types;
    // The bid on the first four bytes of a file, or on those behind an executable stub; atNA
    // when they are none of this format's, atUnsupported for a form the engine does not read.
    // The formats are asked in the order of registration (the format table registers them in
    // the order recognition needs); the first answer other than atNA decides.
    TArcType (*SignatureBid)(TSignatureProbe& Probe) = nullptr;
    // Whether a bid on the first word of a file that is no executable stands: formats without
    // a signature of their own check that their headers hold together. Asked with the type the
    // bid gave; also asked for a file whose name alone says it is the format.
    bool (*Confirm)(TArcType Type, TMStream32& Stream, std::int64_t FileSize) = nullptr;
    // A bid on the content as a whole: first, before the bids on the first word, for a header
    // the format keeps at a fixed place other than the start (csFirst); where the first word
    // decided nothing, before the ZIP directory is looked for (csBeforeDirectory); or last,
    // after the byte search found nothing (csLast). Asked only for a file that is no
    // executable. Head: the first bytes of the file (up to 32 KB). True with Type set; a bid
    // may set the component's data start (fOffsetStart).
    enum TContentStage : std::uint8_t { csNone, csFirst, csBeforeDirectory, csLast };
    TContentStage ContentStage = csNone;
    bool (*ContentBid)(TZipCommon& Component, TMStream32& Stream, const unsigned char* Head,
                       std::size_t HeadLen, TArcType& Type) = nullptr;
    // The bid on an executable at the places where the format's known self-extractor stubs
    // end, asked before anything else in an executable; the formats are asked in the order of
    // StubRank (lower first; registration order among equals), where two stubs' places could
    // both hold a header. A bid sets the component's data start (fOffsetStart) with its type.
    std::uint8_t StubRank = 0;
    TArcType (*StubBid)(TZipCommon& Component, TMStream32& Stream) = nullptr;
    // The byte search's bid, asked only where the byte is SearchLead.
    unsigned char SearchLead = 0;
    TSearchAnswer (*SearchBid)(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) = nullptr;
    // The display name of Method (with the entry's BitFlag) for the entry Entry holds; empty for
    // a method without one.
    std::string (*MethodName)(std::uint16_t Method, std::uint16_t BitFlag, const TZipCommon& Entry) = nullptr;
    // Deciphers Count bytes of entry data in place as they are read, with Password and the
    // cipher's position in it (Cursor, 1-based; the format keeps it in range).
    void (*Decipher)(const std::string& Password, std::int32_t& Cursor, std::uint8_t* Buf,
                     std::int32_t Count) = nullptr;
    // ZIP: places the directory of the Size bytes Source reads from its end records (Ends).
    TZipDirectoryPlace (*PlaceZipDirectory)(const TZipEndInfo& Ends, const TZipByteSource& Source,
                                            std::int64_t Size, const TZipHeaderForms& Forms) = nullptr;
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
