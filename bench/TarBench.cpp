// The TAR writer against bsdtar and GNU tar, in one run: a TAR of the shared corpus and of
// 100,000 small files; and the extraction of our corpus TAR through the program's TAR path
// (the 7-Zip binding) against bsdtar -xf.
//
// Inputs (made once, see README.md): $KV_BENCH_TAR_DIR (default /tmp/kvbench-tar) holding
// corpus/ (make-corpus.sh) and tiny/ (make-tiny.py). The archives are written there too; the
// counter "bytes" is the size of the archive made.
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"
#include "bench/SevenZipKit.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/other/nbkTar.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string InputDir() {
    return kv::bench::InputFolder("KV_BENCH_TAR_DIR", "/tmp/kvbench-tar");
}

void CreateOurs(benchmark::State& state, const std::string& folder) {
    const std::string source = InputDir() + "/" + folder;
    if (!HaveInput(state, source)) return;
    const std::string archive = InputDir() + "/ours-" + folder + ".tar";
    const std::string temp = InputDir() + "/tmp";
    fs::create_directories(temp);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        kv::TTar tar;
        tar.SetTempDir(temp);
        tar.StoredDirNames = kv::sdRelative;
        tar.SetArchiveFile(archive);
        tar.SetFileSpec({source + "/*"});
        if (tar.Compress() <= 0) state.SkipWithError("compress failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(archive) ? fs::file_size(archive) : 0);
}

void CreatePeer(benchmark::State& state, const std::string& folder, const std::string& tool) {
    const std::string source = InputDir() + "/" + folder;
    if (!HaveInput(state, source)) return;
    const std::string archive = InputDir() + "/" + tool + "-" + folder + ".tar";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        if (RunQuiet({tool, "-cf", archive, "."}, source) != 0) state.SkipWithError("peer failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(archive) ? fs::file_size(archive) : 0);
}

void BM_TarCreateCorpus_Ours(benchmark::State& state) {
    CreateOurs(state, "corpus");
}
BENCHMARK(BM_TarCreateCorpus_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarCreateCorpus_Bsdtar(benchmark::State& state) {
    CreatePeer(state, "corpus", "bsdtar");
}
BENCHMARK(BM_TarCreateCorpus_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarCreateCorpus_Tar(benchmark::State& state) {
    CreatePeer(state, "corpus", "tar");
}
BENCHMARK(BM_TarCreateCorpus_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarCreateTiny_Ours(benchmark::State& state) {
    CreateOurs(state, "tiny");
}
BENCHMARK(BM_TarCreateTiny_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarCreateTiny_Bsdtar(benchmark::State& state) {
    CreatePeer(state, "tiny", "bsdtar");
}
BENCHMARK(BM_TarCreateTiny_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarCreateTiny_Tar(benchmark::State& state) {
    CreatePeer(state, "tiny", "tar");
}
BENCHMARK(BM_TarCreateTiny_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Our corpus TAR (written by the runs above) taken apart by the program's TAR path and by bsdtar.
void BM_TarExtractCorpus_Ours(benchmark::State& state) {
    const std::string archive = InputDir() + "/ours-corpus.tar";
    if (!HaveInput(state, archive)) return;
    kv::bench::ExtractWithSevenZip(state, archive, InputDir() + "/out-ours");
}
BENCHMARK(BM_TarExtractCorpus_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarExtractCorpus_Bsdtar(benchmark::State& state) {
    const std::string archive = InputDir() + "/ours-corpus.tar";
    if (!HaveInput(state, archive)) return;
    const std::string out = InputDir() + "/out-peer";
    kv::bench::InFreshFolder(state, out, [&] {
        if (RunQuiet({"bsdtar", "-xf", archive, "-C", out}) != 0) state.SkipWithError("bsdtar failed");
    });
}
BENCHMARK(BM_TarExtractCorpus_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
