// The ZIP writer against zip and 7z, in one run: creating a ZIP of the shared corpus at the
// normal level (multicore switch off and on), a ZIP of 100,000 small files, and adding one
// file to an archive of 70,070 entries (against zip -u).
//
// Inputs (made once, see README.md): $KV_BENCH_ZIP_DIR (default /tmp/kvbench-zipw) holding
// corpus/ (make-corpus.sh) and tiny/ (make-tiny.py). The archives are written there too;
// the counter "bytes" is the size of the archive made.
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/myfiles.h"
#include "formats/zip/nbkZip.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string InputDir() {
    return kv::bench::InputFolder("KV_BENCH_ZIP_DIR", "/tmp/kvbench-zipw");
}

// Our writer: every file below Folder into Archive at the normal deflate level.
void CreateOurs(benchmark::State& state, const std::string& folder, bool multicore) {
    const std::string source = InputDir() + "/" + folder;
    if (!HaveInput(state, source)) return;
    const std::string archive = InputDir() + "/ours-" + folder + ".zip";
    const std::string temp = InputDir() + "/tmp";
    fs::create_directories(temp);
    kv::multicoreenabled = multicore ? 1 : 0;
    kv::bench::ResetPeakRss();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        kv::TZip zip;
        zip.SetTempDir(temp);
        zip.DeflateType = kv::dtDeflateN;
        zip.StoredDirNames = kv::sdRelative;
        zip.SetArchiveFile(archive);
        zip.SetFileSpec({source + "/*"});
        if (zip.Compress() <= 0) state.SkipWithError("compress failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(archive) ? fs::file_size(archive) : 0);
    state.counters["peak_mb"] = static_cast<double>(kv::bench::PeakRssKb()) / 1024.0;
    kv::multicoreenabled = 1;
}

void CreatePeer(benchmark::State& state, const std::string& folder, const std::vector<std::string>& command) {
    const std::string source = InputDir() + "/" + folder;
    if (!HaveInput(state, source)) return;
    const std::string archive = InputDir() + "/peer-" + folder + ".zip";
    std::vector<std::string> argv = command;
    for (std::string& a : argv)
        if (a == "@") a = archive;
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        if (kv::bench::RunQuietPeak(argv, peak, source) != 0) state.SkipWithError("peer failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(archive) ? fs::file_size(archive) : 0);
    state.counters["peak_mb"] = static_cast<double>(peak) / 1024.0;
}

void BM_ZipCreateCorpus_Ours_SingleCore(benchmark::State& state) {
    CreateOurs(state, "corpus", false);
}
BENCHMARK(BM_ZipCreateCorpus_Ours_SingleCore)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateCorpus_Ours_Multicore(benchmark::State& state) {
    CreateOurs(state, "corpus", true);
}
BENCHMARK(BM_ZipCreateCorpus_Ours_Multicore)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateCorpus_Zip6(benchmark::State& state) {
    CreatePeer(state, "corpus", {"zip", "-q", "-r", "-6", "@", "."});
}
BENCHMARK(BM_ZipCreateCorpus_Zip6)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateCorpus_7zMx5(benchmark::State& state) {
    CreatePeer(state, "corpus", {"7z", "a", "-tzip", "-mx5", "-bd", "@", "."});
}
BENCHMARK(BM_ZipCreateCorpus_7zMx5)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateTiny_Ours(benchmark::State& state) {
    CreateOurs(state, "tiny", true);
}
BENCHMARK(BM_ZipCreateTiny_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateTiny_Ours_SingleCore(benchmark::State& state) {
    CreateOurs(state, "tiny", false);
}
BENCHMARK(BM_ZipCreateTiny_Ours_SingleCore)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ZipCreateTiny_Zip(benchmark::State& state) {
    CreatePeer(state, "tiny", {"zip", "-q", "-r", "@", "."});
}
BENCHMARK(BM_ZipCreateTiny_Zip)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// Adding one file to an archive of 70,070 small entries made by zip (update/base.zip, made
// on the first run from 70 folders of 1,001 files). Each round starts from a fresh copy of
// the archive (not timed).
std::string UpdateInput(benchmark::State& state) {
    const std::string dir = InputDir() + "/update";
    const std::string base = dir + "/base.zip";
    if (fs::exists(base)) return dir;
    fs::create_directories(dir + "/many");
    for (int d = 0; d < 70; ++d) {
        const std::string folder = dir + "/many/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < 1001; ++f)
            std::ofstream(folder + "/f" + std::to_string(f) + ".txt")
                << "entry " << d << "/" << f << " of the update benchmark\n";
    }
    fs::create_directories(dir + "/add");
    std::ofstream(dir + "/add/extra.txt") << "the one file added\n";
    if (RunQuiet({"zip", "-q", "-r", base, "many"}, dir) != 0) {
        state.SkipWithError("zip could not make the archive");
        return {};
    }
    return dir;
}

void UpdateOne(benchmark::State& state, bool ours) {
    const std::string dir = UpdateInput(state);
    if (dir.empty()) return;
    const std::string archive = dir + (ours ? "/ours.zip" : "/peer.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(dir + "/base.zip", archive, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        if (ours) {
            kv::TZip zip;
            zip.SetTempDir(dir);
            zip.StoredDirNames = kv::sdNone;
            zip.SetArchiveFile(archive);
            zip.RecurseDirs = false; // as zip -u without -r
            zip.SetFileSpec({dir + "/add/extra.txt"});
            if (zip.Compress() != 1) state.SkipWithError("update failed");
        } else if (RunQuiet({"zip", "-q", "-u", archive, "extra.txt"}, dir + "/add") != 0) {
            state.SkipWithError("zip -u failed");
        }
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(archive) ? fs::file_size(archive) : 0);
}

void BM_ZipUpdateOneOf70070_Ours(benchmark::State& state) {
    UpdateOne(state, true);
}
BENCHMARK(BM_ZipUpdateOneOf70070_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ZipUpdateOneOf70070_ZipU(benchmark::State& state) {
    UpdateOne(state, false);
}
BENCHMARK(BM_ZipUpdateOneOf70070_ZipU)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
