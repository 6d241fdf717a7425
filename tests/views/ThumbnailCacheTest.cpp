/*
 * Checks that image files are turned into thumbnails of bounded size and that the results are kept
 * by path under a limit on their number and on their bytes. The fixture writes real image files
 * into a temporary folder, and the tests use contains, count, cost and decodes to tell a cached
 * answer from a fresh decode.
 */
#include "views/chat/controls/ThumbnailCache.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

class ThumbnailCacheTest : public ::testing::Test {
protected:
    // Writes a `size` image in `format` ("png", "jpg") filled with `color`;
    // `transform` is stored as the file's orientation.
    QString write(const QString &name, QSize size, const char *format = "png", QColor color = Qt::red,
                  QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const QString path = dir.filePath(name);
        QImageWriter writer(path, format);
        // Records the orientation without turning the pixels, and has to be set before the write.
        writer.setTransformation(transform);
        EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(ThumbnailCacheTest, ThumbnailsAreAtMost512OnTheLongerSideWithOrientationApplied)
{
    // The longer side becomes 512: 6000 x 4000 gives 4000 * 512 / 6000 = 341. The small image is
    // not enlarged. The rotated file is turned to 300 x 600 first and then reduced to 256 x 512.
    const struct {
        const char *name;
        QSize stored;
        const char *format;
        QImageIOHandler::Transformations transform;
        QSize expected;
    } cases[] = {
        {"large.jpg", {6000, 4000}, "jpg", QImageIOHandler::TransformationNone, {512, 341}},
        {"tall.png", {300, 1200}, "png", QImageIOHandler::TransformationNone, {128, 512}},
        {"small.png", {40, 30}, "png", QImageIOHandler::TransformationNone, {40, 30}},
        {"rotated.jpg", {600, 300}, "jpg", QImageIOHandler::TransformationRotate90, {256, 512}},
    };
    ThumbnailCache cache;
    for (const auto &c : cases) {
        const QString path = write(QString::fromUtf8(c.name), c.stored, c.format, Qt::blue, c.transform);
        const QImage thumb = cache.image(path);
        EXPECT_EQ(thumb.size(), c.expected) << c.name;
    }
    EXPECT_EQ(cache.count(), 4);
}

TEST_F(ThumbnailCacheTest, FailuresAreNotCachedAndTheNextRequestTriesAgain)
{
    ThumbnailCache cache;
    const QString path = dir.filePath(QStringLiteral("later.png"));
    EXPECT_TRUE(cache.image(path).isNull());
    EXPECT_FALSE(cache.contains(path));

    QFile text(dir.filePath(QStringLiteral("notes.png")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image");
    text.close();
    EXPECT_TRUE(cache.image(text.fileName()).isNull());
    EXPECT_EQ(cache.count(), 0);

    write(QStringLiteral("later.png"), {20, 10});
    EXPECT_EQ(cache.image(path).size(), QSize(20, 10));
    EXPECT_TRUE(cache.contains(path));
    // Served from the cache, even after the file is gone.
    QFile::remove(path);
    EXPECT_EQ(cache.image(path).size(), QSize(20, 10));
    // Only the first read after the file appeared counts: the failed attempts before it and the
    // cached answer after it add nothing.
    EXPECT_EQ(cache.decodes(), 1);
}

TEST_F(ThumbnailCacheTest, TheLeastRecentlyUsedGoesFirstByCountAndByBytes)
{
    // The shared instance outlives the test, so decodes are compared with an earlier reading and
    // not with a fixed total.
    ThumbnailCache &shared = ThumbnailCache::shared();
    QStringList paths;
    for (int i = 0; i < 65; ++i)
        paths << write(QStringLiteral("img-%1.png").arg(i), {8, 8});
    // A thumbnail used again stays; after 65 others the first is made again when drawn.
    for (int i = 0; i < 64; ++i)
        shared.image(paths[i]);
    shared.image(paths[1]);
    const int decodes = shared.decodes();
    shared.image(paths[64]);
    EXPECT_FALSE(shared.contains(paths[0]));
    EXPECT_TRUE(shared.contains(paths[1]));
    EXPECT_EQ(shared.count(), ThumbnailCache::defaultCountLimit);
    EXPECT_FALSE(shared.image(paths[0]).isNull());
    // One for the 65th image and one for the first, which had been dropped.
    EXPECT_EQ(shared.decodes(), decodes + 2);

    // The byte limit: room for two 100 x 100 thumbnails (40,000 bytes each).
    ThumbnailCache small(64, 90000);
    const QString a = write(QStringLiteral("a.png"), {100, 100});
    const QString b = write(QStringLiteral("b.png"), {100, 100});
    const QString c = write(QStringLiteral("c.png"), {100, 100});
    small.image(a);
    small.image(b);
    // Using a again leaves b as the oldest; c would bring the total to 120,000 against 90,000, so
    // b goes and 80,000 remain.
    small.image(a);
    small.image(c);
    EXPECT_TRUE(small.contains(a));
    EXPECT_FALSE(small.contains(b));
    EXPECT_TRUE(small.contains(c));
    EXPECT_EQ(small.cost(), 80000);
}

} // namespace
