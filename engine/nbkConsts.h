// The engine's shared vocabulary: archive types and the sets that classify them, the
// enumerations of methods, encryption kinds, levels and modes, and the constant tables
// (archive extensions, optimized-method extension lists, signatures).
//
// The ordinals are part of the engine's contract: properties are stored and compared by
// ordinal, sets are bit sets over them and several tables are indexed by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The sender of every engine event.
class TObject {
public:
    virtual ~TObject() = default;
};

// A small bit set over an enumeration, bit n = ordinal n. Ordinals at or above Bits are
// never members, whatever the stored bits say.
template <typename Enum, unsigned Bits>
class TEnumSet {
public:
    constexpr TEnumSet() = default;
    constexpr TEnumSet(std::initializer_list<Enum> members) {
        for (Enum m : members)
            Include(m);
    }
    static constexpr TEnumSet FromBits(std::uint64_t bits) {
        TEnumSet s;
        s.fBits = bits & Mask();
        return s;
    }
    constexpr bool Contains(unsigned ordinal) const {
        return ordinal < Bits && ((fBits >> ordinal) & 1u) != 0;
    }
    constexpr bool Contains(Enum e) const { return Contains(static_cast<unsigned>(e)); }
    constexpr void Include(Enum e) {
        if (static_cast<unsigned>(e) < Bits) fBits |= std::uint64_t{1} << static_cast<unsigned>(e);
    }
    constexpr void Exclude(Enum e) {
        if (static_cast<unsigned>(e) < Bits) fBits &= ~(std::uint64_t{1} << static_cast<unsigned>(e));
    }
    constexpr bool Empty() const { return fBits == 0; }
    constexpr std::uint64_t ToBits() const { return fBits; }
    constexpr bool operator==(const TEnumSet&) const = default;

private:
    static constexpr std::uint64_t Mask() {
        return Bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Bits) - 1;
    }
    std::uint64_t fBits = 0;
};

// ---------------------------------------------------------------------------
// Archive types

enum TArcType : std::uint8_t {
    atNA,
    atUnsupported,
    atFileOpenErr,
    atUnknown,
    atAce,
    atAceExe,
    atArc,
    atArcExe,
    atArj,
    atArjExe,
    atB64,
    atBh,
    atBhExe,
    atBz2,
    atCab,
    atCabExe,
    atGZip,
    atHA,
    atJar,
    atJarExe,
    atLha,
    atLhaExe,
    atLzh,
    atLzhExe,
    atMsGZ,
    atPak,
    atPakExe,
    atRar,
    atRarExe,
    atTar,
    atTarGz,
    atTarBz,
    atUUE,
    atZip,
    atZipExe,
    atZipDS,
    atZipMV,
    atZoo,
};
inline constexpr unsigned kArcTypeCount = 38;

// Sets over TArcType occupy 5 bytes in stored form: 40 bits.
using TArcTypeSet = TEnumSet<TArcType, kArcTypeCount>;

inline constexpr TArcTypeSet Invalid_ArcType{atNA, atUnsupported, atFileOpenErr, atUnknown};
inline constexpr TArcTypeSet Zipped_ArcType{atJar, atJarExe, atZip, atZipExe};
inline constexpr TArcTypeSet Zip_ArcType{atJar, atJarExe, atZip, atZipExe, atZipDS, atZipMV};
inline constexpr TArcTypeSet Wrapper_ArcType{atAce, atAceExe, atCab, atCabExe, atRar, atRarExe};
inline constexpr TArcTypeSet Compress_ArcType{atBh,  atBz2, atCab,   atGZip,  atJar, atLha,
                                              atLzh, atTar, atTarGz, atTarBz, atZip, atZipMV};
inline constexpr TArcTypeSet Comment_Support_ArcType{atZip};
inline constexpr TArcTypeSet ArchiveSplitter_ArcType{atJar, atJarExe, atZip, atZipExe};

// Display name of a type: ten characters, space padded ("Not avail. " has eleven and
// the MsGZ name ends in a TAB). An ordinal past the last type answers an empty text.
std::string_view ArcTypeNames(unsigned ordinal);

bool IsArcValid(unsigned arcType);
bool IsArchiveSplitterSupported(unsigned arcType);

// ---------------------------------------------------------------------------
// Methods, encryption, levels and modes

enum TCompressMethod : std::uint8_t {
    cmStore,
    cmDeflate,
    cmFuse,
    cmFrozen5,
    cmFrozen6,
    cmFrozen7,
    cmMsZip,
    cmLzx,
    cmQuantum,
    cmUUEncode,
    cmXXEncode,
    cmBase64,
    cmTar,
    cmTarGz,
    cmTarBz,
    cmBz2,
    cmPPMd,
    cmLZMA,
    cmXZ,
    cmWavPack,
    cmOptimized,
};
using TCompressMethodState = TEnumSet<TCompressMethod, 32>;

enum TEncryptionMethod : std::uint8_t {
    emAes1_128,
    emAes1_192,
    emAes1_256,
    emAes2_128,
    emAes2_192,
    emAes2_256,
    emZip_V2,
    emPkAes1_128,
    emPkAes1_192,
    emPkAes1_256,
    emPkAes2_128,
    emPkAes2_192,
    emPkAes2_256,
    emPkDes,
    empkrc2old,
    empk3des168,
    empkrc2,
    empkblowfish,
    empktwofish,
    empkrc4,
    emNone,
    emUnsupported,
};

enum TDeflateType : std::uint8_t { dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX, dtDeflateU };

enum TPartType : std::uint8_t {
    pt1mb,
    ptFloppy_120mb,
    ptFloppy_144mb,
    ptFloppy_288mb,
    ptZipDisk_100mb,
    ptZipDisk_250mb,
    ptCDRom_650mb,
    ptCDRom_700mb,
    ptDVD_4700mb,
    ptOtherSize,
    ptNoSplit,
};

enum TStoredDirNames : std::uint8_t {
    sdNone,
    sdAbsolute,
    sdAbsoluteNoDrv,
    sdAbsoluteNoRoot,
    sdRelative,
    sdRelativeStoreStart,
    sdExplorer_Auto,
    sdExplorer_UserDefineDefaultDir,
};

enum TOverwriteMode : std::uint8_t { omOverwrite, omSkip };
enum TSwitch : std::uint8_t { swAdd, swRefresh, swMove, swDelete, swRead };
enum TDeleteOptions : std::uint8_t { doFinal, doAllowUndo };
enum TDateAttribute : std::uint8_t { daFileDate, daSysDate, daMaxFileDate };
enum TCustomSizeType : std::uint8_t { stBytes, stKB, stMB };
enum TStreamType : std::uint8_t { stMemory, stFile };
enum TUnicodeFilenames : std::uint8_t { ufNone, ufUTF8, ufOEM };
enum TRelativeDir : std::uint8_t { byItem, byList };
enum TCpuType : std::uint8_t { cptAuto, cpt80286, cpt80386, cpt80486 };
enum TNextVolumeName : std::uint8_t { nvChangeFilename, nvChangeExt };
enum THeaderStatus : std::uint8_t { hsAdd, hsCopy, hsSkip, hsRename };
enum TDataType : std::uint8_t { dtHeader, dtData };
enum TAge : std::uint8_t { aOld, aNew };
enum TnbkSortOptions : std::uint8_t { soUnsort, soByName, soByType, soBySize, soByTime, soByPath };
enum TnbkOps : std::uint8_t { opRead, opFileOnly, opQueryFile };
enum TVssMode : std::uint8_t { vsmNone, vsmAuto, vsmAlways };

enum THeaderType : std::uint8_t { htLocal, htCentral, htEnding, htLocator, htEnding64, htSfx, htNone };
using THeaderTypeState = TEnumSet<THeaderType, 8>;

enum TFileAccessMethod : std::uint8_t {
    faFile,
    faMemoryStream,
    faUserStream,
    faTempStream,
    faPointer,
    faNul,
    faSearch,
    faVerify,
    faAppend,
    faArchiveStream,
    faRun,
};

enum TnbkFileAttribute : std::uint8_t {
    fsZeroAttr,
    fsReadOnly,
    fsHidden,
    fsSysFile,
    fsVolumeID,
    fsDirectory,
    fsArchive,
    fsCompressed,
    fsEncrypted,
    fsReparsePoints,
};
using TnbkFileAttributes = TEnumSet<TnbkFileAttribute, 16>;

// Bits of a Windows attribute word, as archives and the engine's file routines carry it.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrVolumeID = 0x08;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrCompressed = 0x800;
inline constexpr std::uint32_t kAttrNotContentIndexed = 0x2000;
inline constexpr std::uint32_t kAttrEncrypted = 0x4000;
// Set when the word's high 16 bits hold a Unix mode.
inline constexpr std::uint32_t kAttrUnixMode = 0x8000;
// The folder type bit of a Unix mode (S_IFDIR).
inline constexpr std::uint32_t kUnixModeDirectory = 0x4000;

enum TnbkDriveType : std::uint8_t { dtUnknown, dtNoDrive, dtRemovable, dtFixed, dtNetwork, dtCDROM, dtRam };
std::string_view DriveNames(TnbkDriveType type);

// ---------------------------------------------------------------------------
// Constant tables

inline constexpr std::uint32_t CRC_MASK = 0xFFFFFFFFu;

// "BZh", the level byte (never compared) and the block magic "1AY&SY".
inline constexpr unsigned char BZ2_SIGNATURE[10] = {'B', 'Z', 'h', '9', '1', 'A', 'Y', '&', 'S', 'Y'};

inline constexpr std::size_t kExtArrayCount = 29;
extern const std::string_view ExtArray[kExtArrayCount];

// Space-separated lower-case extensions, a space before the first and after the last.
extern const std::string WavExtensions;
extern const std::string PpmdExtensions;
extern const std::string StoredExtensions;

// The deflate level name of an entry's flag word ("DFLT-N" ...; the bzip2 table for BH).
std::string GetDeflateMethodStr(TArcType arcType, std::uint16_t bitFlag);

// The cabinet method in the low four bits of a cabinet compression word.
inline constexpr unsigned GetTypeFromTCOMP(std::uint16_t method) {
    return method & 0x0F;
}

} // namespace kv

namespace kv {

// ---------------------------------------------------------------------------
// Engine messages: every engine failure is one of these numbers.

enum : int {
    kErrUnaceLoad = 25103,
    kErrIsDirectory = 25110,
    kErrBadFileHeader = 25114,
    kErrBadLocalOffset = 25115,
    kErrBadBlock = 25116,
    kErrBitCount = 25134,
    kErrBrokenChain = 25135,
    kErrWrite = 25136,
    kErrOverwriteAttr = 25137,
    kErrClose = 25142,
    kErrCorruptInput = 25146,
    kErrCreateDir = 25150,
    kErrCrc = 25151,
    kErrDecodeTree = 25152,
    kErrSpanLabel = 25154,
    kErrNoDiskSpace = 25156,
    kErrInvalidDir = 25158,
    kErrDiskFull = 25160,
    kErrNotAccessible = 25170,
    kErrEofNotFound = 25173,
    kErrUnexpectedEol = 25177,
    kErrEolNotFound = 25178,
    kErrDelete = 25180,
    kErrSameNames = 25191,
    kErrFileNotFound = 25192,
    kErrOpen = 25235,
    kErrRead = 25236,
    kErrLineBeforeBegin = 25241,
    kErrArcTypeForOperation = 25244,
    kErrInvalidFileName = 25245,
    kErrMaxVolumes = 25251,
    kErrOutOfMemory = 25253,
    kErrNoMemoryStream = 25255,
    kErrNoFileStream = 25258,
    kErrUnrarLoad = 25260,
    kErrCabinetLoad = 25261,
    kErrNothingSelected = 25272,
    kErrRequiredEventText = 25273,
    kErrRequiredProperty = 25274,
    kErrReserved = 25275,
    kErrEventNotAssigned = 25277,
    kErrPropertyNotAssigned = 25278,
    kErrSizeTooSmall = 25298,
    kErrStackOverflow = 25305,
    kErrUnsupportedMethod = 25326,
    kErrUnsupportedEncryption = 25327,
    kErrUnknownFileType = 25328,
    kErrVersion = 25402,
    kErrUserCanceled = 25443,
    kErrInvalidPassword = 26517,
    kErrPasswordFailed = 26522,
    kErrNothingToDo = 26859,
};

// The message text of an engine number, untranslated; empty for numbers without text.
std::string_view EngineMessage(int code);

} // namespace kv
