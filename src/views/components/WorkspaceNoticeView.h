#pragma once

#include "views/components/WorkspaceNotice.h"

#include <QWidget>

#include <optional>

namespace quelvar {

class ActivityIndicator;
class SymbolIcon;
class ThemedLabel;

// How every screen of a session's files (the changes panel, the ship
// center, the diff sheet, the terminal panel) shows a WorkspaceNotice, so
// the notice looks the same wherever it stands: a spinning arc while the
// worktree is being made, else the notice's symbol in the warning colour;
// the title; the detail in body-text contrast. Centred in the room it has,
// its lines no wider than a comfortable reading width.
class WorkspaceNoticeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int symbolSide = 28;
    static constexpr int readingWidth = 440;

    explicit WorkspaceNoticeView(QWidget *parent = nullptr);

    void setNotice(const WorkspaceNotice &notice);
    // The height its lines take at `width`, wrapped at the reading width
    // however wide the view is.
    int heightForWidth(int width) const override;
    const std::optional<WorkspaceNotice> &notice() const { return m_notice; }
    // The title and the detail on two lines; empty before a notice is set.
    QString text() const;

    ActivityIndicator *indicator() const { return m_indicator; }
    SymbolIcon *symbol() const { return m_symbol; }
    ThemedLabel *titleLabel() const { return m_title; }
    ThemedLabel *detailLabel() const { return m_detail; }

private:
    std::optional<WorkspaceNotice> m_notice;
    ActivityIndicator *m_indicator = nullptr;
    SymbolIcon *m_symbol = nullptr;
    ThemedLabel *m_title = nullptr;
    ThemedLabel *m_detail = nullptr;
};

} // namespace quelvar
