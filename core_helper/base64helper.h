#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Base64 conversions of images (as JPEG) and of UTF-8 text.
class Base64Helper
{
public:
    static QByteArray imageToBase64x(const QImage &image);
    static QString imageToBase64(const QImage &image);
    // A null image when the data holds no readable picture.
    static QImage base64ToImagex(const QByteArray &data);
    static QImage base64ToImage(const QString &data);

    static QString textToBase64(const QString &text);
    static QString base64ToText(const QString &text);

private:
    Base64Helper() = delete;
};
