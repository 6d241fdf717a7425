#include "protocol/WireJson.h"

#include <QJsonDocument>
#include <QJsonParseError>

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

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compactJson(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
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
