/*
 * Keeps every picture as 24-bit RGB: the QImage constructor, Create and LoadFromBytes all produce
 * Format_RGB888, so drawing and PNG encoding always see that one format. A null source image stays
 * null instead of being converted.
 */
#include "task/SkinImage.h"

#include <QBuffer>

CSkinImage::CSkinImage(const QImage& image)
    : m_image(image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB888))
{
}

bool CSkinImage::Create(int nWidth, int nHeight)
{
    if (nWidth <= 0 || nHeight <= 0)
        return false;
    QImage image(nWidth, nHeight, QImage::Format_RGB888);
    if (image.isNull())
        return false;
    image.fill(Qt::white);
    m_image = std::move(image);
    return true;
}

bool CSkinImage::LoadFromBytes(const std::string& bytes)
{
    QImage image;
    if (bytes.empty()
        || !image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
        return false;
    m_image = image.convertToFormat(QImage::Format_RGB888);
    return !m_image.isNull();
}

std::string CSkinImage::SaveToBytes() const
{
    if (m_image.isNull())
        return {};
    QByteArray data;
    // The QBuffer writes straight into data, which becomes the returned bytes once save succeeds.
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!m_image.save(&buffer, "PNG"))
        return {};
    return std::string(data.constData(), static_cast<size_t>(data.size()));
}
