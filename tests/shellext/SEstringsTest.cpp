#include "shellext/SEstrings.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/KavLang2Library.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

TEST(SEstringsTest, TheFilter) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Tamberlin 2009", "", "Kavelin ZIP"},
        {"Tamberlin 2008", "", "Kavelin ZIP 2008"},
        {"%APPNAME% 2010", "", "Kavelin ZIP 2010"},
        {"2006, 2007, 2011, 2012, 2013", "", "2014, 2014, 2014, 2014, 2014"},
        {"Open with &Tamberlin", "", "Open with &Kavelin ZIP"},
        {"Open with &Tamberlin", "Mit &Tamberlin öffnen", "Mit &Kavelin ZIP öffnen"},
    };
    for (const auto& [english, translated, expected] : cases)
        EXPECT_EQ(TranslationInterceptor("k", english, translated, 0), expected) << english;
}

struct TLanguageCase {
    const char* name;
    std::optional<std::string> user;    // General\Language of the user's hive
    std::optional<std::string> machine; // ... of the machine's hive
    std::optional<std::string> setup;   // ReferSetupLanguage
    const char* locale;                 // LC_ALL
    std::string code;
    bool found;
};

TEST(SEstringsTest, TheLanguageChoice) {
    const TLanguageCase cases[] = {
        {"machine wins", "de-de", "fr-fr", std::nullopt, "en_US.UTF-8", "fr-fr", true},
        {"user only", "de-de", std::nullopt, "fr-fr", "en_US.UTF-8", "de-de", true},
        {"setup", std::nullopt, std::nullopt, "de-de", "en_US.UTF-8", "de-de", true},
        {"automatic es-es", std::nullopt, std::nullopt, std::nullopt, "es_ES.UTF-8", "es-es", true},
        {"automatic es-ar", std::nullopt, std::nullopt, std::nullopt, "es_AR.UTF-8", "es-ar", true},
        {"automatic English", std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", "-", false},
        {"automatic C", std::nullopt, std::nullopt, std::nullopt, "C", "-", false},
        {"automatic Japanese", std::nullopt, std::nullopt, std::nullopt, "ja_JP.UTF-8", "-", true},
        {"automatic Chinese", std::nullopt, std::nullopt, std::nullopt, "zh_SG.UTF-8", "zh-cn", true},
        {"user autodetect over setup", "-", std::nullopt, "de-de", "fr_CH.UTF-8", "fr-fr", true},
        {"empty text", "", std::nullopt, std::nullopt, "de_DE.UTF-8", "", false},
    };
    for (const TLanguageCase& c : cases) {
        test::TShellSandbox box;
        test::TEnvVar lcAll("LC_ALL", std::string(c.locale));
        if (c.user) test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("Language", *c.user);
        if (c.machine)
            test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "General").WriteString("Language", *c.machine);
        if (c.setup)
            test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "").WriteString("ReferSetupLanguage", *c.setup);
        const TLanguageChoice choice = ChooseLanguage("/module/");
        EXPECT_EQ(choice.Code, c.code) << c.name;
        EXPECT_EQ(choice.Found, c.found) << c.name;
        EXPECT_EQ(choice.BaseFolder, "/module/") << c.name;
    }
}

TEST(SEstringsTest, TheLocaleTableLetsLaterRowsWin) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"0c0a", "es-es", true}, {"2c0a", "es-ar", true}, {"0409", "-", false},    {"0411", "-", true},
        {"0421", "-", true},     {"0810", "it-it", true}, {"0c04", "zh-cn", true}, {"0412", "-", false},
    };
    for (const auto& [id, expected, found] : cases) {
        std::string code;
        EXPECT_EQ(LanguageForLocale(id, code), found) << id;
        EXPECT_EQ(code, expected) << id;
    }
}

TEST(SEstringsTest, TheProgramFolderComesFromTheRegistry) {
    test::TShellSandbox box;
    test::TEnvVar lcAll("LC_ALL", std::string("de_DE.UTF-8"));
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", "/user/kvzip/kvzip");
    EXPECT_EQ(ChooseLanguage("/module/").BaseFolder, "/user/kvzip/");
    test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "General").WriteString("DirectoryEZ", "/opt/kvzip/kvzip");
    EXPECT_EQ(ChooseLanguage("/module/").BaseFolder, "/opt/kvzip/");
    // A value of the wrong kind counts as missing.
    test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "General").WriteInteger("DirectoryEZ", 3);
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteInteger("Language", 1);
    const TLanguageChoice choice = ChooseLanguage("/module/");
    EXPECT_EQ(choice.BaseFolder, "/user/kvzip/");
    EXPECT_EQ(choice.Code, "de-de");
}

// The language files of a program folder, and the open entry's caption built from them.
TEST(SEstringsTest, CaptionsComeFromTheChosenLanguageFile) {
    struct TCase {
        const char* name;
        const char* locale;
        const char* openWith; // the German file's text; null: the key is missing
        const char* expected;
    };
    const TCase cases[] = {
        {"German", "de_DE.UTF-8", "Mit &Tamberlin 2009 öffnen", "Mit &Kavelin ZIP öffnen"},
        {"empty translation", "de_DE.UTF-8", "", "Open with &Kavelin ZIP"},
        {"missing key", "de_DE.UTF-8", nullptr, "Open with &Kavelin ZIP"},
        {"English", "en_US.UTF-8", "Mit &Tamberlin öffnen", "Open with &Kavelin ZIP"},
    };
    for (const TCase& c : cases) {
        test::TShellSandbox box;
        test::TEnvVar lcAll("LC_ALL", std::string(c.locale));
        KAV_LANG2_reset();
        std::string file =
            "[language]\nLanguageID=de-de\n[strings]\npas.resourcestring.Extract H&ere\tHi&er entpacken\n";
        if (c.openWith) file += std::string("pas.resourcestring.Open with &Tamberlin\t") + c.openWith + "\n";
        box.Temp().WriteFile("program/lang/kvzse-de-de.kavlang", file);
        SelectLanguage(box.Path("program/"));
        EXPECT_EQ(BuildOpenWithCaption(), c.expected) << c.name;
        EXPECT_EQ(LoadResString(sExtractHere),
                  std::string(c.locale).starts_with("de") ? "Hi&er entpacken" : "Extract H&ere")
            << c.name;
    }
    KAV_LANG2_reset();
}

// The shipped files: every menu text has its German form.
TEST(SEstringsTest, TheShippedGermanFileTranslatesTheMenu) {
    test::TShellSandbox box;
    test::TEnvVar lcAll("LC_ALL", std::string("de_AT.UTF-8"));
    KAV_LANG2_reset();
    SelectLanguage(std::string(KV_BUILD_PROGRAM_DIR) + "/");
    EXPECT_EQ(BuildOpenWithCaption(), "Mit &Kavelin ZIP öffnen");
    for (const char* text : {sCompressTo, sCompressToMenu, sExtractHere, sExtractToFolder, sExtractTo,
                             sBatchZip, sConvert, sCompressEmailOptions, sCompressEmail, sEncrypt,
                             sSendToCloud, sAddToBackup, sConfigureClouds, sCompressWithOptions, sNewBackup})
        EXPECT_NE(LoadResString(text), text) << text;
    KAV_LANG2_reset();
}

} // namespace
} // namespace kv::shellext
