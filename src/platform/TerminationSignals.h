#pragma once

#include <QObject>

class QSocketNotifier;

namespace quelvar {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal delivered on the event
// loop, so a logout, `kill` or Ctrl-C quits through the same orderly path as
// the Quit command (sessions saved, agent processes stopped).
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void drain();
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quelvar
