#include "shellext/RegistryA.h"

#include <algorithm>
#include <optional>

namespace kv::shellext {

std::string ProductKeyPath(const std::string& sub) {
    std::string path = std::string("\\Software\\") + kProductKey;
    if (!sub.empty()) path += "\\" + sub;
    return path;
}

std::string ReadRegStringUTF8(TRegistry& reg, const std::string& name) {
    try {
        if (reg.ValueExists(name + "W") && reg.GetDataType(name + "W") == TRegDataType::rdBinary) {
            const std::vector<std::uint8_t> bytes = reg.ReadBinaryData(name + "W");
            const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
            return std::string(bytes.begin(), end);
        }
        if (reg.ValueExists(name)) {
            const TRegDataType type = reg.GetDataType(name);
            if (type == TRegDataType::rdString || type == TRegDataType::rdExpandString)
                return reg.ReadString(name);
        }
    } catch (const std::exception&) {
        // a value that cannot be read counts as missing
    }
    return {};
}

namespace {

// The integer UseShellExt of Hive's General key, when there is one.
std::optional<std::int32_t> UseShellExt(HKEY hive) {
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(hive);
        if (reg.OpenKeyReadOnly(ProductKeyPath("General")) && reg.ValueExists("UseShellExt") &&
            reg.GetDataType("UseShellExt") == TRegDataType::rdInteger)
            return reg.ReadInteger("UseShellExt");
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

bool IsShellExtEnabled() {
    const auto user = UseShellExt(HKEY_CURRENT_USER);
    bool on = !user || *user == 1;
    if (const auto machine = UseShellExt(HKEY_LOCAL_MACHINE)) on = *machine == 1;
    return on;
}

} // namespace kv::shellext
