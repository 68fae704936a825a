#include "app/SkinPackage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/AppSeams.h"
#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "engine/nbkConsts.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

constexpr int kSkinErrArchive = 25244; // "Invalid or unsupported archive type for this operation"
constexpr int kSkinErrName = 25245;    // "Invalid file name"
constexpr int kSkinErrFolder = 25150;  // "Error creating dir"

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithOneIn(const std::string& s, char open, char close) {
    return s.size() >= 3 && s[s.size() - 3] == open && s.back() == close;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The folder of the package that holds the skin: the staging folder itself, or, when the
// package's top is one folder (whatever it is called), that folder.
std::string SkinRoot(const std::string& staging) {
    namespace fs = std::filesystem;
    std::string root = staging;
    for (int depth = 0; depth < 4; ++depth) {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        bool hasSkinFile = false;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(*it);
            if (it->path().extension() == ".skinres") hasSkinFile = true;
        }
        if (hasSkinFile || entries.size() != 1 || !entries[0].is_directory(ec) || entries[0].is_symlink(ec))
            break;
        root = entries[0].path().string();
    }
    return root;
}

// Gives the skin file in Root the skin's name: <name>.skinres is taken as it is, else the one
// skin file there is renamed. False when Root holds no skin file or several others.
bool NameTheSkinFile(const std::string& root, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path wanted = fs::path(root) / (name + ".skinres");
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(wanted, ec))) return true;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".skinres" && it->is_regular_file(ec) && !it->is_symlink(ec))
            found.push_back(it->path());
    if (found.size() != 1) return false;
    fs::rename(found[0], wanted, ec);
    return !ec;
}

// A fresh, unused name beside Base (for staging and for the skin being replaced).
std::string TempFolderBeside(const std::string& skinsDir, const char* prefix) {
    std::string templ = skinsDir + "/" + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

} // namespace

bool IsSkinPackageName(const std::string& fileName) {
    const std::size_t n = kSkinPackageExtension.size();
    return fileName.size() >= n && down(fileName.substr(fileName.size() - n)) == kSkinPackageExtension;
}

std::string SkinPackageName(const std::string& packageFile) {
    std::string name = BaseName(packageFile);
    if (IsSkinPackageName(name)) name.resize(name.size() - kSkinPackageExtension.size());
    if (name.size() > 3) {
        if (EndsWithOneIn(name, '(', ')')) name.resize(name.size() - 3);
        if (EndsWithOneIn(name, '[', ']')) name.resize(name.size() - 3);
        if (!name.empty() && name.back() == ' ') name.pop_back();
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return {};
    return name;
}

int InstallSkinPackageFiles(const std::string& package, const std::string& name, const std::string& skinsDir,
                            std::string& detail) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        detail = name;
        return kSkinErrName;
    }
    // Everything is checked before anything is written.
    std::vector<TFormatEntry> entries;
    if (!TUnZip::ListEntries(package, entries)) {
        detail = package;
        return kSkinErrArchive;
    }
    if (entries.size() > kSkinPackageMaxEntries) {
        detail = "more than " + std::to_string(kSkinPackageMaxEntries) + " entries";
        return kSkinErrArchive;
    }
    std::int64_t total = 0;
    for (const TFormatEntry& e : entries) {
        std::vector<std::string> parts;
        if (!SplitEntryName(e.Name, parts)) {
            detail = e.Name;
            return kSkinErrName;
        }
        if (e.Size < 0 || e.Size > kSkinPackageMaxBytes - total) {
            detail = "more than 256 MiB unpacked";
            return kSkinErrArchive;
        }
        total += e.Size;
    }

    std::error_code ec;
    std::filesystem::create_directories(skinsDir, ec);
    const std::string staging = ec ? std::string() : TempFolderBeside(skinsDir, ".install-");
    if (staging.empty()) {
        detail = skinsDir;
        return kSkinErrFolder;
    }
    std::vector<std::int32_t> errors;
    std::string firstName;
    {
        TUnZip z;
        z.OnError = [&](TObject*, const std::string& fn, const std::string&, const std::string&,
                        std::int32_t code) {
            if (errors.empty()) firstName = fn;
            errors.push_back(code);
        };
        z.SetArchiveFile(package);
        z.SetExtractDir(staging);
        z.SetFileSpec({"*"});
        try {
            z.Extract();
        } catch (const std::exception&) {
            if (errors.empty()) errors.push_back(kSkinErrArchive);
        }
    }
    if (!errors.empty()) {
        DeleteDir(staging);
        detail = firstName.empty() ? package : firstName;
        return errors.front();
    }

    // The skin is the folder holding the skin file, named after the package.
    const std::string root = SkinRoot(staging);
    if (!NameTheSkinFile(root, name)) {
        DeleteDir(staging);
        detail = kSkinPackageWithoutSkinFile;
        return kSkinErrArchive;
    }

    // Into place: an older skin of the name steps aside first and goes once the new one is in.
    const std::string target = skinsDir + "/" + name;
    std::string old;
    if (PathExists(target)) {
        old = TempFolderBeside(skinsDir, ".old-");
        if (old.empty() || rmdir(old.c_str()) != 0 || rename(target.c_str(), old.c_str()) != 0) {
            DeleteDir(staging);
            detail = target;
            return kSkinErrFolder;
        }
    }
    if (rename(root.c_str(), target.c_str()) != 0) {
        if (!old.empty()) rename(old.c_str(), target.c_str());
        DeleteDir(staging);
        detail = target;
        return kSkinErrFolder;
    }
    chmod(target.c_str(), 0755);
    if (root != staging) DeleteDir(staging);
    if (!old.empty()) {
        struct stat st {};
        if (lstat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            DeleteDir(old);
        else
            unlink(old.c_str());
    }
    return 0;
}

bool InstallSkinPackage(TMainForm& main, const std::string& package) {
    const QString file = QString::fromStdString(BaseName(package));
    if (SendMsg(LoadResString("Do you want to install ") + file + "?", mtConfirmation, mbYesNo) != mrYes)
        return false;
    const std::string name = SkinPackageName(package);
    std::string detail = BaseName(package);
    const int code =
        name.empty() ? kSkinErrName : InstallSkinPackageFiles(package, name, UserSkinsDir(), detail);
    if (code != 0 && detail == kSkinPackageWithoutSkinFile) {
        SendMsg(LoadResString("This package holds no skin file (.skinres) and was not installed:") + " " +
                    file + " (" + QString::number(code) + ")",
                mtError, mbOK);
        return false;
    }
    if (code != 0) {
        SendMsg(QString::fromStdString(std::string(EngineMessage(code)) + " (" + std::to_string(code) +
                                       "): " + detail),
                mtError, mbOK);
        return false;
    }
    if (SendMsg(LoadResString("Do you want to use skin ") + QString::fromStdString(name) + "?",
                mtConfirmation, mbYesNo) != mrYes)
        return false;
    const std::string skin = UserSkinsDir() + "/" + name + "/" + name + ".skinres";
    struct stat st {};
    if (stat(skin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) App().currentskin = skin;
    RestartProgram(main, {});
    return true;
}

} // namespace kv
