/*
 * Packs the self-extractor's options into the fixed 832-byte record and reads them back. Encoding
 * starts from an all-zero array and writes each field at its offset, cutting texts that are too
 * long. Decoding trusts nothing in the bytes: it checks size and tag first, then ranges, texts and
 * flags, and hands over the result only when all of it holds. Both directions share one table of
 * offsets, so a change there alters the format for wizard and stub alike.
 */
#include "app/windows/SfxOptionsRecord.h"

#include <cstring>

#include "platform/CodePages.h"

namespace kv {

namespace {

// A text takes its length byte plus its maximum: the caption at 518 needs 1 + 100 bytes, so the
// command line starts at 619. The last flag ends at 828 + 4 = 832, the record size.
constexpr std::size_t kTagAt = 0, kNameAt = 4, kUnzipToAt = 260, kUnzipTextAt = 261, kConflictAt = 517,
                      kCaptionAt = 518, kCommandAt = 619, kHideOverwriteAt = 720, kNoPromptAt = 823,
                      kSuccessAt = 824, kHideListAt = 828;

// max may not exceed 255, or the length would not fit its single byte.
void PutText(TSfxRecord& r, std::size_t at, const std::string& text, std::size_t max) {
    const std::string cut = CutUtf8(text, max);
    r[at] = static_cast<std::uint8_t>(cut.size());
    std::memcpy(r.data() + at + 1, cut.data(), cut.size());
}

void Put32(TSfxRecord& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool GetText(const std::uint8_t* p, std::size_t at, std::size_t max, std::string& text) {
    const std::size_t n = p[at];
    // Keeps the read inside the field: a caption length of 101 would take in byte 619, the command
    // line's length.
    if (n > max) return false;
    text.assign(reinterpret_cast<const char*>(p + at + 1), n);
    return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

bool GetFlag32(const std::uint8_t* p, std::size_t at, bool& flag) {
    const std::uint32_t v =
        p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
    flag = v == 1;
    return v <= 1;
}

} // namespace

std::string CutUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[n] is the first byte left out. For "aé" (61 C3 A9) and a limit of 2, text[2] is a
    // continuation byte, so n drops to 1 and "a" remains.
    std::size_t n = maxBytes;
    // Step back over continuation bytes to the start of the sequence that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

TSfxRecord EncodeSfxOptions(const TSfxOptions& o) {
    TSfxRecord r{};
    r[kTagAt] = 3;
    std::memcpy(r.data() + kTagAt + 1, "QSZ", 3);
    PutText(r, kNameAt, o.ArchiveName, kSfxNameMax);
    r[kUnzipToAt] = o.UnzipTo;
    PutText(r, kUnzipTextAt, o.UnzipToText, kSfxFolderMax);
    r[kConflictAt] = o.FileConflict;
    PutText(r, kCaptionAt, o.Caption, kSfxCaptionMax);
    PutText(r, kCommandAt, o.CommandLine, kSfxCommandMax);
    r[kHideOverwriteAt] = o.HideOverwrite ? 1 : 0;
    r[kNoPromptAt] = o.NoPrompt ? 1 : 0;
    Put32(r, kSuccessAt, o.ShowSuccess ? 1 : 0);
    Put32(r, kHideListAt, o.HideFileList ? 1 : 0);
    return r;
}

bool DecodeSfxOptions(const std::uint8_t* p, std::size_t size, TSfxOptions& o) {
    if (size < kSfxRecordSize || p[kTagAt] != 3 || std::memcmp(p + kTagAt + 1, "QSZ", 3) != 0) return false;
    // Filled aside and moved to o at the end, so a refused record leaves the caller's options
    // untouched.
    TSfxOptions d;
    d.UnzipTo = p[kUnzipToAt];
    d.FileConflict = p[kConflictAt];
    if (d.UnzipTo > sfxProgramDir && d.UnzipTo != sfxTypedDir) return false;
    if (d.FileConflict > sfxAsk || p[kHideOverwriteAt] > 1 || p[kNoPromptAt] > 1) return false;
    d.HideOverwrite = p[kHideOverwriteAt] == 1;
    d.NoPrompt = p[kNoPromptAt] == 1;
    if (!GetText(p, kNameAt, kSfxNameMax, d.ArchiveName) ||
        !GetText(p, kUnzipTextAt, kSfxFolderMax, d.UnzipToText) ||
        !GetText(p, kCaptionAt, kSfxCaptionMax, d.Caption) ||
        !GetText(p, kCommandAt, kSfxCommandMax, d.CommandLine) || !GetFlag32(p, kSuccessAt, d.ShowSuccess) ||
        !GetFlag32(p, kHideListAt, d.HideFileList))
        return false;
    o = std::move(d);
    return true;
}

} // namespace kv
