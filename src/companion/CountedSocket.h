#pragma once

// A TCP socket that counts every byte it is handed to write, by anyone (the
// WebSocket's frames, its pongs and closes, the upgrade's answer): with the
// bytes it still holds, this tells how much of what it was handed has gone
// to the system.
//
// It also hands large writes to the system a slice at a time, at the pace
// the host allows bulk work on the GUI thread: writing tens of megabytes to
// a fast reader would otherwise hold the thread in the system for as long
// as the copy takes.
//
// What holds:
//  - Bytes reach the system in the order they were handed over, whoever
//    wrote them: what comes while a large write is under way waits behind
//    it.
//  - `writeShared` keeps the caller's bytes without copying them.
//  - A write of at most `sliceBytes` with nothing waiting goes as any
//    socket's would; a larger one, or anything behind it, goes in steps: a
//    step goes when the socket's own buffer is empty and the pace lets it,
//    and hands slices over and pushes them to the system at once while the
//    system takes them, for up to the pace's longest step (what the system
//    does not take goes when it can).
//  - `bytesToWrite` counts what waits here too; `bytesInSocketBuffer` only
//    what the socket's own buffer holds, which it hands to the system as
//    the system takes it.
//  - A close (or a disconnect) waits until everything waiting has gone, as
//    a socket's close waits for its buffer; an abort, or the connection's
//    end, drops it.

#include <QByteArray>
#include <QTcpSocket>

#include <deque>
#include <memory>

namespace quelvar {

class WorkPace;

class CountedSocket final : public QTcpSocket {
public:
    static constexpr qint64 sliceBytes = 128 * 1024;

    explicit CountedSocket(QObject *parent = nullptr);
    ~CountedSocket() override;

    // Large writes go at this pace; without one, as fast as the system
    // takes them.
    void setPace(std::shared_ptr<WorkPace> pace) { m_pace = std::move(pace); }

    // Bytes handed to the socket to write since it was made.
    qint64 handed() const { return m_handed; }

    // Writes `bytes` after everything handed over before; false when the
    // socket cannot write.
    bool writeShared(const QByteArray &bytes);

    qint64 bytesToWrite() const override;
    qint64 bytesInSocketBuffer() const { return QTcpSocket::bytesToWrite(); }
    void close() override;
    void disconnectFromHost() override;

protected:
    qint64 writeData(const char *data, qint64 size) override;

private:
    enum class Ending { none, disconnect, close };

    void follow();
    void feed();
    void handOverSlice();
    void dropWaiting();
    bool mayStillWrite() const;

    std::shared_ptr<WorkPace> m_pace;
    qint64 m_handed = 0;
    // What waits to be handed to the socket's own buffer, oldest first;
    // `m_offset` bytes of the first have gone.
    std::deque<QByteArray> m_waiting;
    qint64 m_offset = 0;
    qint64 m_waitingBytes = 0;
    bool m_feeding = false;
    Ending m_ending = Ending::none;
    bool m_following = false;
    bool m_feedDue = false;
};

} // namespace quelvar
