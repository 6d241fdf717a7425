#include "services/git/WorktreeSweep.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace quelvar::GitService {

namespace {

// Every string of a JSON value, keys included, at any depth.
void collectStrings(const QJsonValue &value, QStringList &out)
{
    if (value.isString()) {
        out << value.toString();
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectStrings(item, out);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            out << it.key();
            collectStrings(it.value(), out);
        }
    }
}

// "\u" and four hexadecimal digits of `unit`, in a pattern that takes the
// digits in either case.
QString unicodeEscapePattern(char16_t unit)
{
    QString pattern = QStringLiteral("\\\\u");
    for (const QChar digit : QString::asprintf("%04x", unsigned(unit))) {
        if (digit.isLetter())
            pattern += QLatin1Char('[') + digit + digit.toUpper() + QLatin1Char(']');
        else
            pattern += digit;
    }
    return pattern;
}

// The short escape JSON has for `c`, as a pattern; empty when there is none.
QString shortEscapePattern(char32_t c)
{
    static constexpr std::pair<char32_t, char> escapes[] = {
        {U'"', '"'}, {U'\\', '\\'}, {U'/', '/'}, {U'\b', 'b'}, {U'\f', 'f'}, {U'\n', 'n'}, {U'\r', 'r'}, {U'\t', 't'},
    };
    for (const auto &[character, letter] : escapes) {
        if (character == c)
            return QStringLiteral("\\\\") + QRegularExpression::escape(QString(QLatin1Char(letter)));
    }
    return {};
}

// A pattern matching `text` however a JSON string may spell it.
QRegularExpression spellings(const QString &text)
{
    QString pattern;
    for (const char32_t c : text.toUcs4()) {
        const QString literal = QString::fromUcs4(&c, 1);
        QStringList forms{QRegularExpression::escape(literal)};
        QString escaped;
        for (const QChar unit : literal)
            escaped += unicodeEscapePattern(unit.unicode());
        forms << escaped;
        if (const QString shortForm = shortEscapePattern(c); !shortForm.isEmpty())
            forms << shortForm;
        pattern += QStringLiteral("(?:") + forms.join(QLatin1Char('|')) + QLatin1Char(')');
    }
    return QRegularExpression(pattern);
}

} // namespace

QStringList namedInSessionFiles(const QString &folder, const QStringList &names)
{
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return names;
    QStringList strings;   // of the files that decode
    QStringList undecoded; // the text of the others
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return names;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return names;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError) {
            undecoded << QString::fromUtf8(bytes);
            continue;
        }
        collectStrings(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()), strings);
    }

    QStringList named;
    for (const QString &name : names) {
        const auto holds = [&name](const QString &s) { return s.contains(name); };
        if (std::any_of(strings.cbegin(), strings.cend(), holds)) {
            named << name;
            continue;
        }
        const QRegularExpression spelled = spellings(name);
        if (std::any_of(undecoded.cbegin(), undecoded.cend(),
                        [&spelled](const QString &text) { return spelled.match(text).hasMatch(); }))
            named << name;
    }
    return named;
}

} // namespace quelvar::GitService
