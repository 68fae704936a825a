// libFuzzer target of the text decoder and the TAR header reader: the input is decoded as a
// uuencoded, xxencoded or Base64 file to nowhere, and walked as a TAR archive (long names,
// sizes, checksums), each held in memory.
#include "formats/other/nbkTar.h"
#include "formats/other/nbkUUDecode.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        kv::TMemoryStream32 input;
        input.Write(data, static_cast<std::int64_t>(size));
        input.SetPosition(0);
        kv::TUUDecode decoder;
        decoder.SetArcType(kv::atUUE);
        decoder.WriteMethod = kv::faNul;
        decoder.FLOF = static_cast<std::int64_t>(size);
        kv::TMStream32* in = &input;
        decoder.UnBase_Execute(in, nullptr);
    }
    {
        kv::TMemoryStream32 archive;
        archive.Write(data, static_cast<std::int64_t>(size));
        archive.SetPosition(0);
        kv::TTar tar;
        kv::TCompressHeaderObj list;
        list.Init();
        tar.ArcToList(&archive, &list);
        for (std::int32_t i = 0; i < list.FileCount; ++i) {
            archive.SetPosition(list.FileLocationData(i).Offset);
            tar.GetTotalRecordSize(&archive, nullptr, nullptr);
        }
    }
    return 0;
}
