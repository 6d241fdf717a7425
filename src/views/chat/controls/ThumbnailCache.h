#pragma once

#include <QHash>
#include <QImage>
#include <QString>

#include <list>

namespace quelvar {

// Small images of attachment files, kept in one process-wide cache keyed by
// the file's path: at most 64 images and 64 MiB of decoded pixels (bytes per
// line times height), the least recently used going first. A thumbnail is
// decoded with its orientation applied and at most 512 pixels on its longer
// side (never enlarged), scaled while decoding, under the image reader's
// allocation limit. A file that cannot be read gives a null image and
// nothing is cached, so the next request tries again. Main thread only.
class ThumbnailCache {
public:
    static constexpr int maxSide = 512;
    static constexpr int defaultCountLimit = 64;
    static constexpr qint64 defaultCostLimit = 64ll * 1024 * 1024;

    explicit ThumbnailCache(int countLimit = defaultCountLimit, qint64 costLimit = defaultCostLimit);

    // The cache the screens share.
    static ThumbnailCache &shared();

    // The thumbnail of the file at `path`, from the cache or decoded now;
    // null when the file cannot be read as an image.
    QImage image(const QString &path);
    bool contains(const QString &path) const { return m_entries.contains(path); }
    int count() const { return static_cast<int>(m_entries.size()); }
    qint64 cost() const { return m_cost; }
    // How many thumbnails were decoded so far (cache misses that succeeded).
    int decodes() const { return m_decodes; }

    // A thumbnail decoded from the file, without the cache.
    static QImage decode(const QString &path);

private:
    struct Entry {
        QImage image;
        qint64 cost = 0;
        std::list<QString>::iterator use;
    };
    void insert(const QString &path, const QImage &image);
    void evict();

    int m_countLimit;
    qint64 m_costLimit;
    qint64 m_cost = 0;
    int m_decodes = 0;
    // Most recently used first.
    std::list<QString> m_uses;
    QHash<QString, Entry> m_entries;
};

} // namespace quelvar
