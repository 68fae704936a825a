// Helpers of the shell-extension tests: a private registry store and temporary folder per
// test, and the built library.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

namespace kv::test {

// Sets an environment variable for the life of the object.
class TEnvVar {
public:
    TEnvVar(const char* name, const std::optional<std::string>& value) : fName(name) {
        if (const char* old = std::getenv(name)) fOld = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~TEnvVar() {
        if (fOld) {
            setenv(fName.c_str(), fOld->c_str(), 1);
        } else {
            unsetenv(fName.c_str());
        }
    }
    TEnvVar(const TEnvVar&) = delete;
    TEnvVar& operator=(const TEnvVar&) = delete;

private:
    std::string fName;
    std::optional<std::string> fOld;
};

// A temporary folder with its own registry store.
class TShellSandbox {
public:
    TShellSandbox() : fRegistry("KVZIP_REGISTRY_DIR", fTemp.Str() + "/registry") {}

    TTempFolder& Temp() { return fTemp; }
    std::string Path(const std::string& relative) const { return fTemp.Str() + "/" + relative; }

    // Opens (creating) the product's sub-key Sub of Hive for writing.
    static TRegistry Key(HKEY hive, const std::string& sub) {
        TRegistry reg;
        reg.SetRootKey(hive);
        reg.OpenKey("\\Software\\Kavelin\\Kavelin ZIP Pro" + (sub.empty() ? std::string() : "\\" + sub),
                    true);
        return reg;
    }

    // A main program named in the user's hive with the sibling tools beside it, and a mail
    // program first on PATH, so that every entry of the menu has its program (stand-ins that do
    // nothing). Answers their folder, with its '/'.
    std::string InstallTools(bool withEncryptionTool = true) {
        for (const char* name : {"kvzip", "kves", "kvzscript", "kvzcloud", "xdg-email"}) {
            if (std::string(name) == "kves" && !withEncryptionTool) continue;
            chmod(fTemp.WriteFile(std::string("prog/") + name, "#!/bin/sh\n").c_str(), 0755);
        }
        Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", Path("prog/kvzip"));
        if (!fPath) {
            const char* path = std::getenv("PATH");
            fPath = std::make_unique<TEnvVar>("PATH", Path("prog") + (path ? ":" + std::string(path) : ""));
        }
        return Path("prog/");
    }

private:
    TTempFolder fTemp;
    TEnvVar fRegistry;
    std::unique_ptr<TEnvVar> fPath;
};

// The built library in the program folder.
inline std::string ShellLibraryPath() {
    return std::string(KV_BUILD_PROGRAM_DIR) + "/libkvzshlext.so";
}

} // namespace kv::test
