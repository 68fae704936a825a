/*
 * Checks how the program picks its language and what becomes of a text on its way to the user.
 * Most tests store language values in a sandboxed registry or change LC_ALL, call Choose and then
 * compare the returned code, the state in App() and Languages() and some looked-up texts. The
 * translation layer is global, so the fixture resets it before and after each test. The last test
 * needs no sandbox: it compares the key sets of the two language files and searches the program's
 * sources for texts without a key.
 */
#include "app/QXStrings.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <fstream>
#include <set>

#include "app/QXLanguages.h"
#include "app/kav_lang2.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Two levels above the fixture folder; data/lang and the app sources are read from here.
const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();

// A sandbox whose program folder holds the shipped language files, with the locale set.
class QXStringsTest : public ::testing::Test {
protected:
    // LC_ALL=C keeps the locale of the machine running the tests out of the results.
    void SetUp() override {
        KAV_LANG2_reset();
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        fBox.Keep("LC_ALL", "C");
    }
    // The interceptor is a static pointer and would outlive the fixture, so it is cleared by hand.
    void TearDown() override {
        KAV_LANG2_reset();
        TKavLangManager::fTranslationInterceptorFunction = nullptr;
    }
    // Sub is appended to the product key as it stands, so it is empty or starts with a backslash.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void Store(HKEY hive, const char* sub, const char* name, const std::string& value) {
        TRegistry reg;
        reg.SetRootKey(hive);
        ASSERT_TRUE(reg.OpenKey(std::string(kProductKey) + sub, true));
        reg.WriteString(name, value);
    }
    // Registry values and the locale must be set before this call, since the choice is made from
    // what they hold now.
    std::string Choose() {
        InitTranslationLayer();
        return GetQXLanguage();
    }

    test::TAppSandbox fBox;
};

// The machine's value beats the user's: de-de with fr-fr gives fr-fr. The setup language counts
// only when both others are absent; even an empty user value blocks it. Upper case is lowered, and
// values with path parts give "-".
TEST_F(QXStringsTest, LanguageChoiceTable) {
    struct TCase {
        const char* user;    // null: no value
        const char* machine; // null: no value
        const char* setup;   // null: no value
        const char* locale;
        // Choice is what Choose returns, kvlang what App() holds afterwards. They differ when the
        // locale decides: de_AT.UTF-8 gives "-" but de-de.
        std::string choice, kvlang;
    };
    const TCase cases[] = {
        {nullptr, nullptr, nullptr, "C", "-", "-"},
        {nullptr, nullptr, nullptr, "de_AT.UTF-8", "-", "de-de"},
        {"de-de", nullptr, nullptr, "C", "de-de", "de-de"},
        {"de-de", "fr-fr", nullptr, "C", "fr-fr", "fr-fr"},
        {nullptr, "DE-DE", nullptr, "C", "de-de", "de-de"},
        {nullptr, nullptr, "de-de", "C", "de-de", "de-de"},
        {"-", nullptr, "fr-fr", "C", "-", "-"},
        {"", nullptr, "fr-fr", "de_DE", "-", "de-de"},
        {"../../../etc/passwd", nullptr, nullptr, "C", "-", "-"},
        {"de-de/../x", nullptr, nullptr, "C", "-", "-"},
        {nullptr, nullptr, "--", "C", "-", "-"},
    };
    for (const TCase& c : cases) {
        test::TAppSandbox box; // a fresh registry for each row
        // Each sandbox has a program folder of its own, so the language files are copied again.
        fs::copy(kSourceDir / "data/lang", fs::path(box.ProgramDir()) / "lang");
        box.Keep("LC_ALL", c.locale);
        // Null writes no value at all, which is not the same as writing an empty one.
        if (c.user) Store(HKEY_CURRENT_USER, "\\General", "Language", c.user);
        if (c.machine) Store(HKEY_LOCAL_MACHINE, "\\General", "Language", c.machine);
        if (c.setup) Store(HKEY_LOCAL_MACHINE, "", "ReferSetupLanguage", c.setup);
        EXPECT_EQ(Choose(), c.choice) << (c.user ? c.user : "(none)") << " " << c.locale;
        EXPECT_EQ(App().kvlang, c.kvlang) << (c.user ? c.user : "(none)") << " " << c.locale;
    }
}

// Nothing is stored here, so the locale alone decides. Encoding and modifier are ignored, as
// fr_BE@euro gives fr-fr. Swiss German becomes de-de, while es_AR keeps its region.
TEST_F(QXStringsTest, LocaleTableRowsAndMissingFiles) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // locale, short code (after the file check), kvlang
        {"de_CH.UTF-8", "G", "de-de"}, {"es_AR", "", "es-ar"}, {"ja_JP.UTF-8", "", "-"},
        {"it_CH", "", "it-it"},        {"en_US", "", "-"},     {"fr_BE@euro", "", "fr-fr"}};
    for (const auto& [locale, shortCode, kvlang] : cases) {
        fBox.Keep("LC_ALL", locale);
        EXPECT_EQ(Choose(), "-") << locale;
        EXPECT_EQ(App().usedlanguage, shortCode) << locale;
        EXPECT_EQ(App().kvlang, kvlang) << locale;
        EXPECT_TRUE(Languages().setauto);
    }
    // Windows language identifiers as four hex digits; a locale without a region gets the main
    // one, and C counts as US English.
    EXPECT_EQ(LocaleLanguageId("es_AR.UTF-8"), "2c0a");
    EXPECT_EQ(LocaleLanguageId("de"), "0407");
    EXPECT_EQ(LocaleLanguageId("C"), "0409");
}

// A text without a translation comes back as itself, but still passes the filter that fills in
// %APPNAME%.
TEST_F(QXStringsTest, LookupFallsBackToEnglishAndIsFiltered) {
    Store(HKEY_CURRENT_USER, "\\General", "Language", "de-de");
    Choose();
    EXPECT_EQ(LoadResString("ZIP Scripts"), "ZIP-Skripte");
    EXPECT_EQ(LoadResString("Kavelin Zip Script not available."), "Kavelin Zip Script ist nicht verfügbar.");
    EXPECT_EQ(LoadResString("A text no file knows"), "A text no file knows");
    EXPECT_EQ(LoadResString("No file knows %APPNAME%"), "No file knows Kavelin ZIP");
    // The list shows both shipped files by their native names.
    ASSERT_EQ(Languages().nrlanguages, 2);
    // The count asserted above keeps these indexes inside the list.
    EXPECT_EQ(Languages().planguage[0].name, "Deutsch (Deutschland)");
    EXPECT_EQ(Languages().planguage[0].code, "de-de");
    EXPECT_EQ(Languages().planguage[1].code, "en-us");
}

TEST_F(QXStringsTest, PostFilterTable) {
    Store(HKEY_CURRENT_USER, "\\General", "Language", "de-de");
    Choose();
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // looked-up text, default text, result
        {"Copyright 2009-2014", "", "Copyright 2015-2015"},
        {"Since 2008", "", "Since 2008"},
        {"Tamberlin 2012 Tools", "", "Kavelin ZIP Tools"},
        {"About Tamberlin", "", "About Kavelin ZIP"},
        {"%APPNAME% Help", "", "Kavelin ZIP Help"},
        {"Kavelin ZIP Backup 2013", "", "Kavelin ZIP-Skripte"},
        {"Kavelin ZIP Backups", "", "Kavelin ZIP-Skriptes"},
        {"Scriptss", "", "Scripts"},
        {"Encryption Suite 2011 and Cloud 2010", "", "Encryption Suite and Cloud"},
        {"", "English %APPNAME% 2014", "English Kavelin ZIP 2015"}};
    // Calls the filter directly, without a lookup. The default text goes before the looked-up
    // text, the reverse of the table's order.
    for (const auto& [text, def, result] : cases)
        EXPECT_EQ(interceptor("k", def, text, 0), result) << text;
}

TEST_F(QXStringsTest, AnEmptyTranslationShowsTheFilteredEnglishText) {
    const fs::path file = fs::path(fBox.ProgramDir()) / "lang/kvzip-xx-yy.kavlang";
    std::ofstream(file) << "[language]\nLanguageID=xx-yy\nEnglishName=Test\nEnglishSubName=T\n[strings]\n"
                           "pas.resourcestring.About %APPNAME%\t\n"
                           "pas.resourcestring.Tab\\there\tT\\tab\\\\\n";
    std::ofstream(fs::path(fBox.ProgramDir()) / "lang/kvzip-none.kavlang")
        << "[language]\nNativeName=Nobody\n";
    // The temporary streams above close at the end of their statements, so both files are complete
    // before Choose reads them.
    Store(HKEY_CURRENT_USER, "\\General", "Language", "xx-yy");
    EXPECT_EQ(Choose(), "xx-yy");
    EXPECT_EQ(LoadResString("About %APPNAME%"), "About Kavelin ZIP");
    // The file holds a backslash and a letter t where the key and the text have a tab, and two
    // backslashes where the text has one.
    EXPECT_EQ(LoadResString("Tab\there"), "T\tab\\");
    EXPECT_EQ(Languages().nrlanguages, 3); // the file without a code is left out
    // With no NativeName, the name is put together from EnglishName and EnglishSubName.
    EXPECT_EQ(Languages().planguage[2].name, "Test (T)");
}

// Every text the program looks up has a German translation, and both files hold the same keys.
TEST(LanguageFilesTest, GermanFileCoversEveryTextOfTheProgram) {
    // A key runs up to the first real tab; lines before [strings] are ignored.
    auto keys = [](const fs::path& file) {
        std::set<std::string> out;
        std::ifstream in(file);
        std::string line;
        bool strings = false;
        while (std::getline(in, line)) {
            if (line == "[strings]")
                strings = true;
            else if (strings && line.starts_with("pas.resourcestring."))
                out.insert(line.substr(0, line.find('\t')));
        }
        return out;
    };
    const auto de = keys(kSourceDir / "data/lang/kvzip-de-de.kavlang");
    const auto en = keys(kSourceDir / "data/lang/kvzip-en-us.kavlang");
    EXPECT_EQ(de, en);

    // A call's text may be split into adjacent literals.
    const QRegularExpression call(R"re((?:LoadResString|Tr)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    // The pattern above captures the whole run of literals, this one the inside of each; an
    // escaped quote does not end it.
    const QRegularExpression piece(R"re("((?:[^"\\]|\\.)*)")re");
    int found = 0;
    for (const char* dir : {"app", "app/windows"}) {
        // Iterating a missing folder would throw. The iteration does not descend, so app/windows
        // is listed separately.
        if (!fs::exists(kSourceDir / dir)) continue;
        for (const auto& entry : fs::directory_iterator(kSourceDir / dir)) {
            if (entry.path().extension() != ".cpp") continue;
            const QString text = QString::fromStdString(test::ReadWholeFile(entry.path()));
            auto it = call.globalMatch(text);
            while (it.hasNext()) {
                QString english;
                auto pieces = piece.globalMatch(it.next().captured(1));
                while (pieces.hasNext())
                    english += pieces.next().captured(1);
                // Other escapes stay as written, since the language files hold keys in escaped
                // form.
                english.replace("\\\"", "\"");
                ++found;
                EXPECT_TRUE(de.count("pas.resourcestring." + english.toStdString()))
                    << entry.path().filename() << ": " << english.toStdString();
            }
        }
    }
    // Guards against a pattern that matches nothing and so checks nothing.
    EXPECT_GT(found, 4);
}

} // namespace
} // namespace kv
