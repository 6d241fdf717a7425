#pragma once

#include <QWidget>

class QPainter;

namespace quelvar {

// A recessed frame around a form field: the content inset 12 by 10 on
// `Theme.surfaceInset`, in a rounded rectangle of radius 9 outlined in
// `Theme.border`.
class FieldContainer : public QWidget {
    Q_OBJECT
public:
    explicit FieldContainer(QWidget *content = nullptr, QWidget *parent = nullptr);

    // Replaces the content (the container takes ownership).
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // The recessed rounded rectangle over `rect`, shared with the code block.
    static void paintInset(QPainter &p, const QRectF &rect);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_content = nullptr;
};

} // namespace quelvar
