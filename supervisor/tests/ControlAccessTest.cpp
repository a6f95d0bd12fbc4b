/*
 * Unit tests for the control credential checks and the timing logger. A table pairs configured
 * user and password values with submitted forms, and each row drives IsAuthorizedRequest,
 * HasHalfControlCredentials and IsConfiguredPair. A log capture then checks the single record that
 * a ScopedTimer writes when its block ends.
 */
#include "supervisor/ControlAccess.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace NsSupervisor;

namespace {

struct AccessCase {
    const char* name;
    std::string user;
    std::string password;
    std::map<std::string, std::string> form;
    bool authorised;
};

TEST(ControlAccessTest, OnlyTheConfiguredPairIsAuthorised)
{
    // Only an exact match, with both configured values non-empty, authorises; empty configuration
    // refuses even an empty submitted pair.
    const AccessCase cases[] = {
        {"exact pair", "ops", "secret", {{"username", "ops"}, {"password", "secret"}}, true},
        {"no password parameter", "ops", "secret", {{"username", "ops"}}, false},
        {"wrong password", "ops", "secret", {{"username", "ops"}, {"password", "secreT"}}, false},
        {"longer password", "ops", "secret", {{"username", "ops"}, {"password", "secret1"}}, false},
        {"shorter password", "ops", "secret", {{"username", "ops"}, {"password", "secre"}}, false},
        {"empty password given", "ops", "secret", {{"username", "ops"}, {"password", ""}}, false},
        {"nothing configured, empty pair", "", "", {{"username", ""}, {"password", ""}}, false},
        {"user only configured", "ops", "", {{"username", "ops"}, {"password", ""}}, false},
        {"password only configured", "", "secret", {{"username", ""}, {"password", "secret"}}, false},
    };
    for (const auto& c : cases) {
        MasterConfig config;
        config.szUserName = c.user;
        config.szPassword = c.password;
        EXPECT_EQ(IsAuthorizedRequest(c.form, config), c.authorised) << c.name;
        // Half credentials means exactly one side is empty: "ops" with "" is true, while both set
        // or both empty is false.
        EXPECT_EQ(HasHalfControlCredentials(config), c.user.empty() != c.password.empty()) << c.name;
        // IsConfiguredPair needs both values, so it is only checked when the form carries a
        // password.
        if (c.form.count("password") != 0) {
            EXPECT_EQ(IsConfiguredPair(c.form.at("username"), c.form.at("password"), config), c.authorised) << c.name;
        }
    }
}

TEST(ControlAccessTest, ScopedTimerLogsItsName)
{
    NsTest::ScopedLogCapture log(1);
    {
        // The timer writes its record when this inner block closes, which is why exactly one
        // record exists afterwards.
        ScopedTimer timer("healthCheck");
    }
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, 1);
    // rfind at position 0 tests for the prefix; the duration in between is not checked, only the
    // "ms" ending.
    EXPECT_EQ(records[0].message.rfind("healthCheck took ", 0), 0u);
    EXPECT_EQ(records[0].message.substr(records[0].message.size() - 2), "ms");
}

} // namespace
