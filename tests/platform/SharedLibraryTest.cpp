// Libraries opened on first use: a table is resolved once from the library's soname and handed
// to every caller; a library that is not there, or lacks a function of the table, is refused
// with the reason, every time it is asked, and never half used.
#include "platform/SharedLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

namespace kv::platform {
namespace {

// clang-format off
#define KV_TEST_ZLIB_FUNCTIONS(X) \
    X(zlibVersion) \
    X(crc32)
// clang-format on

struct TZlib {
    KV_TEST_ZLIB_FUNCTIONS(KV_LIBRARY_SLOT)
};

void BindZlib(const TOpenLibrary& Lib, TZlib& T){KV_TEST_ZLIB_FUNCTIONS(KV_LIBRARY_BIND)}

std::uint32_t Crc(const TZlib& z, const char* text) {
    return static_cast<std::uint32_t>(z.crc32(0, reinterpret_cast<const Bytef*>(text), 3));
}

TEST(SharedLibraryTest, ResolvesOneTableForEveryThread) {
    TLazyLibrary<TZlib> lib("libz.so.1", BindZlib);
    std::vector<const TZlib*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&lib, &seen, i] { seen[i] = &lib.Get(); });
    for (std::thread& t : threads)
        t.join();
    for (const TZlib* t : seen)
        EXPECT_EQ(t, seen[0]);
    EXPECT_STREQ(seen[0]->zlibVersion(), zlibVersion());
    EXPECT_EQ(Crc(*seen[0], "abc"), 0x352441C2u);
}

TEST(SharedLibraryTest, RefusesALibraryThatIsNotThereOrLacksAFunction) {
    struct TCase {
        const char* soname;
        const char* reason;
    };
    const TCase cases[] = {
        {"libkv-not-there.so.1", "The library libkv-not-there.so.1 cannot be loaded"},
        {"libbz2.so.1.0", "The library libbz2.so.1.0 lacks the function zlibVersion"},
    };
    for (const TCase& c : cases) {
        TLazyLibrary<TZlib> lib(c.soname, BindZlib);
        for (int ask = 0; ask < 2; ++ask) {
            try {
                lib.Get();
                ADD_FAILURE() << c.soname << " was taken";
            } catch (const ELibraryUnavailable& e) {
                EXPECT_THAT(e.what(), testing::StartsWith(c.reason)) << "ask " << ask;
            }
        }
        EXPECT_FALSE(lib.Available()) << c.soname;
    }
}

TEST(SharedLibraryTest, ATableHandedOutOutlivesTheSwitchToAnotherLibrary) {
    TLazyLibrary<TZlib> lib("libz.so.1", BindZlib);
    const TZlib& before = lib.Get();
    lib.ReopenForTests("libkv-not-there.so.1");
    EXPECT_FALSE(lib.Available());
    EXPECT_EQ(Crc(before, "abc"), 0x352441C2u);
    lib.ReopenForTests("libz.so.1");
    EXPECT_TRUE(lib.Available());
}

} // namespace
} // namespace kv::platform
