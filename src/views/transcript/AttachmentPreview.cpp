/*
 * Builds a dialog that decodes one image file and shows it shrunk to fit, or a message when
 * decoding yields nothing. The constructor does the reading and the layout, so the picture stays
 * as it was at opening. Handing the file to the desktop is a separate path: the button starts out
 * as canOpen() answers, and each click asks again before the file manager gets the path.
 */
#include "views/transcript/AttachmentPreview.h"

#include "platform/FileManager.h"
#include "services/AttachmentIntake.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/Divider.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ElidedLabel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace quelvar {

namespace {

constexpr int minWidth = 420;
constexpr int minHeight = 280;
constexpr int headerMargin = 12;
constexpr int imageMargin = 16;
constexpr int missingMargin = 40;
constexpr int nameSize = 12;
constexpr int missingSymbol = 28;
constexpr int missingSpacing = 8;

} // namespace

bool AttachmentPreview::canOpen(const QString &path)
{
    // With an error code the file check reports failure as false and does not throw. It follows
    // symbolic links, so a link to a regular file passes. The image test runs only after it, so
    // folders and pipes never reach that test.
    std::error_code error;
    if (path.isEmpty() || !std::filesystem::is_regular_file(std::filesystem::path(path.toStdString()), error))
        return false;
    return AttachmentIntake::isImage(QUrl::fromLocalFile(path));
}

AttachmentPreview::AttachmentPreview(const QString &path, QWidget *parent) : QDialog(parent), m_path(path)
{
    setObjectName(QStringLiteral("attachment.preview"));
    const QString fileName = QFileInfo(path).fileName();
    setWindowTitle(fileName);
    setWindowModality(Qt::WindowModal);
    // The dialog deletes itself on closing, so it must be created with new, and pointers to it or
    // its children must not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(minWidth, minHeight);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(headerMargin, headerMargin, headerMargin, headerMargin);
    // Loses its middle to the header's width; the whole name is its tooltip.
    m_name = new ElidedLabel(fileName, ColorRole::textSecondary, Fonts::system(nameSize, QFont::DemiBold), this);
    m_name->setObjectName(QStringLiteral("attachment.preview.name"));
    // The ignored width hint keeps a long file name from widening the dialog; the stretch of 1
    // below gives the label whatever the buttons leave.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_open = new QPushButton(openLabel, this);
    m_open->setObjectName(QStringLiteral("attachment.preview.open"));
    // Push buttons in a dialog are auto-default, and a focused one would take Return. Turning that
    // off leaves Return to "Done".
    m_open->setAutoDefault(false);
    m_open->setEnabled(canOpen(path));
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setObjectName(QStringLiteral("attachment.preview.done"));
    m_done->setDefault(true);
    header->addWidget(m_name, 1);
    header->addWidget(m_open);
    header->addWidget(m_done);
    column->addLayout(header);
    column->addWidget(new Divider(this));

    m_image = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::callout), this);
    m_image->setObjectName(QStringLiteral("attachment.preview.image"));
    m_image->setAlignment(Qt::AlignCenter);
    QImageReader reader(path);
    // Both options must be set before read(). The first applies the stored orientation, so the
    // size checks below see the turned image; the second picks the decoder from the content, so a
    // wrong file extension does not matter.
    reader.setAutoTransform(true);
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    m_showsImage = !image.isNull();
    auto *body = new QVBoxLayout;
    if (m_showsImage) {
        body->setContentsMargins(imageMargin, imageMargin, imageMargin, imageMargin);
        QImage shown = image;
        // Only shrinks, keeping proportions: 1800 by 620 becomes 900 by 310, while 600 by 400
        // stays as it is and is not blown up.
        if (image.width() > maxImageWidth || image.height() > maxImageHeight)
            shown = image.scaled(maxImageWidth, maxImageHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        m_image->setPixmap(QPixmap::fromImage(shown));
        m_image->setAccessibleName(fileName);
        body->addWidget(m_image, 1, Qt::AlignCenter);
    } else {
        body->setContentsMargins(missingMargin, missingMargin, missingMargin, missingMargin);
        body->setSpacing(missingSpacing);
        m_image->setText(missingText);
        m_image->setWordWrap(true);
        body->addStretch(1);
        body->addWidget(new SymbolIcon(QStringLiteral("photo.badge.exclamationmark"), missingSymbol,
                                       ColorRole::textTertiary, this),
                        0, Qt::AlignHCenter);
        // The full width, centred within it: a wrapping label given only its
        // own narrow size hint would be cut off below its first line.
        body->addWidget(m_image);
        body->addStretch(1);
    }
    column->addLayout(body, 1);

    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_open, &QPushButton::clicked, this, &AttachmentPreview::openInViewer);
    m_done->setFocus(Qt::OtherFocusReason);
}

void AttachmentPreview::openInViewer()
{
    // Checked again: the file may have changed since the dialog opened.
    if (!canOpen(m_path)) {
        // Nothing here enables the button again, so after a failed check it stays off for the life
        // of this dialog.
        m_open->setEnabled(false);
        return;
    }
    FileManager::shared().openFile(m_path);
}

void AttachmentPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The colour is looked up at each paint, so a repaint after a theme change picks up the new
    // one.
    p.fillRect(rect(), Theme::color(ColorRole::canvas));
}

} // namespace quelvar
