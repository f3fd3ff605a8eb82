/*
 * Checks the text helpers against tables of expected results: a formatter whose leading number
 * matches the count of values after the format, Split, UTF-8/UTF-32 conversion in both directions,
 * and conversion to the locale's charset. The formatter cases fix its own rules: %x and %X both
 * give lowercase hex with a 0x prefix, %f gives two decimals, null or unreadable string pointers
 * print as "null", and widths and length modifiers are not supported. The page test builds a
 * string that runs into an unmapped page with mmap and munmap. The locale test changes LC_CTYPE
 * for the whole process and leaves it at "C".
 */
#include "task/KString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

TEST(KStringFormat, Conversions)
{
    EXPECT_EQ(KString(1, "%d", 0), "0");
    EXPECT_EQ(KString(1, "%d", -7), "-7");
    EXPECT_EQ(KString(1, "%d", 2147483647), "2147483647");
    // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in
    // int, so negating it would pass a wider type.
    EXPECT_EQ(KString(1, "%d", -2147483647 - 1), "-2147483648");
    EXPECT_EQ(KString(3, "v%d.%d%d", 1, 0, 1), "v1.01");
    EXPECT_EQ(KString(1, "%u", 4294967295u), "4294967295");
    EXPECT_EQ(KString(1, "%x", 255), "0xff");
    EXPECT_EQ(KString(1, "%X", 255), "0xff");
    EXPECT_EQ(KString(1, "%x", 0), "0x0");
    // 'A' + 256 is 321, and only its low byte, 65, is written.
    EXPECT_EQ(KString(1, "%c", 'A' + 256), "A");
    EXPECT_EQ(KString(1, "%f", 2.5), "2.50");
    EXPECT_EQ(KString(1, "%f", 3.0), "3.00");
    EXPECT_EQ(KString(1, "%s", static_cast<const char*>(nullptr)), "null");
    EXPECT_EQ(KString(1, "[%s]", "打印机"), "[打印机]");
    EXPECT_EQ(KString(1, "%p", static_cast<void*>(nullptr)), "null");
    // A lone % at the end of the format is dropped.
    EXPECT_EQ(KString(0, "100%"), "100");
    EXPECT_EQ(KString(0, "50%%"), "50%");
    EXPECT_EQ(KString(1, "%5d", 3), "d");   // no widths: "%5" is dropped, "d" copied
    EXPECT_EQ(KString(1, "%ld", 3), "d");
    EXPECT_EQ(KString(0, ""), "");
    EXPECT_EQ(KString(0, static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(KString(1, "打印机状态: %s", "就绪"), "打印机状态: 就绪");
}

TEST(KStringFormat, WildPointerForStringIsNull)
{
    // An address no mapping covers must not crash the formatter.
    const char* wild = reinterpret_cast<const char*>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(KString(1, "%s", wild), "null");

    // Nor a string whose first page is mapped but which runs on into a page
    // that is not; one that ends on a mapped second page is written whole.
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'a', 2 * page);
    pages[2 * page - 1] = '\0';
    // The pointer starts three bytes before the second page, so the text is those 3 bytes plus
    // page - 1 more up to the final NUL: 4098 'a's for 4096-byte pages.
    EXPECT_EQ(KString(1, "%s", pages + page - 3), std::string(page + 2, 'a'));
    ASSERT_EQ(munmap(pages + page, page), 0);
    // The same pointer now runs into the unmapped page, so the formatter prints "null" instead of
    // reading it.
    EXPECT_EQ(KString(1, "%s", pages + page - 3), "null");
    munmap(pages, page);
}

TEST(KStringSplit, Table)
{
    struct Case {
        const char* source;
        const char* delim;
        bool keepEmpty;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a&&b", "&", false, {"a", "b"}},
        {"a&&b", "&", true, {"a", "", "b"}},
        {"a=", "=", true, {"a", ""}},
        {"=7", "=", true, {"", "7"}},
        {"/PRINT_INIT", "?", false, {"/PRINT_INIT"}},
        {"", "?", true, {}},
        {"", "?", false, {}},
        {"?", "?", false, {}},
        {"?", "?", true, {"", ""}},
        {"a::b::", "::", true, {"a", "b", ""}},
        {"aaa", "aa", true, {"", "a"}},  // occurrences do not overlap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " on " + c.delim);
        // SCOPED_TRACE names the source and delimiter, so a failure shows which row broke.
        EXPECT_EQ(KString(c.source).Split(c.delim, c.keepEmpty), c.pieces);
    }
}

TEST(Utf, ToUtf32Table)
{
    struct Case {
        std::string in;
        bool ok;
        std::u32string out;
    } cases[] = {
        {"", true, U""},
        {"\xE5\xAE\x8B", true, U"\u5B8B"},
        {"a\xF0\x9F\x98\x80", true, U"a\U0001F600"},
        {std::string("ab\0cd", 5), true, U"ab"},      // U+0000 ends the text
        {"\x80", false, U""},                         // lone continuation byte
        {"\xED\xA0\x80", false, U""},                 // encoded surrogate
        {"\xC0\xAF", false, U""},                     // overlong
        {"\xE5\xAE", false, U""},                     // truncated
        {"\xF4\x90\x80\x80", false, U""},             // above U+10FFFF
        {"\xE5\x41\x8B", false, U""},                 // bad continuation
    };
    for (const Case& c : cases) {
        // The output starts as "unchanged" so that a failed conversion is seen to leave it
        // untouched.
        std::u32string out = U"unchanged";
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Utf8ToUtf32(c.in, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.out : U"unchanged");
    }
}

TEST(Utf, ToUtf8Table)
{
    std::string out = "x";
    EXPECT_TRUE(Utf32ToUtf8(U"", out));
    EXPECT_EQ(out, "x");  // empty input leaves the output alone

    EXPECT_TRUE(Utf32ToUtf8(U"\U0001F600", out));
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");

    // Unlike Utf8ToUtf32, where U+0000 ends the text, here the NUL is dropped and the rest is
    // still written.
    EXPECT_TRUE(Utf32ToUtf8(std::u32string(U"a\0b", 3), out));
    EXPECT_EQ(out, "ab");

    // On a surrogate the conversion stops, keeping what it wrote before it.
    EXPECT_FALSE(Utf32ToUtf8(std::u32string{U'a', char32_t(0xD800), U'b'}, out));
    EXPECT_EQ(out, "a");

    // A value above U+10FFFF is written as U+FFFD (EF BF BD), and the result is still false.
    EXPECT_FALSE(Utf32ToUtf8(std::u32string{U'a', char32_t(0x110000)}, out));
    EXPECT_EQ(out, "a\xEF\xBF\xBD");
}

TEST(Utf, RoundTripOfEveryPlane)
{
    std::u32string all;
    // A step of 97 samples about eleven thousand code points across all 17 planes, and surrogates
    // are skipped because Utf32ToUtf8 rejects them.
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += 97) {
        if (cp < 0xD800 || cp > 0xDFFF)
            all.push_back(cp);
    }
    std::string utf8;
    ASSERT_TRUE(Utf32ToUtf8(all, utf8));
    std::u32string back;
    ASSERT_TRUE(Utf8ToUtf32(utf8, back));
    EXPECT_EQ(back, all);
}

TEST(Utf, ToAnsiInUtf8LocaleKeepsText)
{
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(Utf8ToAnsi("宋体 abc"), "宋体 abc");
    EXPECT_EQ(Utf8ToAnsi(""), "");
    EXPECT_EQ(Utf8ToAnsi("\xFF\xFE"), "");  // not UTF-8: nothing to convert
    KString s("打印");
    EXPECT_EQ(s.Utf8ToAnsi(), "打印");
    setlocale(LC_CTYPE, "C");
    // A charset without the characters gives stand-ins, never garbage bytes.
    const std::string ascii = Utf8ToAnsi("a宋b");
    // A size of 3 means the Chinese character became exactly one byte between 'a' and 'b'.
    EXPECT_EQ(ascii.size(), 3u);
    EXPECT_EQ(ascii[0], 'a');
    EXPECT_EQ(ascii[2], 'b');
}
