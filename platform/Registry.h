// The registry store: keys and typed values in the hives HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE, each a text file in RegistryDir(); HKEY_CLASSES_ROOT is a view of
// "Software\Classes" of the user's hive, then of the machine's, and writes through it go to
// the machine's classes.
//
// Key and value names compare without case (ASCII letters); a key path uses '\' between its
// parts. Every write locks the hive (flock on "<hive>.lock"), rereads it, changes it and
// rewrites it atomically (a new file, flushed, renamed over the old one) unless it changed
// nothing (a value written again with the same type and data); hive files are
// 0600 in a 0700 folder. A hive file that cannot be parsed is never overwritten: writes to it
// fail and reads find nothing.
//
// Hive file layout (UTF-8, one item a line):
//   ; comment
//   [Software\Kavelin\Kavelin ZIP Pro\General]      a key, its full path
//   "Language"=sz:de-de                            a value of the key above
// Value types: sz, expand_sz, multi_sz (items separated by \0), dword and qword (decimal),
// hex (binary, two hex digits a byte). In value names and text data the characters '\\' '"'
// newline, CR, tab and NUL are written as \\ \" \n \r \t \0. A key path keeps its '\'
// separators (a key name never holds one) and writes '%' and control characters as %XX.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

enum class HKEY { HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
inline constexpr HKEY HKEY_CLASSES_ROOT = HKEY::HKEY_CLASSES_ROOT;
inline constexpr HKEY HKEY_CURRENT_USER = HKEY::HKEY_CURRENT_USER;
inline constexpr HKEY HKEY_LOCAL_MACHINE = HKEY::HKEY_LOCAL_MACHINE;

// Access flags: accepted and kept; there is one view of each hive, so the 64-bit and 32-bit
// view flags change nothing.
inline constexpr unsigned KEY_READ = 0x20019;
inline constexpr unsigned KEY_WRITE = 0x20006;
inline constexpr unsigned KEY_ALL_ACCESS = 0xF003F;
inline constexpr unsigned KEY_WOW64_64KEY = 0x0100;
inline constexpr unsigned KEY_WOW64_32KEY = 0x0200;

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdMultiString, rdInteger, rdQWord, rdBinary };

// A failed registry operation: a value of another type than asked, a missing number, a
// hive that cannot be written.
class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRegistry {
public:
    TRegistry();
    explicit TRegistry(unsigned access);

    HKEY RootKey() const { return fRootKey; }
    void SetRootKey(HKEY key);
    unsigned Access() const { return fAccess; }
    void SetAccess(unsigned access) { fAccess = access; }
    // The open key's path ("" for the root).
    const std::string& CurrentPath() const { return fCurrentPath; }

    // A path starting with '\' is taken from the root, any other from the open key.
    // CanCreate makes the key (and its parents) when it is missing.
    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool KeyExists(const std::string& key);
    bool CreateKey(const std::string& key);
    // Deletes the key with every key below it.
    bool DeleteKey(const std::string& key);
    bool HasSubKeys();
    std::vector<std::string> GetKeyNames();

    // The values of the open key.
    bool ValueExists(const std::string& name);
    TRegDataType GetDataType(const std::string& name);
    std::vector<std::string> GetValueNames();
    bool DeleteValue(const std::string& name);

    // A missing value reads as empty; a value of another type raises ERegistryException.
    std::string ReadString(const std::string& name);
    std::vector<std::string> ReadMultiString(const std::string& name);
    std::vector<std::uint8_t> ReadBinaryData(const std::string& name);
    // A missing value or one of another type raises ERegistryException.
    std::int32_t ReadInteger(const std::string& name);
    std::uint32_t ReadDWord(const std::string& name) { return static_cast<std::uint32_t>(ReadInteger(name)); }
    bool ReadBool(const std::string& name) { return ReadInteger(name) != 0; }
    std::uint64_t ReadQWord(const std::string& name);

    // Each raises ERegistryException when no key is open or the hive cannot be written.
    void WriteString(const std::string& name, const std::string& value);
    void WriteExpandString(const std::string& name, const std::string& value);
    void WriteMultiString(const std::string& name, const std::vector<std::string>& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteDWord(const std::string& name, std::uint32_t value) {
        WriteInteger(name, static_cast<std::int32_t>(value));
    }
    void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }
    void WriteQWord(const std::string& name, std::uint64_t value);
    void WriteBinaryData(const std::string& name, const std::vector<std::uint8_t>& value);

private:
    struct TStored;
    std::string Resolve(const std::string& key) const;
    bool ReadValue(const std::string& name, TStored& out);
    void WriteValue(const std::string& name, TRegDataType type, const std::string& data);

    HKEY fRootKey = HKEY_CURRENT_USER;
    unsigned fAccess = KEY_ALL_ACCESS;
    std::string fCurrentPath;
    bool fKeyOpen = false;
};

// Many writes as one: while a batch lives, the registry calls of its thread work on the hives
// in memory, each read once and held under its exclusive lock, and the changed hives are
// written once when it ends (or at Commit). A batch inside a batch joins the outer one.
class TRegistryBatch {
public:
    TRegistryBatch();
    ~TRegistryBatch();
    TRegistryBatch(const TRegistryBatch&) = delete;
    TRegistryBatch& operator=(const TRegistryBatch&) = delete;
    // Writes the changed hives now; false when one could not be written.
    bool Commit();

private:
    using TStateOwner = std::unique_ptr<void, void (*)(void*)>;
    TStateOwner fState{nullptr, nullptr}; // set in the outermost batch only
};

// How many times this process has rewritten a hive file (a write that changes nothing does not
// rewrite it); for tests and measurements.
std::uint64_t HiveWriteCount();

// The file of a hive in RegistryDir() ("HKEY_CURRENT_USER.reg", "HKEY_LOCAL_MACHINE.reg").
std::string HiveFileName(HKEY hive);

} // namespace kv
