// A stand-in update library for the tests: it appends each call to the file named by
// KV_FAKE_INET_LOG, serves the menu KV_FAKE_INET_MENU ("id:text,id:text|id:text": group 0,
// then group 1; id 0 a separator) and answers KV_FAKE_INET_RESULT to every chosen entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TItem {
    int id;
    std::string text;
};

void Log(const std::string& line) {
    const char* file = std::getenv("KV_FAKE_INET_LOG");
    if (!file) return;
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::vector<TItem> Group(int group) {
    const char* menu = std::getenv("KV_FAKE_INET_MENU");
    std::string all = menu ? menu : "";
    const std::size_t bar = all.find('|');
    std::string part =
        group == 0 ? all.substr(0, bar) : (bar == std::string::npos ? "" : all.substr(bar + 1));
    std::vector<TItem> items;
    std::size_t start = 0;
    while (start < part.size()) {
        std::size_t end = part.find(',', start);
        if (end == std::string::npos) end = part.size();
        const std::string item = part.substr(start, end - start);
        const std::size_t colon = item.find(':');
        items.push_back({std::atoi(item.substr(0, colon).c_str()),
                         colon == std::string::npos ? "" : item.substr(colon + 1)});
        start = end + 1;
    }
    return items;
}

thread_local std::string tText;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void kinet_Init(int mode) {
    Log("Init " + std::to_string(mode));
}
__attribute__((visibility("default"))) void kinet_SetBaseFolder(const char* s) {
    Log(std::string("SetBaseFolder ") + s);
}
__attribute__((visibility("default"))) void kinet_SetProductID(const char* s) {
    Log(std::string("SetProductID ") + s);
}
__attribute__((visibility("default"))) void kinet_SetProductVersion(const char* s) {
    Log(std::string("SetProductVersion ") + s);
}
__attribute__((visibility("default"))) void kinet_SetProductName(const char* s) {
    Log(std::string("SetProductName ") + s);
}
__attribute__((visibility("default"))) void kinet_SetProductLang(const char* s) {
    Log(std::string("SetProductLang ") + s);
}
__attribute__((visibility("default"))) void kinet_SetRegistryKey(unsigned root, const char* key) {
    Log("SetRegistryKey " + std::to_string(root) + " " + key);
}
__attribute__((visibility("default"))) void kinet_SetUserRegistryKey(unsigned root, const char* key) {
    Log("SetUserRegistryKey " + std::to_string(root) + " " + key);
}
__attribute__((visibility("default"))) void kinet_SetSystemRegistryKey(unsigned root, const char* key) {
    Log("SetSystemRegistryKey " + std::to_string(root) + " " + key);
}
__attribute__((visibility("default"))) int kinet_GetMenuItemsCount(int group) {
    return static_cast<int>(Group(group).size());
}
__attribute__((visibility("default"))) int kinet_GetMenuItemsID(int group, int index) {
    const auto items = Group(group);
    return index >= 0 && static_cast<std::size_t>(index) < items.size()
               ? items[static_cast<std::size_t>(index)].id
               : 0;
}
__attribute__((visibility("default"))) const char* kinet_GetMenuItemsText(int group, int index) {
    const auto items = Group(group);
    tText = index >= 0 && static_cast<std::size_t>(index) < items.size()
                ? items[static_cast<std::size_t>(index)].text
                : "";
    return tText.c_str();
}
__attribute__((visibility("default"))) int kinet_ProcessMenuItem(void*, int id) {
    Log("ProcessMenuItem " + std::to_string(id));
    const char* result = std::getenv("KV_FAKE_INET_RESULT");
    return result ? std::atoi(result) : 0;
}
__attribute__((visibility("default"))) void kinet_Shutdown(void*) {
    Log("Shutdown");
}
__attribute__((visibility("default"))) void kinet_Destroy() {
    Log("Destroy");
}
}
