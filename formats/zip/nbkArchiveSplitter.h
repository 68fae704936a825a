// Cutting a finished ZIP or JAR archive (also a self-extracting one) into a set of volumes.
//
// The set is written the way split sets are read back through their central directory:
//   volume 1 (disk 0)   0x08074B50 marker, local headers and entry data ...
//   volume k            ... entry data continues where the last volume stopped ...
//   last volume         ... the central directory (it may begin on an earlier volume), the
//                       Zip64 end record and locator when a count, size or offset needs
//                       them, and the 22-byte end record, never cut between volumes.
// Every central record names the disk of its local header and the offset inside that
// volume. A local header with its name and extra fields is never cut between volumes; the
// entry data (and its data descriptor) flows on into the next volume.
//
// Names (Part of the volume naming in nbkDiskManager): volumes 1 .. n-1 are numbered after
// SplitArchiveFile in its span mode; the last one carries SplitArchiveFile itself, except in
// span mode 2, where every volume is numbered.
//
// Safety: the volumes are first written under temporary names beside the target and put in
// place (each one atomically) only after the whole set is complete, so a failed or cancelled
// split leaves an existing target and its old volumes as they were. Volumes of an older,
// longer set are removed afterwards only when they begin with a ZIP signature.
#pragma once

#include "engine/nbkBase.h"
#include "formats/zip/nbkZip.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

using TOnSplitEnd = std::function<void(TObject* Sender, std::uint32_t VolumesCreated)>;
using TOnSplitDeleteVolume =
    std::function<void(TObject* Sender, const std::string& VolumeName, bool& DeleteToRecycleBin)>;
using TOnSplitNewVolume =
    std::function<void(TObject* Sender, std::int32_t Index, const std::string& NewVolumeName)>;
using TOnSplitFileExists = std::function<void(TObject* Sender, const std::string& FileName, bool& Overwrite)>;

// Bytes of the fixed volume sizes.
std::int64_t KBytesToBytes(std::int64_t kb);
std::int64_t MBytesToBytes(std::int64_t mb);

class TArchiveSplitter : public TZipCommon {
public:
    TArchiveSplitter();

    // Forgets the 64-bit end record of the last archive, then reads the archive as the base
    // does (type, length, end records).
    void SetArchiveFile(const std::string& name) override;

    // --- properties ---------------------------------------------------------
    std::string SplitArchiveFile;
    TPartType GetPartType() const override { return fPartType; }
    void SetPartType(TPartType value) override;
    // In the unit of CustomSizeType for ptOtherSize.
    std::int64_t GetPartSize() const override { return fPartSize; }
    void SetPartSize(std::int64_t value) override;
    TCustomSizeType GetCustomSizeType() const override { return fCustomSizeType; }
    void SetCustomSizeType(TCustomSizeType value) override { fCustomSizeType = value; }
    TStringList GetVolumeSizeNames() const override { return fVolumeSizeNames; }
    void SetVolumeSizeNames(const TStringList& names) override { fVolumeSizeNames = names; }

    std::uint32_t TotalVolumes = 0;
    std::int64_t CalculatedSize = 0;
    bool Working() const { return fWorking; }

    // --- events (these hide the base's events of the same names) --------------
    TNotifyEvent OnBegin;
    TOnSplitEnd OnEnd;
    TOnSplitFileExists OnFileExists;
    TOnSplitDeleteVolume OnSplitDeleteVolume;
    TOnSplitNewVolume OnSplitNewVolume;

    // --- operations -----------------------------------------------------------
    // Splits ArchiveFile into the set named SplitArchiveFile; true when the set is in place.
    bool Activate();

    // Bytes of a volume of PartType; the archive's length for 0 or a size not smaller than
    // it (for a type the splitter supports).
    std::int64_t GetVolumeSizeInBytes(TPartType PartType) const;
    // The size splits the archive.
    bool TestVolumeSize(TPartType PartType) const;
    bool TestVolumeSize(std::int32_t Index) const { return TestVolumeSize(static_cast<TPartType>(Index)); }
    // Archive length / volume size; 0 when the size does not split the archive.
    std::uint32_t GetNumberOfVolumes() const;
    std::int64_t GetSizeOfArchive() const { return FLOF; }
    std::string GetSizeOfArchiveStr() const;
    std::string GetVolumeSizeInBytesStr() override;
    std::string GetNumberOfVolumesStr() const;
    // The type can be split and the size is at least 100; else 25244 is reported.
    bool VerifyChunkSize();

    // The move of a writer's finished temporary archive when the writer cuts its new archive
    // into volumes (the ZIP writer's TZipSplitter does this in place of moving it): with a
    // part type or size that does not split it, the temporary archive is moved over Target
    // and numbered volumes of an earlier set from the second on are removed (when they are
    // pieces of a set); otherwise the set named Target is written from it (an existing
    // Target is replaced without a question: the writer has decided that). Either way the old
    // target stays until the new archive or set is complete. True on success.
    bool WriteFromTemporary(const std::string& TempArchive, const std::string& Target);

    // Names of the volumes of the last set written, in order (after Activate succeeded).
    const TStringList& CreatedVolumes() const { return fCreatedVolumes; }

private:
    struct TVolume {
        std::string TempName;
        std::unique_ptr<TFileStream32> Stream;
        std::int64_t Written = 0;
    };

    bool Run();
    void OpenVolume();
    // Writes Count bytes into the volumes, opening new ones when the current one is full.
    void WriteFilling(const std::uint8_t* Buf, std::int64_t Count);
    // Copies Count bytes from the archive into the volumes the same way.
    void CopyFilling(TMStream32& In, std::int64_t Count);
    // Starts a new volume unless Count more bytes fit into the current one (or it is empty).
    void KeepWhole(std::int64_t Count);
    void WriteCurrent(const std::uint8_t* Buf, std::int64_t Count);
    bool Commit();
    void DiscardVolumes();
    void DeleteStaleVolumes(std::int32_t FirstIndex);
    std::string FinalName(std::size_t VolumeIndex, std::size_t VolumeCount) const;

    TPartType fPartType = ptOtherSize;
    std::int64_t fPartSize = 65536;
    TCustomSizeType fCustomSizeType = stBytes;
    TStringList fVolumeSizeNames;
    bool fWorking = false;
    bool fTargetDecided = false;
    std::vector<TVolume> fVolumes;
    TStringList fCreatedVolumes;
};

// A ZIP writer whose new archive is cut into volumes: it writes its temporary archive like
// TZip and hands it to an internal splitter in place of moving it over the target (with a
// part size that does not split it, it is moved as usual). The size settings are the
// splitter's.
class TZipSplitter : public TZip {
public:
    TZipSplitter();

    TArchiveSplitter& Splitter() { return fSplitter; }
    const TStringList& CreatedVolumes() const { return fSplitter.CreatedVolumes(); }

    TCustomSizeType GetCustomSizeType() const override { return fSplitter.GetCustomSizeType(); }
    void SetCustomSizeType(TCustomSizeType value) override { fSplitter.SetCustomSizeType(value); }
    TPartType GetPartType() const override { return fSplitter.GetPartType(); }
    void SetPartType(TPartType value) override { fSplitter.SetPartType(value); }
    std::int64_t GetPartSize() const override { return fSplitter.GetPartSize(); }
    void SetPartSize(std::int64_t value) override { fSplitter.SetPartSize(value); }
    TStringList GetVolumeSizeNames() const override { return fSplitter.GetVolumeSizeNames(); }
    void SetVolumeSizeNames(const TStringList& names) override { fSplitter.SetVolumeSizeNames(names); }
    std::uint32_t GetNumberOfVolumes() const { return fSplitter.GetNumberOfVolumes(); }
    std::int64_t GetSizeOfArchive() const { return fSplitter.GetSizeOfArchive(); }
    std::int64_t GetVolumeSizeInBytes(TPartType PartType) const {
        return fSplitter.GetVolumeSizeInBytes(PartType);
    }
    bool TestVolumeSize(TPartType PartType) const { return fSplitter.TestVolumeSize(PartType); }
    std::string GetVolumeSizeInBytesStr() override { return fSplitter.GetVolumeSizeInBytesStr(); }

    // Keeps atZipMV; a name without extension gets the default one.
    void SetArcType(TArcType value) override;
    // Also reads the target's current length into the writer and the splitter.
    void SetArchiveFile(const std::string& name) override;
    // Binds the splitter's events to the writer's, then runs the writer.
    std::int32_t Compress() override;

    void TmpFileMoveBegin(const std::string& Archive, bool& Cancel, const std::string& TempFileName) override;
    bool TmpFileMoveFile(const std::string& ToFileName, bool SameDrive,
                         const std::string& FromFileName) override;

    TOnSplitNewVolume OnSplitNewVolume;
    TOnSplitDeleteVolume OnSplitDeleteVolume;
    TOnTmpFileMoveBegin OnSplitBegin;
    TOnSplitEnd OnSplitEnd;
    TOnProgress OnSplitProgress;

private:
    TArchiveSplitter fSplitter;
};

} // namespace kv
