#include "core/Utf8File.h"

#include <QFile>
#include <QStringDecoder>

namespace quelvar {

std::optional<QString> readUtf8File(const QString &path, std::optional<qint64> maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (maxBytes && file.size() > *maxBytes)
        return std::nullopt;
    // Read one byte past the limit so a file that grew meanwhile is caught.
    const QByteArray bytes = maxBytes ? file.read(*maxBytes + 1) : file.readAll();
    if (file.error() != QFileDevice::NoError || (maxBytes && bytes.size() > *maxBytes))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace quelvar
