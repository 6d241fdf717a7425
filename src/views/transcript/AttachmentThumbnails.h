#pragma once

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QWidget>

namespace quelvar {

// One image of a sent prompt in its bubble. With a thumbnail (from the
// shared thumbnail cache, asked at each drawing) it is a 96 by 68 button
// showing the image scaled to fill, the file name as tooltip, opening the
// preview on a click. Without one (the file is gone or no image) it is a
// plain label, "photo" and the file name, with no tooltip, that ignores
// clicks and takes no focus.
class AttachmentThumbnail final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int thumbWidth = 96;
    static constexpr int thumbHeight = 68;

    explicit AttachmentThumbnail(const QString &path, QWidget *parent = nullptr);

    QString path() const { return m_path; }
    // Whether the cache gave a thumbnail at the last look.
    bool showsImage() const { return m_showsImage; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    // Asks the cache again and follows its answer: button or label.
    void look();

    QString m_path;
    QString m_name;
    bool m_showsImage = false;
    bool m_looked = false;
};

// The bubble's row of attachment thumbnails, 6 apart, in order.
class AttachmentRow final : public QWidget {
    Q_OBJECT
public:
    explicit AttachmentRow(const QStringList &paths, QWidget *parent = nullptr);

    QList<AttachmentThumbnail *> thumbnails() const { return m_thumbs; }

signals:
    void previewRequested(const QString &path);

private:
    QList<AttachmentThumbnail *> m_thumbs;
};

} // namespace quelvar
