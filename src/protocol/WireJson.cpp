#include "protocol/WireJson.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace quelvar::protocol {

WireReader::WireReader(QJsonObject object, QString path, std::optional<QString> *error)
    : m_object(std::move(object)), m_path(std::move(path)), m_error(error ? error : &m_ownError)
{
}

QString WireReader::childPath(const char *key) const
{
    const QString k = QLatin1StringView(key);
    return m_path.isEmpty() ? k : m_path + QLatin1Char('.') + k;
}

bool WireReader::fail(const QString &path, const QString &message)
{
    if (!failed())
        *m_error = path.isEmpty() ? message : path + QStringLiteral(": ") + message;
    return false;
}

bool WireReader::read(const QJsonValue &v, QString &out, const QString &path)
{
    if (!v.isString())
        return fail(path, QStringLiteral("expected a string"));
    out = v.toString();
    return true;
}

bool WireReader::read(const QJsonValue &v, qint64 &out, const QString &path)
{
    const auto value = exactInteger(v);
    if (!value)
        return fail(path, QStringLiteral("expected a whole number"));
    out = *value;
    return true;
}

bool WireReader::read(const QJsonValue &v, WireTime &out, const QString &path)
{
    if (!v.isDouble())
        return fail(path, QStringLiteral("expected a number"));
    out.seconds = v.toDouble();
    return true;
}

bool WireReader::read(const QJsonValue &v, bool &out, const QString &path)
{
    if (!v.isBool())
        return fail(path, QStringLiteral("expected true or false"));
    out = v.toBool();
    return true;
}

void WireWriter::write(const char *key, WireTime value)
{
    // JSON has no form for infinities or NaN (Qt would write null).
    if (!std::isfinite(value.seconds)) {
        m_failed = true;
        return;
    }
    m_object.insert(QLatin1StringView(key), value.seconds);
}

namespace {

constexpr char replacementEscape[] = "\\ufffd";
constexpr qsizetype escapeLength = 6; // \uXXXX

// The UTF-16 unit of the "\uXXXX" escape at `at`, or -1 when there is none.
int escapedUnit(const QByteArray &json, qsizetype at)
{
    if (at + escapeLength > json.size() || json.at(at) != '\\' || json.at(at + 1) != 'u')
        return -1;
    int unit = 0;
    for (qsizetype i = at + 2; i < at + escapeLength; ++i) {
        const char c = json.at(i);
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(int unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

QByteArray replaceUnpairedSurrogates(QByteArray json)
{
    // In JSON a backslash outside a string is a syntax error and one inside
    // always starts an escape, so going from backslash to backslash, past
    // each escape, meets every escape and nothing else (an escaped
    // backslash followed by "u" is skipped whole).
    qsizetype at = json.indexOf('\\');
    while (at >= 0 && at + 1 < json.size()) {
        qsizetype next = at + 2;
        if (json.at(at + 1) == 'u') {
            const int unit = escapedUnit(json, at);
            if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, at + escapeLength)))
                next = at + 2 * escapeLength;
            else if (isHighSurrogate(unit) || isLowSurrogate(unit))
                json.replace(at, escapeLength, replacementEscape, escapeLength);
            if (unit >= 0)
                next = std::max(next, at + escapeLength);
        }
        at = json.indexOf('\\', next);
    }
    return json;
}

QJsonDocument parseJsonDocument(const QByteArray &bytes, QJsonParseError *error)
{
    return QJsonDocument::fromJson(replaceUnpairedSurrogates(bytes), error);
}

QByteArray compactJson(const QJsonObject &object)
{
    return replaceUnpairedSurrogates(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray compactJson(const QJsonArray &array)
{
    return replaceUnpairedSurrogates(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJsonDocument(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<qint64> exactInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    // toInteger gives its default for a fraction or an out-of-range value;
    // two different defaults tell that apart from a stored 0 or 1.
    const qint64 a = v.toInteger(0);
    const qint64 b = v.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

} // namespace quelvar::protocol
