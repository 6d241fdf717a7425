#pragma once

#include <QUrl>

#include <functional>

namespace quelvar::ExternalLinks {

// Opens an address outside the application: http, https and mailto only,
// through the desktop (DesktopHandOver). Anything else (file URLs, custom
// schemes, relative or malformed addresses) is refused and logged. Returns
// whether the address was handed on.
bool open(const QUrl &url);

// Whether `open` would hand `url` on.
bool isAllowed(const QUrl &url);

// The port that reaches the desktop; tests swap it for a recorder.
using Opener = std::function<bool(const QUrl &)>;
class ScopedOpener {
public:
    explicit ScopedOpener(Opener opener);
    ~ScopedOpener();
    ScopedOpener(const ScopedOpener &) = delete;
    ScopedOpener &operator=(const ScopedOpener &) = delete;

private:
    Opener m_previous;
};

} // namespace quelvar::ExternalLinks
