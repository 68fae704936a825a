#include "formats/zip/nbkZipFormat.h"

#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "engine/nbkZipRecord.h"
#include "formats/zip/nbkZipDirectory.h"

#include <cstring>
#include <iterator>
#include <string>

namespace kv {

namespace {

// The first word of a ZIP file: "PK" (or the engine's own "PL", "PM", "PN" forms of it), then
// the record's two id bytes. A central header or a spanning mark first means a volume of a set;
// "PKG5" marks a file that is no archive; "PKG4" and "PKCI" leave the decision to the tests
// that follow.
TArcType ZipSignatureBid(TSignatureProbe& Probe) {
    const unsigned char* w = Probe.Word;
    if (std::memcmp(w, "PKG5", 4) == 0) return atUnknown;
    if (w[0] != 'P' || (w[1] != 'K' && w[1] != 'L' && w[1] != 'M' && w[1] != 'N')) return atNA;
    if (w[2] == 0x01 && w[3] == 0x02) {
        Probe.Component.GetCentralDirOffset(Probe.Stream, Probe.Stream.GetSize(), 0);
        return Probe.Component.GetZipVolumeStatus();
    }
    if (w[2] == 0x07 && w[3] == 0x08) return Probe.Component.GetZipVolumeStatus();
    if ((w[2] == 'G' && w[3] == '4') || (w[2] == 'C' && w[3] == 'I')) return atNA;
    return Probe.Stub ? atZipExe : atZip;
}

// Where known self-extractor stubs end in a local header, in the order they are tried.
constexpr std::int64_t kZipStubEnds[] = {7612, 25661};

// An executable whose stub ends at one of those places in a local header: the archive is
// taken from its directory at the end.
TArcType ZipStubBid(TZipCommon& Component, TMStream32& Stream) {
    const std::int64_t size = Stream.GetSize();
    for (const std::int64_t at : kZipStubEnds) {
        unsigned char sig[4];
        if (size < at + 4 || Stream.Seek(at, soFromBeginning) != at || Stream.Read(sig, 4) != 4 ||
            !ZipLocalSigAt(sig))
            continue;
        Component.fOffsetStart = Component.GetCentralDirOffset(Stream, size, 0);
        return atZipExe;
    }
    return atNA;
}

// The word after a local-header signature that begins no local header.
constexpr std::uint32_t kNoLocalHeader = 0x003D0B74;
// Behind a stub, a directory nearer the start than this belongs to no archive of the stub's.
constexpr std::int64_t kSfxLeastDirectory = 10000;

// A local header inside other data: the archive is taken from its directory at the end.
TSearchAnswer ZipSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    const unsigned char* p = Probe.Block + Probe.At;
    if (Probe.At + 8 > Probe.Len || !ZipLocalSigAt(p) || GetLE32(p + 4) == kNoLocalHeader) return saPass;
    Type = Probe.SearchFrom != 0 ? atZipExe : atZip;
    Start = Probe.Offset;
    TZipCommon& c = Probe.Component;
    c.fOffsetStart = c.GetCentralDirOffset(Probe.Stream, Probe.FileSize, 0);
    if (c.fOffsetStart == -1 || (Type == atZipExe && c.fOffsetStart < kSfxLeastDirectory))
        Type = atUnsupported;
    return saFound;
}

// The names of the compression methods (the record's method number); empty for one without.
std::string PlainMethodName(std::uint16_t Method, std::uint16_t BitFlag, TArcType Type) {
    static const char* const kNames[] = {"Stored",   "Shrunk",   "Reduce-1", "Reduce-2",
                                         "Reduce-3", "Reduce-4", "Imploded", "Tokened"};
    if (Method < std::size(kNames)) return kNames[Method];
    switch (Method) {
    case 8:
    case 9: return GetDeflateMethodStr(Type, BitFlag);
    case 10: return "DCL-implode";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return {};
    }
}

// An AES entry shows the method under the encryption (from its AES field); an unknown method
// of a folder shows the folder mark.
std::string ZipMethodName(std::uint16_t Method, std::uint16_t BitFlag, const TZipCommon& Entry) {
    if (Method == kZipMethodAes) {
        const TAesHeader& aes = Entry.pCBFI ? Entry.pCBFI->Aes_ExtraField : Entry.AesHeader;
        return aes.CompressType == kZipMethodAes
                   ? std::string()
                   : PlainMethodName(aes.CompressType, BitFlag, Entry.ArcType());
    }
    if (std::string name = PlainMethodName(Method, BitFlag, Entry.ArcType()); !name.empty()) return name;
    return Entry.CentralZipHeader.ExternalAttr & kAttrDirectory ? "<Dir>" : std::string();
}

// Recognition places the directory by the same rules as every other ZIP road.
TZipDirectoryPlace PlaceZipDirectory(const TZipEndInfo& Ends, const TZipByteSource& Source, std::int64_t Size,
                                     const TZipHeaderForms& Forms) {
    const TZipDirectory d = ZipLocateDirectory(Ends, Source, Size, Forms);
    TZipDirectoryPlace place;
    place.State = d.State == TZipDirectory::zdFound     ? TZipDirectoryPlace::zpFound
                  : d.State == TZipDirectory::zdDamaged ? TZipDirectoryPlace::zpRefused
                                                        : TZipDirectoryPlace::zpNone;
    place.Start = d.Start;
    place.End = d.End;
    place.Shift = d.Shift;
    place.Count = d.Count;
    place.Fault = d.Fault;
    return place;
}

} // namespace

const TEngineFormat& ZipEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atZip, atZipExe, atZipDS, atZipMV};
        f.SignatureBid = ZipSignatureBid;
        f.SearchLead = 'P';
        f.SearchBid = ZipSearchBid;
        f.StubRank = 2; // after ARC's and LHA's stub ends
        f.StubBid = ZipStubBid;
        f.PlaceZipDirectory = PlaceZipDirectory;
        f.MethodName = ZipMethodName;
        return f;
    }();
    return format;
}

const TEngineFormat& JarEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atJar, atJarExe};
        f.MethodName = ZipMethodName;
        f.VolumeLetter = 'j';
        return f;
    }();
    return format;
}

} // namespace kv
