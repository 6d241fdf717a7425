#pragma once

#include "views/components/ProseStyle.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace quelvar {

class RoleLabel;

// The agent's Markdown at the transcript's prose width, with the column's
// link handler asked first about every clicked link.
class ReplyText : public QWidget {
    Q_OBJECT
public:
    explicit ReplyText(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setProseWidth(qreal width);
    qreal proseWidth() const { return m_proseWidth; }
    void setFillsAvailableWidth(bool fills);
    // A colour of its own; without one the text takes the prose style's.
    void setTextRole(ColorRole role);

    std::function<bool(const QString &)> onCodeReference;

    // Hands a clicked link to onCodeReference, else to the ordinary handling.
    void activateLink(const QString &link);

private:
    QVBoxLayout *m_layout;
    RoleLabel *m_body;
    QString m_text;
    qreal m_proseWidth = defaultTranscriptProseWidth;
};

} // namespace quelvar
