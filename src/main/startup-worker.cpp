#include "main/startup-worker.h"

namespace qm {

// The start-up sequence (settings, splash screen, dictionary, tray, hook, Active) is not
// built yet: until it is, the thread ends at once and the GUI loop keeps the process alive.
void startup_worker(Args /*args*/) {}

}  // namespace qm
