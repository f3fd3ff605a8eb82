#include "support/Fakes.h"
#include "task/BitStream.h"
#include "task/MemMapFile.h"
#include "task/TollivarTask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Expected bytes are spelled out independently of BitStream.
std::string I(int32_t v)
{
    // The value is cast to unsigned so the shifts are defined for negative values; I(-1) gives
    // four 0xFF bytes.
    const auto u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
}
// The prefix counts bytes, not characters, so multibyte text adds its encoded byte count.
std::string S(const std::string& s) { return I(static_cast<int32_t>(s.size())) + s; }

// The default style map as serialized: a count of 2, then key/value pairs in ascending key order.
// It takes 44 bytes: 4 + (4+8) + (4+6) + (4+8) + (4+2).
std::string DefaultStyles() { return I(2) + S("FONTNAME") + S("宋体") + S("FONTSIZE") + S("12"); }

// A block of its own per test process, so tests never meet a running service.
std::string BlockName(const char* tag) { return "/TollivarTest-" + std::string(tag) + "-" + std::to_string(getpid()); }

// Owns one freshly created block for a test and removes its name from the system when the test
// ends.
struct Block {
    CMemMapFile file;
    explicit Block(const char* tag, size_t size = CMemMapFile::kDefaultSize) : file(BlockName(tag))
    {
        // The constructor cannot return a failure, so this is EXPECT rather than ASSERT, and the
        // test continues to its own checks.
        EXPECT_TRUE(file.Create(size));
    }
    ~Block()
    {
        file.Close();
        // The name is unlinked after closing so the block does not outlive the test process.
        shm_unlink(file.Name().c_str());
    }
    std::string Stream() const
    {
        // The first 4 bytes of the view hold the stream length in host byte order, and the stream
        // follows them.
        uint32_t n;
        std::memcpy(&n, file.View(), 4);
        return std::string(reinterpret_cast<const char*>(file.View()) + 4, n);
    }
};

} // namespace

TEST(Stream, EmptyTaskWithoutPrintersIs88Bytes)
{
    FakeSpooler spooler;
    CTollivarTask task(&spooler);
    // This flag is serialized as the first int of the stream.
    task.m_bInitialized = 1;
    Block block("empty");
    ASSERT_TRUE(task.SaveToMemMap(block.file));
    // The head is the flag, printer index -1, an empty printer name, paper 210 by 297, copies 1,
    // orientation 0 and two zero fields, which takes 36 bytes. Adding 44 bytes of styles and 8
    // bytes for zero printers and zero items gives 88.
    const std::string expected = I(1) + I(-1) + S("") + I(210) + I(297) + I(1) + I(0) + I(0) + I(0)
                               + DefaultStyles() + I(0) + I(0);
    EXPECT_EQ(expected.size(), 88u);
    EXPECT_EQ(block.Stream(), expected);
    // The header in front of the stream stores the stream's byte count, here 88.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.file.View()), 4), I(88));
}

TEST(Stream, KnownTaskByteForByte)
{
    FakeSpooler spooler;
    // The printer list is taken from the spooler when the task is constructed, and it is
    // serialized after the styles.
    spooler.printers = {"Office", "标签"};
    CTollivarTask task(&spooler);
    task.m_bInitialized = 1;
    task.m_nPrinterIndex = 1;
    task.m_strPrinterName = "标签";
    task.m_nPaperWidth = 80;
    task.m_nPaperHeight = 40;
    task.m_nCopies = 2;
    task.m_nOrientation = 1;
    task.AddItem(ITEM_TEXT, RECT{10, 20, 110, 50}, "a&b 你好", nullptr);
    task.SetStyle("fontsize", "9");   // keys written in ascending order whatever the order set
    task.SetStyle("BOLD", "1");
    task.NewPage();
    // These fields are set directly so the stream shows a chosen page, device rect and wrapped
    // lines.
    task.m_vecItems[0].m_nPage = 2;
    task.m_vecItems[0].m_rcDevice = RECT{5, 6, 7, 8};
    task.m_vecItems[0].m_vecLines = {"a&b", "你好"};

    Block block("known");
    ASSERT_TRUE(task.SaveToMemMap(block.file));
    const std::string styles = I(3) + S("BOLD") + S("1") + S("FONTNAME") + S("宋体") + S("FONTSIZE") + S("9");
    // The page break has type 6 and zero geometry, and it carries the styles as they stood when
    // NewPage ran: BOLD, the default font name and FONTSIZE 9.
    const std::string expected =
        I(1) + I(1) + S("标签") + I(80) + I(40) + I(2) + I(1) + I(0) + I(0)
        + styles
        + I(2) + S("Office") + S("标签")
        + I(2)
        // text item: page, type, mm rect, device rect, text, no picture, lines, styles
        + I(2) + I(0) + I(10) + I(20) + I(110) + I(50) + I(5) + I(6) + I(7) + I(8) + S("a&b 你好") + I(0)
        + I(2) + S("a&b") + S("你好") + DefaultStyles()
        // page break
        + I(0) + I(6) + I(0) + I(0) + I(0) + I(0) + I(0) + I(0) + I(0) + I(0) + S("") + I(0) + I(0) + styles;
    // The text item was added before the styles changed, the break after.
    EXPECT_EQ(block.Stream(), expected);

    // Saving again gives the same bytes.
    ASSERT_TRUE(task.SaveToMemMap(block.file));
    // A second save overwrites the first, and the output depends only on the task's state.
    EXPECT_EQ(block.Stream(), expected);

    // And it reads back to the same task in another process's view.
    FakeSpooler other;
    other.printers = {"Local"};
    CTollivarTask loaded(&other);
    // A second CMemMapFile on the same name maps its own view of the block the task was saved
    // into.
    CMemMapFile reader(block.file.Name());
    ASSERT_TRUE(reader.Open(CMemMapFile::kDefaultSize));
    ASSERT_TRUE(loaded.LoadFromMemMap(reader));
    EXPECT_EQ(loaded.m_vecPrinters, spooler.printers);  // stored list replaces the local one
    EXPECT_EQ(loaded.m_nPrinterIndex, 1);
    EXPECT_EQ(loaded.m_strPrinterName, "标签");
    EXPECT_EQ(loaded.m_nPaperWidth, 80);
    EXPECT_EQ(loaded.m_nOrientation, 1);
    EXPECT_EQ(loaded.m_mapStyles, task.m_mapStyles);
    ASSERT_EQ(loaded.m_vecItems.size(), 2u);
    EXPECT_EQ(loaded.m_vecItems[0].m_nPage, 2);
    EXPECT_EQ(loaded.m_vecItems[0].m_rcItem, (RECT{10, 20, 110, 50}));
    EXPECT_EQ(loaded.m_vecItems[0].m_rcDevice, (RECT{5, 6, 7, 8}));
    EXPECT_EQ(loaded.m_vecItems[0].m_strText, "a&b 你好");
    EXPECT_EQ(loaded.m_vecItems[0].m_vecLines, task.m_vecItems[0].m_vecLines);
    EXPECT_EQ(loaded.m_vecItems[1].m_nType, ITEM_PAGE_BREAK);
    EXPECT_EQ(loaded.m_vecItems[1].m_mapStyles, task.m_mapStyles);
}

TEST(Stream, PicturesTravelAsImagesAndBadBytesGiveAnEmptyPicture)
{
    FakeSpooler spooler;
    CTollivarTask task(&spooler);
    // Only the pointer is handed to AddItem; the test never frees it.
    auto* image = new CSkinImage;
    ASSERT_TRUE(image->Create(800, 600));
    image->Image().setPixelColor(799, 599, QColor(10, 200, 30));
    task.AddItem(ITEM_IMAGE, RECT{0, 0, 0, 0}, "", image);

    Block block("picture");
    // A full 800 x 600 picture fits the block.
    ASSERT_TRUE(task.SaveToMemMap(block.file));
    CTollivarTask loaded(&spooler);
    ASSERT_TRUE(loaded.LoadFromMemMap(block.file));
    ASSERT_EQ(loaded.m_vecItems.size(), 1u);
    const auto& pic = loaded.m_vecItems[0].m_pImage;
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->GetWidth(), 800);
    EXPECT_EQ(pic->GetHeight(), 600);
    // The loaded picture is checked in RGB888 format, and its corner pixel must survive the round
    // trip exactly.
    EXPECT_EQ(pic->Image().format(), QImage::Format_RGB888);
    EXPECT_EQ(pic->Image().pixelColor(799, 599), QColor(10, 200, 30));

    // Replace the picture bytes with garbage of the same length.
    std::string stream = block.Stream();
    // The stream is assumed to hold the same bytes SaveToBytes produces, so a search for them
    // finds the picture inside the stream.
    const std::string png = task.m_vecItems[0].m_pImage->SaveToBytes();
    const size_t at = stream.find(png);
    ASSERT_NE(at, std::string::npos);
    // The offset adds 4 to skip the length header in front of the stream.
    std::memset(block.file.View() + 4 + at, 'x', png.size());
    CTollivarTask broken(&spooler);
    ASSERT_TRUE(broken.LoadFromMemMap(block.file));
    ASSERT_EQ(broken.m_vecItems.size(), 1u);
    ASSERT_NE(broken.m_vecItems[0].m_pImage, nullptr);
    // Undecodable picture bytes still let the load succeed; the item gets a picture object that is
    // empty.
    EXPECT_TRUE(broken.m_vecItems[0].m_pImage->IsNull());
}

TEST(Stream, EveryTruncatedPrefixFailsCleanly)
{
    FakeSpooler spooler;
    spooler.printers = {"P"};
    CTollivarTask task(&spooler);
    task.AddItem(ITEM_TEXT, RECT{1, 2, 3, 4}, "text", nullptr);
    auto* image = new CSkinImage;
    ASSERT_TRUE(image->Create(3, 2));
    task.AddItem(ITEM_IMAGE, RECT{}, "", image);
    task.NewPage();

    Block block("prefix");
    ASSERT_TRUE(task.SaveToMemMap(block.file));
    const std::string full = block.Stream();
    // Only the header length is rewritten, and the full bytes stay behind it. Each load must
    // therefore respect the stated length and fail for every shorter prefix.
    for (uint32_t n = 1; n < full.size(); ++n) {
        std::memcpy(block.file.View(), &n, 4);
        CTollivarTask loaded(&spooler);
        EXPECT_FALSE(loaded.LoadFromMemMap(block.file)) << "prefix of " << n << " bytes";
    }
    // Restoring the true length shows that the failures came from the length alone.
    const auto n = static_cast<uint32_t>(full.size());
    std::memcpy(block.file.View(), &n, 4);
    CTollivarTask loaded(&spooler);
    EXPECT_TRUE(loaded.LoadFromMemMap(block.file));
    // The three items are the text, the image and the page break.
    EXPECT_EQ(loaded.m_vecItems.size(), 3u);
}

TEST(Stream, LengthsBeyondTheBlockOrTheBytesFail)
{
    FakeSpooler spooler;
    Block block("lengths");
    CTollivarTask task(&spooler);

    // 4 header bytes plus (capacity - 3) stream bytes come to capacity + 1.
    const uint32_t tooLong = CMemMapFile::kDefaultSize - 3;  // one byte past the capacity
    std::memcpy(block.file.View(), &tooLong, 4);
    EXPECT_FALSE(task.LoadFromMemMap(block.file));

    // A string count far larger than the bytes behind it fails before allocating.
    BitStream s(I(1) + I(-1) + I(0x7FFFFFF0));
    std::string name;
    int32_t a, b;
    s >> a >> b;
    EXPECT_THROW(s >> name, BitStreamError);
    // A negative string length throws as well.
    BitStream neg(I(-5));
    EXPECT_THROW(neg >> name, BitStreamError);

    // A negative count of styles, printers or items is damage, not "none".
    const std::string head = I(1) + I(-1) + S("") + I(210) + I(297) + I(1) + I(0) + I(0) + I(0);
    const std::string styles = DefaultStyles();
    const struct {
        const char* what;
        std::string stream;
    } damaged[] = {
        {"styles", head + I(-1) + I(0) + I(0)},
        {"printers", head + styles + I(-1) + I(0)},
        {"items", head + styles + I(0) + I(-1)},
    };
    // The undamaged form is the 88-byte empty task, so each damaged stream differs from it only in
    // one count.
    ASSERT_EQ((head + styles + I(0) + I(0)).size(), 88u);
    for (const auto& d : damaged) {
        const auto n = static_cast<uint32_t>(d.stream.size());
        std::memcpy(block.file.View(), &n, 4);
        // The damaged stream is copied in after the 4-byte header.
        std::memcpy(block.file.View() + 4, d.stream.data(), n);
        CTollivarTask loaded(&spooler);
        EXPECT_FALSE(loaded.LoadFromMemMap(block.file)) << d.what;
    }
}

TEST(Stream, TaskTooLargeOrBlockClosedIsNotWrittenAndHidesTheOldTask)
{
    FakeSpooler spooler;
    CTollivarTask task(&spooler);
    task.NewPage();
    Block block("small", 4096);
    // The test saves through a second 4096-byte view of the block that Block created.
    CMemMapFile small(block.file.Name());
    ASSERT_TRUE(small.Open(4096));
    // A task holding one page break fits in 4 KiB.
    ASSERT_TRUE(task.SaveToMemMap(small));

    // Noise that does not compress: the PNG is far larger than the 4 KiB block.
    auto* image = new CSkinImage;
    ASSERT_TRUE(image->Create(64, 64));
    // The fixed seed makes the noise, and so the PNG size, the same on every run.
    std::mt19937 rng(7);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image->Image().setPixel(x, y, rng() & 0xFFFFFF);
    task.AddItem(ITEM_IMAGE, RECT{}, "", image);
    // The save fails, and the following load shows it also left nothing readable behind.
    EXPECT_FALSE(task.SaveToMemMap(small));
    CTollivarTask loaded(&spooler);
    EXPECT_FALSE(loaded.LoadFromMemMap(small));  // the earlier task is gone

    // This block is never created or opened, so saving and loading through it both fail.
    CMemMapFile closed("/TollivarTest-never-opened");
    EXPECT_FALSE(task.SaveToMemMap(closed));
    EXPECT_FALSE(loaded.LoadFromMemMap(closed));
}

TEST(MemMap, CreatedPrivateOpenedByNameAndClosedTwice)
{
    const std::string name = BlockName("mode");
    {
        CMemMapFile file(name);
        ASSERT_TRUE(file.Create(CMemMapFile::kDefaultSize));
        EXPECT_TRUE(file.IsOpen());
        struct stat st {};
        // The block is opened separately to inspect the permissions and size that Create gave it.
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), CMemMapFile::kDefaultSize);

        // A byte written through one view must appear in another mapping of the same name.
        file.View()[10] = 42;
        CMemMapFile other(name);
        ASSERT_TRUE(other.Open(CMemMapFile::kDefaultSize));
        EXPECT_EQ(other.View()[10], 42);
        // Mapping more than the block holds would fault later; refuse it now.
        CMemMapFile tooBig(name);
        EXPECT_FALSE(tooBig.Open(CMemMapFile::kDefaultSize * 2));
        file.Close();
        // Closing a file that is already closed is harmless and leaves it closed.
        file.Close();
        EXPECT_FALSE(file.IsOpen());
    }
    // Once the name is unlinked, opening it by name fails.
    shm_unlink(name.c_str());
    CMemMapFile missing(name);
    EXPECT_FALSE(missing.Open(CMemMapFile::kDefaultSize));
}

TEST(MemMap, BlockMadeInAdvanceByAnotherUserIsReplaced)
{
    // Switching to another user id requires root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string name = BlockName("squat");
    // Another user makes the block first, open to all, and keeps it mapped.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        // The child switches to uid and gid 65534, so the block it makes belongs to a different
        // user.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        // O_EXCL makes the child the creator, and fchmod sets 0666 despite any umask.
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, CMemMapFile::kDefaultSize) != 0)
            _exit(1);
        auto* view = static_cast<unsigned char*>(
            mmap(nullptr, CMemMapFile::kDefaultSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED)
            _exit(1);
        view[0] = 'S';
        const char ready = 'r';
        if (write(toParent[1], &ready, 1) != 1)
            _exit(1);
        // Once the parent has written its own block: what does this user see?
        char go = 0;
        // The loop reads until end of file, which comes when the parent closes its write end.
        while (read(toChild[0], &go, 1) > 0) {
        }
        // Exit 0 means the child's mapping still shows 'S', so the parent's 'T' went to a
        // different object.
        _exit(view[0] == 'S' ? 0 : 2);
    }
    close(toParent[1]);
    close(toChild[0]);
    char ready = 0;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    close(toParent[0]);

    CMemMapFile file(name);
    ASSERT_TRUE(file.Create(CMemMapFile::kDefaultSize));
    // Create must give a new block instead of reusing the child's mapping.
    EXPECT_NE(file.View()[0], 'S');  // a fresh block, not the other user's
    file.View()[0] = 'T';
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The name now refers to a block owned by uid 0 with mode 0600.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The other user's mapping never saw this process's bytes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    file.Close();
    shm_unlink(name.c_str());
}
