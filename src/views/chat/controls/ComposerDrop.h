#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

class QMimeData;
class QWidget;

namespace quelvar {

class ComposerView;
class DropHint;

// Drops of images on the composer card and its field. A drag carrying local
// file URLs or image data is accepted only while the session's model takes
// images: then the card shows the drop hint, and the drop hands the data to
// AttachmentIntake, whose image files are added through `add`. Otherwise it
// is refused outright (no highlight). Other drags (plain text, web links) go
// on to the field, which inserts them as text.
class ComposerDrop final : public QObject {
    Q_OBJECT
public:
    // Watches `card` and `field` (the field's viewport); the hint covers the
    // card above `bottomInset`.
    ComposerDrop(ComposerView &card, QWidget *field, int bottomInset, std::function<void(QList<QUrl>)> add);

    // A drag of acceptable content hovers over the card or its field.
    bool isTargeted() const { return m_targeted; }
    DropHint *hint() const { return m_hint; }

    // Whether a drag carries content the composer would attach.
    static bool carriesImages(const QMimeData *data);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setTargeted(bool targeted);
    void placeHint();

    ComposerView &m_card;
    int m_bottomInset;
    std::function<void(QList<QUrl>)> m_add;
    DropHint *m_hint;
    bool m_targeted = false;
};

} // namespace quelvar
