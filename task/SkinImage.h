#pragma once
// The picture class of the system: a 24-bit RGB image.

#include <QImage>
#include <string>

class CSkinImage {
public:
    CSkinImage() = default;
    explicit CSkinImage(const QImage& image);
    virtual ~CSkinImage() = default;

    // A new picture of the given size, filled white. False when the size is
    // not positive or the memory cannot be had.
    bool Create(int nWidth, int nHeight);
    // Decodes any image format Qt reads; the picture is held as 24-bit RGB.
    bool LoadFromBytes(const std::string& bytes);
    // Encodes the picture as a PNG file. Empty when there is no picture.
    std::string SaveToBytes() const;

    bool IsNull() const { return m_image.isNull(); }
    int GetWidth() const { return m_image.width(); }
    int GetHeight() const { return m_image.height(); }
    const QImage& Image() const { return m_image; }
    QImage& Image() { return m_image; }

private:
    QImage m_image;
};
