// The options record a self-extractor reads: 832 bytes between the stub program and the 7z
// archive, written by the SFX wizard and read by our stub.
//
//   offset  size  field
//   0       1     3, the length of the tag
//   1       3     "QSZ"
//   4       1+255 the archive's file name (length byte, then the text)
//   260     1     where to extract: 0 the working folder, 1 a fresh temporary folder,
//                 2 the user's program folder, 255 the typed folder
//   261     1+255 the text of that choice (the typed folder for 255)
//   517     1     file conflicts: 0 overwrite, 1 skip, 2 ask
//   518     1+100 the window caption
//   619     1+100 the command line run after extracting
//   720     1     1: hide the overwrite choice
//   721     102   reserved, 0
//   823     1     1: extract without asking first
//   824     4     1: show a message when done (little-endian)
//   828     4     1: hide the file list (little-endian)
//
// Texts are UTF-8; their length bytes count bytes, and a text longer than its field is cut at
// a character boundary. Every byte not named above is 0. No Qt here: the stub links it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

inline constexpr std::size_t kSfxRecordSize = 832;
inline constexpr std::size_t kSfxNameMax = 255;
inline constexpr std::size_t kSfxFolderMax = 255;
inline constexpr std::size_t kSfxCaptionMax = 100;
inline constexpr std::size_t kSfxCommandMax = 100;

enum TSfxUnzipTo : std::uint8_t { sfxCurrentDir = 0, sfxTempDir = 1, sfxProgramDir = 2, sfxTypedDir = 255 };
enum TSfxConflict : std::uint8_t { sfxOverwrite = 0, sfxSkip = 1, sfxAsk = 2 };

struct TSfxOptions {
    std::string ArchiveName;
    std::uint8_t UnzipTo = sfxTempDir;
    std::string UnzipToText;
    std::uint8_t FileConflict = sfxAsk;
    std::string Caption;
    std::string CommandLine;
    bool HideOverwrite = false;
    bool NoPrompt = false;
    bool ShowSuccess = true;
    bool HideFileList = false;
};

using TSfxRecord = std::array<std::uint8_t, kSfxRecordSize>;

// Text cut to at most MaxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t maxBytes);

TSfxRecord EncodeSfxOptions(const TSfxOptions& options);
// False for a record that is not ours or is damaged: a wrong tag, a length past its field, a
// choice or conflict value outside its range, a flag other than 0 or 1, a text that is not
// valid UTF-8 or holds a NUL.
bool DecodeSfxOptions(const std::uint8_t* data, std::size_t size, TSfxOptions& options);

} // namespace kv
