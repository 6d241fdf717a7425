#pragma once

#include "views/transcript/AssistantView.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace quelvar {

class AppModel;
class ChatSession;

// What a column hands down to its rows: the session, the application, the
// link handler and the rows' view state, kept by the column per block or
// entry id so a row dropped and rebuilt by scrolling keeps it.
struct TranscriptContext {
    ChatSession *session = nullptr;
    AppModel *app = nullptr;
    CodeReferenceHandler onCodeReference;
    QHash<QString, bool> expanded;
    // Cards and rows already built once for this screen: a failed command
    // opens its card and row only the first time.
    QSet<QString> seen;

    // Whether `id` is built for the first time, marking it seen.
    bool firstSight(const QString &id)
    {
        if (seen.contains(id))
            return false;
        seen.insert(id);
        return true;
    }
};

} // namespace quelvar
