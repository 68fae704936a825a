// The 7-Zip binding's extraction as the benchmarks of the 7-Zip and TAR paths time it.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchKit.h"
#include "formats/other/SevenZip.h"

namespace kv::bench {

// Extracts Archive with folder names into a fresh Out once per iteration, as the program
// extracts 7-Zip and TAR archives.
inline void ExtractWithSevenZip(benchmark::State& state, const std::string& archive, const std::string& out) {
    InFreshFolder(state, out, [&] {
        kv::TSevenZip z;
        z.SetFileName(archive);
        z.ExtractBaseDir = out;
        z.UseFolderNames = true;
        if (z.Extract() != 0 || z.error != 0) state.SkipWithError("extract failed");
    });
}

} // namespace kv::bench
