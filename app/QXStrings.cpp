#include "app/QXStrings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>

#include <QCoreApplication>
#include <QTranslator>

#include "app/QXLanguages.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "engine/nbkLoadLib.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"

namespace kv {

QString LoadResString(const char* english) {
    return LoadResString(QString::fromUtf8(english));
}

namespace {
std::set<QString>* gAsked = nullptr;
} // namespace

void RecordAskedTexts(std::set<QString>* into) {
    gAsked = into;
}

QString LoadResString(const QString& english) {
    if (gAsked) gAsked->insert(english);
    return TKavLangManager::getLocalString("pas.resourcestring." + english, english);
}

namespace {

// The toolkit's own texts (wizard and message-box buttons, the file model's headers, the
// edit menus) are looked up in the same language files, by their English text; a text the
// file does not hold stays the toolkit's.
class TToolkitTexts : public QTranslator {
public:
    QString translate(const char*, const char* sourceText, const char* = nullptr, int = -1) const override {
        if (!sourceText || !*sourceText) return {};
        // Straight from the language files: the toolkit's texts need no post-filter.
        const std::string key = std::string("pas.resourcestring.") + sourceText;
        char* raw = KAV_LANG2_getLocalString(key.c_str(), "");
        const QString text = TKavLangManager::getString(raw);
        return text.isEmpty() ? QString() : text;
    }
    bool isEmpty() const override { return false; }
};

void InstallToolkitTexts() {
    static TToolkitTexts* installed = nullptr;
    if (installed || !QCoreApplication::instance()) return;
    installed = new TToolkitTexts;
    installed->setParent(QCoreApplication::instance());
    QCoreApplication::installTranslator(installed);
}

} // namespace

QString ProductCaption() {
    return QString::fromUtf8(BrandNameLong) + " Pro";
}

namespace {

// Replaces every occurrence, again and again until none is left (once when the replacement
// itself holds the pattern).
void ReplaceAll(QString& s, const QString& from, const QString& to) {
    if (to.contains(from)) {
        s.replace(from, to);
        return;
    }
    while (s.contains(from))
        s.replace(from, to);
}

} // namespace

QString interceptor(const QString& /*key*/, const QString& defaultText, const QString& text,
                    int /*userData*/) {
    QString s = text.isEmpty() ? defaultText : text;
    for (const char* year : {"2009", "2007", "2006", "2011", "2013", "2010", "2012", "2014"})
        ReplaceAll(s, year, "2015");
    const QString brandLong = QString::fromUtf8(BrandNameLong);
    if (QString::fromUtf8(BrandName) != "Tamberlin") {
        ReplaceAll(s, "Tamberlin 2015", brandLong);
        ReplaceAll(s, "Tamberlin", brandLong);
    }
    ReplaceAll(s, "%APPNAME%", brandLong);
    ReplaceAll(s, "Kavelin ZIP Backup 2015", "Kavelin ZIP Backup");
    if (s.contains("Kavelin ZIP Backup"))
        ReplaceAll(s, "Kavelin ZIP Backup", "Kavelin " + LoadResString("ZIP Scripts"));
    ReplaceAll(s, "Scriptss", "Scripts");
    ReplaceAll(s, "Encryption Suite 2015", "Encryption Suite");
    ReplaceAll(s, "Cloud 2015", "Cloud");
    return s;
}

void InitTranslationLayer() {
    TKavLangManager::fTranslationInterceptorFunction = nullptr;
    TKavLangManager::fTranslationInterceptorFunctionUserData = 0;
    BuildLanguageList();
    InstallToolkitTexts();
}

bool IsLanguageCode(const std::string& code) {
    auto letters = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
            const char c = code[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        }
        return true;
    };
    return code.size() == 5 && letters(0, 2) && code[2] == '-' && letters(3, 2);
}

namespace {

// The Language value of the product's General key in Hive, when it exists.
void ReadLanguage(HKEY hive, std::string& found) {
    try {
        TRegistry reg;
        reg.SetRootKey(hive);
        if (reg.OpenKeyReadOnly(std::string(kProductKey) + "\\General") && reg.ValueExists("Language"))
            found = reg.ReadString("Language");
    } catch (const std::exception&) {
        // leaves the code found so far
    }
}

struct TLocaleRow {
    std::function<bool(const std::string&)> matches;
    const char* shortCode;
    const char* kvlang; // null: unchanged
};

bool AnyOf(const std::string& id, std::initializer_list<const char*> ids) {
    for (const char* i : ids)
        if (id == i) return true;
    return false;
}

} // namespace

std::string GetQXLanguage() {
    std::string found = "--";
    ReadLanguage(HKEY_CURRENT_USER, found);
    ReadLanguage(HKEY_LOCAL_MACHINE, found);
    if (found == "--") {
        try {
            TRegistry reg;
            reg.SetRootKey(HKEY_LOCAL_MACHINE);
            if (reg.OpenKeyReadOnly(kProductKey) && reg.ValueExists("ReferSetupLanguage"))
                found = reg.ReadString("ReferSetupLanguage");
            else
                found = "-";
        } catch (const std::exception&) {
            found = "-";
        }
    }
    // A stored code names a language file: anything but a plain code is an automatic choice.
    if (!IsLanguageCode(found))
        found = "-";
    else
        found = down(found);

    TAppState& app = App();
    app.kvlang = found;
    bool automatic = false;
    if (found == "-") {
        automatic = true;
        const std::string id = LocaleLanguageId(UserLocaleName());
        static const TLocaleRow kRows[] = {
            {[](const std::string& i) {
                 return AnyOf(i, {"0407", "0807", "0c07", "1007", "1407"});
             },
             "G", "de-de"},
            {[](const std::string& i) {
                 return AnyOf(i, {"040c", "080c", "0c0c", "100c", "140c"});
             },
             "FR", "fr-fr"},
            {[](const std::string& i) { return i == "041a"; }, "HR", "hr-hr"},
            {[](const std::string& i) { return i == "040b"; }, "FI", "fi-fi"},
            {[](const std::string& i) { return i == "0422"; }, "UK", "uk-ua"},
            {[](const std::string& i) { return i == "0415"; }, "PL", "pl-pl"},
            {[](const std::string& i) { return i == "0411"; }, "JP", nullptr},
            {[](const std::string& i) { return i == "0412"; }, "KO", "ko-kr"},
            {[](const std::string& i) {
                 return AnyOf(i, {"0413", "0813"});
             },
             "DU", "nl-nl"},
            {[](const std::string& i) { return i.substr(2) == "10"; }, "I", "it-it"},
            {[](const std::string& i) { return i == "0406"; }, "DK", "da-dk"},
            {[](const std::string& i) { return i == "0405"; }, "CZ", "cs-cz"},
            {[](const std::string& i) { return i == "0421"; }, "IND", "id-id"},
            {[](const std::string& i) { return i == "0419"; }, "RU", "ru-ru"},
            {[](const std::string& i) { return i == "041b"; }, "SK", "sk-sk"},
            {[](const std::string& i) { return i == "0404"; }, "TC", "zh-tw"},
            {[](const std::string& i) {
                 return AnyOf(i, {"0804", "0c04", "1004"});
             },
             "SC", "zh-hk"},
            {[](const std::string& i) { return i == "0416"; }, "BR", "pt-br"},
            {[](const std::string& i) { return i == "0816"; }, "PT", "pt-pt"},
            {[](const std::string& i) { return i == "0402"; }, "BG", "bg-bg"},
            {[](const std::string& i) { return i.substr(2) == "0a"; }, "ES", "es-es"},
            {[](const std::string& i) { return i == "2c0a"; }, "AR", "es-ar"},
            {[](const std::string& i) { return i == "040e"; }, "HU", "hu-hu"},
            {[](const std::string& i) { return i == "0408"; }, "GR", "el-gr"},
            {[](const std::string& i) {
                 return AnyOf(i, {"0414", "0814"});
             },
             "NO", "nn-no"},
            {[](const std::string& i) { return i == "0c1a"; }, "YU", "sr-yu"},
            {[](const std::string& i) {
                 return AnyOf(i, {"041d", "081d"});
             },
             "SV", "sv-se"},
            {[](const std::string& i) { return i == "041f"; }, "TR", "tr-tr"},
            {[](const std::string& i) { return i == "040d"; }, "HE", "he-il"},
            {[](const std::string& i) { return i == "0423"; }, "BY", "be-by"}};
        std::string shortCode;
        for (const TLocaleRow& row : kRows) {
            if (!row.matches(id)) continue;
            shortCode = row.shortCode;
            if (row.kvlang) app.kvlang = row.kvlang;
        }
        if (!shortCode.empty()) {
            struct stat st {};
            const std::string file = ProgramDir() + "/lang/kvzip-" + app.kvlang + ".kavlang";
            if (stat(file.c_str(), &st) != 0) shortCode.clear();
        }
        app.usedlanguage = shortCode;
        Languages().setauto = true;
    } else {
        app.usedlanguage = found;
    }
    TKavLangManager::setCurrentLanguage(QString::fromStdString(app.kvlang));
    TKavLangManager::fTranslationInterceptorFunction = interceptor;
    return automatic ? "-" : found;
}

} // namespace kv
