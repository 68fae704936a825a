// The ZIP reader against the usual tools, in one run:
//   listing   the 100,000- and 1,000,000-entry archives of make-bigcd.py   vs  7z l
//   testing   the corpus packed by zip -r -6 (every CRC checked)           vs  7z t
//   extracting the same archive to disk                                     vs  unzip -o, bsdtar -xf
//
// Inputs (made once, see README.md): $KV_BENCH_ZIP_DIR (default /tmp/kvbench-zip) holding
// corpus.zip, bigcd100k.zip and bigcd1m.zip. Our listing reports the bytes its entry list
// holds per entry (counter bytes_per_entry).
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/nbkAhead.h"
#include "engine/nbkregister.h"
#include "formats/zip/nbkUnZIP.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string Input(const std::string& name) {
    return kv::bench::InputFolder("KV_BENCH_ZIP_DIR", "/tmp/kvbench-zip") + "/" + name;
}

void Peer(benchmark::State& state, const std::string& input, std::vector<std::string> argv,
          const std::string& outDir = {}) {
    if (!HaveInput(state, input)) return;
    long peak = 0;
    for (auto _ : state) {
        if (!outDir.empty()) {
            state.PauseTiming();
            fs::remove_all(outDir);
            fs::create_directories(outDir);
            state.ResumeTiming();
        }
        if (kv::bench::RunQuietPeak(argv, peak) != 0)
            state.SkipWithError(("peer failed: " + argv[0]).c_str());
    }
    state.counters["peak_mb"] = static_cast<double>(peak) / 1024.0;
    if (!outDir.empty()) fs::remove_all(outDir);
}

// The pool's threads for a run of ours: the benchmark's argument (0: the cores).
struct TWorkersArg {
    explicit TWorkersArg(const benchmark::State& state) {
        kv::SetAheadWorkers(static_cast<unsigned>(state.range(0)));
        kv::bench::ResetPeakRss();
    }
    ~TWorkersArg() { kv::SetAheadWorkers(0); }
};

// Listing: recognition, the directory walk, and per entry what a list shows (name, sizes,
// date as a date value).
void BM_ZipList_Ours(benchmark::State& state, const char* name) {
    const std::string archive = Input(name);
    if (!HaveInput(state, archive)) return;
    double bytesPerEntry = 0;
    std::int64_t entries = 0;
    for (auto _ : state) {
        kv::TUnZip z;
        z.SetFileSpec({"*"});
        z.SetArchiveFile(archive);
        std::unique_ptr<kv::TMStream32> in;
        z.OpenArchive(in, archive);
        kv::TMStream32* s = in.get();
        z.BuildHeadArray(s);
        const kv::TZipHeadList& list = z.HeadList();
        double dates = 0;
        std::int64_t sizes = 0;
        std::size_t names = 0;
        for (const kv::TZipHeadEntry& e : list.Entries) {
            dates += kv::nbkConvertDate(e.Central.ZC.FileDate);
            sizes += e.UnpackedSize + e.PackedSize;
            names += e.NameLen;
        }
        benchmark::DoNotOptimize(dates);
        benchmark::DoNotOptimize(sizes);
        benchmark::DoNotOptimize(names);
        entries = list.Count();
        bytesPerEntry = entries ? static_cast<double>(list.Entries.capacity() * sizeof(kv::TZipHeadEntry) +
                                                      list.Names.capacity()) /
                                      static_cast<double>(entries)
                                : 0;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes_per_entry"] = bytesPerEntry;
}
BENCHMARK_CAPTURE(BM_ZipList_Ours, bigcd100k, "bigcd100k.zip")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ZipList_Ours, bigcd1m, "bigcd1m.zip")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5)
    ->UseRealTime();

void BM_ZipList_7z(benchmark::State& state, const char* name) {
    Peer(state, Input(name), {"7z", "l", Input(name)});
}
BENCHMARK_CAPTURE(BM_ZipList_7z, bigcd100k, "bigcd100k.zip")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ZipList_7z, bigcd1m, "bigcd1m.zip")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5)
    ->UseRealTime();

// Testing: every entry decoded and its CRC checked, nothing written.
void BM_ZipTest_Ours(benchmark::State& state) {
    const std::string archive = Input("corpus.zip");
    if (!HaveInput(state, archive)) return;
    TWorkersArg workers(state);
    for (auto _ : state) {
        kv::TUnZip z;
        z.SetFileSpec({"*"});
        z.SetArchiveFile(archive);
        bool failed = false;
        z.OnEnd = [&](kv::TObject*, const std::string&, bool pass) { failed |= !pass; };
        z.ExtractToVerify();
        if (failed) state.SkipWithError("an entry failed its check");
    }
    state.counters["peak_mb"] = static_cast<double>(kv::bench::PeakRssKb()) / 1024.0;
}
BENCHMARK(BM_ZipTest_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

void BM_ZipTest_7z(benchmark::State& state) {
    Peer(state, Input("corpus.zip"), {"7z", "t", Input("corpus.zip")});
}
BENCHMARK(BM_ZipTest_7z)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// Extracting to disk (the target folder is emptied between rounds, outside the timing).
std::string OutDir(const char* who) {
    return (fs::temp_directory_path() / ("kvbench-zip-out-" + std::string(who))).string();
}

void ExtractOurs(benchmark::State& state, const char* name) {
    const std::string archive = Input(name);
    if (!HaveInput(state, archive)) return;
    const std::string out = OutDir("ours");
    TWorkersArg workers(state);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        kv::TUnZip z;
        z.SetFileSpec({"*"});
        z.SetArchiveFile(archive);
        z.SetExtractDir(out);
        bool failed = false;
        z.OnEnd = [&](kv::TObject*, const std::string&, bool pass) { failed |= !pass; };
        z.Extract();
        if (failed) state.SkipWithError("an entry failed its check");
    }
    state.counters["peak_mb"] = static_cast<double>(kv::bench::PeakRssKb()) / 1024.0;
    fs::remove_all(out);
}

void BM_ZipExtract_Ours(benchmark::State& state) {
    ExtractOurs(state, "corpus.zip");
}
BENCHMARK(BM_ZipExtract_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// The file-system floor: tar xf of the same tree (corpus.tar, made by tar cf).
void BM_ZipExtract_TarFloor(benchmark::State& state) {
    Peer(state, Input("corpus.tar"), {"tar", "xf", Input("corpus.tar"), "-C", OutDir("tar")}, OutDir("tar"));
}
BENCHMARK(BM_ZipExtract_TarFloor)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// The 100,000 small files of make-tiny.py: tiny.zip (zip -r -6) against tar xf of tiny.tar.
void BM_ZipExtractTiny_Ours(benchmark::State& state) {
    ExtractOurs(state, "tiny.zip");
}
BENCHMARK(BM_ZipExtractTiny_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

void BM_ZipExtractTiny_TarFloor(benchmark::State& state) {
    Peer(state, Input("tiny.tar"), {"tar", "xf", Input("tiny.tar"), "-C", OutDir("tar")}, OutDir("tar"));
}
BENCHMARK(BM_ZipExtractTiny_TarFloor)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

void BM_ZipExtract_Unzip(benchmark::State& state) {
    Peer(state, Input("corpus.zip"), {"unzip", "-q", "-o", Input("corpus.zip"), "-d", OutDir("unzip")},
         OutDir("unzip"));
}
BENCHMARK(BM_ZipExtract_Unzip)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

void BM_ZipExtract_Bsdtar(benchmark::State& state) {
    Peer(state, Input("corpus.zip"), {"bsdtar", "-xf", Input("corpus.zip"), "-C", OutDir("bsdtar")},
         OutDir("bsdtar"));
}
BENCHMARK(BM_ZipExtract_Bsdtar)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

} // namespace
