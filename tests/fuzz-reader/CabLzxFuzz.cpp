// The LZX encoder on arbitrary input: the first byte picks the window (15..21) and how the
// rest is cut into files; the cabinet our writer makes must give the input back through the
// reader layer (libmspack's decoder), byte for byte.
#include "tests/fuzz-reader/CabMemoryFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kv::fuzz;
    if (size < 1) return 0;
    const unsigned window = 15 + data[0] % 7;
    const std::size_t parts = 1 + (data[0] >> 5); // 1..8 files
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    TMemoryFiles m;
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t from = input.size() * i / parts;
        const std::size_t to = input.size() * (i + 1) / parts;
        sources.push_back(input.substr(from, to - from));
        m.Files["src" + std::to_string(i)] = sources.back();
    }
    CCAB ccab;
    ccab.cb = 0x7FFFFFFF;
    ccab.cbFolderThresh = 0x7FFFFFFF;
    std::strcpy(ccab.szCab, "out.cab");
    ERF erf;
    HFCI fci = FCICreate(&erf, nullptr, TMemoryFiles::Open, TMemoryFiles::Read, TMemoryFiles::Write,
                         TMemoryFiles::Close, TMemoryFiles::Seek, TMemoryFiles::Delete, TMemoryFiles::Temp,
                         &ccab, &m);
    if (!fci) std::abort();
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string name = "src" + std::to_string(i);
        if (!FCIAddFile(fci, name.c_str(), name.c_str(), false, nullptr, nullptr, TMemoryFiles::OpenInfo,
                        TCOMPfromLZXWindow(window)))
            std::abort();
    }
    if (!FCIFlushCabinet(fci, false, nullptr, nullptr)) std::abort();
    FCIDestroy(fci);

    m.Outputs.clear();
    HFDI fdi = FDICreate(TMemoryFiles::FOpen, TMemoryFiles::FRead, TMemoryFiles::FWrite, TMemoryFiles::FClose,
                         TMemoryFiles::FSeek, 0, &erf, &m);
    if (!fdi || !FDICopy(fdi, "out.cab", "", 0, TMemoryFiles::Notify, &m)) std::abort();
    FDIDestroy(fdi);
    if (m.Outputs.size() != parts) std::abort();
    std::size_t i = 0;
    for (const auto& [handle, bytes] : m.Outputs)
        if (bytes != sources[i++]) std::abort();
    return 0;
}
