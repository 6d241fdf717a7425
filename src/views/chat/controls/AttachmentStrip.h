#pragma once

#include <QAbstractButton>
#include <QList>
#include <QScrollArea>
#include <QUrl>
#include <QWidget>

namespace quelvar {

class ChatSession;

// One attached image in the composer: a 46 px square thumbnail (the image
// scaled to fill, or the "photo" placeholder when the file cannot be read)
// with a remove button over its top-trailing corner.
class AttachmentThumb final : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 46;

    AttachmentThumb(const QUrl &url, QWidget *parent = nullptr);

    QUrl url() const { return m_url; }
    QAbstractButton *removeButton() const { return m_remove; }
    // Whether the last drawing found a thumbnail (else the placeholder).
    bool showsImage() const { return m_showsImage; }

    QSize sizeHint() const override;

signals:
    void removeRequested(const QUrl &url);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QUrl m_url;
    QAbstractButton *m_remove;
    bool m_showsImage = false;
};

// The strip of the draft's images above the composer's field, in the order
// they were added; shown only while the session's draft has attachments.
// A thumbnail's remove button takes its file (never the file on disk) out
// of the draft.
class AttachmentStrip final : public QScrollArea {
    Q_OBJECT
public:
    explicit AttachmentStrip(ChatSession &session, QWidget *parent = nullptr);

    QList<AttachmentThumb *> thumbs() const { return m_thumbs; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // The strip scrolls only sideways, without scroll bars: an ordinary
    // wheel's turn moves it as a sideways one does. At either end the
    // wheel goes on to what lies behind.
    void wheelEvent(QWheelEvent *event) override;

private:
    void rebuild();

    ChatSession &m_session;
    QWidget *m_row;
    QList<AttachmentThumb *> m_thumbs;
};

// The overlay of a drag over the composer: the accent wash with "Drop
// images to attach". It takes no clicks or drops.
class DropHint final : public QWidget {
    Q_OBJECT
public:
    static inline const QString text = QStringLiteral("Drop images to attach");
    explicit DropHint(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
