#pragma once

// Readable GoogleTest output for Qt values: included into every test file by
// the build (see cmake/QuelvarLayer.cmake), so a failing comparison of
// QStrings prints text instead of bytes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(QStringView s, std::ostream *os)
{
    *os << '"' << s.toString().toStdString() << '"';
}

inline void PrintTo(const QByteArray &b, std::ostream *os)
{
    *os << "b\"" << b.toStdString() << '"';
}

inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i)
        *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << '}';
}
