#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QToolButton;
class QVariantAnimation;

namespace quelvar {

// The chip of a recognised slash command before the composer's field: a
// remove button showing the command's symbol (a cross while the pointer is
// over the chip, the two crossfading) and "/name", in the accent colour on a
// tinted capsule. The name is shown whole, never elided.
class CommandChip final : public QWidget {
    Q_OBJECT
public:
    explicit CommandChip(QWidget *parent = nullptr);

    void setCommand(const QString &name, const QString &systemImage);
    const QString &name() const { return m_name; }
    const QString &systemImage() const { return m_systemImage; }
    // The symbol the remove button shows now.
    const QString &shownSymbol() const { return m_shownSymbol; }
    QToolButton *removeButton() const { return m_remove; }

    // The label's baseline, from the chip's top.
    int baseline() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void removeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setHovering(bool hovering);
    QFont labelFont() const;
    int labelWidth() const;

    QString m_name;
    QString m_systemImage;
    QString m_shownSymbol;
    bool m_hovering = false;
    // 0 shows the command's symbol, 1 the cross.
    qreal m_crossfade = 0;
    QToolButton *m_remove;
    QVariantAnimation *m_fade;
};

} // namespace quelvar
