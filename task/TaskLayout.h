#pragma once
// Pure pieces of the page layout, apart from the task so that each can be
// checked on plain values. The layout itself is CTollivarTask::LayoutPages.

#include <string>
#include <vector>

// Bytes that end a word; each also stands as a word of its own.
inline constexpr char kBreakChars[] = " ,.\t";
// Line pitch over the height of "A".
inline constexpr float kLineSpacing = 1.15f;

// True when no byte is a UTF-8 continuation byte (0x80 to 0xBF), so the text
// may be moved whole to the next line.
bool IsSingleByteText(const std::string& bytes);

// The paragraphs of a text: CR LF, CR and LF each end one and are dropped; the
// text after the last break counts only when it is not empty.
std::vector<std::string> SplitParagraphs(const std::string& strText);

// The words of a paragraph: maximal runs without break characters, and each
// break character alone.
std::vector<std::string> SplitWords(const std::string& strParagraph);

// Device pixels per metre from a printable size in pixels and millimetres;
// 0 for a device that reports no size.
int PixelsPerMeter(int nPixels, int nMillimetres);
// Millimetres to device units, truncating toward zero.
int MillimetresToDevice(int nMillimetres, int nPixelsPerMeter);
// Lines of height nLineHeight (pitch 1.15 of it) that fit in nBoxHeight; 0 or
// less when not even one does.
int LinesPerBox(int nBoxHeight, int nLineHeight);
// Top of line i of a box, relative to the box.
int LineOffset(int nLineHeight, int i);
// The FONTSIZE style read as a decimal: leading blanks, a sign, digits, and
// nothing after the first other byte; 0 without digits. Clamped to int.
int ParseFontSize(const std::string& strSize);
