#pragma once

#include <QObject>

namespace quelvar {

// Whether the application is in front, fed by the GUI's application-state
// changes (the views layer connects QGuiApplication::applicationStateChanged
// to noteState()).
//
// Raw changes are coalesced: every change noted during one pass of the event
// loop collapses into its last value, so a focus hand-over between two of
// our own windows (inactive, then active at once) is no activation. The first
// coalesced value is the state the application starts in and is not reported;
// after that, activeChanged() follows every real change and becameActive()
// every change to active.
class ApplicationActivation : public QObject {
    Q_OBJECT
public:
    explicit ApplicationActivation(QObject *parent = nullptr);

    // The latest state noted, before coalescing: what "is the application in
    // front right now" asks. False until the first state is noted.
    bool isActive() const { return m_raw; }

    // One raw state change.
    void noteState(bool active);
    // The state before any change, for isActive() only: it is no value of
    // its own and reports nothing.
    void setInitialState(bool active) { m_raw = active; }

    // The instance the application wires to the GUI and everything else
    // listens to; created on first use, lives until the process ends.
    static ApplicationActivation *shared();

signals:
    void activeChanged(bool active);
    void becameActive();

private:
    void flush();

    bool m_raw = false;
    bool m_reported = false;
    bool m_seenFirst = false;
    bool m_flushQueued = false;
};

} // namespace quelvar
