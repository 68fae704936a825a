// Helpers of the lister's tests: one listing run with everything its events said, and the
// running of outside tools as oracles.
#pragma once

#include "formats/nbkNorbeck.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

struct TSeenEntry {
    std::string Name;
    std::int64_t Packed = 0;
    std::int64_t Unpacked = 0;
    std::uint32_t Crc = 0;
    bool Encrypted = false;
    std::uint32_t Attr = 0;
    std::int64_t Offset = 0;
    std::int32_t Filenum = 0;
    TDateTime Date = 0;
    std::uint16_t Method = 0;
    std::string MethodText;
    std::string Volume;
    std::string Comment;
};

struct TListRun {
    bool Result = false;
    std::vector<TSeenEntry> Entries;
    std::vector<std::int32_t> Errors;
    std::vector<std::string> Events; // "activate", "begin", "read", "end", "totals", "deactivate"
    std::vector<std::string> ReadFiles;
    int Totals = 0;
    std::int64_t TotalUnpacked = 0;
    std::int64_t TotalPacked = 0;
    std::int32_t NumFiles = 0;

    // Names of the reported entries.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const TSeenEntry& e : Entries)
            out.push_back(e.Name);
        return out;
    }
    const TSeenEntry* Find(const std::string& name) const {
        for (const TSeenEntry& e : Entries)
            if (e.Name == name) return &e;
        return nullptr;
    }
    int Count(std::int32_t code) const {
        int n = 0;
        for (std::int32_t c : Errors)
            n += c == code;
        return n;
    }
};

// Wires a lister's events into Run.
inline void Wire(TNorbeck& L, TListRun& Run) {
    L.OnError = [&Run](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t c) {
        Run.Errors.push_back(c);
    };
    L.OnActivate = [&Run](TObject*) { Run.Events.push_back("activate"); };
    L.OnDeactivate = [&Run](TObject*) { Run.Events.push_back("deactivate"); };
    L.OnReadBegin = [&Run](TObject*) { Run.Events.push_back("begin"); };
    L.OnReadEnd = [&Run](TObject*) { Run.Events.push_back("end"); };
    L.OnReadFile = [&Run](TObject*, const std::string& n) { Run.ReadFiles.push_back(n); };
    L.OnTotals = [&Run](TObject*, std::int64_t u, std::int64_t p, std::int32_t, std::int32_t n) {
        Run.Events.push_back("totals");
        ++Run.Totals;
        Run.TotalUnpacked = u;
        Run.TotalPacked = p;
        Run.NumFiles = n;
    };
    L.OnRead = [&Run, &L](TObject*, std::int64_t offset, std::int32_t filenum) {
        Run.Events.push_back("read");
        TSeenEntry e;
        e.Name = L.FileName();
        e.Packed = L.PackedSize;
        e.Unpacked = L.UnpackedSize;
        e.Crc = L.CRC;
        e.Encrypted = L.Encrypted;
        e.Attr = L.ExternalAttr;
        e.Offset = offset;
        e.Filenum = filenum;
        e.Date = L.Date;
        e.Method = L.wCompressionMethod;
        e.MethodText = L.sCompressionMethod;
        e.Volume = L.VolumeName;
        e.Comment = L.FileComment;
        Run.Entries.push_back(e);
    };
}

// Lists Archive with a new lister; Prepare runs after the events are wired.
inline TListRun ListArchive(const std::string& Archive, const std::function<void(TNorbeck&)>& Prepare = {}) {
    TListRun run;
    TNorbeck L;
    L.SetArchiveFile(Archive);
    Wire(L, run);
    if (Prepare) Prepare(L);
    run.Result = L.Activate();
    return run;
}

// Runs argv in Dir and answers its standard output; fails the test when it does not exit 0.
inline std::string ToolOutput(const std::vector<std::string>& argv, const std::filesystem::path& dir = {}) {
    std::string out;
    const int rc = RunTool(argv, &out, dir);
    if (rc != 0) ADD_FAILURE() << argv[0] << " exited with " << rc;
    return out;
}

// Whitespace-separated fields of each line.
inline std::vector<std::vector<std::string>> Fields(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        for (std::string w; ls >> w;)
            f.push_back(w);
        if (!f.empty()) lines.push_back(f);
    }
    return lines;
}

} // namespace kv::test
