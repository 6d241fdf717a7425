#pragma once

#include <QString>

namespace quelvar {

// The application's per-user support folder and its named subfolders.
//
// The folder is $QUELVAR_HOME when that is set (tests and scratch runs), else
// the platform's application-data location for "Quelvar"
// (~/.local/share/Quelvar on Linux). It is created on first use with mode
// 0700, since it holds credentials and transcripts.
class SupportFolder {
public:
    // The folder's path, created (0700) when missing. Empty when it cannot be
    // created.
    static QString path();
    // A subfolder such as "sessions" or "credentials", created (0700) when
    // missing. Empty when it cannot be created.
    static QString subfolder(const QString &name);
    // The path that path() answers, without creating anything.
    static QString location();
};

} // namespace quelvar
