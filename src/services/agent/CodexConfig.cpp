/*
 * Assembles what an agent process is started with: its arguments, its environment and its home
 * folder. CodexLaunchConfig::arguments() first consults launchProblem(), then joins the feature
 * switches and the `-c` overrides from providerArgs() to the run's own settings. Building
 * arguments can write to disk, because the catalog override names a file that modelCatalogPath()
 * copies into codexHome(). environment() goes through codexHome() too, so the child's CODEX_HOME
 * is the folder holding that copy. The resource folder is the one piece of mutable state kept
 * between calls, and a mutex guards it.
 */
#include "services/agent/CodexConfig.h"

#include "platform/ChildEnvironment.h"
#include "services/BrenvaldiumAPI.h"

#include "services/SupportFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <mutex>

namespace quelvar {

namespace {

// Serves twice: as the answer for an unknown window and as the ceiling for a large one.
constexpr qint64 kDefaultCompactLimit = 64000;
constexpr qint64 kSmallWindowLimit = 4000;
// Half of 8001 in integer division is 4000, so the fixed limit meets the halving rule without a
// jump: 8002 already gives 4001.
constexpr qint64 kSmallWindow = 8001;


// Held only while g_resourceFolder is copied or assigned, never during file access.
std::mutex g_resourceLock;
QString g_resourceFolder; // empty: the application's folder

// No value means the file could not be opened. An empty file gives an empty array instead, so
// callers comparing contents can tell the two apart.
std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Replaces `path` with `bytes` through a temporary file and a rename, so an
// agent reading it never sees half a file.
void writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // After a short write the temporary file is given up, and whatever stood at `path` before
    // stays as it was.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

// Covers the C0 range, DELETE, the C1 range 0x80 to 0x9f, and the Unicode line and paragraph
// separators. Testing single UTF-16 units is enough, since surrogates fall outside all of these.
// Empty text has none.
bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            return true;
    }
    return false;
}

// Text that would change what the agent's command line means: an option
// lookalike, or characters no identifier has.
bool unsafeArgument(const QString &text)
{
    // Only a leading dash counts: "a-b" passes, "-m" does not. Empty text passes too, which is why
    // launchProblem() tests the model for emptiness separately.
    return text.startsWith(QLatin1Char('-')) || hasControlCharacter(text);
}

// Inserts the value as it stands. Text must come through tomlString() first; numbers go in bare.
QString override(const QString &key, const QString &value)
{
    return key + QLatin1Char('=') + value;
}

} // namespace

std::optional<QString> CodexLaunchConfig::launchProblem() const
{
    if (model.isEmpty())
        return QStringLiteral("No model is selected.");
    // simplified() turns line breaks and tabs in the refused identifier into single spaces, so the
    // message stays on one line.
    if (unsafeArgument(model))
        return QStringLiteral("The model identifier \"%1\" is not valid.").arg(model.simplified());
    if (resumeThreadId && unsafeArgument(*resumeThreadId))
        return QStringLiteral("The agent thread to resume has an invalid identifier.");
    return std::nullopt;
}

std::optional<QStringList> CodexLaunchConfig::arguments(bool skipGitCheck) const
{
    // Checked before anything is built, so a refused configuration neither yields a partial list
    // nor touches the agent home.
    if (launchProblem())
        return std::nullopt;
    QStringList args;
    if (resumeThreadId) {
        // The thread identifier stands as a bare positional argument, so a leading dash would make
        // it an option; launchProblem() has ruled that out by now.
        args << QStringLiteral("exec") << QStringLiteral("resume") << *resumeThreadId << QStringLiteral("--json");
        if (skipGitCheck)
            args << QStringLiteral("--skip-git-repo-check");
        args << CodexConfig::featureDisableArgs();
        args << CodexConfig::providerArgs(wireAPI, reasoningEffort, contextWindow);
        // `exec resume` takes no sandbox flag; without this override every
        // turn after the first would silently run under the agent's default
        // sandbox instead of the session's.
        args << QStringLiteral("-c")
             << override(QStringLiteral("sandbox_mode"), CodexConfig::tomlString(rawValue(sandbox)));
        args << QStringLiteral("-m") << model;
    } else {
        args << QStringLiteral("exec") << QStringLiteral("--json");
        if (skipGitCheck)
            args << QStringLiteral("--skip-git-repo-check");
        // The resume form passes no folder, so there the run depends on the working directory that
        // the exec engine sets on the process.
        args << QStringLiteral("-C") << repo;
        args << CodexConfig::featureDisableArgs();
        args << CodexConfig::providerArgs(wireAPI, reasoningEffort, contextWindow);
        args << QStringLiteral("-m") << model << QStringLiteral("-s") << rawValue(sandbox);
    }
    for (const QString &path : attachments)
        args << QStringLiteral("-i") << path;
    return args;
}

const QStringList &CodexConfig::disabledFeatures()
{
    // Built once, on the first call, and kept for the life of the program, so handing out a
    // reference is sound.
    static const QStringList features{
        QStringLiteral("image_generation"), QStringLiteral("multi_agent"),    QStringLiteral("apps"),
        QStringLiteral("browser_use"),      QStringLiteral("computer_use"),   QStringLiteral("in_app_browser"),
        QStringLiteral("remote_plugin"),    QStringLiteral("plugins"),        QStringLiteral("plugin_sharing"),
    };
    return features;
}

QStringList CodexConfig::featureDisableArgs()
{
    QStringList args;
    for (const QString &feature : disabledFeatures())
        args << QStringLiteral("--disable") << feature;
    return args;
}

qint64 CodexConfig::autoCompactTokenLimit(std::optional<qint64> contextWindow)
{
    if (!contextWindow)
        return kDefaultCompactLimit;
    // Zero and negative windows land here as well and get 4000.
    if (*contextWindow <= kSmallWindow)
        return kSmallWindowLimit;
    // A window of 32000 gives 16000; one of 200000 would give 100000 and is held to 64000.
    return std::min(*contextWindow / 2, kDefaultCompactLimit);
}

QString CodexConfig::providerBaseURL()
{
    // The same gateway the application's own client talks to.
    QString base = BrenvaldiumAPI::host().toString(QUrl::FullyEncoded);
    // Every trailing slash goes before the suffix test, so a base ending in "/v1/" is recognised
    // and not extended to "/v1/v1". One ending in "/api//" becomes "/api/v1".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!base.endsWith(QLatin1String("/v1")))
        base += QLatin1String("/v1");
    return base;
}

QStringList CodexConfig::providerArgs(WireAPI wireAPI, const std::optional<QString> &reasoningEffort,
                                      std::optional<qint64> contextWindow)
{
    const QString provider = QStringLiteral("brenvaldium");
    // The table name inside the `model_providers.` keys must equal `provider`, or `model_provider`
    // would select an entry that these overrides do not define.
    QStringList overrides{
        override(QStringLiteral("model_provider"), tomlString(provider)),
        override(QStringLiteral("model_providers.brenvaldium.name"), tomlString(provider)),
        override(QStringLiteral("model_providers.brenvaldium.base_url"), tomlString(providerBaseURL())),
        override(QStringLiteral("model_providers.brenvaldium.env_key"), tomlString(QStringLiteral("BRENVALDIUM_API_KEY"))),
        override(QStringLiteral("web_search"), tomlString(QStringLiteral("disabled"))),
        QStringLiteral("tool_output_token_limit=6000"),
        override(QStringLiteral("model_auto_compact_token_limit"), QString::number(autoCompactTokenLimit(contextWindow))),
        override(QStringLiteral("model_auto_compact_token_limit_scope"), tomlString(QStringLiteral("body_after_prefix"))),
    };
    // Leaving the key out lets the agent's own default stand.
    if (wireAPI != WireAPI::providerDefault)
        overrides << override(QStringLiteral("model_providers.brenvaldium.wire_api"), tomlString(rawValue(wireAPI)));
    if (reasoningEffort && !reasoningEffort->isEmpty())
        overrides << override(QStringLiteral("model_reasoning_effort"), tomlString(*reasoningEffort));
    // More than a lookup: the call may refresh the copy in the agent home before its path is
    // passed on.
    if (const auto catalog = modelCatalogPath())
        overrides << override(QStringLiteral("model_catalog_json"), tomlString(*catalog));

    QStringList args;
    for (const QString &o : overrides)
        args << QStringLiteral("-c") << o;
    return args;
}

QByteArray CodexConfig::requirementsText()
{
    // codexHome() compares these bytes with the file, so changing this text makes the next call
    // rewrite it.
    return QByteArrayLiteral("allowed_web_search_modes = [\"disabled\"]\n");
}

QString CodexConfig::codexHome()
{
    QString home = SupportFolder::subfolder(QStringLiteral("agent-home"));
    if (home.isEmpty()) // the support folder cannot be made; report where it would be
        return QDir(SupportFolder::location()).filePath(QStringLiteral("agent-home"));
    const QString requirements = QDir(home).filePath(QStringLiteral("requirements.toml"));
    // A missing file reads as no value, which differs from the text, so the first run writes it
    // through the same test.
    if (readFile(requirements) != requirementsText())
        writeAtomically(requirements, requirementsText());
    return home;
}

QString CodexConfig::modelCatalogResourcePath()
{
    QString folder;
    {
        std::lock_guard lock(g_resourceLock);
        folder = g_resourceFolder;
    }
    // applicationDirPath() needs a QCoreApplication to exist already.
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath();
    return QDir(folder).filePath(QStringLiteral("model-catalog.json"));
}

void CodexConfig::setResourceFolder(const QString &folder)
{
    std::lock_guard lock(g_resourceLock);
    g_resourceFolder = folder;
}

std::optional<QString> CodexConfig::modelCatalogPath()
{
    // Read first, so that without a bundled catalog the agent home is not touched and no override
    // is produced.
    const std::optional<QByteArray> bundled = readFile(modelCatalogResourcePath());
    if (!bundled)
        return std::nullopt;
    const QString copy = QDir(codexHome()).filePath(QStringLiteral("model-catalog.json"));
    if (readFile(copy) != bundled)
        writeAtomically(copy, *bundled);
    return copy;
}

QProcessEnvironment CodexConfig::environment(const QString &apiKey)
{
    QProcessEnvironment env = ChildEnvironment::processEnvironment();
    // Replaces any value inherited from the user's environment. The name must match the `env_key`
    // override in providerArgs(), through which the agent learns where to find the key.
    env.insert(QStringLiteral("BRENVALDIUM_API_KEY"), apiKey);
    env.insert(QStringLiteral("CODEX_HOME"), codexHome());
    return env;
}

QString CodexConfig::tomlString(const QString &text)
{
    QString out;
    // Two extra places for the enclosing quotes; escapes may still make the text grow beyond this.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        // Backslashes are escaped along with quotes, so a value ending in one cannot swallow the
        // closing quote: `a"b\` becomes `"a\"b\\"`.
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QString::asprintf("\\u%04X", static_cast<unsigned>(c.unicode()));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace quelvar
