/*
 * Checks an address and passes it to a replaceable opener, which by default is the desktop's. A
 * refused address never reaches the opener.
 */
#include "views/components/ExternalLinks.h"

#include "platform/DesktopHandOver.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLinks, "quelvar.views.links")

namespace quelvar::ExternalLinks {

namespace {

Opener &currentOpener()
{
    static Opener opener = [](const QUrl &url) { return DesktopHandOver::openUrl(url); };
    return opener;
}

} // namespace

bool isAllowed(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    // A mailto address has no host; its recipient is in the path.
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool open(const QUrl &url)
{
    if (!isAllowed(url)) {
        qCWarning(lcLinks).noquote() << "refused to open" << url.toDisplayString();
        return false;
    }
    return currentOpener()(url);
}

// The previous opener is kept for the destructor to put back, so nested scopes must end in reverse
// order of creation.
ScopedOpener::ScopedOpener(Opener opener) : m_previous(std::move(currentOpener()))
{
    currentOpener() = std::move(opener);
}

ScopedOpener::~ScopedOpener()
{
    currentOpener() = std::move(m_previous);
}

} // namespace quelvar::ExternalLinks
