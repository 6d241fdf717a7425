#pragma once

// The accounts as /etc/passwd and /etc/group list them, read by tests for
// their expectations apart from the name service the code under test asks.

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <set>
#include <string>

#include <sys/types.h>

namespace quelvar::test {

// The fields of each line of the file at `path` (none when it cannot be
// read).
inline QList<QList<QByteArray>> accountLines(const char *path)
{
    QList<QList<QByteArray>> lines;
    QFile file(QString::fromLatin1(path));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n'))
            lines << line.split(':');
    }
    return lines;
}

// The name of account `uid`; empty when /etc/passwd does not list it.
inline std::string accountName(uid_t uid)
{
    for (const QList<QByteArray> &fields : accountLines("/etc/passwd")) {
        if (fields.size() > 2 && fields[2].toLong() == static_cast<long>(uid))
            return fields[0].toStdString();
    }
    return {};
}

// The accounts in group `group`: those whose own group it is and its
// listed members, by name.
inline std::set<std::string> accountsInGroup(gid_t group)
{
    std::set<std::string> names;
    for (const QList<QByteArray> &fields : accountLines("/etc/passwd")) {
        if (fields.size() > 3 && fields[3].toLong() == static_cast<long>(group))
            names.insert(fields[0].toStdString());
    }
    for (const QList<QByteArray> &fields : accountLines("/etc/group")) {
        if (fields.size() > 3 && fields[2].toLong() == static_cast<long>(group)) {
            for (const QByteArray &member : fields[3].split(','))
                if (!member.trimmed().isEmpty())
                    names.insert(member.trimmed().toStdString());
        }
    }
    return names;
}

// Whether nobody but account `uid` is in group `group` (root counts as no
// one else).
inline bool groupHoldsOnly(gid_t group, uid_t uid)
{
    const std::set<std::string> names = accountsInGroup(group);
    const std::string user = accountName(uid);
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string &name) { return name == user || name == "root"; });
}

// Whether /etc/group lists group `group`.
inline bool groupListed(gid_t group)
{
    const QList<QList<QByteArray>> lines = accountLines("/etc/group");
    return std::any_of(lines.begin(), lines.end(), [&](const QList<QByteArray> &fields) {
        return fields.size() > 2 && fields[2].toLong() == static_cast<long>(group);
    });
}

} // namespace quelvar::test
