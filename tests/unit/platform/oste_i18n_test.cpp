// The message catalogue: language from the configuration, texts by key.
#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

using Catalogue = TempDir;

// Takes the catalogue through its required order (init from a configuration file, load by path
// prefix, lookup, uninit) and checks the answers to calls made too early and to bad input.
TEST_F(Catalogue, LoadsLanguageFromConfiguration)
{
    std::string conf = write("config/i18n.ini", "[i18n]\nlanguage = zh_CN\n");
    write("lang/upgrade/upgrade_zh_CN.json",
          "{\"UPD_TIMEOUT\": \"\xe5\x8d\x87\xe7\xba\xa7\xe8\xb6\x85\xe6\x97\xb6\", \"N\": 5}");
    // A second language lies beside the configured one, so a load that ignored zh_CN would show up
    // as the English text below.
    write("lang/upgrade/upgrade_en_US.json", "{\"UPD_TIMEOUT\": \"Upgrade timed out\"}");
    std::string prefix = dir_ + "/lang/upgrade/upgrade";

    EXPECT_EQ(oste_i18n_get_str("UPD_TIMEOUT"), nullptr);  // not initialised: no crash
    EXPECT_EQ(oste_i18n_load(prefix.c_str()), I18N_RET_STATE);
    ASSERT_EQ(oste_i18n_init(conf.c_str(), OSTE_I18N_DEV_MANAGER, 0), I18N_RET_OK);
    ASSERT_EQ(oste_i18n_load(prefix.c_str()), I18N_RET_OK);
    oste_i18n_str* e = oste_i18n_get_str("UPD_TIMEOUT");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(oste_i18n_get_utf8(e), "\xe5\x8d\x87\xe7\xba\xa7\xe8\xb6\x85\xe6\x97\xb6");
    // The caller releases each text it was given; a null one is accepted too, as checked below.
    oste_i18n_str_free(e);
    EXPECT_EQ(oste_i18n_get_str("N"), nullptr);  // not a text
    EXPECT_EQ(oste_i18n_get_str("NOPE"), nullptr);
    EXPECT_EQ(oste_i18n_get_utf8(nullptr), nullptr);
    oste_i18n_str_free(nullptr);

    EXPECT_EQ(oste_i18n_load((dir_ + "/lang/upgrade/missing").c_str()), I18N_RET_LOAD);
    e = oste_i18n_get_str("UPD_TIMEOUT");  // a failed load keeps the loaded catalogue
    EXPECT_NE(e, nullptr);
    oste_i18n_str_free(e);

    oste_i18n_uninit();
    EXPECT_EQ(oste_i18n_get_str("UPD_TIMEOUT"), nullptr);
}

TEST_F(Catalogue, BadConfigurationFailsInit)
{
    EXPECT_LT(oste_i18n_init((dir_ + "/missing.ini").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    EXPECT_LT(oste_i18n_init(write("nokey.ini", "[i18n]\nlang = en_US\n").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    EXPECT_LT(oste_i18n_init(write("empty.ini", "[i18n]\nlanguage =\n").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    // None of the three failed inits leaves the module initialised, so load still answers with the
    // state error.
    EXPECT_EQ(oste_i18n_load((dir_ + "/x").c_str()), I18N_RET_STATE);
    std::string conf = write("i18n.ini", "[i18n]\nlanguage = en_US\n");
    ASSERT_EQ(oste_i18n_init(conf.c_str(), OSTE_I18N_DEV_MANAGER, 0), I18N_RET_OK);
    write("arr_en_US.json", "[1, 2]");  // a catalogue must be an object
    // Prefix "arr" and language en_US name the file just written, so the load fails on its
    // content, not because the file is absent.
    EXPECT_EQ(oste_i18n_load((dir_ + "/arr").c_str()), I18N_RET_LOAD);
}

}  // namespace
