#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quelvar {

// Catches Ctrl+A in the window of `host` while no text input has the focus
// there, so the chat screen can switch to the whole-transcript text with
// everything selected. Where a text input has the focus, its own Select All
// applies.
class TranscriptSelectAllCatcher final : public QObject {
    Q_OBJECT
public:
    TranscriptSelectAllCatcher(QWidget *host, std::function<void()> onTrigger);
    ~TranscriptSelectAllCatcher() override;

    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    void setOnTrigger(std::function<void()> onTrigger) { m_onTrigger = std::move(onTrigger); }

    // A widget with this property set true keeps its own Ctrl+A (a terminal).
    static constexpr const char *ownsSelectAllProperty = "quelvar.ownsSelectAll";

    // Whether `widget` is a text input that selects its own text.
    static bool isTextInput(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_host;
    std::function<void()> m_onTrigger;
    bool m_enabled = true;
};

} // namespace quelvar
