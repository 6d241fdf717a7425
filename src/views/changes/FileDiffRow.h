#pragma once

#include "theme/Motion.h"
#include "views/changes/DiffHunkView.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace quelvar {

// The height of a file row before it is built: the header, and open, the
// diff text at its line height (comments not counted). The fonts' metrics
// are read once, when the estimate is made, for any number of rows.
class RowHeightEstimate {
public:
    RowHeightEstimate();
    int operator()(const FileDiff &file, bool expanded) const;

private:
    int m_name;
    int m_folder;
    int m_note;
    int m_line;
};

// One file of the diff: a header that opens and closes the row (status
// badge, name and folder, added and removed counts, chevron) and a revert
// button shown while the pointer is over the row or the row has the keyboard
// focus. Open, it shows the file's diff text with its comments, or a note
// when the file has no text lines. Every change goes out through the actions.
class FileDiffRow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onRevert;
        DiffTextView::RevertHunkHandler onRevertHunk;     // optional
        DiffHunkView::AddComment onAddComment;            // optional
        DiffHunkView::DeleteComment onDeleteComment;      // optional
        std::function<void(bool expanded)> onExpandedChange; // the other end of `expanded`
    };

    FileDiffRow(const FileDiff &file, bool expanded, const std::vector<DiffComment> &comments, Actions actions,
                QWidget *parent = nullptr);
    ~FileDiffRow() override;

    const FileDiff &file() const { return m_file; }
    void setFile(const FileDiff &file);
    bool isExpanded() const { return m_expanded; }
    // Given a `motion` time, and while motion is on and the row is shown,
    // the diff grows into view or shrinks away over that time (its text is
    // made at the start of an opening and dropped at the end of a closing);
    // otherwise the body changes at once. The state changes at once.
    void setExpanded(bool expanded, Motion::Duration motion = Motion::Duration::zero());
    void setComments(const std::vector<DiffComment> &comments);
    // Whether the file and its hunks may be reverted now; a disabled revert
    // button says why in its tooltip.
    void setRevertEnabled(bool enabled, const QString &reason = {});

    // What the header shows.
    QString fileName() const;
    std::optional<QString> folder() const { return m_file.directory(); }
    QString additionsText() const; // "" when nothing was added
    QString deletionsText() const; // "" when nothing was removed

    QAbstractButton *disclosureButton() const { return m_disclosure; }
    QAbstractButton *revertButton() const { return m_revert; }
    // Whether the revert button is shown and takes clicks.
    bool revertShown() const;
    bool hovering() const { return m_hovering; }
    // The diff text and comments while open and the file has lines.
    DiffHunkView *hunkView() const { return m_hunkView; }
    // The note shown while open and the file has no lines ("" otherwise).
    QString bodyNote() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void rebuildBody();
    // The body's height with nothing held back.
    int fullBodyHeight() const;
    void updateRevert();

    FileDiff m_file;
    bool m_expanded = false;
    bool m_hovering = false;
    std::vector<DiffComment> m_comments;
    Actions m_actions;
    bool m_revertEnabled = true;
    QString m_revertDisabledReason;
    QAbstractButton *m_disclosure = nullptr;
    QAbstractButton *m_revert = nullptr;
    QWidget *m_body = nullptr;
    // The body growing or shrinking; its value is the share of the body shown.
    QPointer<QVariantAnimation> m_motion;
    DiffHunkView *m_hunkView = nullptr;
    QLabel *m_note = nullptr;
    QMetaObject::Connection m_focusWatch;
};

} // namespace quelvar
