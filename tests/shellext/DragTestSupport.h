// Helpers of the drag tests: dragged files as a file manager hands them over, real archives
// made by the usual tools, and a sandbox that records the programs the handlers start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ShellCom.h"
#include "shellext/FProc.h"
#include "shellext/QXSHLEXT.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv::test {

// Dragged files offering the file-drop format.
class TDraggedFiles final : public IDataObject {
public:
    explicit TDraggedFiles(const std::vector<std::string>& items) {
        for (const std::string& item : items)
            fPaths.push_back(Utf8ToUtf16(item));
    }
    HRESULT QueryInterface(const IID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        ++Requests;
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        medium->tymed = TYMED_HGLOBAL;
        medium->pUnkForRelease = nullptr;
        medium->hGlobal = MakeHDrop(fPaths);
        return S_OK;
    }
    HRESULT QueryGetData(FORMATETC*) override { return S_OK; }

    int Requests = 0;

private:
    std::vector<std::u16string> fPaths;
};

// A registry, a per-user folder and English texts of their own; a main program named in the
// user's hive; the starts recorded instead of run.
class TDragSandbox : public TShellSandbox {
public:
    TDragSandbox() : fRuntime("XDG_RUNTIME_DIR", Temp().Str() + "/run"), fLocale("LC_ALL", std::string("C")) {
        std::filesystem::create_directory(Temp().Path() / "run");
        std::filesystem::permissions(Temp().Path() / "run", std::filesystem::perms::owner_all);
        shellext::LibraryStart();
        Temp().WriteFile("prog/kvzip", "#!/bin/sh\n");
        Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", Path("prog/kvzip"));
        shellext::SetShellStartHook([this](const shellext::TShellStart& s) {
            Starts.push_back(s);
            return StartResult;
        });
    }
    ~TDragSandbox() { shellext::SetShellStartHook(nullptr); }

    std::string MainProgram() const { return Path("prog/kvzip"); }
    std::string ListFile() const { return Path("run/kvzip/czip.dat"); }
    // The list file's text, or "(none)".
    std::string ListText() const {
        return std::filesystem::exists(ListFile()) ? ReadWholeFile(ListFile()) : std::string("(none)");
    }

    // Makes the archive Relative (its type by its extension, in any letter case: zip, 7z, tar,
    // tar.gz) with one small file, using the tools; answers its path.
    std::string MakeArchive(const std::string& relative) {
        const std::string path = Path(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const std::string src =
            Temp().WriteFile("src-" + std::to_string(++fMade) + "/inside.txt", "inside\n");
        const std::string dir = std::filesystem::path(src).parent_path();
        std::string lower = relative;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string> argv;
        if (lower.ends_with(".7z")) {
            argv = {"7z", "a", "-bd", "-t7z", path, src};
        } else if (lower.ends_with(".tar.gz")) {
            argv = {"tar", "-czf", path, "-C", dir, "inside.txt"};
        } else if (lower.ends_with(".tar")) {
            argv = {"tar", "-cf", path, "-C", dir, "inside.txt"};
        } else {
            argv = {"zip", "-qj", "-X", path + ".tmp.zip", src};
        }
        std::string out;
        EXPECT_EQ(RunTool(argv, &out), 0) << out;
        if (argv[0] == "zip") std::filesystem::rename(path + ".tmp.zip", path);
        return path;
    }

    std::vector<shellext::TShellStart> Starts;
    int StartResult = 0;

private:
    TEnvVar fRuntime;
    TEnvVar fLocale;
    int fMade = 0;
};

// A shell handler object that the test owns: made with one reference, released at the end.
template <class T>
struct TOwnedHandler {
    T* object = new T();
    TOwnedHandler() = default;
    TOwnedHandler(const TOwnedHandler&) = delete;
    TOwnedHandler& operator=(const TOwnedHandler&) = delete;
    ~TOwnedHandler() { object->Release(); }
    T* operator->() const { return object; }
};

} // namespace kv::test
