// The cabinet reader layer on arbitrary bytes: recognition, then every file copied (over
// libmspack) into memory. Any outcome but a crash, a hang or a sanitizer report is fine.
#include "tests/fuzz-reader/CabMemoryFiles.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kv::fuzz;
    TMemoryFiles m;
    m.Files["in.cab"].assign(reinterpret_cast<const char*>(data), size);
    ERF erf;
    HFDI fdi = FDICreate(TMemoryFiles::FOpen, TMemoryFiles::FRead, TMemoryFiles::FWrite, TMemoryFiles::FClose,
                         TMemoryFiles::FSeek, 0, &erf, &m);
    if (!fdi) return 0;
    const TCabHandle h = TMemoryFiles::FOpen("in.cab", kCabOpenRead, 0, &m);
    FDICABINETINFO info;
    FDIIsCabinet(fdi, h, &info);
    TMemoryFiles::FClose(h, &m);
    FDICopy(fdi, "in.cab", "", 0, TMemoryFiles::Notify, &m);
    FDIDestroy(fdi);
    return 0;
}
