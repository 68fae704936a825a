#include "shellext/SEstrings.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "platform/KavLang2Library.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "shellext/RegistryA.h"

namespace kv::shellext {

namespace {

std::atomic<bool> gFilterInstalled{false};

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Language and DirectoryEZ of Hive's General key, when the key exists.
void ReadGeneral(HKEY hive, std::string& code, std::string& baseFolder) {
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(hive);
        if (!reg.OpenKeyReadOnly(ProductKeyPath("General"))) return;
        try {
            if (reg.ValueExists("Language")) code = reg.ReadString("Language");
        } catch (const std::exception&) {
        }
        try {
            if (reg.ValueExists("DirectoryEZ")) {
                const std::string program = reg.ReadString("DirectoryEZ");
                const std::size_t slash = program.find_last_of('/');
                baseFolder = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
            }
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
}

bool AnyOf(const std::string& id, std::initializer_list<const char*> ids) {
    for (const char* i : ids)
        if (id == i) return true;
    return false;
}

} // namespace

std::string TranslationInterceptor(const std::string& /*key*/, const std::string& defaultText,
                                   const std::string& text, int /*userData*/) {
    std::string s = text.empty() ? defaultText : text;
    for (const char* year : {"2009", "2007", "2006", "2011", "2013", "2012"})
        ReplaceAll(s, year, "2014");
    ReplaceAll(s, "Tamberlin 2014", "Kavelin ZIP");
    ReplaceAll(s, "Tamberlin", "Kavelin ZIP");
    ReplaceAll(s, "%APPNAME%", "Kavelin ZIP");
    return s;
}

bool LanguageForLocale(const std::string& id, std::string& code) {
    struct TRow {
        bool matches;
        const char* code; // null: none
    };
    const bool italian = id.size() == 4 && id.compare(2, 2, "10") == 0;
    const bool spanish = id.size() == 4 && id.compare(2, 2, "0a") == 0;
    // In the table's order; every matching row counts, so a later row wins.
    const TRow rows[] = {
        {AnyOf(id, {"0407", "0807", "0c07", "1007", "1407"}), "de-de"},
        {AnyOf(id, {"040c", "080c", "0c0c", "100c", "140c"}), "fr-fr"},
        {id == "041a", "hr-hr"},
        {id == "040b", "fi-fi"},
        {id == "0422", "uk-ua"},
        {id == "0415", "pl-pl"},
        {id == "0411", nullptr},
        {AnyOf(id, {"0413", "0813"}), "nl-nl"},
        {italian, "it-it"},
        {id == "0406", "da-dk"},
        {id == "0405", "cs-cz"},
        {id == "0421", nullptr},
        {id == "0419", "ru-ru"},
        {id == "041b", "sk-sk"},
        {id == "0404", "zh-tw"},
        {AnyOf(id, {"0804", "0c04", "1004"}), "zh-cn"},
        {id == "0416", "pt-br"},
        {id == "0816", "pt-pt"},
        {id == "0402", "bg-bg"},
        {spanish, "es-es"},
        {id == "040d", "he-il"},
        {id == "0423", "be-by"},
        {id == "2c0a", "es-ar"},
        {id == "040e", "hu-hu"},
        {id == "0408", "el-gr"},
        {AnyOf(id, {"0414", "0814"}), "nn-no"},
        {id == "0c1a", "sr-yu"},
        {AnyOf(id, {"041d", "081d"}), "sv-se"},
        {id == "041f", "tr-tr"},
    };
    bool found = false;
    code = "-";
    for (const TRow& row : rows) {
        if (!row.matches) continue;
        found = true;
        if (row.code) code = row.code;
    }
    return found;
}

TLanguageChoice ChooseLanguage(const std::string& moduleFolder) {
    TLanguageChoice choice;
    choice.Code = "--";
    choice.BaseFolder = moduleFolder;
    ReadGeneral(HKEY_CURRENT_USER, choice.Code, choice.BaseFolder);
    ReadGeneral(HKEY_LOCAL_MACHINE, choice.Code, choice.BaseFolder);
    if (choice.Code == "--") {
        choice.Code = "-";
        try {
            TRegistry reg(KEY_READ);
            reg.SetRootKey(HKEY_LOCAL_MACHINE);
            if (reg.OpenKeyReadOnly(ProductKeyPath()) && reg.ValueExists("ReferSetupLanguage"))
                choice.Code = reg.ReadString("ReferSetupLanguage");
        } catch (const std::exception&) {
            choice.Code = "-";
        }
    }
    if (choice.Code == "-") {
        choice.Found = LanguageForLocale(LocaleLanguageId(UserLocaleName()), choice.Code);
    } else {
        choice.Found = !choice.Code.empty();
    }
    return choice;
}

void SelectLanguage(const std::string& moduleFolder) {
    const TLanguageChoice choice = ChooseLanguage(moduleFolder);
    gFilterInstalled = false;
    if (!choice.Found) return;
    KAV_LANG2_add((choice.BaseFolder + "lang/").c_str(), "kvzse", "kvzse");
    KAV_LANG2_setCurrentLanguage(choice.Code.c_str());
    gFilterInstalled = true;
}

std::string LoadResString(const std::string& english) {
    const std::string key = "pas.resourcestring." + english;
    char* found = KAV_LANG2_getLocalString(key.c_str(), english.c_str());
    std::string text = found ? found : english;
    KAV_LANG2_freeWideString(found);
    return gFilterInstalled ? TranslationInterceptor(key, english, text, 0) : text;
}

std::string BuildOpenWithCaption() {
    std::string caption = LoadResString(sOpenWith);
    ReplaceAll(caption, "Tamberlin", "Kavelin ZIP");
    return caption;
}

} // namespace kv::shellext
