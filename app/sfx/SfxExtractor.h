// The working core of our self-extractor stub (SFXS/QXSZIPSFX.DAT).
//
// A self-extractor is the stub program, the 832-byte options record and an archive, one after
// the other. The stub finds the record right behind the end of its own ELF image (the furthest
// byte its program headers, sections and section header table cover), checks it, and extracts
// the archive behind it (7z, or a ZIP whose offsets were moved past the prefix) through the
// 7-Zip library. Every entry goes through the safe-path routine: names that are absolute or
// climb out of the destination are refused, links are never followed, modes keep only 0777.
//
// No window here: the front ends (a console and a small Qt dialog) answer the questions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/windows/SfxOptionsRecord.h"

namespace kv {

// The stub's numbered errors.
enum TSfxError : int {
    sfxErrNone = 0,
    sfxErrOwnFile = 1,     // the program file cannot be read or is no ELF image
    sfxErrRecord = 2,      // no options record, or a damaged one
    sfxErrArchive = 3,     // no archive behind the record, or one of an unknown kind
    sfxErrDestination = 4, // the destination folder cannot be made or used
    sfxErrLibrary = 5,     // the 7-Zip library cannot be loaded or cannot open the archive
    sfxErrExtract = 6,     // entries were refused or could not be written
    sfxErrCommand = 7,     // the command line cannot be started
};

// "SFX error <n>: <text of n>" followed by ": <detail>" when a detail is given.
std::string SfxErrorText(int code, const std::string& detail = {});

// The end of the ELF image in a file of FileSize bytes read through ReadAt, or -1 when it is no
// 64-bit little-endian ELF file or a header points past the file's end.
std::int64_t ElfImageEnd(const std::function<bool(std::int64_t at, void* buf, std::size_t n)>& readAt,
                         std::int64_t fileSize);

// What lies behind the stub in its file.
struct TSfxPayload {
    std::int64_t RecordAt = 0;
    std::int64_t ArchiveAt = 0;
    std::int64_t ArchiveSize = 0;
    bool IsZip = false;
    TSfxOptions Options;
};

// Reads the record and finds the archive in the self-extractor File. False with Error set to
// a TSfxError and Detail to what was found.
bool ReadSfxPayload(const std::string& file, TSfxPayload& payload, int& error, std::string& detail);

// The folder the record names: 0 the working folder, 1 a fresh private folder (mode 0700) in
// the temp folder, 2 ~/.local/opt/<the archive's name without extension>, 255 the typed
// folder. Created when missing (1 always fresh). False with Detail set when it cannot be.
bool SfxDestination(const TSfxOptions& options, std::string& folder, std::string& detail);
// Creates Folder and its parents (0755 less the umask) when missing; false when it cannot.
bool MakeSfxFolder(const std::string& folder);

// The command line split at blanks; double quotes group and are removed.
std::vector<std::string> SplitSfxCommandLine(const std::string& line);

// Starts Argv (the program found on PATH when it names no folder) in Folder without a shell and
// waits for it. False with Detail set when it cannot be started.
bool RunSfxCommand(const std::vector<std::string>& argv, const std::string& folder, std::string& detail);

// One extraction run over a payload.
struct TSfxRun {
    std::string Destination;
    std::uint8_t FileConflict = sfxAsk;
    // Asked for an existing file when FileConflict is sfxAsk: true replaces it.
    std::function<bool(const std::string& path)> AskOverwrite;
    // Told each file as it is written (its path under the destination).
    std::function<void(const std::string& path)> OnFile;
    // Polled between files: true stops the run.
    std::function<bool()> Cancelled;
    // Asked once for an encrypted archive's password (empty: none).
    std::function<std::string()> AskPassword;
    // After the run: files written, files skipped, and what failed.
    std::uint32_t Written = 0;
    std::uint32_t Skipped = 0;
    std::string Detail;
};

// The entries' names (folders with a trailing '/'); false with Detail set when the archive
// cannot be opened.
bool ListSfxArchive(const std::string& file, const TSfxPayload& payload, std::vector<std::string>& names,
                    std::string& detail);

// Extracts the whole archive into Run.Destination: 0 done, 1 cancelled, else a TSfxError.
int ExtractSfxArchive(const std::string& file, const TSfxPayload& payload, TSfxRun& run);

} // namespace kv
