#include "formats/other/SevenZipRar.h"

#include "engine/myfiles.h"
#include "formats/other/SevenZip.h"
#include "platform/RarWrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kv {

namespace {

struct TWrapFree {
    void operator()(TRarWrap* w) const { RW_Free(w); }
};
using TWrapPtr = std::unique_ptr<TRarWrap, TWrapFree>;

// The list file of an add, removed when the add ends.
class TListFile {
public:
    ~TListFile() {
        if (!fName.empty()) unlink(fName.c_str());
    }
    bool Create(const std::string& text) {
        const std::string dir = PrivateTempDir();
        if (dir.empty()) return false;
        std::string name = dir + "/_qxXXXXXX.dat";
        const int fd = mkstemps(name.data(), 4);
        if (fd < 0) return false;
        fName = name;
        const char* p = text.data();
        std::size_t left = text.size();
        bool ok = true;
        while (left > 0) {
            const ssize_t w = write(fd, p, left);
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        return close(fd) == 0 && ok;
    }
    const std::string& Name() const { return fName; }

private:
    std::string fName;
};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string TrimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The text from the 1-based character From on.
std::string From(const std::string& s, std::size_t from) {
    return s.size() >= from ? s.substr(from - 1) : std::string();
}

// The command as it is shown: the vector's items, those holding a space in quotes.
std::string Shown(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        out += a.find(' ') == std::string::npos ? a : "\"" + a + "\"";
    }
    return out;
}

// Method switches may hold several switches ("-m5 -mdg -mc10:128t").
void AddWords(std::vector<std::string>& argv, const std::string& text) {
    std::size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        argv.push_back(text.substr(at, end - at));
        at = end;
    }
}

std::string FolderPart(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The driver is "loaded" when a packer exists and a run handle could be made.
TWrapPtr RARLoadLibrary(const TSevenZip& Sender, std::string& packer) {
    packer = RarPackerPath(Sender.RarPath);
    if (packer.empty()) return nullptr;
    return TWrapPtr(RW_Alloc());
}

void Begin(TSevenZip& Sender, std::uint8_t Mode, const std::string& FileName,
           const std::string& Destination) {
    if (!Sender.OnBegin) return;
    bool proceed = true;
    Sender.OnBegin(&Sender, Mode, FileName, Destination, proceed);
}

// The report loop shared by add and delete; answers whether "Done" was seen.
bool Follow(TSevenZip& Sender, TRarWrap* wrap, bool deleting) {
    bool result = false;
    bool archiveLineSeen = false;
    std::string previous;
    for (;;) {
        std::uint32_t percentage = 0;
        const char* text = nullptr;
        const std::int32_t code = RW_Loop(wrap, &percentage, &text);
        if (Sender.OnProgress && !Sender.FCancel)
            Sender.OnProgress(&Sender, 0, Sender.Progress, Sender.FCancel);
        if (Sender.FCancel) return false;
        const std::string line = text ? text : "";
        if (code == 2 && line.find("Analyzing") == std::string::npos)
            Sender.Progress = static_cast<std::uint8_t>(percentage & 0xFF);
        if (line != previous) {
            previous = line;
            {
                if (deleting) {
                    Begin(Sender, 20, line, "");
                    std::string name;
                    bool named = false;
                    if (StartsWith(line, "Adding")) {
                        name = From(line, 8);
                        named = true;
                    } else if (StartsWith(line, "Updating") && !StartsWith(line, "Updating archive")) {
                        name = From(line, 10);
                        named = true;
                    } else if (StartsWith(line, "Deleting") && !StartsWith(line, "Deleting from")) {
                        name = From(line, 10);
                        named = true;
                    }
                    if (named && name != Sender.LastFileName) {
                        Sender.LastFileName = name;
                        Begin(Sender, 0, Sender.LastFileName, "");
                    }
                    if (StartsWith(line, "Done")) result = true;
                } else if (StartsWith(line, "Done")) {
                    result = true;
                } else if (!archiveLineSeen && line.find(" archive") != std::string::npos) {
                    archiveLineSeen = true;
                } else if (StartsWith(line, "Adding") || StartsWith(line, "Updating") ||
                           StartsWith(line, "Deleting")) {
                    const std::string name = TrimBlanks(From(line, StartsWith(line, "Adding") ? 8 : 10));
                    if (name != Sender.LastFileName) {
                        Sender.LastFileName = name;
                        if (!name.empty()) Begin(Sender, 1, name, "");
                    }
                } else {
                    Begin(Sender, 20, "", line);
                }
            }
        }
        if (code == 0) return result;
    }
}

} // namespace

std::string RarPackerPath(const std::string& RarPath) {
    if (!RarPath.empty()) {
        struct stat st {};
        if (RarPath[0] == '/' && stat(RarPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(RarPath.c_str(), X_OK) == 0)
            return RarPath;
        return {};
    }
    return FindOnPath("rar");
}

bool RarCompress(TSevenZip& Sender) {
    Sender.FCancel = false;
    Sender.OperationMode = TOperationMode::COMPRESS_MODE;
    std::string packer;
    TWrapPtr wrap = RARLoadLibrary(Sender, packer);
    if (!wrap) return false;
    Sender.LastFileName.clear();
    const std::string work = PrivateTempDir();

    // The list: folders as "folder/*" (with recursion), names below an earlier entry left out.
    std::string list;
    bool recurse = false;
    const std::vector<std::string>& spec = Sender.FileSpec;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        const std::string& entry = spec[i];
        if (entry.empty()) continue;
        const bool folder = entry.back() == '/';
        const std::string own = folder ? entry : FolderPart(entry);
        bool covered = false;
        for (std::size_t j = 0; j < i && !covered; ++j)
            covered = !spec[j].empty() && own.size() >= spec[j].size() &&
                      own.compare(0, spec[j].size(), spec[j]) == 0;
        if (covered) continue;
        if (folder) {
            list += entry + "*\r\n";
            recurse = true;
        } else {
            list += entry + "\r\n";
        }
    }
    TListFile listFile;
    if (!listFile.Create(list)) return false;

    std::vector<std::string> argv = {packer, "a", "-y"};
    if (recurse) argv.push_back("-r0");
    if (Sender.Solid()) argv.push_back("-s");
    std::vector<std::string> env;
    if (!Sender.Password.empty())
        env.push_back(std::string("RAR=") + (Sender.EncryptFilenames ? "-hp" : "-p") + Sender.Password);
    if (Sender.SpanSize > 0) argv.push_back("-v" + std::to_string(Sender.SpanSize) + "b");
    static const int kParam[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5};
    if (Sender.CompressionLevel <= 9) AddWords(argv, Sender.CRarParam[kParam[Sender.CompressionLevel]]);
    if (Sender.Rar5) argv.push_back("-ma5");
    if (!Sender.FStartDir.empty()) argv.push_back("-ap" + Sender.FStartDir);
    if (Sender.RelativeBaseDir == "%")
        argv.push_back("-ep");
    else if (Sender.RelativeBaseDir == "%%")
        argv.push_back("-ep3");
    else if (Sender.RelativeBaseDir.empty())
        argv.push_back("-ep2");
    else
        argv.push_back("-ep1");
    argv.push_back("-w" + work);
    argv.push_back("-scfl");
    argv.push_back("--");
    argv.push_back(Sender.Filename());
    argv.push_back("@" + listFile.Name());
    Begin(Sender, 20, "", Shown(argv));

    bool result = false;
    if (RW_Start(wrap.get(), argv, env)) result = Follow(Sender, wrap.get(), false);
    for (std::string& e : env)
        std::fill(e.begin(), e.end(), '\0');
    RW_Quit(wrap.get());
    return result;
}

bool RarDeleteFiles(TSevenZip& Sender) {
    Sender.OperationMode = TOperationMode::DELETE_MODE;
    Sender.FCancel = false;
    std::string packer;
    TWrapPtr wrap = RARLoadLibrary(Sender, packer);
    if (!wrap) return false;
    Sender.LastFileName.clear();
    std::vector<std::string> argv = {packer, "d", "-y"};
    const std::string work = PrivateTempDir();
    if (!work.empty()) argv.push_back("-w" + work);
    argv.push_back("--");
    argv.push_back(Sender.Filename());
    for (std::string name : Sender.FileSpec) {
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (!name.empty()) argv.push_back(name);
    }
    Begin(Sender, 20, "", Shown(argv));
    bool result = false;
    if (RW_Start(wrap.get(), argv, {})) result = Follow(Sender, wrap.get(), true);
    RW_Quit(wrap.get());
    return result;
}

} // namespace kv
