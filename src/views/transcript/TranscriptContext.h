#pragma once

#include "views/transcript/AssistantView.h"

#include <QHash>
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
};

} // namespace quelvar
