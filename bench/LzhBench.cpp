// The LZH coder against the LHA tools, in one run, on a 30 MB slice of the corpus:
//   writing  every file as "-lh5-" through TLha                    vs  jlha a1o5 (level 1: the
//                                                                       tool's level 0 refuses long names)
//   decoding every entry of that archive with the LZH decoder      vs  lhasa t, 7z t
//
// Inputs (made once, see README.md): $KV_BENCH_LZH_DIR (default /tmp/kvbench-lzh) holding the
// folder slice/. The writers' archives go to the same folder (ours.lzh, jlha.lzh); the
// decoding rows read jlha.lzh, written by the jlha row before them. The counter bytes is the
// archive's size.
#include <benchmark/benchmark.h>

#include "bench/BenchKit.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "formats/other/lha/nbkLha.h"
#include "formats/other/nbkLzh3.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::HaveInput;
using kv::bench::RunQuiet;

std::string Dir() {
    const char* d = std::getenv("KV_BENCH_LZH_DIR");
    return d && *d ? std::string(d) : std::string("/tmp/kvbench-lzh");
}

void BM_LhaCreate_Ours(benchmark::State& state) {
    const std::string slice = Dir() + "/slice";
    const std::string archive = Dir() + "/ours.lzh";
    if (!HaveInput(state, slice)) return;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        kv::TLha w;
        w.SetArchiveFile(archive);
        w.SetCompressMethod(kv::cmFrozen5);
        w.SetStoreFilesOfType({});
        w.StoredDirNames = kv::sdRelative;
        w.SetFileSpec({slice + "/*"});
        if (w.Compress() <= 0) {
            state.SkipWithError("TLha wrote nothing");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(archive));
}

void BM_LhaCreate_Jlha(benchmark::State& state) {
    const std::string slice = Dir() + "/slice";
    const std::string archive = Dir() + "/jlha.lzh";
    if (!HaveInput(state, slice)) return;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(slice))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), slice).string());
    std::vector<std::string> argv{"jlha", "a1o5", archive};
    argv.insert(argv.end(), files.begin(), files.end());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
        if (RunQuiet(argv, slice) != 0) {
            state.SkipWithError("jlha failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(archive));
}

// Every "-lh5-" entry of a level-0/1 archive decoded from memory, each checked against its
// CRC-16 as a tester does.
void BM_LzhDecode_Ours(benchmark::State& state) {
    const std::string archive = Dir() + "/jlha.lzh";
    if (!HaveInput(state, archive)) return;
    std::ifstream f(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (auto _ : state) {
        std::size_t p = 0;
        std::int64_t failures = 0;
        kv::TLzhDecoder dec;
        dec.lzh_initialize(16, 13, 4, 0);
        while (p + 22 <= bytes.size() && b[p] != 0) {
            const std::size_t headLen = b[p];
            const std::uint32_t packed = kv::GetLE32(b + p + 7);
            const std::uint32_t unpacked = kv::GetLE32(b + p + 11);
            const std::size_t n = b[p + 21];
            const std::uint16_t crc = kv::GetLE16(b + p + 22 + n);
            const bool lh5 = bytes.compare(p + 2, 5, "-lh5-") == 0;
            std::size_t data = p + headLen + 2;
            std::uint32_t dataSize = packed;
            if (b[p + 20] == 1) { // extended headers, counted in the packed size
                for (std::uint16_t next = kv::GetLE16(b + data - 2); next != 0;
                     next = kv::GetLE16(b + data - 2)) {
                    data += next;
                    dataSize -= next;
                }
            }
            std::uint16_t got = 0;
            if (lh5) {
                std::size_t pos = data;
                kv::TLzhIO io;
                io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
                    const std::size_t m =
                        std::min<std::size_t>(static_cast<std::size_t>(count), data + dataSize - pos);
                    std::memcpy(buf, bytes.data() + pos, m);
                    pos += m;
                    return static_cast<std::int64_t>(m);
                };
                io.Write = [&](const std::uint8_t* buf, std::int64_t count) -> std::int64_t {
                    kv::Crc16_buf(buf, static_cast<std::size_t>(count), got);
                    return count;
                };
                io.PackedSize = dataSize;
                io.UnpackedSize = unpacked;
                dec.Decode(io);
            } else {
                kv::Crc16_buf(bytes.data() + data, dataSize, got);
            }
            if (got != crc) ++failures;
            p = p + headLen + 2 + packed;
        }
        if (failures) state.SkipWithError("CRC failures");
    }
}

void BM_LzhDecode_Peer(benchmark::State& state, const char* tool) {
    const std::string archive = Dir() + "/jlha.lzh";
    if (!HaveInput(state, archive)) return;
    for (auto _ : state)
        if (RunQuiet({tool, "t", archive}) != 0) state.SkipWithError("peer failed");
}

} // namespace

BENCHMARK(BM_LhaCreate_Ours)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LhaCreate_Jlha)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LzhDecode_Ours)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_LzhDecode_Peer, lhasa, "lhasa")->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_LzhDecode_Peer, 7z, "7z")->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
