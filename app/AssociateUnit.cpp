/*
 * Writes, removes and checks the program's file associations in two forms: classes in the registry
 * store, and the desktop's MIME package, desktop entry and mimeapps.list. Both are driven by a
 * string with one '0' or '1' per group, which kTable ties to extensions. AssociateArchives and
 * UnassociateArchives commit the registry batch first and touch the desktop files after that.
 * SendShellChangeNotifications is a separate step that rebuilds the desktop's databases from those
 * files, so it belongs after either of them. AssociationMismatch reads both forms back without
 * changing them.
 */
#include "app/AssociateUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "app/AppSeams.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"
#include "platform/DesktopFiles.h"
#include "platform/Process.h"
#include "platform/RarWrap.h"
#include "platform/Registry.h"

namespace kv {

namespace {

constexpr const char* kDefaultProgId = "ZipDefault";
constexpr const char* kDefaultIcon = "KVZ10.ICO";
constexpr const char* kDesktopId = "kvzip.desktop";
constexpr const char* kOwnMimePrefix = "application/x-kvzip-";
// The desktop's database tools get this long each; a hung tool is killed.
constexpr int kToolTimeoutMs = 8000;

const std::array<taarchive, 61> kTable = {{
    {1, ".zip", "ZIP"},
    {1, ".zipx", "ZIP"},
    {2, ".nco", "NCO"},
    {3, ".cbr", "RAR"},
    {4, ".cb7", "7-ZIP"},
    {5, ".cbz", "ZIP"},
    {6, ".iso", "ISO"},
    {7, ".7z", "7-ZIP"},
    {8, ".001", "RAR"},
    {9, ".xpi", "XPI"},
    {10, ".wsz", "WSZ/WAL"},
    {10, ".wal", "WSZ/WAL"},
    {11, ".ear", "EAR/WAR"},
    {11, ".war", "WAR"},
    {12, ".qwk", "QWK"},
    {13, ".pk3", "PK3"},
    {14, ".rep", "REP"},
    {15, ".rar", "RAR"},
    {15, ".01", "RAR"},
    {16, ".ace", "ACE"},
    {17, ".arc", "ARC"},
    {18, ".arj", "ARJ"},
    {19, ".lha", "LHA"},
    {19, ".lzh", "LHA"},
    {20, ".jar", "JAR"},
    {21, ".bh", "BlakHole"},
    {22, ".cab", "CAB"},
    {23, ".zoo", "ZOO"},
    {24, ".tar", "TAR"},
    {25, ".gz", "GZIP"},
    {26, ".z", "Zlib"},
    {25, ".tgz", "GZIP"},
    {26, ".taz", "Zlib"},
    {27, ".uu", "XX/UU Encoded"},
    {27, ".uue", "XX/UU Encoded"},
    {27, ".xxe", "XX/UU Encoded"},
    {28, ".bz", "BZIP2"},
    {28, ".bz2", "BZIP2"},
    {28, ".tbz", "BZIP2"},
    {28, ".tbz2", "BZIP2"},
    {29, ".xz", "XZ"},
    {29, ".txz", "XZ"},
    {30, ".wim", "WIM/SWM"},
    {30, ".swm", "WIM/SWM"},
    {31, ".lzma", "LZMA"},
    {32, ".cpio", "CPIO"},
    {33, ".rpm", "RPM"},
    {34, ".deb", "DEB/IPK"},
    {35, ".chm", "CHM"},
    {36, ".dmg", "DMG"},
    {37, ".xar", "XAR"},
    {38, ".hfs", "HFS"},
    {39, ".ntfs", "NTFS"},
    {40, ".fat", "FAT"},
    {41, ".vhd", "VHD"},
    {42, ".mbr", "MBR"},
    {34, ".ipk", "DEB/IPK"},
    {1, ".psf2", "ZIP"},
    {34, ".idk", "DEB/IPK"},
    {kGenericImageGroup, ".bin", "ISO"},
    {kGenericImageGroup, ".img", "ISO"},
}};

std::string ProgramPath() {
    return ProgramDir() + "/kvzip";
}

std::string IconFolder() {
    return ProgramDir() + "/ICONS/";
}

bool IsFile(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file counts as a file.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string OpenCommand() {
    // Both parts are quoted so that paths with spaces stay one argument; %1 is the place of the
    // file being opened.
    return "\"" + ProgramPath() + "\" \"%1\"";
}

// Sets the default value of Key (made when missing) under Root.
void PutDefault(HKEY root, const std::string& key, const std::string& value) {
    TRegistry reg(KEY_WRITE);
    reg.SetRootKey(root);
    // Throws rather than returning false, so a caller that wants to go on with the next key wraps
    // the call in Guarded.
    if (!reg.OpenKey("\\" + key, true)) throw ERegistryException("cannot open " + key);
    reg.WriteString("", value);
}

// Deletes Key with its sub-keys, again while it is still there and the deletion succeeds.
void DeleteWhole(TRegistry& reg, const std::string& key) {
    // The bound of 16 ends the loop even when the key is still reported after deletions that claim
    // success.
    for (int i = 0; i < 16 && reg.KeyExists("\\" + key); ++i) {
        if (!reg.DeleteKey("\\" + key)) break;
    }
}

void Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception&) {
        // One key that cannot be written does not stop the others.
    }
}

std::string VolumeName(int n) {
    // Two digits with a leading zero: 7 gives ".z07" and 42 gives ".z42". From 100 on the first
    // character would no longer be a digit, so n must stay within 0 to 99.
    return ".z" + std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// prefix is either empty or ends in a backslash, since key names are appended to it directly.
// pass1 is set for one of the two roots a caller writes, so that the registerw8 entries, which do
// not depend on root, are written once.
void WriteClasses(HKEY root, const std::string& prefix, bool pass1, const std::string& flags) {
    const std::string defaultKey = prefix + kvprefix + kDefaultProgId;
    // These four writes are not guarded: if the default class cannot be written, the exception
    // leaves the function and the caller's batch is not committed.
    PutDefault(root, defaultKey, "Kavelin file");
    PutDefault(root, defaultKey + "\\DefaultIcon", IconFolder() + kDefaultIcon);
    PutDefault(root, defaultKey + "\\Shell", "Open");
    PutDefault(root, defaultKey + "\\Shell\\Open\\command", OpenCommand());

    // The volumes of a split ZIP open as the .zip row does.
    const std::string zipProgId = GroupFlagged(flags, 1) ? ProgIdOfRow(1).progid : std::string();
    // With group 1 not flagged zipProgId is empty, and the loop then clears .z01 to .z99 instead
    // of skipping them.
    for (int n = 1; n <= 99; ++n) {
        Guarded([&] {
            PutDefault(root, prefix + VolumeName(n), zipProgId);
            if (pass1) registerw8(VolumeName(n), zipProgId, false);
        });
    }
    for (int row = 1; row <= nraarchives; ++row) {
        Guarded([&] {
            const taarchive& a = kTable[static_cast<std::size_t>(row - 1)];
            const TProgIdChoice choice = ProgIdOfRow(row);
            // An extension whose group is not flagged gets an empty value, which takes away an
            // association made by an earlier run. Skipping the row would leave that one in force.
            const std::string value = GroupFlagged(flags, a.parent) ? choice.progid : std::string();
            PutDefault(root, prefix + a.ext, value);
            PutDefault(root, prefix + a.ext + "\\OpenWithProgids", value);
            if (pass1) registerw8(a.ext, value, false);
            // The class is written even for a group that is not flagged. Rows that share a progid
            // write the same key in turn, so the description of the last such row stands.
            PutDefault(root, prefix + choice.progid, "Kavelin " + a.info + " file");
            PutDefault(root, prefix + choice.progid + "\\DefaultIcon", IconFolder() + choice.icon);
            PutDefault(root, prefix + choice.progid + "\\Shell", "Open");
            PutDefault(root, prefix + choice.progid + "\\Shell\\Open\\command", OpenCommand());
        });
    }
}

// Extension keys are blanked but kept, while the program's own class keys are deleted whole. The
// class names are worked out again by ProgIdOfRow from the icon files, so the ICONS folder must
// still be as it was when the classes were written; otherwise other names are looked for.
void RemoveClasses(HKEY root, const std::string& prefix, bool pass1) {
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(root);
    DeleteWhole(reg, prefix + kvprefix + kDefaultProgId);
    for (int n = 1; n <= 99; ++n) {
        Guarded([&] {
            PutDefault(root, prefix + VolumeName(n), "");
            if (pass1) registerw8(VolumeName(n), "", false);
        });
    }
    for (int row = 1; row <= nraarchives; ++row) {
        Guarded([&] {
            const taarchive& a = kTable[static_cast<std::size_t>(row - 1)];
            const TProgIdChoice choice = ProgIdOfRow(row);
            PutDefault(root, prefix + a.ext, "");
            PutDefault(root, prefix + a.ext + "\\OpenWithProgids", "");
            if (pass1) registerw8(a.ext, "", false);
            DeleteWhole(reg, prefix + choice.progid);
        });
    }
}

// ---- the desktop's form ------------------------------------------------------------------

std::string OwnMimeType(const std::string& ext) {
    // Drops the dot: ".nco" gives "application/x-kvzip-nco". ext must not be empty, because
    // substr(1) would then throw.
    return kOwnMimePrefix + ext.substr(1);
}

std::string MimePackageFile() {
    const std::string data = XdgDataHome();
    // An empty result stands for "no data folder"; callers test for it before using the path.
    return data.empty() ? std::string() : data + "/mime/packages/kvzip.xml";
}

std::string MimeAppsFile() {
    const std::string config = XdgConfigHome();
    return config.empty() ? std::string() : config + "/mimeapps.list";
}

std::string XmlEscaped(const std::string& s) {
    std::string out;
    // Each input character is looked at once, so the '&' of an entity just written is not escaped
    // again: "a<b" becomes "a&lt;b".
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A value of the desktop entry's key file.
std::string KeyFileEscaped(const std::string& s) {
    std::string out;
    // The backslash has to be escaped along with the control characters, or a literal backslash
    // followed by n would read back as a line break.
    for (const char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

void RunDatabaseTool(const std::string& tool, const std::string& folder) {
    // A desktop without the tool is not an error: the step is skipped. The exit code is not looked
    // at either.
    if (FindOnPath(tool).empty()) return;
    int code = 0;
    RunAndWait(tool, {tool, folder}, kToolTimeoutMs, code);
}

// The rows' MIME types for Flags: the types to make default, and the rows whose extension
// needs a type of our own.
void FlaggedTypes(const std::string& flags, std::vector<std::string>& types, std::vector<int>& ownRows) {
    // Both lists are appended to, so callers pass them in empty. The order of types follows the
    // table.
    for (int row = 1; row <= nraarchives; ++row) {
        const taarchive& a = kTable[static_cast<std::size_t>(row - 1)];
        if (!GroupFlagged(flags, a.parent)) continue;
        std::string type = SystemMimeTypeOf(a.ext);
        if (type.empty()) {
            type = OwnMimeType(a.ext);
            ownRows.push_back(row);
        }
        // Extensions can share a type, as when the database gives .lha and .lzh the same one; it
        // is then listed once.
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
}

bool WriteMimePackage(const std::vector<int>& ownRows) {
    const std::string file = MimePackageFile();
    if (file.empty()) return false;
    // With no extension left that needs its own type the package goes away. Removing a file that
    // does not exist sets no error, so that case answers true as well.
    if (ownRows.empty()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return !ec;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- Written by kvzip -associate; kvzip -uninstall removes it. -->\n"
                      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    for (const int row : ownRows) {
        const taarchive& a = kTable[static_cast<std::size_t>(row - 1)];
        xml += "  <mime-type type=\"" + XmlEscaped(OwnMimeType(a.ext)) + "\">\n";
        xml += "    <comment>" + XmlEscaped(a.info) + " archive</comment>\n";
        // The extension carries its dot, so ".nco" becomes the pattern "*.nco".
        xml += "    <glob pattern=\"*" + XmlEscaped(a.ext) + "\"/>\n";
        xml += "  </mime-type>\n";
    }
    xml += "</mime-info>\n";
    return WriteFileIfChanged(file, xml, 0644);
}

std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(';', start);
        if (end == std::string::npos) end = s.size();
        // Empty items are dropped: "a;;b;" gives "a" and "b". The closing semicolon that such
        // lists usually carry therefore adds nothing.
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string TrimmedLine(const std::string& line) {
    std::size_t b = 0, e = line.size();
    // '\r' is trimmed too, so that section headers in a file with CRLF line ends still compare
    // equal.
    while (b < e && (line[b] == ' ' || line[b] == '\t' || line[b] == '\r'))
        ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r'))
        --e;
    return line.substr(b, e - b);
}

// Whether Folder holds no entry other than those named in Except (a missing folder holds none).
bool HoldsOnly(const std::string& folder, std::initializer_list<const char*> except) {
    std::error_code ec;
    // When the folder cannot be opened, ec is set and the loop has nothing to visit, which gives
    // the answer true for a missing folder.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (std::find_if(except.begin(), except.end(), [&](const char* n) { return name == n; }) ==
            except.end())
            return false;
    }
    return true;
}

// The user's MIME and desktop-entry databases when nothing is left that they were built from:
// their files as the database tools write them from nothing, and then their folders when empty.
// A profile without the program's files is thus left as it was before it had them.
void RemoveEmptyDatabases(const std::string& data) {
    const std::string mime = data + "/mime";
    // The generated files may go only when packages is empty. A package file of any other program
    // means the database is still in use and stays untouched.
    if (std::filesystem::is_directory(mime) && HoldsOnly(mime + "/packages", {})) {
        for (const char* generated : {"XMLnamespaces", "aliases", "generic-icons", "globs", "globs2", "icons",
                                      "magic", "mime.cache", "subclasses", "treemagic", "types", "version"})
            unlink((mime + "/" + generated).c_str());
        // The folders of the media types, which the tool leaves empty.
        std::error_code ec;
        // rmdir fails on a folder that still holds something, so a type folder with files in it
        // survives. Links are passed over.
        for (const auto& e : std::filesystem::directory_iterator(mime, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec)) rmdir(e.path().c_str());
        RemoveEmptyDataFolders(mime + "/packages");
        RemoveEmptyDataFolders(mime);
    }
    const std::string applications = data + "/applications";
    std::string cache;
    // The cache goes only when it is the sole entry in the folder and holds nothing but its
    // header. "[MIME Cache]\n" qualifies; one further line with a type in it does not.
    if (HoldsOnly(applications, {"mimeinfo.cache"}) &&
        ReadTextFile(applications + "/mimeinfo.cache", cache) &&
        TrimmedLine(std::string(cache.begin(), std::find_if(cache.rbegin(), cache.rend(), [](char c) {
                                                   return c != '\n';
                                               }).base())) == "[MIME Cache]")
        unlink((applications + "/mimeinfo.cache").c_str());
    RemoveEmptyDataFolders(applications);
}

} // namespace

// Makes the program the first handler of Types in the user's mimeapps.list and takes it off
// every other type. Lines that name neither the program nor one of Types stay as they are.
std::string EditMimeApps(const std::string& text, const std::vector<std::string>& types) {
    // Lines are first copied or rewritten one by one into out, then lines for the types still
    // lacking one are inserted. With types empty nothing is wanted, so the same code takes the
    // program off everywhere in the two sections.
    std::vector<std::string> lines;
    {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    const char* const sections[] = {"[Default Applications]", "[Added Associations]"};
    // seen holds the types that already had a line in each section. lastLine is the index in out
    // of the section's last line that is not blank, or -1 when the section does not occur; new
    // lines go right after it.
    std::array<std::set<std::string>, 2> seen;
    std::array<int, 2> lastLine = {-1, -1};
    std::vector<std::string> out;
    int section = -1; // index into sections, -1 for any other
    for (const std::string& line : lines) {
        const std::string t = TrimmedLine(line);
        if (!t.empty() && t[0] == '[') {
            // Any other header ends the section, so lines under it, such as "[Removed
            // Associations]", are copied unchanged.
            section = -1;
            for (int s = 0; s < 2; ++s)
                if (t == sections[s]) section = s;
            out.push_back(line);
            if (section >= 0) lastLine[static_cast<std::size_t>(section)] = static_cast<int>(out.size()) - 1;
            continue;
        }
        const std::size_t eq = t.find('=');
        if (section < 0 || t.empty() || t[0] == '#' || eq == std::string::npos) {
            // Blank lines are copied but do not move lastLine, so that additions land above the
            // gap before the next section.
            out.push_back(line);
            if (section >= 0 && !t.empty())
                lastLine[static_cast<std::size_t>(section)] = static_cast<int>(out.size()) - 1;
            continue;
        }
        const std::string type = TrimmedLine(t.substr(0, eq));
        std::vector<std::string> apps = SplitList(TrimmedLine(t.substr(eq + 1)));
        const bool wanted = std::find(types.begin(), types.end(), type) != types.end();
        const bool ours = std::find(apps.begin(), apps.end(), kDesktopId) != apps.end();
        // Recorded before the line is judged, so a type that has a line here does not get a second
        // one below.
        seen[static_cast<std::size_t>(section)].insert(type);
        if (!wanted && !ours) {
            out.push_back(line);
            lastLine[static_cast<std::size_t>(section)] = static_cast<int>(out.size()) - 1;
            continue;
        }
        // Taking the program out before putting it in front avoids duplicates and makes a second
        // run change nothing. For a wanted type "a.desktop;kvzip.desktop;" becomes
        // "kvzip.desktop;a.desktop;"; for an unwanted one it becomes "a.desktop;".
        apps.erase(std::remove(apps.begin(), apps.end(), kDesktopId), apps.end());
        if (wanted) apps.insert(apps.begin(), kDesktopId);
        // The program was the only handler of an unwanted type, so the whole line goes.
        if (apps.empty()) continue;
        std::string value;
        for (const std::string& a : apps)
            value += a + ";";
        out.push_back(type + "=" + value);
        lastLine[static_cast<std::size_t>(section)] = static_cast<int>(out.size()) - 1;
    }
    // Types without a line get one at the end of their section (the later section first, so
    // the earlier one's place stays right); a missing section is added at the end.
    std::array<std::vector<std::string>, 2> added;
    for (std::size_t s = 0; s < 2; ++s)
        for (const std::string& type : types)
            if (!seen[s].count(type)) added[s].push_back(type + "=" + kDesktopId + ";");
    const std::size_t later = lastLine[0] > lastLine[1] ? 0 : 1;
    for (const std::size_t s : {later, 1 - later}) {
        if (lastLine[s] < 0 || added[s].empty()) continue;
        out.insert(out.begin() + lastLine[s] + 1, added[s].begin(), added[s].end());
    }
    for (std::size_t s = 0; s < 2; ++s) {
        if (lastLine[s] >= 0 || added[s].empty()) continue;
        // One blank line sets the new section off from what precedes it, unless there is one
        // already or the file is empty.
        if (!out.empty() && !TrimmedLine(out.back()).empty()) out.push_back("");
        out.push_back(sections[s]);
        out.insert(out.end(), added[s].begin(), added[s].end());
    }
    std::string result;
    for (const std::string& line : out)
        result += line + "\n";
    // A file that ended without a line break keeps its last line as it was.
    if (!text.empty() && text.back() != '\n' && result == text + "\n") result.pop_back();
    // When no line had to change, this equals text exactly, which WriteMimeApps uses to leave the
    // file alone.
    return result;
}

namespace {

// Text less the "[Default Applications]" and "[Added Associations]" sections that hold no
// line, each with the blank line before it: the sections an association added and its removal
// emptied.
std::string WithoutEmptySections(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string t = TrimmedLine(lines[i]);
        if (t == "[Default Applications]" || t == "[Added Associations]") {
            std::size_t next = i + 1;
            // Finds the next line that is not blank. A comment counts as content, so a section
            // holding just a comment is kept.
            while (next < lines.size() && TrimmedLine(lines[next]).empty())
                ++next;
            if (next == lines.size() || TrimmedLine(lines[next])[0] == '[') {
                if (!out.empty() && TrimmedLine(out.back()).empty()) out.pop_back();
                // The loop's ++i then goes on at next, which drops the blank lines after the
                // header as well. For "[Default Applications]", "", "[Added Associations]" the
                // first header jumps to index 2, the second reaches the end, and nothing is left.
                i = next - 1;
                continue;
            }
        }
        out.push_back(lines[i]);
    }
    std::string result;
    for (const std::string& line : out)
        result += line + "\n";
    return result;
}

bool WriteMimeApps(const std::vector<std::string>& types) {
    const std::string file = MimeAppsFile();
    if (file.empty()) return false;
    std::string text;
    const bool had = ReadTextFile(file, text);
    std::string edited = EditMimeApps(text, types);
    // Comes before WithoutEmptySections on purpose of order: a file in which the program was not
    // named keeps even its empty sections.
    if (had && edited == text) return true;
    // There is no file and nothing to add, so none is created.
    if (!had && types.empty()) return true;
    if (types.empty()) {
        // Taking the program off: what is left of the sections it added goes, and a file left
        // with nothing in it goes too, with the folders made for it.
        edited = WithoutEmptySections(edited);
        // What remains is blank, so the file is deleted instead of being written back empty.
        if (edited.find_first_not_of(" \t\r\n") == std::string::npos) {
            if (unlink(file.c_str()) != 0) return false;
            RemoveEmptyConfigFolders(XdgConfigHome());
            return true;
        }
    }
    return ReplaceFileAtomically(file, edited, 0644);
}

// The three results are not checked, so a file that cannot be written does not stop the next one.
// FlaggedTypes has to run first, since it fills the lists for all three.
void WriteDesktopForm(const std::string& flags) {
    std::vector<std::string> types;
    std::vector<int> ownRows;
    FlaggedTypes(flags, types, ownRows);
    WriteMimePackage(ownRows);
    // nullopt keeps the actions already in the desktop entry; an empty list would delete them.
    UpdateProgramDesktopEntry(types, std::nullopt);
    WriteMimeApps(types);
}

void RemoveDesktopForm() {
    std::error_code ec;
    if (const std::string f = MimePackageFile(); !f.empty()) std::filesystem::remove(f, ec);
    // The entry goes as a whole, with any actions it holds.
    std::filesystem::remove(ProgramDesktopFile(), ec);
    // An empty list means that no type is wanted, which removes the program from both sections.
    WriteMimeApps({});
}

} // namespace

const std::array<taarchive, 61>& aarchive() {
    return kTable;
}

std::string SanitizeAssociateFlags(const std::string& flags) {
    // Always returns nraarchives characters. A position missing from flags counts as '1', while
    // any character other than '1' becomes '0': "10x" gives "100" followed by ones.
    std::string out(static_cast<std::size_t>(nraarchives), '1');
    for (std::size_t i = 0; i < out.size() && i < flags.size(); ++i)
        out[i] = flags[i] == '1' ? '1' : '0';
    return out;
}

std::string PadStoredAssociateFlags(const std::string& stored) {
    std::string out = stored;
    if (out.size() < static_cast<std::size_t>(nraarchives)) {
        // The old length is needed after the resize to tell whether the generic image group had a
        // stored value. If it had none it is set to '0', unlike the other missing groups: an empty
        // text gives ones with a single '0' at that group. Characters that were stored are not
        // altered.
        const std::size_t from = out.size();
        out.resize(static_cast<std::size_t>(nraarchives), '1');
        if (from < static_cast<std::size_t>(kGenericImageGroup)) out[kGenericImageGroup - 1] = '0';
    }
    return out;
}

std::string MergeAssociateFlags(const std::string& given, const std::string& current) {
    std::string out(static_cast<std::size_t>(nraarchives), '0');
    // given wins where it reaches, then current, then '0'. With "01" given and "111" current the
    // result is "011" followed by zeros.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = i < given.size() ? (given[i] == '1' ? '1' : '0') : (i < current.size() ? current[i] : '0');
    return out;
}

// One associated extension is enough to flag its group, whereas AssociationMismatch wants each
// extension of a flagged group to be associated. A partly associated group is thus '1' here and
// still a mismatch there.
std::string CurrentAssociateFlags() {
    std::string out(static_cast<std::size_t>(nraarchives), '0');
    try {
        TRegistryBatch batch;
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        for (const taarchive& a : kTable) {
            char& flag = out[static_cast<std::size_t>(a.parent - 1)];
            // Once a group is flagged, its remaining rows need no reading.
            if (flag == '1' || !reg.OpenKeyReadOnly("\\" + a.ext)) continue;
            // rfind with position 0 tests for a prefix: the value must begin with "KV".
            if (reg.ReadString("").rfind("KV", 0) == 0) flag = '1';
            reg.CloseKey();
        }
    } catch (const std::exception&) {
        // What cannot be read counts as not associated.
    }
    return out;
}

std::string StoredAssociateFlags() {
    std::string stored;
    try {
        TRegistry reg(KEY_READ);
        if (reg.OpenKeyReadOnly("\\" + std::string(kApplicationKey) + "\\General") &&
            reg.ValueExists("AArchives"))
            stored = reg.ReadString("AArchives");
    } catch (const std::exception&) {
    }
    // A missing value and a failed read both leave stored empty, so the result is then the padded
    // default.
    return PadStoredAssociateFlags(stored);
}

bool GroupFlagged(const std::string& flags, int group) {
    // Tests the range before indexing: group 0 and groups beyond the end of a short string count
    // as not flagged.
    return group >= 1 && static_cast<std::size_t>(group) <= flags.size() &&
           flags[static_cast<std::size_t>(group - 1)] == '1';
}

// The icon files decide the class: the row's own icon, else the first row of the same group that
// has one, else the default class. If KVZtgz10.ICO is missing and KVZgz10.ICO exists, .tgz takes
// the class and icon of .gz. row counts from 1 and is not checked.
TProgIdChoice ProgIdOfRow(int row) {
    const taarchive& a = kTable[static_cast<std::size_t>(row - 1)];
    auto iconOf = [](const taarchive& r) { return "KVZ" + r.ext.substr(1) + "10.ICO"; };
    if (IsFile(IconFolder() + iconOf(a))) return {kvprefix + a.ext.substr(1), iconOf(a)};
    for (const taarchive& r : kTable)
        if (r.parent == a.parent && IsFile(IconFolder() + iconOf(r)))
            return {kvprefix + r.ext.substr(1), iconOf(r)};
    return {std::string(kvprefix) + kDefaultProgId, kDefaultIcon};
}

// Works in two ways. With an extension it records progid for that extension and ignores uninstall;
// clearing is done by passing an empty progid. With an empty extension it registers the program
// itself, or removes that registration when uninstall is set.
void registerw8(const std::string& ext, const std::string& progid, bool uninstall) {
    const std::string capabilities = std::string(kApplicationKey) + "\\Capabilities";
    const std::string appPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KVZIP.EXE";
    TRegistry reg(KEY_WRITE | KEY_WOW64_64KEY);
    if (!ext.empty()) {
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        // A key that cannot be opened is passed over, and the user's choice below is still
        // attempted.
        if (reg.OpenKey("\\" + capabilities + "\\FileAssociations", true)) reg.WriteString(ext, progid);
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (reg.OpenKey(
                "\\Software\\Microsoft\\Windows\\Roaming\\OpenWith\\FileExts\\" + ext + "\\UserChoice", true))
            reg.WriteString("ProgID", progid);
        return;
    }
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!uninstall) {
        if (reg.OpenKey("\\" + capabilities, true))
            reg.WriteString("ApplicationDescription", "The ultimate archiving utility");
        if (reg.OpenKey("\\Software\\RegisteredApplications", true))
            reg.WriteString("KavelinZip", capabilities);
        if (reg.OpenKey("\\" + appPaths, true)) {
            reg.WriteString("", ProgramPath());
            reg.WriteString("Path", ProgramPath());
        }
        return;
    }
    DeleteWhole(reg, capabilities);
    // Opened without creating it, so that an uninstall does not leave behind a key that was not
    // there.
    if (reg.OpenKey("\\Software\\RegisteredApplications", false) && reg.ValueExists("KavelinZip"))
        reg.DeleteValue("KavelinZip");
    reg.CloseKey();
    DeleteWhole(reg, appPaths);
}

void AssociateArchives(const std::string& flags) {
    const std::string f = SanitizeAssociateFlags(flags);
    {
        // The block bounds the batch: it has ended before the desktop files are written. A failed
        // Commit throws, and the desktop form is then not touched.
        TRegistryBatch batch;
        registerw8("", "", false);
        WriteClasses(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\", true, f);
        WriteClasses(HKEY_CLASSES_ROOT, "", false, f);
        if (!batch.Commit()) throw ERegistryException("Cannot write the registry store");
    }
    WriteDesktopForm(f);
}

void UnassociateArchives() {
    {
        TRegistryBatch batch;
        registerw8("", "", true);
        // The same two roots, prefixes and pass1 values as in AssociateArchives; a change to one
        // must be made in the other.
        RemoveClasses(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\", true);
        RemoveClasses(HKEY_CLASSES_ROOT, "", false);
        if (!batch.Commit()) throw ERegistryException("Cannot write the registry store");
    }
    RemoveDesktopForm();
}

void SendShellChangeNotifications() {
    const std::string data = XdgDataHome();
    if (data.empty()) return;
    // The folder is tested as well as the file, because after an uninstall the program's package
    // is gone but the database still has to be rebuilt without it.
    if (IsFile(data + "/mime/packages/kvzip.xml") || std::filesystem::is_directory(data + "/mime/packages"))
        RunDatabaseTool("update-mime-database", data + "/mime");
    if (std::filesystem::is_directory(data + "/applications"))
        RunDatabaseTool("update-desktop-database", data + "/applications");
    // Has to come last: the tools write their files even when no sources are left, and running
    // them after this would bring those files back.
    RemoveEmptyDatabases(data);
}

std::string SystemMimeTypeOf(const std::string& ext) {
    static const QMimeDatabase db;
    // A made-up name such as "x.zip" is enough, since MatchExtension goes by the name and opens no
    // file.
    const QString name = "x" + QString::fromStdString(ext);
    auto usable = [](const QMimeType& t) {
        // The program's own types are left out so that a second association run still sees the
        // extension as lacking a system type. Otherwise its row would drop out of ownRows and
        // WriteMimePackage would remove the very definition it relies on.
        return t.isValid() && !t.isDefault() && t.name() != "text/plain" &&
               !t.name().startsWith(kOwnMimePrefix);
    };
    const QMimeType best = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // A source-code type that shares an extension with a disk image gives way to the image.
    if (usable(best) && !best.name().startsWith("text/")) return best.name().toStdString();
    // The best match was unusable or a text type, so the other types matching the name are tried
    // for one that is not text.
    for (const QMimeType& t : db.mimeTypesForFileName(name))
        if (usable(t) && !t.name().startsWith("text/")) return t.name().toStdString();
    // A usable text type is still better than none; an empty result makes the caller use a type of
    // the program's own.
    return usable(best) ? best.name().toStdString() : std::string();
}

std::string AssociatedMimeTypeOf(const std::string& ext) {
    const std::string type = SystemMimeTypeOf(ext);
    return type.empty() ? OwnMimeType(ext) : type;
}

std::string ProgramDesktopFile() {
    const std::string data = XdgDataHome();
    return data.empty() ? std::string() : data + "/applications/" + kDesktopId;
}

// For both arguments nullopt keeps what the file has, while an empty list removes it. The rest of
// the entry is written afresh, so other keys added to the file by hand are lost.
bool UpdateProgramDesktopEntry(const std::optional<std::vector<std::string>>& mimeTypes,
                               const std::optional<std::vector<TDesktopAction>>& actions) {
    const std::string file = ProgramDesktopFile();
    if (file.empty()) return false;
    // What is kept comes from the file as it stands: the MimeType value, and the Actions value
    // with its groups.
    std::string old, keptMime, keptActions, keptGroups;
    if (ReadTextFile(file, old)) {
        std::size_t start = 0;
        bool inMain = false, inAction = false;
        while (start < old.size()) {
            std::size_t end = old.find('\n', start);
            if (end == std::string::npos) end = old.size();
            const std::string line = old.substr(start, end - start);
            start = end + 1;
            if (line.rfind('[', 0) == 0) {
                inMain = line == "[Desktop Entry]";
                inAction = line.rfind("[Desktop Action ", 0) == 0;
                // Each kept group starts with one blank line and its own blank lines are dropped,
                // so repeated rewrites do not make the file grow.
                if (inAction) keptGroups += "\n" + line + "\n";
                continue;
            }
            // 9 and 8 are the lengths of "MimeType=" and "Actions="; the text after them is kept
            // as it stands, semicolons included.
            if (inMain && line.rfind("MimeType=", 0) == 0) keptMime = line.substr(9);
            if (inMain && line.rfind("Actions=", 0) == 0) keptActions = line.substr(8);
            if (inAction && !line.empty()) keptGroups += line + "\n";
        }
    }
    std::string mime = keptMime;
    if (mimeTypes) {
        mime.clear();
        for (const std::string& t : *mimeTypes)
            mime += t + ";";
    }
    std::string actionIds = keptActions, groups = keptGroups;
    if (actions) {
        actionIds.clear();
        groups.clear();
        for (const TDesktopAction& a : *actions) {
            actionIds += a.id + ";";
            groups += "\n[Desktop Action " + a.id + "]\n";
            groups += "Name=" + KeyFileEscaped(a.name) + "\n";
            // Written as given, unlike Name and Icon, so the caller has to supply it in the form
            // the Exec key needs.
            groups += "Exec=" + a.exec + "\n";
            if (!a.icon.empty()) groups += "Icon=" + KeyFileEscaped(a.icon) + "\n";
        }
    }
    const std::optional<std::string> program = DesktopExecProgram(ProgramPath());
    // Without a program value nothing is written and the existing entry stays.
    if (!program) return false;
    // %f stands for a single file, so the desktop passes one path per start.
    const std::string exec = *program + " %f";
    const std::string icon =
        IsFile(IconFolder() + kDefaultIcon) ? IconFolder() + kDefaultIcon : "package-x-generic";
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.1\n"
                       "Name=" +
                       std::string(BrandNameLong) +
                       "\n"
                       "GenericName=Archiver\n"
                       "Comment=Create, open and extract archives\n"
                       "Exec=" +
                       exec + "\nIcon=" + KeyFileEscaped(icon) +
                       "\n"
                       "Terminal=false\n"
                       "Categories=Utility;Archiving;Compression;\n";
    // The keys are left out when there is nothing to list, rather than written with an empty
    // value.
    if (!mime.empty()) text += "MimeType=" + mime + "\n";
    if (!actionIds.empty()) text += "Actions=" + actionIds + "\n";
    text += groups;
    return WriteFileIfChanged(file, text, 0644);
}

// ---- the association check ---------------------------------------------------------------

bool AssociationMismatch(const std::string& flags) {
    try {
        // One reading of the store for the whole scan.
        TRegistryBatch batch;
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        for (const taarchive& a : kTable) {
            if (!GroupFlagged(flags, a.parent)) continue;
            // A missing key for a flagged extension is a mismatch just like a value that does not
            // begin with "KV".
            if (!reg.OpenKeyReadOnly("\\" + a.ext)) return true;
            const std::string value = reg.ReadString("");
            reg.CloseKey();
            if (value.rfind("KV", 0) != 0) return true;
        }
    } catch (const std::exception&) {
        // A store that cannot be read counts as no mismatch, so the user is not asked on account
        // of it.
        return false;
    }
    // The desktop's defaults: a flagged type whose default is another program's.
    std::string text;
    // Without the file no other program has been made the default there, and the registry result
    // stands.
    if (!ReadTextFile(MimeAppsFile(), text)) return false;
    std::vector<std::string> types;
    std::vector<int> ownRows;
    FlaggedTypes(flags, types, ownRows);
    bool inDefaults = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string t = TrimmedLine(text.substr(start, end - start));
        start = end + 1;
        if (!t.empty() && t[0] == '[') {
            inDefaults = t == "[Default Applications]";
            continue;
        }
        const std::size_t eq = t.find('=');
        if (!inDefaults || eq == std::string::npos) continue;
        const std::string type = TrimmedLine(t.substr(0, eq));
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        const std::vector<std::string> apps = SplitList(TrimmedLine(t.substr(eq + 1)));
        // Only the first handler matters: "a.desktop;kvzip.desktop;" is a mismatch, the reverse
        // order is not. A flagged type that has no line, or an empty list, does not count.
        if (!apps.empty() && apps.front() != kDesktopId) return true;
    }
    return false;
}

} // namespace kv
