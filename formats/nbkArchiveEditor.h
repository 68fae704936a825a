// The archive header editor: changes names, dates and attributes of the entries of an
// existing archive of a format whose row names an editor's part (ZIP, JAR, BH, LHA/LZH, TAR)
// without recompressing anything. See nbkArchiveEditor.cpp.
#pragma once

#include "engine/nbkCompBase.h"
#include "formats/nbkHeaderEdit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

using TOnGetCompressedFileName = std::function<void(TObject* Sender, const std::string& FileName)>;
using TOnBatchSkipFile =
    std::function<void(TObject* Sender, const std::string& OldFileName, const std::string& NewFileName,
                       std::int32_t Index, bool& SkipChange)>;
using TOnCommitFileName =
    std::function<void(TObject* Sender, const std::string& NewFileName, std::int32_t Index)>;

// The new name of Name by the rename pattern WildCard ('?' keeps a character, '*' keeps the
// rest of the base name, other characters replace).
std::string ChangeFileNameProc(const std::string& Name, const std::string& SearchCard,
                               const std::string& WildCard);

class TArchiveEditor : public TZipCommon {
public:
    TArchiveEditor();
    ~TArchiveEditor() override;

    // --- properties ---------------------------------------------------------------
    void SetArchiveFile(const std::string& name) override;
    TOnGetCompressedFileName OnGetCompressedFileName;
    TOnBatchSkipFile OnBatchSkipFile;
    TOnCommitFileName OnCommitFileName;

    // --- operations -----------------------------------------------------------------
    void StartEdit();
    // Writes the changed headers into a new copy of the archive that replaces it; answers
    // whether the new archive is in place. A failed or cancelled commit leaves the archive.
    bool CommitUpdates();
    void RollBack();
    std::int32_t BatchRenameFiles(const std::string& OldSpec, const std::string& NewSpec,
                                  const std::string& Path);
    bool RestoreRecord(std::int32_t Index);
    bool ArchiveChanged() const { return true; }
    std::int32_t GetFileCount() const;
    bool InEditMode() const { return inEditMode; }

    // --- indexed properties -------------------------------------------------------------
    using TZipCommon::FileName;
    std::string FileName(std::int32_t Index) const;
    void SetFileNames(std::int32_t Index, const std::string& NewName);
    std::uint32_t GetFileAttr(std::int32_t Index);
    void SetFileAttr(std::int32_t Index, std::uint32_t Attr);
    TnbkFileAttributes GetFileAttrs(std::int32_t Index);
    void SetFileAttrs(std::int32_t Index, const TnbkFileAttributes& Set);
    std::uint32_t GetFileDate(std::int32_t Index);
    void SetFileDate(std::int32_t Index, std::uint32_t DOSDate);
    TDateTime GetFileDateTime(std::int32_t Index);
    void SetFileDateTime(std::int32_t Index, TDateTime Date);
    // The date and time in the locale's form; empty outside edit mode.
    std::string GetFileDateStr(std::int32_t Index);
    // A text that does not parse in that form is ignored.
    void SetFileDateStr(std::int32_t Index, const std::string& Text);
    bool GetRecordChanged(std::int32_t Index);

private:
    bool Valid(std::int32_t Index) const;
    std::uint32_t CheckValue(std::int32_t Index);
    THeaderInfo Info(std::int32_t Index);
    // The edit in progress as the format's part sees it, over List.
    THeaderEditSession Session(TCompressHeaderObj& List);
    std::unique_ptr<TCompressHeaderObj> ReadList(std::unique_ptr<TCompBase>& Writer, bool& Failed);

    std::unique_ptr<TCompBase> CompressComponent;
    std::unique_ptr<TCompressHeaderObj> HeadObj;
    std::vector<std::string> fStoredNames;   // the names as the archive holds them
    std::vector<std::string> fStoredHeaders; // the header copies as read
    std::vector<std::uint32_t> Crc32List;
    std::int32_t FilesCount = 0;
    bool inEditMode = false;
    std::uint32_t MasterCRC = 0;
    std::uint32_t ArchiveCRC = 0;
};

} // namespace kv
