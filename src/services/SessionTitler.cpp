/*
 * Produces session titles in two ways: at once from the prompt's own text, or by asking a language
 * model and cleaning up its answer. The model path starts the request and a time limit side by
 * side, and both report to one shared Race object that keeps the first outcome. A reply then
 * passes through sanitize(), which shares its word limit and word splitting with the immediate
 * path through compact().
 */
#include "services/SessionTitler.h"

#include "platform/LanguageModel.h"
#include "protocol/SessionTitle.h"
#include "protocol/Text.h"
#include "protocol/TextLimits.h"

#include <QCoroSignal>
#include <QObject>

namespace quelvar::SessionTitler {

namespace {

// Runs of spaces and tabs yield no empty entries, so joining the result with single spaces also
// normalizes the spacing.
QStringList words(const QString &text)
{
    QStringList out;
    QString current;
    for (const QChar c : text) {
        if (text::isSpaceOrTab(c)) {
            if (!current.isEmpty())
                out.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        out.append(current);
    return out;
}

bool isTitleQuote(QChar c)
{
    switch (c.unicode()) {
    case u'"':
    case u'\'':
    case u'`':
    case u'\u201C':
    case u'\u201D':
    case u'\u2018':
    case u'\u2019':
        return true;
    default:
        return false;
    }
}

// The first of two outcomes wins: the reply or the watchdog's time-out.
class Race : public QObject {
    Q_OBJECT
public:
    bool decided = false;
    std::optional<QString> result;
    void decide(std::optional<QString> value)
    {
        // Later outcomes are dropped, so finished() is emitted at most once and the result never
        // changes after it.
        if (decided)
            return;
        decided = true;
        result = std::move(value);
        emit finished();
    }
signals:
    void finished();
};

// The prompt is taken by value because this coroutine can outlive the caller that started it. The
// QPointer turns null once aiTitle() has destroyed the Race, and a late reply is then discarded.
QCoro::Task<> generate(LanguageModel *model, QString prompt, std::shared_ptr<std::atomic<bool>> cancelled,
                       QPointer<Race> race)
{
    auto reply = co_await model->respond(instructions(), prompt, cancelled);
    if (race)
        race->decide(*cancelled ? std::nullopt : reply);
}

QCoro::Task<> watchdog(Clock *clock, std::shared_ptr<std::atomic<bool>> cancelled, QPointer<Race> race)
{
    co_await clock->sleep(generationLimit);
    if (!race || race->decided)
        co_return;
    // The flag is set before the race is decided, so the model can see that its answer is no
    // longer wanted.
    cancelled->store(true);
    race->decide(std::nullopt);
}

} // namespace

QString instructions()
{
    return QStringLiteral(
        "You title coding-agent chat sessions. Given the user's first message, reply with ONLY a short title: 3 to "
        "5 words, plain text, sentence case, no quotes, no trailing punctuation. It should say what the user wants "
        "done.");
}

QString compact(const QString &text, int maxWords)
{
    const QStringList w = words(text);
    // With maxWords 5, "a b c d e f" becomes "a b c d e…"; text within the limit is returned with
    // its spacing untouched.
    if (w.size() > maxWords)
        return QStringList(w.mid(0, maxWords)).join(QLatin1Char(' ')) + QStringLiteral("…");
    return text;
}

QString provisionalTitle(const QString &prompt)
{
    if (auto derived = deriveSessionTitle(prompt, maxTitleLength))
        return compact(*derived, maxTitleWords);
    return text::graphemePrefix(prompt, fallbackLength);
}

std::optional<QString> sanitize(const QString &reply, int maxLength)
{
    QString line;
    for (const QString &piece : text::splitAtLineBreaks(reply)) {
        const QString trimmed = text::trimSpacesAndTabs(piece);
        if (!trimmed.isEmpty()) {
            line = trimmed;
            break;
        }
    }
    if (line.isEmpty())
        return std::nullopt;
    qsizetype begin = 0, end = line.size();
    // Quotes go before periods, so "Fix the login bug." in quotes loses both. A line of nothing
    // but quotes ends up empty and is rejected below.
    while (begin < end && isTitleQuote(line[begin]))
        ++begin;
    while (end > begin && isTitleQuote(line[end - 1]))
        --end;
    line = line.mid(begin, end - begin);
    while (line.endsWith(QLatin1Char('.')))
        line.chop(1);
    line = words(line).join(QLatin1Char(' '));
    if (text::graphemeCount(line) < 3 || !text::hasVisibleCharacter(line))
        return std::nullopt;
    QString title = compact(line, maxTitleWords);
    if (text::graphemeCount(title) > maxLength) {
        QString prefix = text::graphemePrefix(title, maxLength);
        // Drops the word the cut may have split: with maxLength 10, "Refactor parser" is cut to
        // "Refactor p" and becomes "Refactor…".
        const qsizetype space = prefix.lastIndexOf(QLatin1Char(' '));
        if (space >= 0)
            prefix = prefix.left(space);
        title = prefix + QStringLiteral("…");
    }
    return title;
}

QCoro::Task<std::optional<QString>> aiTitle(QString prompt, LanguageModel *model, Clock *clock)
{
    model = model ? model : LanguageModel::systemDefault();
    clock = clock ? clock : Clock::current();
    if (!model->isAvailable())
        co_return std::nullopt;
    const QString cut = text::graphemePrefix(prompt, promptCharacters);

    auto race = std::make_unique<Race>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    QPointer<Race> guard = race.get();
    // Neither task is awaited: QCoro tasks start right away and keep running after their Task
    // object is gone.
    generate(model, cut, cancelled, guard);
    watchdog(clock, cancelled, guard);
    // If the race was decided during the calls above, finished() has already fired and waiting for
    // it would never end.
    if (!race->decided)
        co_await qCoro(race.get(), &Race::finished);
    const std::optional<QString> reply = race->result;
    if (!reply)
        co_return std::nullopt;
    co_return sanitize(*reply, maxTitleLength);
}

} // namespace quelvar::SessionTitler

#include "SessionTitler.moc"
