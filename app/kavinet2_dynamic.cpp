#include "app/kavinet2_dynamic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app/Utils.h"
#include "engine/nbkLoadLib.h"

namespace kv {

namespace {

struct TState {
    TKavInet2 fn;
    TLibraryHandle handle;
    bool tried = false;
    bool closed = false;
};

TState& State() {
    static TState s;
    return s;
}

constexpr unsigned kHKeyCurrentUser = 0x80000001u;
constexpr unsigned kHKeyLocalMachine = 0x80000002u;
constexpr const char* kInetKey = "Software\\Kavelin\\Kavelin ZIP Pro\\kav_inet";

// Why Path must not be loaded, or nothing: code that another user could have replaced never
// runs in the program.
std::optional<std::string> UnsafeToLoad(const std::string& path, const struct stat& st) {
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0) return path + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " can be written by others";
    return std::nullopt;
}

template <typename T>
void Bind(void* handle, T& pointer, const char* name) {
    pointer = reinterpret_cast<T>(MyGetProcAddress(handle, name));
}

} // namespace

const TKavInet2& kavinet2() {
    return State().fn;
}

bool kavinet2_Loaded() {
    return static_cast<bool>(State().handle);
}

bool Load_kavinet2() {
    TState& s = State();
    if (s.tried) return kavinet2_Loaded();
    s.tried = true;
    const std::string folder = ProgramDir();
    const std::string path = folder + "/" + kKavInet2Library;
    struct stat file {
    }, dir{};
    if (lstat(path.c_str(), &file) != 0) return false;
    if (stat(path.c_str(), &file) != 0 || stat(folder.c_str(), &dir) != 0) return false;
    std::optional<std::string> why = UnsafeToLoad(folder, dir);
    if (!why) why = UnsafeToLoad(path, file);
    if (why) {
        std::fprintf(stderr, "kvzip: the update library is not loaded: %s\n", why->c_str());
        return false;
    }
    s.handle = TLibraryHandle(MyLoadLibrary(path));
    if (!s.handle) return false;
    void* h = s.handle.Get();
    TKavInet2& f = s.fn;
    Bind(h, f.kinet_Init, "kinet_Init");
    Bind(h, f.kinet_SetBaseFolder, "kinet_SetBaseFolder");
    Bind(h, f.kinet_SetProductID, "kinet_SetProductID");
    Bind(h, f.kinet_SetProductVersion, "kinet_SetProductVersion");
    Bind(h, f.kinet_SetProductName, "kinet_SetProductName");
    Bind(h, f.kinet_SetProductLang, "kinet_SetProductLang");
    Bind(h, f.kinet_SetRegistryKey, "kinet_SetRegistryKey");
    Bind(h, f.kinet_SetUserRegistryKey, "kinet_SetUserRegistryKey");
    Bind(h, f.kinet_SetSystemRegistryKey, "kinet_SetSystemRegistryKey");
    Bind(h, f.kinet_GetMenuItemsCount, "kinet_GetMenuItemsCount");
    Bind(h, f.kinet_GetMenuItemsID, "kinet_GetMenuItemsID");
    Bind(h, f.kinet_GetMenuItemsText, "kinet_GetMenuItemsText");
    Bind(h, f.kinet_ProcessMenuItem, "kinet_ProcessMenuItem");
    Bind(h, f.kinet_Shutdown, "kinet_Shutdown");
    Bind(h, f.kinet_Destroy, "kinet_Destroy");
    return true;
}

void Configure_kavinet2() {
    if (!kavinet2_Loaded()) return;
    const TKavInet2& f = kavinet2();
    const std::string base = ProgramDir() + "/";
    if (f.kinet_Init) f.kinet_Init(2);
    if (f.kinet_SetBaseFolder) f.kinet_SetBaseFolder(base.c_str());
    if (f.kinet_SetProductID) f.kinet_SetProductID("0092");
    if (f.kinet_SetProductVersion) f.kinet_SetProductVersion("1.00");
    if (f.kinet_SetProductName) f.kinet_SetProductName("Kavelin ZIP Pro");
    if (f.kinet_SetProductLang) f.kinet_SetProductLang(App().kvlang.c_str());
    if (f.kinet_SetRegistryKey) f.kinet_SetRegistryKey(kHKeyLocalMachine, kInetKey);
    if (f.kinet_SetUserRegistryKey) f.kinet_SetUserRegistryKey(kHKeyCurrentUser, kInetKey);
    if (f.kinet_SetSystemRegistryKey) f.kinet_SetSystemRegistryKey(kHKeyCurrentUser, kInetKey);
}

void Close_kavinet2(void* window) {
    TState& s = State();
    if (!kavinet2_Loaded() || s.closed) return;
    s.closed = true;
    if (s.fn.kinet_Shutdown) s.fn.kinet_Shutdown(window);
    if (s.fn.kinet_Destroy) s.fn.kinet_Destroy();
}

void Reset_kavinet2() {
    TState& s = State();
    s.fn = TKavInet2{};
    s.handle = TLibraryHandle();
    s.tried = false;
    s.closed = false;
}

} // namespace kv
