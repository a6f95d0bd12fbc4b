// The program folder, absolute folders and folder creation.

#include "platform/Folders.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

// The folder is absolute and ends in '/', so names can be appended to it directly, as
// MakeAbsoluteFolder's results below show.
TEST(Folders, ModuleFolderIsThisProgramsFolder)
{
    const std::string folder = GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(IsDirectory(folder));
}

// A single component under the root has "/" as its parent, and a bare name has an empty parent.
TEST(Folders, ParentFolderTable)
{
    EXPECT_EQ(GetParentFolder("/a/b/c"), "/a/b");
    EXPECT_EQ(GetParentFolder("/a"), "/");
    EXPECT_EQ(GetParentFolder("a/b"), "a");
    EXPECT_EQ(GetParentFolder("name"), "");
}

// Relative folders resolve against the program folder, "." and ".." collapse, and every result
// ends in '/'. An empty folder gives the program folder itself.
TEST(Folders, MakeAbsoluteFolderTable)
{
    const std::string program = GetModuleFolder();
    EXPECT_EQ(MakeAbsoluteFolder("logs"), program + "logs/");
    EXPECT_EQ(MakeAbsoluteFolder("logs/"), program + "logs/");
    EXPECT_EQ(MakeAbsoluteFolder("./a/../logs"), program + "logs/");
    EXPECT_EQ(MakeAbsoluteFolder("/data"), "/data/");
    EXPECT_EQ(MakeAbsoluteFolder("/data/"), "/data/");
    EXPECT_EQ(MakeAbsoluteFolder(""), program);
}

TEST(Folders, CreateFoldersWithParents)
{
    NsTest::TempDir temp;
    const std::string deep = temp / "a/b/c/";
    EXPECT_TRUE(CreateFolders(deep, true));
    EXPECT_TRUE(IsDirectory(temp / "a/b/c"));
    EXPECT_TRUE(CreateFolders(deep, true)); // again: it exists
    struct stat status {};
    ASSERT_EQ(::stat((temp / "a").c_str(), &status), 0);
    // The low three mode bits are 0: created folders give others no read, write or search access.
    EXPECT_EQ(status.st_mode & 07, 0u);
}

TEST(Folders, CreateFoldersFailures)
{
    NsTest::TempDir temp;
    // An empty path, a missing parent when parents aren't made, a file on the path, and a folder
    // that can't be created under /proc all return false.
    EXPECT_FALSE(CreateFolders("", true));
    EXPECT_FALSE(CreateFolders(temp / "x/y", false)); // no parents made
    std::ofstream(temp / "file") << "x";
    EXPECT_FALSE(CreateFolders(temp / "file", true)); // a file in the way
    EXPECT_FALSE(CreateFolders(temp / "file/sub", true));
    EXPECT_FALSE(CreateFolders("/proc/calvane-cannot-be-made/x", true));
}
