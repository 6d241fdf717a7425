#pragma once

namespace quelvar {

class ApplicationActivation;

// Feeds the GUI application's state changes (active or not) into
// `activation`, starting from the state the application is in now.
void followApplicationState(ApplicationActivation &activation);

} // namespace quelvar
