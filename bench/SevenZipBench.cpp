// The 7-Zip binding against the 7z tool, in one run: listing a 7z archive of 100,000
// small files and extracting a 7z archive of about 220 MB (the shared corpus).
//
// Inputs (made once, see README.md): $KV_BENCH_7Z_DIR (default /tmp/kvbench-sz) holding
// tiny.7z (make-tiny.py packed by 7z) and corpus.7z (make-corpus.sh packed by 7z).
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"
#include "bench/SevenZipKit.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/other/SevenZip.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string InputDir() {
    return kv::bench::InputFolder("KV_BENCH_7Z_DIR", "/tmp/kvbench-sz");
}

// Listing: open the archive and read, per item, what the archive window shows.
void BM_List7z_Ours(benchmark::State& state) {
    const std::string archive = InputDir() + "/tiny.7z";
    if (!HaveInput(state, archive)) return;
    std::uint64_t items = 0;
    for (auto _ : state) {
        kv::TSevenZip z;
        z.SetFileName(archive);
        if (!z.OpenArchive(false)) {
            state.SkipWithError("open failed");
            return;
        }
        const std::uint32_t n = z.ItemCount();
        kv::TSevenZipItem item;
        for (std::uint32_t i = 0; i < n; ++i) {
            z.GetItem(i, item);
            benchmark::DoNotOptimize(item.Size);
        }
        items = n;
        z.Close();
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_List7z_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List7z_Peer(benchmark::State& state) {
    const std::string archive = InputDir() + "/tiny.7z";
    if (!HaveInput(state, archive)) return;
    for (auto _ : state)
        if (RunQuiet({"7z", "l", archive}) != 0) state.SkipWithError("7z l failed");
}
BENCHMARK(BM_List7z_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract7z_Ours(benchmark::State& state) {
    const std::string archive = InputDir() + "/corpus.7z";
    if (!HaveInput(state, archive)) return;
    kv::bench::ExtractWithSevenZip(state, archive, InputDir() + "/out-ours");
}
BENCHMARK(BM_Extract7z_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract7z_Peer(benchmark::State& state) {
    const std::string archive = InputDir() + "/corpus.7z";
    if (!HaveInput(state, archive)) return;
    const std::string out = InputDir() + "/out-peer";
    kv::bench::InFreshFolder(state, out, [&] {
        if (RunQuiet({"7z", "x", "-y", "-o" + out, archive}) != 0) state.SkipWithError("7z x failed");
    });
}
BENCHMARK(BM_Extract7z_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
