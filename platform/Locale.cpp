#include "platform/Locale.h"

#include <cstdlib>
#include <map>

namespace kv {

std::string UserLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "C";
}

std::string LocaleLanguageId(const std::string& localeName) {
    static const std::map<std::string, std::string> kIds = {
        {"de_de", "0407"}, {"de_ch", "0807"}, {"de_at", "0c07"}, {"de_lu", "1007"}, {"de_li", "1407"},
        {"fr_fr", "040c"}, {"fr_be", "080c"}, {"fr_ca", "0c0c"}, {"fr_ch", "100c"}, {"fr_lu", "140c"},
        {"hr_hr", "041a"}, {"fi_fi", "040b"}, {"uk_ua", "0422"}, {"pl_pl", "0415"}, {"ja_jp", "0411"},
        {"ko_kr", "0412"}, {"nl_nl", "0413"}, {"nl_be", "0813"}, {"it_it", "0410"}, {"it_ch", "0810"},
        {"da_dk", "0406"}, {"cs_cz", "0405"}, {"id_id", "0421"}, {"ru_ru", "0419"}, {"sk_sk", "041b"},
        {"zh_tw", "0404"}, {"zh_cn", "0804"}, {"zh_hk", "0c04"}, {"zh_sg", "1004"}, {"pt_br", "0416"},
        {"pt_pt", "0816"}, {"bg_bg", "0402"}, {"es_es", "0c0a"}, {"es_mx", "080a"}, {"es_ar", "2c0a"},
        {"hu_hu", "040e"}, {"el_gr", "0408"}, {"nb_no", "0414"}, {"nn_no", "0814"}, {"sr_rs", "0c1a"},
        {"sv_se", "041d"}, {"sv_fi", "081d"}, {"tr_tr", "041f"}, {"he_il", "040d"}, {"be_by", "0423"},
        {"en_us", "0409"}, {"en_gb", "0809"}};
    static const std::map<std::string, std::string> kPrimary = {
        {"de", "0407"}, {"fr", "040c"}, {"hr", "041a"}, {"fi", "040b"}, {"uk", "0422"}, {"pl", "0415"},
        {"ja", "0411"}, {"ko", "0412"}, {"nl", "0413"}, {"it", "0410"}, {"da", "0406"}, {"cs", "0405"},
        {"id", "0421"}, {"ru", "0419"}, {"sk", "041b"}, {"zh", "0804"}, {"pt", "0816"}, {"bg", "0402"},
        {"es", "0c0a"}, {"hu", "040e"}, {"el", "0408"}, {"nb", "0414"}, {"nn", "0814"}, {"no", "0414"},
        {"sr", "0c1a"}, {"sv", "041d"}, {"tr", "041f"}, {"he", "040d"}, {"be", "0423"}, {"en", "0409"}};
    std::string name = localeName.substr(0, localeName.find_first_of(".@"));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (const auto it = kIds.find(name); it != kIds.end()) return it->second;
    if (const auto it = kPrimary.find(name.substr(0, name.find('_'))); it != kPrimary.end())
        return it->second;
    return "0409";
}

} // namespace kv
