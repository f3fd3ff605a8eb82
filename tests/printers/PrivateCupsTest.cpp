// The private scheduler itself: its queues print, it cleans up after itself,
// and code in the process follows it from one scheduler to the next.

#include "printers/CupsSpooler.h"
#include "support/PrivateCups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string ReadAll(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> FilesIn(const std::string& strDir)
{
    std::vector<std::string> vecNames;
    if (DIR* dir = opendir(strDir.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                vecNames.push_back(entry->d_name);
        closedir(dir);
    }
    return vecNames;
}

TEST(PrivateCups, QueuesReceiveWhatIsPrinted)
{
    PrivateCups cups;
    ASSERT_TRUE(cups.Start()) << cups.LastError();
    std::string strDoc = cups.Dir() + "/doc.txt";
    std::ofstream(strDoc) << "hello\n";

    std::string strOut = cups.Dir() + "/file.out";
    ASSERT_TRUE(cups.AddFileQueue("File", strOut)) << cups.LastError();
    ASSERT_GT(cups.SubmitJob("File", strDoc), 0) << cups.LastError();
    ASSERT_TRUE(cups.WaitQueueEmpty("File")) << cups.ErrorLogTail();
    EXPECT_EQ(ReadAll(strOut).rfind("%PDF", 0), 0u) << cups.ErrorLogTail();

    ASSERT_TRUE(cups.AddIppEverywhereQueue("Eve")) << cups.LastError();
    std::string strSpool = cups.IppEverywhereSpoolDir("Eve");
    ASSERT_FALSE(strSpool.empty());
    ASSERT_GT(cups.SubmitJob("Eve", strDoc), 0) << cups.LastError();
    // The IPP backend polls for the end of the job, which takes seconds.
    ASSERT_TRUE(cups.WaitQueueEmpty("Eve", 60000)) << cups.ErrorLogTail();
    EXPECT_FALSE(FilesIn(strSpool).empty()) << cups.ErrorLogTail();

    // A relative output path would land wherever the scheduler runs.
    EXPECT_FALSE(cups.AddFileQueue("Relative", "out.pdf"));
}

TEST(PrivateCups, StopRemovesEverythingAndRestoresTheEnvironment)
{
    setenv("CUPS_SERVER", "/nonexistent/tollivar.sock", 1);
    setenv("LPDEST", "SomeonesPrinter", 1);
    std::string strDir;
    {
        PrivateCups cups;
        ASSERT_TRUE(cups.Start()) << cups.LastError();
        strDir = cups.Dir();
        EXPECT_EQ(std::string(getenv("CUPS_SERVER")), cups.Server());
        EXPECT_EQ(getenv("LPDEST"), nullptr);
        ASSERT_TRUE(cups.AddIppEverywhereQueue("Eve")) << cups.LastError();

        PrivateCups second;
        EXPECT_FALSE(second.Start());
    }
    struct stat st{};
    EXPECT_NE(stat(strDir.c_str(), &st), 0);
    EXPECT_EQ(std::string(getenv("CUPS_SERVER")), "/nonexistent/tollivar.sock");
    EXPECT_EQ(std::string(getenv("LPDEST")), "SomeonesPrinter");
    unsetenv("CUPS_SERVER");
    unsetenv("LPDEST");
}

TEST(PrivateCups, LibcupsFollowsToTheNextScheduler)
{
    CCupsSpooler spooler;
    {
        PrivateCups cups;
        ASSERT_TRUE(cups.Start()) << cups.LastError();
        ASSERT_TRUE(cups.AddFileQueue("First", cups.Dir() + "/first.out"));
        EXPECT_EQ(spooler.EnumPrinterNames(), std::vector<std::string>{"First"});
    }
    PrivateCups cups;
    ASSERT_TRUE(cups.Start()) << cups.LastError();
    ASSERT_TRUE(cups.AddFileQueue("Second", cups.Dir() + "/second.out"));
    EXPECT_EQ(spooler.EnumPrinterNames(), std::vector<std::string>{"Second"});
}

}  // namespace
