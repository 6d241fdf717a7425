#include "companion/CountedSocket.h"

#include "companion/WorkPace.h"
#include "core/BlockingWork.h"

#include <QElapsedTimer>
#include <QTimer>

#include <utility>

namespace quelvar {

namespace {

// Freeing tens of megabytes gives pages back to the system: off the GUI
// thread.
void letGo(std::deque<QByteArray> buffers, qint64 bytes)
{
    if (bytes < 4 * CountedSocket::sliceBytes)
        return;
    BlockingWork::utilityQueue()->start([buffers = std::move(buffers)]() mutable { buffers.clear(); });
}

} // namespace

CountedSocket::CountedSocket(QObject *parent)
    : QTcpSocket(parent)
{
}

CountedSocket::~CountedSocket()
{
    // The base's destructor still aborts the connection: its signals reach
    // nothing here any more.
    if (m_following)
        disconnect(this, nullptr, this, nullptr);
    dropWaiting();
}

void CountedSocket::follow()
{
    // Only once something waits: a flood of connections that never get
    // that far costs nothing more than a socket's making.
    if (std::exchange(m_following, true))
        return;
    // The socket's buffer has drained a little: the next slice may go.
    connect(this, &QIODevice::bytesWritten, this, &CountedSocket::feed);
    // Nothing more reaches the device.
    connect(this, &QAbstractSocket::disconnected, this, &CountedSocket::dropWaiting);
}

qint64 CountedSocket::writeData(const char *data, qint64 size)
{
    if (m_waiting.empty() && size <= sliceBytes) {
        const qint64 taken = QTcpSocket::writeData(data, size);
        if (taken > 0)
            m_handed += taken;
        return taken;
    }
    if (state() != ConnectedState)
        return -1;
    follow();
    m_waiting.emplace_back(data, size);
    m_waitingBytes += size;
    m_handed += size;
    feed();
    return size;
}

bool CountedSocket::writeShared(const QByteArray &bytes)
{
    if (!m_waiting.empty() || bytes.size() > sliceBytes) {
        if (state() != ConnectedState || !isWritable())
            return false;
        follow();
        m_waiting.push_back(bytes);
        m_waitingBytes += bytes.size();
        m_handed += bytes.size();
        feed();
        return true;
    }
    return write(bytes) == bytes.size();
}

qint64 CountedSocket::bytesToWrite() const
{
    return QTcpSocket::bytesToWrite() + m_waitingBytes;
}

void CountedSocket::feed()
{
    if (m_feeding)
        return;
    while (!m_waiting.empty()) {
        if (state() != ConnectedState)
            return;
        // The socket's own buffer empties first (its bytesWritten brings
        // the next slice).
        if (QTcpSocket::bytesToWrite() > 0)
            return;
        if (m_pace) {
            if (const std::chrono::milliseconds wait = m_pace->wait(); wait.count() > 0) {
                if (!std::exchange(m_feedDue, true))
                    QTimer::singleShot(wait, Qt::PreciseTimer, this, [this] {
                        m_feedDue = false;
                        feed();
                    });
                return;
            }
        }
        // One step: slices while the system takes them, for up to the longest
        // step.
        QElapsedTimer took;
        took.start();
        m_feeding = true;
        do {
            handOverSlice();
            // Written to the system now, where the step's time is counted
            // (and its bytesWritten, which may hand over more, is not
            // nested).
            flush();
        } while (!m_waiting.empty() && state() == ConnectedState && QTcpSocket::bytesToWrite() == 0
            && took.nsecsElapsed() < std::chrono::nanoseconds(WorkPace::longestStep).count());
        m_feeding = false;
        if (m_pace)
            m_pace->worked(std::chrono::nanoseconds(took.nsecsElapsed()));
    }
    if (m_ending == Ending::close)
        QTcpSocket::close();
    else if (m_ending == Ending::disconnect)
        QTcpSocket::disconnectFromHost();
    m_ending = Ending::none;
}

void CountedSocket::handOverSlice()
{
    const QByteArray &first = m_waiting.front();
    const qint64 size = std::min<qint64>(sliceBytes, first.size() - m_offset);
    QTcpSocket::writeData(first.constData() + m_offset, size);
    m_offset += size;
    m_waitingBytes -= size;
    if (m_offset < first.size())
        return;
    const qint64 doneBytes = first.size();
    std::deque<QByteArray> done{std::move(m_waiting.front())};
    m_waiting.pop_front();
    m_offset = 0;
    letGo(std::move(done), doneBytes);
}

bool CountedSocket::mayStillWrite() const
{
    // An abort has let go of the socket's buffer (it writes to no channel
    // any more); a connection the peer ended has no system socket left.
    return state() == ConnectedState && writeChannelCount() > 0 && socketDescriptor() != -1;
}

void CountedSocket::close()
{
    if (!mayStillWrite())
        dropWaiting();
    if (!m_waiting.empty()) {
        m_ending = Ending::close;
        return;
    }
    QTcpSocket::close();
}

void CountedSocket::disconnectFromHost()
{
    if (!mayStillWrite())
        dropWaiting();
    if (!m_waiting.empty()) {
        if (m_ending == Ending::none)
            m_ending = Ending::disconnect;
        return;
    }
    QTcpSocket::disconnectFromHost();
}

void CountedSocket::dropWaiting()
{
    letGo(std::exchange(m_waiting, {}), std::exchange(m_waitingBytes, 0));
    m_offset = 0;
    m_ending = Ending::none;
}

} // namespace quelvar
