#pragma once

#include <QWidget>

#include <QCoroTask>

#include <optional>

class QVBoxLayout;

namespace quelvar {

class AppModel;
class ChatSession;

// The token-usage panel under the context meter: the current model context
// against the window, the session's cumulative usage, the estimated cost
// against the budget and the model's prices. While it shows, a price task
// for the session's model waits for the application to load the model's
// prices; a change of model replaces the task, hiding the panel ends it.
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

    // The model whose prices the panel waits for; none while no price task
    // is under way (none started, finished, or cancelled).
    const std::optional<QString> &priceLoad() const { return m_priceLoad; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    void loadPrices();
    void cancelPriceLoad();
    QCoro::Task<> awaitPrices(quint64 generation, QString modelID);

    AppModel &m_app;
    ChatSession &m_session;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout;
    quint64 m_priceGeneration = 0;
    std::optional<QString> m_priceLoad;
};

} // namespace quelvar
