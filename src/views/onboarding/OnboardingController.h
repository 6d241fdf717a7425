#pragma once

#include "core/KeyStatus.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace quelvar {

class AppModel;

// The onboarding screen's state and flow, without widgets: the account step
// (the key, its check against the gateway and its save) and the default-model
// step (the preselected model, the picker's entries, the catalog's status and
// the end of set-up). One per onboarding screen; discarding the screen
// discards it, and a check answered after that changes nothing.
class OnboardingController : public QObject {
    Q_OBJECT
public:
    enum class Step { account, defaultModel };
    // The catalog line under the model picker.
    enum class CatalogStatus { none, loading, warning };

    // One picker entry.
    struct ModelEntry {
        QString id;
        QString text;
        bool operator==(const ModelEntry &) const = default;
    };

    // The built-in default model while nothing else is chosen.
    static constexpr const char *builtInModelID = "openai/gpt-5.3-codex";

    // The key check; the gateway's by default.
    using KeyValidator = std::function<QCoro::Task<KeyStatus>(QString key)>;

    explicit OnboardingController(AppModel &app, QObject *parent = nullptr);

    AppModel &app() const { return m_app; }

    // ---- account step

    const QString &key() const { return m_key; }
    // Editing keeps the status line as it is.
    void setKey(const QString &key);
    const KeyStatus &status() const { return m_status; }
    Step step() const { return m_step; }
    // Continue is offered: a key is typed (as typed, blanks count) and no
    // check runs.
    bool canContinue() const { return !m_key.isEmpty() && !m_status.is(KeyStatus::Case::checking); }
    // Checks the typed key exactly as typed; a valid answer saves that key
    // and moves to the model step. Nothing for an empty field.
    void continueTapped();
    // Saves the typed key unchecked and moves on.
    void saveAnyway();
    // Replaces the key by the clipboard's text, trimmed; nothing for an
    // empty text.
    void paste(const QString &clipboardText);

    void setKeyValidator(KeyValidator validator) { m_validator = std::move(validator); }

    // The sentence of a failed save.
    static QString saveFailedMessage();

    // ---- default-model step

    const QString &selectedModelID() const { return m_selectedModelID; }
    bool userSelectedModel() const { return m_userSelectedModel; }
    // The user's pick in the picker; from then on the preselection stays.
    void pickModel(const QString &modelID);
    // Until the user picks: the stored default, else the built-in one.
    void chooseInitialModelIfNeeded();
    // The picker's entries: the current choice first when the catalog lacks
    // it, then the catalog in its order.
    QList<ModelEntry> modelEntries() const;
    CatalogStatus catalogStatus() const;
    // The warning line's text.
    QString catalogWarning() const;

    bool shareReliabilityMetrics() const { return m_shareReliabilityMetrics; }
    void setShareReliabilityMetrics(bool share);
    bool canStart() const { return !m_selectedModelID.isEmpty(); }
    // Stores the telemetry choice, then completes the set-up.
    void start();

signals:
    void keyChanged();
    void statusChanged();
    void stepChanged();
    void selectedModelIDChanged();
    void modelEntriesChanged();
    void catalogStatusChanged();
    void shareReliabilityMetricsChanged();

private:
    friend QCoro::Task<> runKeyCheck(QPointer<OnboardingController> self, QString key, quint64 generation);

    void setStatus(KeyStatus status);
    void setStep(Step step);
    void setSelectedModelID(const QString &modelID);
    // Saves `key` (trimmed by the model); on success the model step.
    void save(const QString &key);
    void applyCheck(const QString &key, quint64 generation, const KeyStatus &answer);

    AppModel &m_app;
    KeyValidator m_validator;
    QString m_key;
    KeyStatus m_status = KeyStatus::unchecked();
    Step m_step = Step::account;
    QString m_selectedModelID;
    bool m_userSelectedModel = false;
    bool m_shareReliabilityMetrics = false;
    // Raised by every check; only the newest check's answer is applied.
    quint64 m_checkGeneration = 0;
};

} // namespace quelvar
