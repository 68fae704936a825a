// Files in memory for the cabinet fuzz targets: the cabinet layer's callbacks over a map of
// names to bytes, so that an input never touches the disk.
#pragma once

#include "platform/Cabinet.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kv::fuzz {

using namespace kv::platform;

struct TMemoryFiles {
    std::map<std::string, std::string> Files;
    struct TOpen {
        std::string Name;
        long Pos = 0;
    };
    std::vector<TOpen> Handles; // handle = index + 1
    std::map<TCabHandle, std::string> Outputs;
    int TempCount = 0;

    static TMemoryFiles& Of(void* pv) { return *static_cast<TMemoryFiles*>(pv); }
    TOpen* Get(TCabHandle h) {
        return h >= 1 && static_cast<std::size_t>(h) <= Handles.size() && !Handles[h - 1].Name.empty()
                   ? &Handles[h - 1]
                   : nullptr;
    }

    // FCI callbacks.
    static TCabHandle Open(const char* name, int flag, int, int* err, void* pv) {
        TMemoryFiles& m = Of(pv);
        *err = 0;
        if (flag & kCabOpenCreate)
            m.Files[name].clear();
        else if (!m.Files.count(name))
            return *err = 2, -1;
        m.Handles.push_back({name, 0});
        return static_cast<TCabHandle>(m.Handles.size());
    }
    static unsigned Read(TCabHandle h, void* buf, unsigned n, int* err, void* pv) {
        TOpen* o = Of(pv).Get(h);
        *err = 0;
        if (!o) return static_cast<unsigned>(-1);
        const std::string& f = Of(pv).Files[o->Name];
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(o->Pos), f.size());
        const std::size_t got = std::min<std::size_t>(n, f.size() - at);
        std::memcpy(buf, f.data() + at, got);
        o->Pos += static_cast<long>(got);
        return static_cast<unsigned>(got);
    }
    static unsigned Write(TCabHandle h, const void* buf, unsigned n, int* err, void* pv) {
        TOpen* o = Of(pv).Get(h);
        *err = 0;
        if (!o) return static_cast<unsigned>(-1);
        std::string& f = Of(pv).Files[o->Name];
        if (f.size() < static_cast<std::size_t>(o->Pos) + n) f.resize(static_cast<std::size_t>(o->Pos) + n);
        std::memcpy(f.data() + o->Pos, buf, n);
        o->Pos += n;
        return n;
    }
    static int Close(TCabHandle h, int* err, void* pv) {
        *err = 0;
        if (TOpen* o = Of(pv).Get(h)) o->Name.clear();
        return 0;
    }
    static long Seek(TCabHandle h, long dist, int type, int* err, void* pv) {
        TOpen* o = Of(pv).Get(h);
        *err = 0;
        if (!o) return -1;
        const long size = static_cast<long>(Of(pv).Files[o->Name].size());
        const long at = type == 0 ? dist : type == 1 ? o->Pos + dist : size + dist;
        if (at < 0) return -1;
        return o->Pos = at;
    }
    static int Delete(const char* name, int* err, void* pv) {
        *err = 0;
        Of(pv).Files.erase(name);
        return 0;
    }
    static int Temp(char* name, int size, void* pv) {
        const std::string n = "spool" + std::to_string(Of(pv).TempCount++);
        if (static_cast<int>(n.size()) >= size) return 0;
        std::strcpy(name, n.c_str());
        return 1;
    }
    static TCabHandle OpenInfo(const char* name, std::uint16_t* d, std::uint16_t* t, std::uint16_t* a,
                               int* err, void* pv) {
        *d = 0x5A21;
        *t = 0;
        *a = 0x20;
        return Open(name, kCabOpenRead, 0, err, pv);
    }

    // FDI callbacks.
    static TCabHandle FOpen(const char* name, int flag, int mode, void* pv) {
        int err = 0;
        return Open(name, flag & ~kCabOpenCreate, mode, &err, pv);
    }
    static unsigned FRead(TCabHandle h, void* buf, unsigned n, void* pv) {
        int err = 0;
        return Read(h, buf, n, &err, pv);
    }
    static unsigned FWrite(TCabHandle h, const void* buf, unsigned n, void* pv) {
        Of(pv).Outputs[h].append(static_cast<const char*>(buf), n);
        return n;
    }
    static int FClose(TCabHandle h, void* pv) {
        int err = 0;
        return Close(h, &err, pv);
    }
    static long FSeek(TCabHandle h, long dist, int type, void* pv) {
        int err = 0;
        return Seek(h, dist, type, &err, pv);
    }
    // Copies every file; outputs are handles 1000 + n.
    static TCabHandle Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
        TMemoryFiles& m = Of(n->pv);
        if (type == fdintCOPY_FILE) {
            const TCabHandle h = 1000 + static_cast<TCabHandle>(m.Outputs.size());
            m.Outputs[h];
            return h;
        }
        return type == fdintCLOSE_FILE_INFO ? 1 : 0;
    }
};

} // namespace kv::fuzz
