#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar::test {

// The height cache both text views keep: each half pixel of width is laid
// out once, an equal text keeps the measured heights, another text empties
// them.
template <typename View>
void expectHeightCachePerWidth(const View &view, const std::function<void(const QString &)> &setText)
{
    const QString wrapping = QStringLiteral("words enough to wrap at a narrow width");
    setText(wrapping);
    const int narrow = view.heightAt(50);
    EXPECT_GT(narrow, view.heightAt(600));
    const int measured = view.measureCount();
    EXPECT_EQ(view.heightAt(50), narrow);
    EXPECT_EQ(view.heightAt(50.2), narrow) << "same half pixel";
    EXPECT_EQ(view.measureCount(), measured);

    setText(wrapping);
    view.heightAt(50);
    EXPECT_EQ(view.measureCount(), measured) << "an equal text keeps the cache";

    setText(QStringLiteral("short"));
    EXPECT_LT(view.heightAt(50), narrow);
    EXPECT_EQ(view.measureCount(), measured + 1);
}

} // namespace quelvar::test
