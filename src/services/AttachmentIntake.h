#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class QMimeData;
class QObject;

namespace quelvar {

// Turns what the user pastes or drops into the composer into image files that
// can be attached to a prompt. Image files are taken where they are; image
// data without a file (a screenshot, an image dragged out of a browser) is
// first written to a new file in the attachments folder. Only local files are
// taken: a web address is never an attachment.
class AttachmentIntake {
public:
    AttachmentIntake() = delete;

    // The attachments folder in the support folder, created private to the
    // user (0700) on every call when it is missing.
    static QString directory();

    // File name extensions taken as images when a file's type cannot be read.
    static const QSet<QString> &imageExtensions();

    // Whether a URL names an image: by the file's content type when the file
    // system can tell it, else by its extension (any letter case).
    static bool isImage(const QUrl &url);

    // Writes an image value (a QImage or QPixmap held in a QVariant, as
    // QMimeData::imageData() gives it) as a new PNG file (0600). None when it
    // is no image or cannot be written.
    static std::optional<QUrl> saveImage(const QVariant &image);
    // Writes encoded image bytes as a new file "<UUID>.<extension>" (0600).
    static std::optional<QUrl> saveImageData(const QByteArray &bytes, const QString &extension);

    // A paste (the clipboard's data): the local image files in it, in order;
    // when there is none, its image data saved to one new file. Synchronous.
    static QList<QUrl> imagesFromPasteboard(const QMimeData *pasteboard);

    // A drop: gathers the same as imagesFromPasteboard(), with the checks and
    // writes done on the utility queue, and calls `completion` exactly once,
    // always later (never from inside load()), on `context`'s thread. When
    // `context` is destroyed first, `completion` is not called. `data` is read
    // before load() returns, so it may go away with the drop event.
    static void load(const QMimeData *data, QObject *context, std::function<void(QList<QUrl>)> completion);
};

} // namespace quelvar
