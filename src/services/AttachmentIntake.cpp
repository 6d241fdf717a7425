#include "services/AttachmentIntake.h"

#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "services/SupportFolder.h"

#include <QCoroTask>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>

#include <algorithm>

namespace quelvar {

namespace {

// Encoded image data taken from a paste or drop as it is, in order of
// preference, with the extension its file gets.
struct RawFormat {
    const char *mimeType;
    const char *extension;
};
constexpr RawFormat kRawFormats[] = {
    {"image/png", "png"},   {"image/jpeg", "jpeg"}, {"image/tiff", "tiff"}, {"image/gif", "gif"},
    {"image/heic", "heic"}, {"image/bmp", "bmp"},   {"image/webp", "webp"},
};

// Image data without a file: encoded bytes of a known type, or an image
// value to be written as PNG.
struct ImageData {
    QByteArray bytes;
    QString extension;
    QVariant image;
};

// What a drop carries, copied out of its QMimeData.
struct DropOffer {
    QList<QUrl> files;
    ImageData data;
};

QList<QUrl> localFiles(const QMimeData *data)
{
    QList<QUrl> files;
    const QList<QUrl> urls = data->urls();
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

ImageData readImageData(const QMimeData *data)
{
    ImageData out;
    for (const RawFormat &format : kRawFormats) {
        const QString type = QString::fromLatin1(format.mimeType);
        if (!data->hasFormat(type))
            continue;
        out.bytes = data->data(type);
        if (!out.bytes.isEmpty()) {
            out.extension = QString::fromLatin1(format.extension);
            return out;
        }
    }
    if (data->hasImage()) {
        out.image = data->imageData();
        if (out.image.isValid())
            return out;
    }
    // Any other image type, under the extension the type is known by.
    const QStringList formats = data->formats();
    for (const QString &type : formats) {
        if (!type.startsWith(QLatin1String("image/")))
            continue;
        out.bytes = data->data(type);
        if (out.bytes.isEmpty())
            continue;
        const QString suffix = QMimeDatabase().mimeTypeForName(type).preferredSuffix();
        out.extension = suffix.isEmpty() ? QStringLiteral("png") : suffix;
        return out;
    }
    return {};
}

std::optional<QUrl> saveImageData(const ImageData &data)
{
    if (!data.bytes.isEmpty())
        return AttachmentIntake::saveImageData(data.bytes, data.extension);
    if (data.image.isValid())
        return AttachmentIntake::saveImage(data.image);
    return std::nullopt;
}

// The images of a paste or drop: its image files, else its image data saved.
QList<QUrl> gather(const QList<QUrl> &files, const std::function<ImageData()> &imageData)
{
    QList<QUrl> images;
    for (const QUrl &url : files) {
        if (AttachmentIntake::isImage(url))
            images.append(url);
    }
    if (images.isEmpty()) {
        if (const std::optional<QUrl> saved = saveImageData(imageData()))
            images.append(*saved);
    }
    return images;
}

// A QImage or QPixmap value as PNG bytes. Both stream as a marker (a 32-bit
// 1, or 0 for a null image) followed by the image in PNG, which avoids
// linking the GUI library here.
std::optional<QByteArray> pngFromImage(const QVariant &image)
{
    const QMetaType type = image.metaType();
    if (!image.isValid() || !type.hasRegisteredDataStreamOperators())
        return std::nullopt;
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        if (!type.save(out, image.constData()) || out.status() != QDataStream::Ok)
            return std::nullopt;
    }
    static const QByteArray marker("\x00\x00\x00\x01", 4);
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    if (!stream.startsWith(marker) || stream.mid(marker.size(), pngSignature.size()) != pngSignature)
        return std::nullopt;
    return stream.mid(marker.size());
}

bool isImageType(const QMimeType &type)
{
    const auto isImageName = [](const QString &name) { return name.startsWith(QLatin1String("image/")); };
    if (isImageName(type.name()))
        return true;
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(), isImageName);
}

QCoro::Task<> finishLoad(DropOffer offer, QObject *context, std::function<void(QList<QUrl>)> completion)
{
    // A named closure: g++ 12 mishandles temporaries inside co_await.
    auto job = [offer = std::move(offer)] { return gather(offer.files, [&offer] { return offer.data; }); };
    const std::optional<QList<QUrl>> images =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), context, std::move(job));
    if (!images)
        co_return; // the receiver is gone
    completion(*images);
}

} // namespace

QString AttachmentIntake::directory()
{
    const QString folder = SupportFolder::subfolder(QStringLiteral("attachments"));
    if (!folder.isEmpty())
        return folder;
    // Not creatable: the path anyway, so a write fails rather than lands elsewhere.
    return QDir(SupportFolder::location()).filePath(QStringLiteral("attachments"));
}

const QSet<QString> &AttachmentIntake::imageExtensions()
{
    static const QSet<QString> extensions = {
        QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("gif"),
        QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("tiff"), QStringLiteral("tif"),
        QStringLiteral("bmp"),  QStringLiteral("webp"),
    };
    return extensions;
}

bool AttachmentIntake::isImage(const QUrl &url)
{
    if (url.isLocalFile()) {
        const QFileInfo info(url.toLocalFile());
        if (info.exists()) {
            const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
            if (type.isValid() && !type.isDefault())
                return isImageType(type);
        }
    }
    return imageExtensions().contains(QFileInfo(url.path()).suffix().toLower());
}

std::optional<QUrl> AttachmentIntake::saveImage(const QVariant &image)
{
    const std::optional<QByteArray> png = pngFromImage(image);
    if (!png)
        return std::nullopt;
    return saveImageData(*png, QStringLiteral("png"));
}

std::optional<QUrl> AttachmentIntake::saveImageData(const QByteArray &bytes, const QString &extension)
{
    if (bytes.isEmpty())
        return std::nullopt;
    const QString path = QDir(directory()).filePath(uuidText(newUuid()) + QLatin1Char('.') + extension);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return std::nullopt;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        file.remove(); // no half-written attachment
        return std::nullopt;
    }
    return QUrl::fromLocalFile(path);
}

QList<QUrl> AttachmentIntake::imagesFromPasteboard(const QMimeData *pasteboard)
{
    if (!pasteboard)
        return {};
    return gather(localFiles(pasteboard), [pasteboard] { return readImageData(pasteboard); });
}

void AttachmentIntake::load(const QMimeData *data, QObject *context, std::function<void(QList<QUrl>)> completion)
{
    DropOffer offer;
    if (data) {
        offer.files = localFiles(data);
        offer.data = readImageData(data);
    }
    finishLoad(std::move(offer), context, std::move(completion));
}

} // namespace quelvar
