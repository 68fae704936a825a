// The update and news library: "kav_inet2.so" in the program folder, bound by name when it is
// there. None is shipped; without it every pointer stays null and the Internet menu is empty.
//
// The library's interface, as the program calls it (C linkage, UTF-8 strings; a text the
// library returns stays the library's):
//   void kinet_Init(int mode);
//   void kinet_SetBaseFolder(const char* folder);      the program folder with a trailing '/'
//   void kinet_SetProductID(const char*), kinet_SetProductVersion(const char*),
//        kinet_SetProductName(const char*), kinet_SetProductLang(const char*);
//   void kinet_SetRegistryKey(unsigned root, const char* key), kinet_SetUserRegistryKey(...),
//        kinet_SetSystemRegistryKey(...);               root 0x80000002 machine, 0x80000001 user
//   int kinet_GetMenuItemsCount(int group);             group 0 or 1
//   int kinet_GetMenuItemsID(int group, int index);     0 for a separator
//   const char* kinet_GetMenuItemsText(int group, int index);
//   int kinet_ProcessMenuItem(void* window, int id);    1 or 7: the program must end
//   void kinet_Shutdown(void* window);
//   void kinet_Destroy(void);
#pragma once

#include <string>

namespace kv {

struct TKavInet2 {
    void (*kinet_Init)(int) = nullptr;
    void (*kinet_SetBaseFolder)(const char*) = nullptr;
    void (*kinet_SetProductID)(const char*) = nullptr;
    void (*kinet_SetProductVersion)(const char*) = nullptr;
    void (*kinet_SetProductName)(const char*) = nullptr;
    void (*kinet_SetProductLang)(const char*) = nullptr;
    void (*kinet_SetRegistryKey)(unsigned, const char*) = nullptr;
    void (*kinet_SetUserRegistryKey)(unsigned, const char*) = nullptr;
    void (*kinet_SetSystemRegistryKey)(unsigned, const char*) = nullptr;
    int (*kinet_GetMenuItemsCount)(int) = nullptr;
    int (*kinet_GetMenuItemsID)(int, int) = nullptr;
    const char* (*kinet_GetMenuItemsText)(int, int) = nullptr;
    int (*kinet_ProcessMenuItem)(void*, int) = nullptr;
    void (*kinet_Shutdown)(void*) = nullptr;
    void (*kinet_Destroy)() = nullptr;
};

inline constexpr const char* kKavInet2Library = "kav_inet2.so";

// The bound functions (all null while the library is not loaded).
const TKavInet2& kavinet2();
// Loads the library from the program folder on the first call and binds its names; later
// calls answer whether that worked. A library (or its folder) that others than its owner can
// write, or that neither the user nor root owns, is refused and the reason is logged.
bool Load_kavinet2();
// Whether the library is loaded.
bool kavinet2_Loaded();
// The nine configuration calls, in order (those the library has).
void Configure_kavinet2();
// Shutdown then Destroy, once (those the library has).
void Close_kavinet2(void* window);
// Forgets the library (tests): pointers null, the next Load_kavinet2 loads again.
void Reset_kavinet2();

} // namespace kv
