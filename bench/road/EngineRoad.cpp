// The engine's own ZIP road as a whole process, for the side-by-side scripts of this folder:
//   kvengineroad test ARCHIVE          every entry decoded and checked, nothing written
//   kvengineroad extract ARCHIVE DIR   every entry written under DIR
// No window, no settings, no events beyond the pass/fail of each entry; exit 1 when an entry
// failed. The codec library is bound from $KVZIP_PROGRAM_DIR (or this program's folder).
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/zip/nbkUnZIP.h"

int main(int argc, char** argv) {
    const bool test = argc == 3 && std::strcmp(argv[1], "test") == 0;
    const bool extract = argc == 4 && std::strcmp(argv[1], "extract") == 0;
    if (!test && !extract) {
        std::fprintf(stderr, "usage: kvengineroad test ARCHIVE | extract ARCHIVE DIR\n");
        return 2;
    }
    kv::TUnZip z;
    z.SetFileSpec({"*"});
    z.SetArchiveFile(argv[2]);
    long failed = 0;
    z.OnEnd = [&](kv::TObject*, const std::string&, bool pass) { failed += pass ? 0 : 1; };
    if (test) {
        z.ExtractToVerify();
    } else {
        z.SetExtractDir(argv[3]);
        z.Extract();
    }
    if (failed) std::fprintf(stderr, "kvengineroad: %ld entries failed\n", failed);
    return failed ? 1 : 0;
}
