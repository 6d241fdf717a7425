#pragma once

#include <QCollator>
#include <QString>

namespace quelvar::NaturalOrder {

// A collator that orders names as a person reads them: a number by its
// value ("f2" before "f10"), letters without regard to case, by the rules of
// the user's language (of English where the C locale gives none). A
// collator is used by one thread at a time.
QCollator collator();

// Whether `a` comes before `b` as repository-relative paths: name by name,
// each in the collator's order, so a folder's files stay together ("src/f2",
// "src/f10", "src-old/a").
bool pathLess(const QCollator &collator, const QString &a, const QString &b);

} // namespace quelvar::NaturalOrder
