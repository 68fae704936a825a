// Skin packages (".psf2"): a ZIP archive of one skin folder's contents, installed into the
// user's skin folder (UserSkinsDir()/<name>/).
//
// The name comes from the package's file name: ".psf2" is dropped, then (for a name longer
// than 3 characters) one character between parentheses at the end, then one between square
// brackets, then one final blank ("Dark (2).psf2" -> "Dark"). A name that is empty, ".", "..",
// or holds "/" or NUL is refused.
//
// The package is checked before anything is written: at most 10,000 entries and 256 MiB
// unpacked, every entry name one the safe-path routine takes. It is then extracted into a
// staging folder beside the skins, and only a complete extraction is renamed into place (an
// older skin of the same name is replaced as a whole), so a half-installed skin never
// becomes current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class TMainForm;

// The extension of a skin package.
inline constexpr std::string_view kSkinPackageExtension = ".psf2";
// Whether a file name ends in the skin package's extension (any case).
bool IsSkinPackageName(const std::string& fileName);

inline constexpr std::size_t kSkinPackageMaxEntries = 10000;
inline constexpr std::int64_t kSkinPackageMaxBytes = 256LL * 1024 * 1024;

// The skin name of a package file name (a path is allowed); empty when the name is refused.
std::string SkinPackageName(const std::string& packageFile);

// The Detail of a package that holds no skin file (refused, nothing installed).
inline constexpr const char* kSkinPackageWithoutSkinFile = "no skin file (.skinres) in the package";

// Installs Package as skin Name under SkinsDir: the folder holding the skin file (the package's
// top, or its one top folder whatever that is called) becomes SkinsDir/Name, and its skin file
// is named Name.skinres. Answers 0, or the number of the engine message
// that tells why nothing was installed (Detail says more).
int InstallSkinPackageFiles(const std::string& package, const std::string& name, const std::string& skinsDir,
                            std::string& detail);

// The whole installation the program runs for a ".psf2" argument: the two questions, the
// installation, and with a Yes to using the skin the save and restart. Answers whether the
// program is ending (restarted); false when a question was answered No or the package could
// not be installed (the error has been shown), and the argument is then opened as an archive.
bool InstallSkinPackage(TMainForm& main, const std::string& package);

} // namespace kv
