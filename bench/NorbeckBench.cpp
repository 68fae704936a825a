// The universal lister against the peers' listings, in one run: the TAR of make-tiny.py's
// 100,000 files against bsdtar -tf and tar -tf, and make-bigcd.py's ZIP of 100,000 entries
// against 7z l and unzip -Z1. Our side takes every entry's values the way the archive window
// does (name, sizes, date, CRC, attributes) without printing. The memory rows list the ZIPs of
// 100,000 and 1,000,000 entries in a child process and report its peak resident size
// (counter rss_kb): a walk keeps nothing per entry.
//
// Inputs (made once, see README.md): $KV_BENCH_LISTER_DIR (default /tmp/kvbench-lister) holding
// tiny.tar, bigcd.zip (100,000 entries) and bigcd1m.zip (1,000,000 entries).
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "formats/nbkNorbeck.h"

namespace {

using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string Input(const std::string& name) {
    const char* d = std::getenv("KV_BENCH_LISTER_DIR");
    return std::string(d && *d ? d : "/tmp/kvbench-lister") + "/" + name;
}

// Lists Archive as the archive window does; answers the entries reported.
std::int64_t ListOurs(const std::string& archive) {
    kv::TNorbeck lister;
    lister.SetArchiveFile(archive);
    std::int64_t entries = 0, sum = 0;
    lister.OnRead = [&](kv::TObject*, std::int64_t offset, std::int32_t) {
        ++entries;
        sum += static_cast<std::int64_t>(lister.FileName().size()) + lister.UnpackedSize + lister.PackedSize +
               lister.CRC + lister.ExternalAttr + static_cast<std::int64_t>(lister.Date) + offset;
    };
    lister.Activate();
    benchmark::DoNotOptimize(sum);
    return entries;
}

void Ours(benchmark::State& state, const std::string& name) {
    const std::string archive = Input(name);
    if (!HaveInput(state, archive)) return;
    std::int64_t entries = 0;
    for (auto _ : state)
        entries = ListOurs(archive);
    state.counters["entries"] = static_cast<double>(entries);
}

void Peer(benchmark::State& state, std::vector<std::string> argv, const std::string& name) {
    const std::string archive = Input(name);
    if (!HaveInput(state, archive)) return;
    argv.push_back(archive);
    for (auto _ : state)
        if (RunQuiet(argv) != 0) state.SkipWithError("peer failed");
}

void BM_ListTinyTar_Ours(benchmark::State& state) {
    Ours(state, "tiny.tar");
}
BENCHMARK(BM_ListTinyTar_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListTinyTar_Bsdtar(benchmark::State& state) {
    Peer(state, {"bsdtar", "-tf"}, "tiny.tar");
}
BENCHMARK(BM_ListTinyTar_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListTinyTar_Tar(benchmark::State& state) {
    Peer(state, {"tar", "-tf"}, "tiny.tar");
}
BENCHMARK(BM_ListTinyTar_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListBigZip_Ours(benchmark::State& state) {
    Ours(state, "bigcd.zip");
}
BENCHMARK(BM_ListBigZip_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListBigZip_7z(benchmark::State& state) {
    Peer(state, {"7z", "l"}, "bigcd.zip");
}
BENCHMARK(BM_ListBigZip_7z)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListBigZip_UnzipZ1(benchmark::State& state) {
    Peer(state, {"unzip", "-Z1"}, "bigcd.zip");
}
BENCHMARK(BM_ListBigZip_UnzipZ1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The peak resident size of a child that lists the archive.
void Memory(benchmark::State& state, const std::string& name) {
    const std::string archive = Input(name);
    if (!HaveInput(state, archive)) return;
    long rss = 0;
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) _exit(ListOurs(archive) > 0 ? 0 : 1);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        rss = usage.ru_maxrss;
    }
    state.counters["rss_kb"] = static_cast<double>(rss);
}

void BM_ListMemory_Zip100k(benchmark::State& state) {
    Memory(state, "bigcd.zip");
}
BENCHMARK(BM_ListMemory_Zip100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ListMemory_Zip1m(benchmark::State& state) {
    Memory(state, "bigcd1m.zip");
}
BENCHMARK(BM_ListMemory_Zip1m)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
