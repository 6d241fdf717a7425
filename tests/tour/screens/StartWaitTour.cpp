#include "Tour.h"

#include "views/shell/StartWaitWindow.h"

using namespace quelvar;
using namespace quelvar::tour;

// What a start shows while the instance that is quitting ends.
QUELVAR_TOUR_SCREEN("shell", "start-wait", 354, 124,
                    [](TourContext &) -> QWidget * { return new StartWaitWindow(); });
