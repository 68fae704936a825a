// The CAB reader and writer against the usual tools, in one run:
//   extracting the corpus from an MSZIP cabinet (gcab -c -z) and from an LZX-21 cabinet (ours)
//                                                                    vs  cabextract (both libmspack)
//   creating the MSZIP cabinet of the corpus                          vs  gcab -c -z
//   creating the LZX-21 cabinet of the corpus                         (ours only: no peer here)
//
// Inputs (made once, see README.md): $KV_BENCH_CAB_DIR (default /tmp/kvbench-cab) holding
// corpus/, files.txt (the corpus's files, one a line, relative to the folder) and mszip.cab
// (gcab -c -z of those files). Our writer's cabinets of the run stay there as ours-mszip.cab and
// ours-lzx21.cab; the LZX-21 one is the input of the LZX extraction. The counter bytes is the
// cabinet's size.
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/other/cab/nbkMakeCab.h"
#include "formats/other/cab/nbkUnCab.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string Dir() {
    const char* d = std::getenv("KV_BENCH_CAB_DIR");
    return d && *d ? std::string(d) : std::string("/tmp/kvbench-cab");
}
std::string Input(const std::string& name) {
    return Dir() + "/" + name;
}

void BM_CabExtract_Ours(benchmark::State& state, const char* name) {
    const std::string cab = Input(name);
    if (!HaveInput(state, cab)) return;
    const std::string out = Input("out-ours");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        kv::TUnCab r;
        r.SetArchiveFile(cab);
        r.SetFileSpec({"*"});
        r.SetExtractDir(out);
        if (r.Extract() <= 0) state.SkipWithError("extraction failed");
    }
    fs::remove_all(out);
}

void BM_CabExtract_Cabextract(benchmark::State& state, const char* name) {
    const std::string cab = Input(name);
    if (!HaveInput(state, cab)) return;
    const std::string out = Input("out-peer");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (RunQuiet({"cabextract", "-q", "-d", out, cab}) != 0) state.SkipWithError("cabextract failed");
    }
    fs::remove_all(out);
}

void BM_CabCreate_Ours(benchmark::State& state, kv::TCompressMethod method, const char* name) {
    const std::string corpus = Input("corpus");
    if (!HaveInput(state, corpus)) return;
    const std::string cab = Input(name);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(cab);
        state.ResumeTiming();
        kv::TMakeCab w;
        w.SetCompressMethod(method);
        w.SetLzxLevel(21);
        w.StoredDirNames = kv::sdRelative;
        w.SetArchiveFile(cab);
        w.SetFileSpec({corpus + "/*"});
        if (w.Compress() <= 0) state.SkipWithError("creation failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::exists(cab) ? fs::file_size(cab) : 0);
}

void BM_CabCreate_Gcab(benchmark::State& state) {
    const std::string list = Input("files.txt");
    if (!HaveInput(state, list)) return;
    std::vector<std::string> argv = {"gcab", "-c", "-z", Input("gcab-new.cab")};
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) argv.push_back(line);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(Input("gcab-new.cab"));
        state.ResumeTiming();
        if (RunQuiet(argv, Dir()) != 0) state.SkipWithError("gcab failed");
    }
    state.counters["bytes"] =
        static_cast<double>(fs::exists(Input("gcab-new.cab")) ? fs::file_size(Input("gcab-new.cab")) : 0);
    fs::remove(Input("gcab-new.cab"));
}

// Creation first (it makes the LZX-21 input), then ours and the peer one after another on the
// same input, so that both see the same cache.
BENCHMARK_CAPTURE(BM_CabCreate_Ours, mszip, kv::cmMsZip, "ours-mszip.cab")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CabCreate_Gcab)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CabCreate_Ours, lzx21, kv::cmLzx, "ours-lzx21.cab")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CabExtract_Ours, mszip, "mszip.cab")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CabExtract_Cabextract, mszip, "mszip.cab")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CabExtract_Ours, lzx21, "ours-lzx21.cab")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CabExtract_Cabextract, lzx21, "ours-lzx21.cab")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
