// THeadRecordWriter: what the BH and LHA writers share. Each entry of both formats starts with
// one fixed-size header record (THead: kSize, Read, Write, FileDate, ExternalAttr, PackedSize,
// UnpackedSize) that the entry list keeps whole; the writer pipeline reads and refreshes the
// entries through it, and an update lists the old archive's entries by reading their headers
// one after the other.
#pragma once

#include "engine/nbkCompBase.h"
#include "engine/nbkUnBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

template <class THead>
class THeadRecordWriter : public TCompBase {
public:
    std::int32_t GetHeadSize() override { return THead::kSize; }
    std::uint8_t* GetHeadPtr() override { return fHead; }
    void SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) override;
    // The entry list's copy of entry Index becomes the header record in hand.
    void RefreshHeader(std::int32_t Index, std::uint32_t ExtAttr, TCompressHeaderObj* pHeaderObj) override;
    void doFinish(TCompressHeaderObj*) override {}
    // Lists the old archive's entries; an archive whose entries cannot all be read is not
    // rewritten (25114), so no entry is ever lost by an update.
    void ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) override;

    std::int64_t LastPos = 0;
    std::int32_t fHeaderSize = THead::kSize;

protected:
    // The header record of the entry in hand (the one ReadHeader read last).
    virtual THead& Record() = 0;
    // The bytes of an old entry that ReadHeader just read, counted into the update's total.
    virtual std::int64_t ListedSize() = 0;
    // ActualFileName opened for packing; null, with the error raised, when it cannot be opened
    // or is larger than the format's 32-bit sizes hold (TooLarge says so).
    std::unique_ptr<TFileStream32> OpenSource(const char* TooLarge);

    unsigned char fHead[THead::kSize] = {};
    // Set by ReadHeader when it stopped where an archive may end.
    bool fAtEnd = false;
};

template <class THead>
void THeadRecordWriter<THead>::SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    auto* p = static_cast<unsigned char*>(pHeader);
    THead h;
    h.Read(p);
    h.FileDate = HeaderInfo.Date;
    h.ExternalAttr = static_cast<decltype(h.ExternalAttr)>(HeaderInfo.Attr);
    h.PackedSize = static_cast<std::uint32_t>(HeaderInfo.PSize);
    h.UnpackedSize = static_cast<std::uint32_t>(HeaderInfo.uSize);
    h.Write(p);
}

template <class THead>
void THeadRecordWriter<THead>::RefreshHeader(std::int32_t Index, std::uint32_t,
                                             TCompressHeaderObj* pHeaderObj) {
    Record().Write(fHead);
    pHeaderObj->Header.at(static_cast<std::size_t>(Index))
        .assign(reinterpret_cast<const char*>(fHead), THead::kSize);
}

template <class THead>
void THeadRecordWriter<THead>::ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) {
    FilesDeleted = 0;
    LastPos = Stream->Position();
    std::string name;
    for (;;) {
        const std::int64_t entryStart = LastPos;
        if (!ReadHeader(Stream, name, 0)) break;
        TCompressFileInfo rec;
        rec.Offset = entryStart;
        rec.Status = hsCopy;
        if (Switch == swDelete && CheckWildCard1(this, name, FileSpec(), ExcludeSpec())) {
            rec.Status = hsSkip;
            ++fMarkedForDelete;
        } else {
            TotalUnpackedSize += ListedSize();
        }
        if (!pHeaderObj->AddItem(aOld, rec, THead::kSize, 0, fHead, name, name))
            RaiseError(fArchiveFile, "", "", kErrOutOfMemory);
    }
    if (!fAtEnd) RaiseError(fArchiveFile, "an entry header cannot be read", "", kErrBadFileHeader);
}

template <class THead>
std::unique_ptr<TFileStream32> THeadRecordWriter<THead>::OpenSource(const char* TooLarge) {
    auto source = std::make_unique<TFileStream32>(ActualFileName, fmOpenRead | fmShareDenyNone, VssMode,
                                                  VssExt, CanUac);
    if (source->Handle() < 0) {
        RaiseErrorStr(ActualFileName, "", fArchiveFile, kErrOpen);
        return nullptr;
    }
    if (source->MyGetSize() > 0xFFFFFFFFLL) {
        RaiseErrorStr(ActualFileName, TooLarge, fArchiveFile, kErrArcTypeForOperation);
        return nullptr;
    }
    return source;
}

} // namespace kv
