// The built executable in its service role, started and stopped the way
// systemd does it, answering commands over real connections.

#include "app/RunModes.h"
#include "protocol/ResourcePacker.h"
#include "support/Fakes.h"
#include "support/PrivateCups.h"
#include "task/MemMapFile.h"
#include "task/TollivarTask.h"
#include "tests/app/ServiceProcess.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <fstream>
#include <sstream>

using namespace servicetest;

namespace {

// Reads a file from the source tree as raw bytes. A missing file yields an empty string, so
// callers assert the result is non-empty before comparing.
std::string ReadSource(const std::string& relative)
{
    std::ifstream in(std::string(TOLLIVAR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A ZIP archive of the given entries, deflated, as the build makes it.
std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // mkstemp replaces the trailing XXXXXX in this array with a unique name and creates the file.
    // The descriptor is closed at once because minizip reopens the file by path.
    char path[] = "/tmp/tollivar-zip-XXXXXX";
    const int fd = mkstemp(path);
    // An empty result stands for failure, and callers assert against it.
    if (fd < 0)
        return {};
    close(fd);
    // APPEND_STATUS_CREATE starts a new archive over the empty temporary file, so no earlier
    // content can leak in.
    zipFile zip = zipOpen(path, APPEND_STATUS_CREATE);
    for (const auto& [name, data] : entries) {
        // Entries get no extra fields or comment, so each local header is the fixed 30 bytes plus
        // the name. The corruption offset in the next test depends on that.
        zipOpenNewFileInZip(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    // The finished archive is read back into memory and the temporary file is removed, so the
    // caller holds only bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

TEST(ScriptArchiveTest, TargetsFindTheirEntriesAndNothingElse)
{
    std::string text;
    // The text is 200 lines long, so the deflated data runs well past the byte flipped below.
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + " of a script\n";
    const std::string archive = MakeArchive({
        {std::string(300, 'L') + ".js", "long"},  // a name longer than any target may be
        {"Brenlow.js", text},
        {"dir/Sub.js", "sub"},
        {"Empty.js", ""},
    });
    ASSERT_FALSE(archive.empty());

    // The first entry's deflated bytes with one of them changed.
    const std::string single = MakeArchive({{"Bad.js", text}});
    std::string damaged = single;
    // The 30-byte fixed local header plus the 6-byte name puts the data at offset 36. The flip
    // lands 10 bytes into it, at index 46, so the entry is still found by name but its content no
    // longer decodes to the original.
    damaged[30 + std::strlen("Bad.js") + 10] ^= 0x55;

    struct Case {
        const std::string* archive;
        std::string target;
        bool found;
        std::string content;
    };
    const std::string notZip = "this is not an archive";
    // Per these expectations, a target must start with a slash or backslash. Names match
    // regardless of letter case, and backslashes count as separators. A query suffix or a bare
    // base name does not match, "/" finds nothing, and overlong targets fail even when an entry of
    // that name exists. Damaged or non-ZIP input reports not found.
    const Case cases[] = {
        {&archive, "/Brenlow.js", true, text},
        {&archive, "/bRENLOW.JS", true, text},
        {&archive, "/dir/sub.js", true, "sub"},
        {&archive, "\\DIR\\SUB.JS", true, "sub"},
        {&archive, "/Empty.js", true, ""},
        {&archive, "Brenlow.js", false, ""},
        {&archive, "/Brenlow.js?v=2", false, ""},
        {&archive, "/Sub.js", false, ""},
        {&archive, "/", false, ""},
        {&archive, "/" + std::string(300, 'L') + ".js", false, ""},
        {&archive, "/" + std::string(258, 'L'), false, ""},
        {&single, "/Bad.js", true, text},
        {&damaged, "/Bad.js", false, ""},
        {&notZip, "/Brenlow.js", false, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.target.substr(0, 40));
        // A fresh packer per case keeps one archive's state from reaching the next case.
        CResourcePacker packer;
        packer.LoadFromBytes(*tc.archive);
        // The sentinel proves that a failed lookup leaves the output string untouched instead of
        // clearing it.
        std::string content = "untouched";
        EXPECT_EQ(packer.ExtractEntry(tc.target.c_str(), content), tc.found);
        EXPECT_TRUE(content == (tc.found ? tc.content : std::string("untouched")));
    }
}

TEST(RunModeTest, ChoosesTheModeFromNotifySocketAndArguments)
{
    struct Case {
        std::vector<const char*> args;  // without the program name
        const char* notifySocket;
        RunMode expected;
    };
    // A non-empty NOTIFY_SOCKET wins over any arguments, and an empty one counts as unset.
    // Otherwise only exactly one argument spelled "preview" in lower case selects Preview.
    // Everything else falls back to Installer.
    const Case cases[] = {
        {{}, "/run/systemd/notify", RunMode::Service},
        {{"preview"}, "/run/systemd/notify", RunMode::Service},
        {{"preview"}, nullptr, RunMode::Preview},
        {{"preview"}, "", RunMode::Preview},
        {{"Preview"}, nullptr, RunMode::Installer},
        {{"preview", "x"}, nullptr, RunMode::Installer},
        {{"--preview"}, nullptr, RunMode::Installer},
        {{}, nullptr, RunMode::Installer},
    };
    for (const Case& tc : cases) {
        // The program name is prepended so that argc and argv have the shape main receives, with
        // the arguments starting at index 1.
        std::vector<const char*> argv = {"tollivar"};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        EXPECT_EQ(ChooseRunMode(static_cast<int>(argv.size()), argv.data(), tc.notifySocket), tc.expected)
            << "args " << tc.args.size() << " notify " << (tc.notifySocket ? tc.notifySocket : "(unset)");
    }
}

TEST(RunModeTest, ServiceSettingsComeFromTheEnvironmentOnlyWhenUsable)
{
    struct Case {
        const char* port;
        const char* memmap;
        bool ok;
        int expectedPort;
        const char* expectedName;
    };
    // Unset and empty variables both give the defaults. A port must be all digits within 1 to
    // 65535. A memory map name must start with a slash and contain no other slash.
    const Case cases[] = {
        {nullptr, nullptr, true, 59418, "/TollivarMemMap"},
        {"", "", true, 59418, "/TollivarMemMap"},
        {"40001", "/TollivarTest", true, 40001, "/TollivarTest"},
        {"0", nullptr, false, 0, nullptr},
        {"65536", nullptr, false, 0, nullptr},
        {"80x", nullptr, false, 0, nullptr},
        {nullptr, "NoSlash", false, 0, nullptr},
        {nullptr, "/a/b", false, 0, nullptr},
    };
    for (const Case& tc : cases) {
        // The environment is process-wide, so every case sets or clears both variables before
        // reading. The two lines after the loop clear them again for later tests.
        tc.port ? setenv("TOLLIVAR_PORT", tc.port, 1) : unsetenv("TOLLIVAR_PORT");
        tc.memmap ? setenv("TOLLIVAR_MEMMAP", tc.memmap, 1) : unsetenv("TOLLIVAR_MEMMAP");
        ServiceSettings settings;
        std::string error;
        const bool ok = ReadServiceSettings(settings, error);
        EXPECT_EQ(ok, tc.ok) << (tc.port ? tc.port : "-") << " " << (tc.memmap ? tc.memmap : "-");
        // Fields are checked only when both sides agree the read succeeded. A failure must always
        // come with an error text.
        if (ok && tc.ok) {
            EXPECT_EQ(settings.m_nPort, tc.expectedPort);
            EXPECT_EQ(settings.m_strMemMapName, tc.expectedName);
        } else if (!ok) {
            EXPECT_FALSE(error.empty());
        }
    }
    unsetenv("TOLLIVAR_PORT");
    unsetenv("TOLLIVAR_MEMMAP");
}

TEST(ServiceTest, RunsAsANotifyServiceAnswersCommandsAndStopsOnSigterm)
{
    // A private CUPS with one file-backed queue made the default, so the service sees exactly one
    // printer, "Office".
    PrivateCups cups;
    ASSERT_TRUE(cups.Start()) << cups.LastError();
    ASSERT_TRUE(cups.AddFileQueue("Office", cups.Dir() + "/office.out")) << cups.LastError();
    ASSERT_TRUE(cups.SetDefault("Office")) << cups.LastError();

    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    // The service must report READY=1 through the notify socket before it is sent anything. Its
    // stderr is shown if it never does.
    ASSERT_TRUE(service.WaitNotify("READY=1")) << service.Stderr();
    const int port = service.Port();

    // Every answer has the same head.
    const Answer init = Exchange(port, Post("/PRINT_INIT"));
    ASSERT_TRUE(init.answered) << init.head;
    // The whole head is compared byte for byte, including header order and the absence of spaces
    // after the colons.
    EXPECT_EQ(init.head, "HTTP/1.1 200 OK\r\nConnection:close\r\nAccess-Control-Allow-Origin:*\r\n"
                         "Content-Type:text/html;charset=utf-8\r\nContent-Length:0\r\n\r\n");

    struct Command {
        std::string request;
        bool answered;
        std::string body;
    };
    // Order matters. The settings sent here, ending with PREVIEW, build the task read back from
    // the shared block below. Unanswered cases include a SET_PAPER_SIZE missing its second
    // parameter or any query, a non-POST method and a malformed request line. A key without a
    // value is still answered, and the lower-case command is answered with an empty body instead
    // of the count.
    const Command commands[] = {
        {Post("/GET_PRINTER_COUNT"), true, "1"},
        {Post("/GET_PRINTER_NAME?p1=-1"), true, "Office"},
        {Post("/GET_PRINTER_NAME?p1=0"), true, "Office"},
        {Post("/SET_PAPER_SIZE?p1=100&p2=150"), true, ""},
        {Post("/SET_PAPER_SIZE?p1=5"), false, ""},
        {Post("/SET_PAPER_SIZE"), false, ""},
        {Post("/SET_PAPER_SIZE?p1"), true, ""},
        {Post("/SET_PRINT_COPIES?p1=2"), true, ""},
        {Post("/SET_PAPER_ORIENT?p1=2"), true, ""},
        {Post("/SET_PRINT_STYLE?p1=FontName&p2=%E9%BB%91%E4%BD%93"), true, ""},
        {Post("/ADD_PRINT_TEXT?p1=10&p2=20&p3=100&p4=30&p5=A%26B%3DC%20%E4%BD%A0"), true, ""},
        {Post("/NEW_PAGE"), true, ""},
        {Post("/get_printer_count"), true, ""},
        {"OPTIONS /PRINT_INIT HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, ""},
        {"NONSENSE\r\n\r\n", false, ""},
        {Post("/PREVIEW"), true, ""},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        // Requests expected to go unanswered wait only 300 ms, which keeps the loop short while
        // still catching a stray answer.
        const Answer a = Exchange(port, c.request, c.answered ? 3000 : 300);
        EXPECT_EQ(a.answered, c.answered) << a.head;
        if (c.answered) {
            EXPECT_EQ(a.body, c.body);
        }
    }

    // The scripts come out of the archive byte for byte, whatever the letter case.
    struct Script {
        std::string target;
        std::string file;  // empty: no answer
    };
    // Script names are looked up regardless of letter case, but a query suffix, the bare root, an
    // overlong name or a parent-directory step gets no answer.
    const Script scripts[] = {
        {"/Brenlow.js", "res/Brenlow.js"},
        {"/tollivar.JS", "res/Tollivar.js"},
        {"/TOLLIVAR.JS", "res/Tollivar.js"},
        {"/Tollivar.js?v=2", ""},
        {"/", ""},
        {"/" + std::string(300, 'a'), ""},
        {"/../Tollivar.js", ""},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.target.substr(0, 40));
        const Answer a = Exchange(port, Get(s.target), s.file.empty() ? 300 : 3000);
        ASSERT_EQ(a.answered, !s.file.empty()) << a.head;
        if (a.answered) {
            // The expected bytes come from res/ in the source tree, so this proves the served
            // script equals that file exactly.
            const std::string expected = ReadSource(s.file);
            ASSERT_FALSE(expected.empty());
            EXPECT_NE(a.head.find("Content-Type:text/javascript\r\n"), std::string::npos) << a.head;
            EXPECT_NE(a.head.find("Content-Length:" + std::to_string(expected.size()) + "\r\n"), std::string::npos);
            EXPECT_TRUE(a.body == expected);
        }
    }

    // PREVIEW left the task in the block.
    CMemMapFile block(service.MemMapName());
    ASSERT_TRUE(block.Open(CMemMapFile::kDefaultSize));
    FakeSpooler spooler;
    // The fake spooler lets the task be loaded without any real printing.
    CTollivarTask task(&spooler);
    ASSERT_TRUE(task.LoadFromMemMap(block));
    EXPECT_EQ(task.m_bInitialized, 1);
    EXPECT_EQ(task.m_nPaperWidth, 100);
    EXPECT_EQ(task.m_nPaperHeight, 150);
    EXPECT_EQ(task.m_nCopies, 2);
    EXPECT_EQ(task.m_nOrientation, 1);
    ASSERT_EQ(task.m_vecItems.size(), 2u);
    EXPECT_EQ(task.m_vecItems[0].m_nType, ITEM_TEXT);
    // The rectangle comes from left p1=10 and top p2=20, with right = 10 + p3 (100) = 110 and
    // bottom = 20 + p4 (30) = 50.
    EXPECT_EQ(task.m_vecItems[0].m_rcItem, (RECT{10, 20, 110, 50}));
    // The p5 escapes are decoded: %26 to '&', %3D to '=', %20 to a space, and the three %-bytes to
    // the raw bytes E4 BD A0.
    EXPECT_EQ(task.m_vecItems[0].m_strText, "A&B=C \xE4\xBD\xA0");
    // The style was set before ADD_PRINT_TEXT, so it belongs to this item. Its key is stored
    // upper-cased and its value percent-decoded.
    EXPECT_EQ(task.m_vecItems[0].m_mapStyles["FONTNAME"], "\xE9\xBB\x91\xE4\xBD\x93");
    EXPECT_EQ(task.m_vecItems[1].m_nType, ITEM_PAGE_BREAK);

    // On SIGTERM the service must send STOPPING=1 and then exit with status 0.
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.WaitNotify("STOPPING=1")) << service.Notified();
    EXPECT_EQ(service.WaitExit(), 0) << service.Stderr();
}

TEST(ServiceTest, AServiceThatCannotListenFailsInsteadOfReportingReady)
{
    // Binding to port 0 on loopback lets the kernel choose a free port. getsockname then reads
    // that port, and the socket stays listening so the service cannot take it.
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);

    ServiceProcess service(ntohs(addr.sin_port));
    ASSERT_TRUE(service.Start({"CUPS_SERVER=/nonexistent/cups.sock"}));
    // Failing to listen ends the process with status 1 and no READY=1. The short wait suffices
    // because the process has already exited.
    EXPECT_EQ(service.WaitExit(), 1);
    EXPECT_FALSE(service.WaitNotify("READY=1", 100));
    EXPECT_NE(service.Stderr().find("cannot listen on port"), std::string::npos) << service.Stderr();
    close(blocker);
}

TEST(ServiceTest, OtherModesSayTheyAreNotAvailableAndEndCleanly)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"preview"}, "preview mode is not available yet"},
        {{}, "installer is not available yet"},
        {{"Preview"}, "installer is not available yet"},
    };
    for (const Case& tc : cases) {
        // env -u removes NOTIFY_SOCKET so that the mode comes only from the arguments. 2>&1 lets
        // the message be found whether it goes to stdout or stderr.
        std::string cmd = "env -u NOTIFY_SOCKET " + std::string(TOLLIVAR_BINARY);
        for (const std::string& a : tc.args)
            cmd += " " + a;
        cmd += " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        // pclose returns the wait status, decoded with WIFEXITED and WEXITSTATUS, so a signal
        // death also fails the check.
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        EXPECT_NE(out.find(tc.message), std::string::npos) << cmd << ": " << out;
    }
}

} // namespace
