#pragma once

#include "core/TimelineEntries.h"

#include <QToolButton>
#include <QWidget>

#include <memory>

namespace quelvar {

class ThemedLabel;

class ErrorRow : public QWidget {
    Q_OBJECT
public:
    ErrorRow(std::shared_ptr<ErrorEntry> entry, QWidget *parent = nullptr);
    QString message() const;
    QAbstractButton *copyButton() const { return m_copy; }
    bool copyShown() const;
    QRect barRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    std::shared_ptr<ErrorEntry> m_entry;
    ThemedLabel *m_text;
    QToolButton *m_copy;
    bool m_hovering = false;
};

} // namespace quelvar
