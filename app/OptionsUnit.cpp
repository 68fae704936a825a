#include "app/OptionsUnit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "app/AssociateUnit.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkLoadLib.h"
#include "platform/Registry.h"

namespace kv {

namespace {

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string SystemTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string DefaultSkin() {
    return ProgramDir() + "/SKINS/Modern Light/Modern Light.skinres";
}

// One key of the product; every read and write stands on its own.
class TOptionKey {
public:
    explicit TOptionKey(const char* sub) {
        fOpen = fReg.OpenKey(std::string(kProductKey) + "\\" + sub, true);
    }

    std::string Str(const std::string& name, const std::string& def) {
        try {
            if (fOpen && fReg.ValueExists(name)) return fReg.ReadString(name);
        } catch (const std::exception&) {
        }
        return def;
    }
    int Int(const std::string& name, int def) {
        try {
            if (fOpen && fReg.ValueExists(name)) return fReg.ReadInteger(name);
        } catch (const std::exception&) {
        }
        return def;
    }
    bool Has(const std::string& name) {
        try {
            return fOpen && fReg.ValueExists(name);
        } catch (const std::exception&) {
            return false;
        }
    }
    void Put(const std::string& name, const std::string& value) {
        Guard([&] { fReg.WriteString(name, value); });
    }
    void Put(const std::string& name, int value) {
        Guard([&] { fReg.WriteInteger(name, value); });
    }

private:
    void Guard(const std::function<void()>& write) {
        if (!fOpen) return;
        try {
            write();
        } catch (const std::exception&) {
            // the stored value stays as it was
        }
    }
    TRegistry fReg;
    bool fOpen = false;
};

constexpr int kCWidth[11] = {190, 120, 130, 75, 50, 75, 0, 0, 0, 0, 48};
constexpr int kCCompression[6] = {1, 2, 0, 0, 0, 0};
const char* const kCRarParam[6] = {"-m0", "-m1", "-m2", "-m3", "-m4", "-m5 -mdg -mc10:128t"};

bool DefaultSubmenu(int n) {
    return !(n == 1 || n == 2 || n == 5 || n == 6 || n == 7 || n == 8 || n == 13);
}

} // namespace

void load_options() {
    TAppState& s = App();
    // One read of the hive for all the values (and one write for the keys made on a first start).
    TRegistryBatch batch;
    {
        TOptionKey files("Files");
        for (int n = 1; n <= 10; ++n)
            s.AFile[n - 1] = files.Str("AFile" + std::to_string(n), "");
        for (int n = 1; n <= 5; ++n)
            s.EDir[n - 1] = files.Str("EDir" + std::to_string(n), "");
        if (s.EDir[0].empty()) s.EDir[0] = getprogramfilesdirw();
        s.lastaddfolder = files.Str("LastAddFolder", getprogramfilesdirw());
        s.temppath = files.Str("Temp", SystemTempDir());
        s.rarpath = files.Str("RarPath", getrarpath());
    }
    {
        TOptionKey g("General");
        s.currentskin = g.Str("CurrentSkinF", "");
        if (!FileExists(s.currentskin)) s.currentskin = DefaultSkin();
        s.sortorder = g.Int("SortOrder", 1);
        s.viewstyle = g.Int("ViewStyle", 3);
        s.aviewstyle = g.Int("AViewStyle", 4);
        s.addsolid = g.Int("AddSolid", 1) == 1;
        s.maxsolidsize = g.Int("MaxSolidSize", 100);
        // No tablet input service exists here, so touch mode starts off.
        s.touchmode = g.Int("TouchMode", 0) == 1 ? 1 : 0;
        s.uacenabled = g.Int("Uacenabled", IsWindowsVista() ? 1 : 0) == 1;
        s.mvssmode = static_cast<std::uint8_t>(g.Int("MVssMode", 1));
        s.mvssext = g.Str("MVssExt", ".pst");
        s.maxviewersize = g.Int("MaxViewerSize", 20);
        s.maxviewersize2 = g.Int("MaxViewerSize2", 100);
        s.smartviewer = g.Int("SmartViewer", 1);
        s.viewwidth = g.Int("ViewWidth", 300);
        s.viewviewer = g.Int("ViewViewer", 1);
        for (int n = 0; n <= 5; ++n) {
            s.cmethod[n] = g.Int("Cmethod" + std::to_string(n), 0);
            s.ccompression[n] = g.Int("CCompression" + std::to_string(n), kCCompression[n]);
        }
        for (int n = 0; n <= 10; ++n) {
            const std::string idx = "CIndex" + std::to_string(n), width = "CWidth" + std::to_string(n);
            const int defIndex = n == 10 ? 2 : n;
            const int defWidth = n == 8 ? kCWidth[7] : kCWidth[n];
            if (g.Has(idx)) {
                s.cindex[n] = g.Int(idx, defIndex);
                s.cwidth[n] = g.Int(width, defWidth);
            } else {
                s.cindex[n] = defIndex;
                s.cwidth[n] = defWidth;
            }
        }
        s.tsortorder = g.Int("TSortOrder", 0);
        s.OOverwrite = g.Int("OOverwrite", 0);
        s.OUseFolders = g.Int("OUseFolders", 1);
        s.OOpenFolders = g.Int("OOpenFolders", 1);
        s.OFormat = g.Int("OFormat", 0);
        s.OMethod = g.Int("OMethod", 1);
        s.OCompLevel = g.Int("OCompLevel", 1);
        s.askassociate = g.Int("AskAssociate", 1);
        s.assoc = g.Int("Associate", 1);
        s.useshellext = g.Int("UseShellExt", 1);
        for (int n = 1; n <= 6; ++n)
            s.crarparam[n - 1] = g.Str("CRarParam" + std::to_string(n), kCRarParam[n - 1]);
        s.aarchives = PadStoredAssociateFlags(g.Str("AArchives", ""));
        s.Language = g.Str("Language", "-");
        s.operdir = g.Str("OperDir", "");
    }
    {
        TOptionKey shell("ShellExt");
        for (int n = 1; n <= kDefaultShellExtRows; ++n) {
            tqxshellext& row = s.qxshellext[static_cast<std::size_t>(n - 1)];
            const std::string option = "SOption" + std::to_string(n),
                              submenu = "SSubmenu" + std::to_string(n);
            if (shell.Has(option)) {
                row.active = shell.Int(option, 1) == 1;
                row.submenu = shell.Int(submenu, 1) == 1;
            } else {
                row.active = true;
                row.submenu = DefaultSubmenu(n);
            }
        }
    }
}

void save_options() {
    TAppState& s = App();
    // One rewrite of the hive for all the values, none when nothing changed.
    TRegistryBatch batch;
    {
        TOptionKey files("Files");
        for (int n = 1; n <= 10; ++n)
            files.Put("AFile" + std::to_string(n), s.AFile[n - 1]);
        for (int n = 1; n <= 5; ++n)
            files.Put("EDir" + std::to_string(n), s.EDir[n - 1]);
        files.Put("Temp", s.temppath);
        files.Put("LastAddFolder", s.lastaddfolder);
        files.Put("RarPath", s.rarpath);
    }
    {
        TOptionKey g("General");
        g.Put("CurrentSkinF", s.currentskin);
        g.Put("DirectoryEZ", ProgramDir() + "/kvzip");
        g.Put("PathEZ", ProgramDir() + "/");
        g.Put("SortOrder", s.sortorder);
        g.Put("ViewStyle", s.viewstyle);
        g.Put("AViewStyle", s.aviewstyle);
        g.Put("TSortOrder", s.tsortorder);
        g.Put("OOverwrite", s.OOverwrite);
        g.Put("OUseFolders", s.OUseFolders);
        g.Put("MVSsMode", s.mvssmode);
        g.Put("MVssExt", s.mvssext);
        g.Put("Uacenabled", s.uacenabled ? 1 : 0);
        g.Put("TouchMode", s.touchmode == 1 ? 1 : 0);
        g.Put("OOpenFolders", s.OOpenFolders);
        g.Put("OFormat", s.OFormat);
        g.Put("OMethod", s.OMethod);
        g.Put("OCompLevel", s.OCompLevel);
        g.Put("AskAssociate", s.askassociate);
        g.Put("Associate", s.assoc);
        g.Put("ViewViewer", s.viewviewer);
        g.Put("ViewWidth", s.viewwidth);
        g.Put("UseShellExt", s.useshellext);
        g.Put("AddSolid", s.addsolid ? 1 : 0);
        g.Put("MaxSolidSize", s.maxsolidsize);
        g.Put("MaxViewerSize", s.maxviewersize);
        g.Put("MaxViewerSize2", s.maxviewersize2);
        g.Put("SmartViewer", s.smartviewer);
        for (int n = 1; n <= 6; ++n)
            g.Put("CRarParam" + std::to_string(n), s.crarparam[n - 1]);
        for (int n = 0; n <= 10; ++n)
            g.Put("CWidth" + std::to_string(n), s.cwidth[n]);
        for (int n = 0; n <= 10; ++n)
            g.Put("CIndex" + std::to_string(n), s.cindex[n]);
        for (int n = 0; n <= 5; ++n)
            g.Put("Cmethod" + std::to_string(n), s.cmethod[n]);
        for (int n = 0; n <= 5; ++n)
            g.Put("CCompression" + std::to_string(n), s.ccompression[n]);
        g.Put("Language", s.Language);
        g.Put("AArchives", s.aarchives);
        g.Put("OperDir", s.operdir);
    }
    {
        TOptionKey shell("ShellExt");
        for (int n = 1; n <= kDefaultShellExtRows; ++n) {
            const tqxshellext& row = s.qxshellext[static_cast<std::size_t>(n - 1)];
            shell.Put("SOption" + std::to_string(n), row.active ? 1 : 0);
            shell.Put("SSubmenu" + std::to_string(n), row.submenu ? 1 : 0);
        }
    }
}

} // namespace kv
