#pragma once

#include <QDialog>

#include <functional>

namespace quelvar {

// The presentation every sheet shares: a window-modal dialog of a fixed size
// over its window, shown with open(). "Done", Escape, the window's close
// button and reject() all end in dismiss(), which runs the sheet's
// onDismissed() once and closes it. The sheet deletes itself when closed.
class Sheet : public QDialog {
    Q_OBJECT
public:
    Sheet(QSize size, QWidget *parent);

    // Closes the sheet; the first call runs onDismissed().
    void dismiss();
    bool isDismissed() const { return m_dismissed; }

    // Called once when the sheet closes, whichever way.
    std::function<void()> onClosed;

    void done(int result) override;

protected:
    // What the sheet ends when it closes (before onClosed).
    virtual void onDismissed() {}
    // Where the application draws the frames of windows, a sheet takes none
    // and draws its own edge.
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_dismissed = false;
};

} // namespace quelvar
