#pragma once

#include <QByteArray>

#include <functional>

namespace quelvar {

// Splits a byte stream that arrives in chunks into lines at every line feed
// (byte 10). The line feed is not part of the line and nothing else is
// stripped (a carriage return stays). Handled bytes are removed once per
// chunk, and a chunk is scanned only once, so a long line arriving in many
// chunks costs linear time.
//
// With a cap, an unfinished line that grows past `maxPending` bytes is
// discarded whole; the bytes after it, up to the next line feed, form a line
// of their own. A remainder of exactly `maxPending` bytes stays.
class LineSplitter {
public:
    using LineHandler = std::function<void(const QByteArray &line)>;

    // `maxPending` < 0: no cap.
    explicit LineSplitter(qsizetype maxPending = -1) : m_maxPending(maxPending) {}

    // Appends a chunk and hands each complete line to `onLine`, in order.
    // A line's bytes are only valid during the call. Returns true when the unfinished line was discarded for its size.
    bool feed(const QByteArray &chunk, const LineHandler &onLine);

    // At the end of the stream: hands over the unfinished line, if any bytes
    // are left, as the last line.
    void finish(const LineHandler &onLine);

    // Bytes held for the unfinished line.
    qsizetype pending() const { return m_buffer.size(); }

private:
    qsizetype m_maxPending;
    QByteArray m_buffer;
};

} // namespace quelvar
