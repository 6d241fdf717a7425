/*
 * Declares a widget tied to one shared approval entry. Its accessors expose the badge, detail,
 * reason, buttons and pending state, while private methods take a decision and refresh the row.
 */
#pragma once

#include "core/AgentSettings.h"
#include "core/TimelineEntries.h"
#include "views/transcript/TranscriptContext.h"

#include <QList>
#include <QPushButton>
#include <QWidget>

#include <memory>

class QLabel;
class QScrollArea;

namespace quelvar {

class Pill;
class ThemedLabel;

class ApprovalRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int detailMaxHeight = 140;

    ApprovalRow(std::shared_ptr<ApprovalEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    // The detail with control, bidirectional and zero-width characters shown
    // as visible marks, so nothing in it can hide or reorder what follows.
    static QString visibleDetail(const QString &detail);

    QString badgeText() const;
    QString badgeSymbol() const;
    QList<QPushButton *> buttons() const;
    QScrollArea *detailBox() const { return m_detailBox; }
    QString detailText() const;
    QString reasonText() const;
    bool isPending() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void answer(ApprovalDecision decision);
    void refresh();

    std::shared_ptr<ApprovalEntry> m_entry;
    // The shared pointer above keeps the entry alive as long as the row; this bare pointer does
    // nothing for the context's lifetime.
    TranscriptContext *m_context;
    // This and m_buttonRow have no default, so the constructor must set both before anything reads
    // them; the detail and reason pointers start null.
    Pill *m_badge;
    QScrollArea *m_detailBox = nullptr;
    QLabel *m_detail = nullptr;
    ThemedLabel *m_reason = nullptr;
    QWidget *m_buttonRow;
    QList<QPushButton *> m_buttons;
};

} // namespace quelvar
