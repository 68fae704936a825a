// System libraries that only some archives need (ciphers, cabinets, RAR data), opened the
// first time an operation needs them rather than mapped by every start of the program.
//
// A layer names the functions it uses in one list and gets them back as a table of typed
// pointers: the library is opened by its versioned soname (the same name the loader would
// have looked up for a linked library) and every function of the list is resolved together,
// once, under a lock. A library that cannot be opened, or lacks one of the functions, is not
// used at all: the layer's Get() throws ELibraryUnavailable each time it is asked, and the
// operation that needed it fails with its own numbered error.
//
// A layer declares its table with the list as an X-macro:
//
//   #define KV_LIBFOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct TLibFoo { KV_LIBFOO_FUNCTIONS(KV_LIBRARY_SLOT) };
//   const TLibFoo& LibFoo();   // a TLazyLibrary<TLibFoo> that is never destroyed behind it
//
// A library once opened stays mapped until the program ends (as a linked one would): tables
// handed out stay valid, and nothing runs the library's exit handlers early.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::platform {

// One field of a function table: a pointer typed as the library's own declaration.
#define KV_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
// One line of a table's binder: Lib is the opened library, T the table being filled.
#define KV_LIBRARY_BIND(name) T.name = reinterpret_cast<decltype(T.name)>(Lib.Symbol(#name));

// A library an operation needs cannot be used; what() names the library and the reason.
class ELibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An opened library (dlopen, symbols bound now, kept to itself).
class TOpenLibrary {
public:
    // Throws ELibraryUnavailable when Soname cannot be opened.
    explicit TOpenLibrary(const std::string& Soname);
    ~TOpenLibrary();
    TOpenLibrary(const TOpenLibrary&) = delete;
    TOpenLibrary& operator=(const TOpenLibrary&) = delete;

    // The address of Name; throws ELibraryUnavailable when the library lacks it.
    void* Symbol(const char* Name) const;

private:
    std::string fSoname;
    void* fHandle = nullptr;
};

// A function table of type T over one library, resolved on first use.
template <class T>
class TLazyLibrary {
public:
    using TBinder = void (*)(const TOpenLibrary& Lib, T& Table);

    TLazyLibrary(const char* Soname, TBinder Binder) : fSoname(Soname), fBinder(Binder) {}

    // The table; throws ELibraryUnavailable (the same reason every time) when the library or
    // one of its functions is missing.
    const T& Get() {
        if (const T* ready = fReady.load(std::memory_order_acquire)) return *ready;
        std::lock_guard guard(fLock);
        if (!fReady.load(std::memory_order_relaxed)) Resolve();
        if (const T* ready = fReady.load(std::memory_order_relaxed)) return *ready;
        throw ELibraryUnavailable(fError);
    }

    // Whether the table can be had (opens the library when it was not tried yet); Why, when
    // given, receives the reason it cannot.
    bool Available(std::string* Why = nullptr) {
        try {
            Get();
            return true;
        } catch (const ELibraryUnavailable& e) {
            if (Why) *Why = e.what();
            return false;
        }
    }

    // Tests: the next use opens Soname instead and resolves again. The table handed out
    // before stays valid (the library it came from stays open) until the program ends.
    void ReopenForTests(const char* Soname) {
        std::lock_guard guard(fLock);
        fSoname = Soname;
        fError.clear();
        if (fReady.exchange(nullptr)) fRetired.push_back(std::move(fTable));
    }

private:
    void Resolve() {
        if (!fError.empty()) return;
        try {
            auto lib = std::make_unique<TOpenLibrary>(fSoname);
            auto table = std::make_unique<TTable>();
            fBinder(*lib, table->Functions);
            table->Library = std::move(lib);
            fTable = std::move(table);
            fReady.store(&fTable->Functions, std::memory_order_release);
        } catch (const ELibraryUnavailable& e) {
            fError = e.what();
        }
    }

    struct TTable {
        T Functions{};
        std::unique_ptr<TOpenLibrary> Library;
    };

    std::string fSoname;
    TBinder fBinder;
    std::mutex fLock;
    std::atomic<const T*> fReady{nullptr};
    std::unique_ptr<TTable> fTable;
    std::string fError;
    std::vector<std::unique_ptr<TTable>> fRetired;
};

} // namespace kv::platform
