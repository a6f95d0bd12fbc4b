/*
 * Checks the systemd unit text that InstallService writes into the folder named by
 * CALVANE_UNIT_DIR and that BuildServiceUnit returns. Each test gets its own temporary folder,
 * which is set in the environment before the test and removed after it, so installs never touch a
 * real unit directory. The install test runs systemd-analyze on the written unit. It then expects
 * a second install over the existing unit and a second uninstall both to fail.
 */
#include "supervisor/ServiceUnit.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace NsSupervisor;

namespace {

class ServiceUnitTest : public testing::Test {
protected:
    ServiceUnitTest()
    {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array; its
        // result is copied into m_folder before the array goes out of scope.
        char pattern[] = "/tmp/calvane-units-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("CALVANE_UNIT_DIR", m_folder.c_str(), 1);
    }
    ~ServiceUnitTest() override
    {
        ::unsetenv("CALVANE_UNIT_DIR");
        fs::remove_all(m_folder);
    }
    std::string m_folder;
};

std::string readFile(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(ServiceUnitTest, InstallWritesAUnitThatSystemdAccepts)
{
    // A program with a blank in its path, which must stay one quoted argument.
    const fs::path program = fs::path(m_folder) / "bin dir" / "CalvaneMaster";
    fs::create_directories(program.parent_path());
    // Copying /bin/true puts a real executable at a path that has a blank in it.
    fs::copy_file("/bin/true", program);

    ASSERT_TRUE(InstallService(program.string()));
    const fs::path unit = fs::path(m_folder) / kServiceUnitName;
    const std::string text = readFile(unit);
    EXPECT_NE(text.find("Description=Bridge for Orvenna RTMP and WebSockets\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"" + program.string() + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("KillMode=process\n"), std::string::npos);
    EXPECT_NE(text.find("NoNewPrivileges=yes\n"), std::string::npos);
    // No " -b" may appear: the program is started with no options after its quoted path.
    EXPECT_EQ(text.find(" -b"), std::string::npos);
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // Output goes to a file, so a failing check prints systemd-analyze's messages alongside the
    // exit status.
    const std::string verify = "systemd-analyze verify --man=no '" + unit.string() + "' > '" + m_folder +
                               "/verify.txt' 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << readFile(m_folder + "/verify.txt");

    EXPECT_FALSE(InstallService(program.string())) << "an existing unit is left alone";
    ASSERT_TRUE(UninstallService());
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(UninstallService());
}

TEST_F(ServiceUnitTest, ExecStartQuotingKeepsSpecialCharactersLiteral)
{
    const std::string text = BuildServiceUnit("/opt/a\"b\\c%d$e/CalvaneMaster");
    // The quote and the backslash each gain a backslash, % doubles to %% and $ to $$, so systemd
    // keeps them literal instead of expanding them; for example a"b becomes a\"b.
    EXPECT_NE(text.find("ExecStart=\"/opt/a\\\"b\\\\c%%d$$e/CalvaneMaster\"\n"), std::string::npos);
}

} // namespace
