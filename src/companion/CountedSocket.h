#pragma once

// A TCP socket that counts every byte it is handed to write, by anyone (the
// WebSocket's frames, its pongs and closes, the upgrade's answer): with the
// bytes it still holds, this tells how much of what it was handed has gone
// to the system.

#include <QTcpSocket>

namespace quelvar {

class CountedSocket final : public QTcpSocket {
public:
    using QTcpSocket::QTcpSocket;

    // Bytes handed to the socket to write since it was made.
    qint64 handed() const { return m_handed; }

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        const qint64 taken = QTcpSocket::writeData(data, size);
        if (taken > 0)
            m_handed += taken;
        return taken;
    }

private:
    qint64 m_handed = 0;
};

} // namespace quelvar
