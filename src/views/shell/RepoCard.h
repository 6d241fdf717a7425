#pragma once

#include "core/Repository.h"

#include <QAbstractButton>

class QVariantAnimation;

namespace quelvar {

// One recent repository on the home view: a card-shaped button that starts a
// new session there. Return and Space press it; the path is shortened in its
// middle so the folder name stays visible.
class RepoCard : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int padding = 12;
    static constexpr int tileSide = 34;

    explicit RepoCard(Repository repository, QWidget *parent = nullptr);

    const Repository &repository() const { return m_repository; }
    // The path line as drawn in the current width.
    QString shownPath() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // How far the hover look has come: 0 at rest, 1 hovered; it eases over
    // 0.12 s while motion is on.
    qreal hoverProgress() const { return m_hoverProgress; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRect textArea() const;
    void easeHoverTo(qreal target);

    Repository m_repository;
    qreal m_hoverProgress = 0;
    QVariantAnimation *m_hoverAnimation = nullptr;
};

// A key combination beside what it does, as display only.
class ShortcutHint : public QWidget {
    Q_OBJECT
public:
    ShortcutHint(QString keys, QString label, QWidget *parent = nullptr);

    const QString &keys() const { return m_keys; }
    const QString &label() const { return m_label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_keys;
    QString m_label;
};

} // namespace quelvar
