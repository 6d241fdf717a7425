/*
 * Cuts incoming chunks into lines, with m_buffer carrying the unfinished line from one feed() to
 * the next until a line feed or finish() ends it.
 */
#include "services/agent/LineSplitter.h"

namespace quelvar {

bool LineSplitter::feed(const QByteArray &chunk, const LineHandler &onLine)
{
    if (chunk.isEmpty())
        return false;
    // The bytes held so far hold no line feed: only the new chunk is searched.
    qsizetype start = 0;
    qsizetype nl = chunk.indexOf('\n');
    if (nl >= 0) {
        m_buffer.append(chunk.constData(), nl);
        onLine(m_buffer);
        m_buffer.clear();
        start = nl + 1;
        for (nl = chunk.indexOf('\n', start); nl >= 0; nl = chunk.indexOf('\n', start)) {
            // This line lies wholly inside the chunk, so the handler gets a view of the chunk's
            // bytes without a copy.
            onLine(QByteArray::fromRawData(chunk.constData() + start, nl - start));
            start = nl + 1;
        }
    }
    // For "ab\ncd" start is 3 here, and "cd" is held.
    m_buffer.append(chunk.constData() + start, chunk.size() - start);
    if (m_maxPending >= 0 && m_buffer.size() > m_maxPending) {
        m_buffer.clear();
        m_buffer.squeeze();
        return true;
    }
    return false;
}

void LineSplitter::finish(const LineHandler &onLine)
{
    if (m_buffer.isEmpty())
        return;
    // Keeps the bytes alive while the buffer is emptied before the handler runs.
    const QByteArray last = m_buffer;
    m_buffer.clear();
    onLine(last);
}

} // namespace quelvar
