// Localised texts from the message catalogue and the error texts stored for the console.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "oste_i18n.h"
#include "sched_fixture.h"
#include "test_dir.h"

namespace {

// Looks up texts in a small catalogue written to a temporary directory, then stores such texts for
// an agent and reads them back from the database. The catalogue is loaded before each test and
// released after it, so no test depends on another's texts.
class UpgradeText : public ::testing::Test {
protected:
    TestDir tmp{"sched_i18n_"};
    std::string dir = tmp.path();
    void SetUp() override
    {
        tmp.write("i18n.ini", "[i18n]\nlanguage = en_US\n");
        tmp.write("upgrade_en_US.json", R"j({"UPD_TIMEOUT": "Upgrade timed out (\u8d85\u65f6)", "EMPTY": ""})j");
        ASSERT_EQ(I18N_RET_OK, oste_i18n_init((dir + "/i18n.ini").c_str(), OSTE_I18N_DEV_MANAGER, 0));
        ASSERT_EQ(I18N_RET_OK, oste_i18n_load((dir + "/upgrade").c_str()));
    }
    void TearDown() override { oste_i18n_uninit(); }
};

TEST_F(UpgradeText, CatalogueTextOrDefault)
{
    EXPECT_EQ("Upgrade timed out (\xe8\xb6\x85\xe6\x97\xb6)", oste_i18n_get_utf8_2("UPD_TIMEOUT", "dflt"));
    // A key with an empty text counts as found, so the default is not used.
    EXPECT_EQ("", oste_i18n_get_utf8_2("EMPTY", "dflt"));
    EXPECT_EQ("dflt", oste_i18n_get_utf8_2("NO_SUCH_KEY", "dflt"));
    EXPECT_EQ("", oste_i18n_get_utf8_2("NO_SUCH_KEY", nullptr));
    EXPECT_EQ("dflt", oste_i18n_get_utf8_2(nullptr, "dflt"));

    // TearDown calls this again, so a repeated uninit must be harmless.
    oste_i18n_uninit();  // no catalogue at all
    EXPECT_EQ("dflt", oste_i18n_get_utf8_2("UPD_TIMEOUT", "dflt"));
}

TEST_F(UpgradeText, ErrorTextStoredUnderItsKey)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(301, UPGRADE_STATE_ING);

    LogCapture cap;
    set_upd_err_msg(301, "ioc_error_msg", oste_i18n_get_utf8_2("UPD_TIMEOUT", "").c_str());
    EXPECT_EQ("Upgrade timed out (\xe8\xb6\x85\xe6\x97\xb6)", store.text(301, "ioc_error_msg"));
    EXPECT_TRUE(cap.contains("set error_msg Upgrade timed out"));

    set_upd_err_msg(301, "ioc_error_msg", "");  // an empty text clears the console's message
    EXPECT_EQ("", store.text(301, "ioc_error_msg"));

    set_upd_err_msg(301, "error_msg", nullptr);
    set_upd_err_msg(301, nullptr, "x");
    // One entry for the null value, one for the null key.
    EXPECT_EQ(2, cap.count_level(1));
    EXPECT_TRUE(cap.contains("param invalid, key: error_msg, val: (null)"));
    EXPECT_EQ("<missing>", store.text(301, "error_msg"));
}

}  // namespace
