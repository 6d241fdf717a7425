#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class AppModel;
class ChatSession;

// The token-usage panel under the context meter: the current model context
// against the window, the session's cumulative usage, the estimated cost
// against the budget and the model's prices. Showing it asks the
// application for the model's prices, again when the model changes.
class ContextDetailView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 280;
    static constexpr int inset = 14;

    ContextDetailView(AppModel &app, ChatSession &session, QWidget *parent = nullptr);

    // "45K / 128K", "— / 128K", or empty without a window.
    QString contextValue() const;
    QString contextHelp() const;
    // "$1.25 in · $10.00 out per 1M tokens", or empty without prices.
    QString priceLine() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void loadPrices();

    AppModel &m_app;
    ChatSession &m_session;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout;
};

} // namespace quelvar
