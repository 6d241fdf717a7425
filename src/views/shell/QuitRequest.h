#pragma once

namespace quelvar::QuitRequest {

// The Quit command the user gave. It asks every window to close and ends
// the application once all of them did. A window may hold it up: it asks
// its user first, or it cannot close while its work runs. Such a window
// carries the quit on with goOn() once it may go, or ends it with drop()
// when its user chose to stay, so that nothing ends the application later
// on that quit's account.
void ask();
// Whether a quit was asked and has not been dropped since.
bool pending();
// Asks the windows again to close for the pending quit, from the event
// loop; does nothing when no quit is pending.
void goOn();
// Whether the quit is asking the windows to close right now: a question
// it closes on its way was not answered by the user.
bool closingWindows();
// Forgets the pending quit.
void drop();

} // namespace quelvar::QuitRequest
