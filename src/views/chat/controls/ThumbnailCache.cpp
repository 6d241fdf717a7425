/*
 * Decodes image files into thumbnails and keeps them by path. The hash finds an entry and the list
 * holds the order of use; each entry carries the iterator of its own list node, so the two must
 * change together. A miss that decodes goes on through insert and evict.
 */
#include "views/chat/controls/ThumbnailCache.h"

#include <QImageReader>

#include <algorithm>

namespace quelvar {

ThumbnailCache::ThumbnailCache(int countLimit, qint64 costLimit) : m_countLimit(countLimit), m_costLimit(costLimit) {}

ThumbnailCache &ThumbnailCache::shared()
{
    static ThumbnailCache cache;
    return cache;
}

QImage ThumbnailCache::decode(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    reader.setDecideFormatFromContent(true);
    const QSize stored = reader.size();
    // 4000 by 3000 becomes 512 by 384; 10000 by 5 would come to 512 by 0, so expandedTo raises the
    // height to 1.
    if (stored.isValid() && std::max(stored.width(), stored.height()) > maxSide) {
        // The stored (untransformed) size: a rotation keeps the longer side.
        reader.setScaledSize(stored.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // A reader that ignores the scaled size is scaled afterwards.
    if (std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage ThumbnailCache::image(const QString &path)
{
    if (const auto it = m_entries.find(path); it != m_entries.end()) {
        // splice moves the node itself, so the iterator stored in the entry stays valid.
        m_uses.splice(m_uses.begin(), m_uses, it->use);
        return it->image;
    }
    const QImage image = decode(path);
    if (image.isNull())
        return {};
    ++m_decodes;
    insert(path, image);
    return image;
}

// The path must not be cached yet, or its cost would count twice and the list would hold two
// nodes.
void ThumbnailCache::insert(const QString &path, const QImage &image)
{
    m_uses.push_front(path);
    const qint64 cost = static_cast<qint64>(image.bytesPerLine()) * image.height();
    m_entries.insert(path, Entry{image, cost, m_uses.begin()});
    m_cost += cost;
    evict();
}

void ThumbnailCache::evict()
{
    // The entry just added stays even when it alone passes the cost limit.
    while (m_uses.size() > 1 && (static_cast<int>(m_uses.size()) > m_countLimit || m_cost > m_costLimit)) {
        // Copied, since pop_back destroys the list's string while the hash lookups still need the
        // key.
        const QString oldest = m_uses.back();
        m_uses.pop_back();
        m_cost -= m_entries.value(oldest).cost;
        m_entries.remove(oldest);
    }
}

} // namespace quelvar
