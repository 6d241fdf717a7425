#include "core/NaturalOrder.h"

#include <QList>
#include <QLocale>
#include <QStringView>

#include <algorithm>

namespace quelvar::NaturalOrder {

QCollator collator()
{
    // The C locale collates by code point and ignores numeric mode.
    const QLocale system = QLocale::system();
    QCollator collator(system.language() == QLocale::C ? QLocale(QLocale::English) : system);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

bool pathLess(const QCollator &collator, const QString &a, const QString &b)
{
    const QList<QStringView> left = QStringView(a).split(u'/');
    const QList<QStringView> right = QStringView(b).split(u'/');
    for (qsizetype i = 0; i < std::min(left.size(), right.size()); ++i) {
        if (const int order = collator.compare(left[i], right[i]); order != 0)
            return order < 0;
    }
    if (left.size() != right.size())
        return left.size() < right.size();
    // Equal to the collator ("A" and "a"): by code points, so the order is
    // total.
    return a < b;
}

} // namespace quelvar::NaturalOrder
