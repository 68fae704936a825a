#include "engine/nbkHeaders.h"

#include "engine/nbkBytes.h"

#include <algorithm>
#include <cstring>

namespace kv {

// Each record's last field must end exactly at its size.
static_assert(10 + 4 == TGZipHeader::kSize);
static_assert(6 + 1 + 12 == TBZ2::kSize);
static_assert(25 + 4 == TMSGZ::kSize);
static_assert(4 + 2 == TMsGZ_DIR::kSize);

void TGZipHeader::Read(const unsigned char* p) {
    SignAtr = GetLE16(p);
    CompressType = p[2];
    BitFlag = p[3];
    FileDate = GetLE32(p + 4);
    ExtraFlags = p[8];
    OS = p[9];
    FileNameLen = GetLE32(p + 10);
}
void TGZipHeader::Write(unsigned char* p) const {
    PutLE16(p, SignAtr);
    p[2] = CompressType;
    p[3] = BitFlag;
    PutLE32(p + 4, FileDate);
    p[8] = ExtraFlags;
    p[9] = OS;
    PutLE32(p + 10, FileNameLen);
}

void TBZ2::Read(const unsigned char* p) {
    std::memcpy(Signature, p, 6);
    BlockSize100k = p[6];
    std::memcpy(BlockSignature, p + 7, 12);
}
void TBZ2::Write(unsigned char* p) const {
    std::memcpy(p, Signature, 6);
    p[6] = BlockSize100k;
    std::memcpy(p + 7, BlockSignature, 12);
}

void TMSGZMain::Read(const unsigned char* p) {
    std::memcpy(Raw, p, kSize);
    SignAtr = GetLE32(p);
    NumberOfFiles = p[12];
    HeaderLen = p[26];
    OffsetToDirectory = GetLE32(p + 41);
}
void TMSGZMain::Write(unsigned char* p) const {
    std::memcpy(p, Raw, kSize);
    PutLE32(p, SignAtr);
    p[12] = NumberOfFiles;
    p[26] = HeaderLen;
    PutLE32(p + 41, OffsetToDirectory);
}

void TMSGZ::Read(const unsigned char* p) {
    DirectoryIndex = GetLE16(p);
    UnpackedSize = GetLE32(p + 2);
    PackedSize = GetLE32(p + 6);
    DataOffset = GetLE32(p + 10);
    FileDate = GetLE32(p + 14);
    ExternalAttr = GetLE32(p + 18);
    HeaderLen = GetLE16(p + 22);
    std::memcpy(Reserved, p + 24, 4);
    FileNameLen = p[28];
}
void TMSGZ::Write(unsigned char* p) const {
    PutLE16(p, DirectoryIndex);
    PutLE32(p + 2, UnpackedSize);
    PutLE32(p + 6, PackedSize);
    PutLE32(p + 10, DataOffset);
    PutLE32(p + 14, FileDate);
    PutLE32(p + 18, ExternalAttr);
    PutLE16(p + 22, HeaderLen);
    std::memcpy(p + 24, Reserved, 4);
    p[28] = FileNameLen;
}

void TMsGZ_DIR::Read(const unsigned char* p) {
    FilesInDir = GetLE16(p);
    HeaderLen = GetLE16(p + 2);
    DirnameLen = GetLE16(p + 4);
}
void TMsGZ_DIR::Write(unsigned char* p) const {
    PutLE16(p, FilesInDir);
    PutLE16(p + 2, HeaderLen);
    PutLE16(p + 4, DirnameLen);
}

bool THeaderObj::HasName(const std::string& name) const {
    return std::find(FileList.begin(), FileList.end(), name) != FileList.end();
}

} // namespace kv
