/*
 * Creates the shared notification object on first use and never deletes it here.
 */
#include "views/shell/InAppNotifications.h"

namespace quelvar {

InAppNotifications &InAppNotifications::center()
{
    static auto *instance = new InAppNotifications();
    return *instance;
}

} // namespace quelvar
