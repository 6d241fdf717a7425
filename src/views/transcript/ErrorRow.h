#pragma once

#include "core/TimelineEntries.h"

#include <QToolButton>
#include <QWidget>

#include <memory>

namespace quelvar {

class ProseView;

// An error the agent or the session reported: the message in the danger
// colour, selectable, marked by a bar at the leading edge, with a copy
// button that shows while the pointer is over the row.
class ErrorRow : public QWidget {
    Q_OBJECT
public:
    // Extra space between the lines of the message.
    static constexpr qreal messageLineSpacing = 2;

    ErrorRow(std::shared_ptr<ErrorEntry> entry, QWidget *parent = nullptr);
    // The message as shown, and the view that shows it.
    QString message() const;
    QWidget *messageView() const;
    QAbstractButton *copyButton() const { return m_copy; }
    bool copyShown() const;
    QRect barRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    std::shared_ptr<ErrorEntry> m_entry;
    ProseView *m_text;
    QToolButton *m_copy;
    bool m_hovering = false;
};

} // namespace quelvar
