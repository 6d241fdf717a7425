#pragma once

#include "views/shell/ElidedLabel.h"

#include <QDialog>
#include <QString>

class QPushButton;

namespace quelvar {

// The full image of an attachment, window-modal over the transcript: the
// file name, "Open in Image Viewer" and "Done" (the default button, so
// Return closes) over the image scaled to fit 900 by 620. The image is read
// once, when the dialog is built, under the image reader's allocation limit;
// a file that is gone, no image or too large shows "The file is no longer on
// disk.". The viewer gets the file only while it is a regular local file
// that is an image; otherwise the button is disabled.
class AttachmentPreview final : public QDialog {
    Q_OBJECT
public:
    static inline const QString missingText = QStringLiteral("The file is no longer on disk.");
    static inline const QString openLabel = QStringLiteral("Open in Image Viewer");
    static constexpr int maxImageWidth = 900;
    static constexpr int maxImageHeight = 620;

    explicit AttachmentPreview(const QString &path, QWidget *parent = nullptr);

    QPushButton *openButton() const { return m_open; }
    QPushButton *doneButton() const { return m_done; }
    ThemedLabel *imageLabel() const { return m_image; }
    ElidedLabel *nameLabel() const { return m_name; }
    bool showsImage() const { return m_showsImage; }

    // Whether `path` may go to the desktop's image viewer: a regular local
    // file that is an image (never a folder, a pipe or a program).
    static bool canOpen(const QString &path);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void openInViewer();

    QString m_path;
    ElidedLabel *m_name;
    ThemedLabel *m_image;
    QPushButton *m_open;
    QPushButton *m_done;
    bool m_showsImage = false;
};

} // namespace quelvar
