// The slot of the capture-recording and live-subtitle commands (the names in
// kCaptureCommandSlot). Their module fills this function with its rows; until then
// those names are unknown to the table.
#include "app/dispatcher.hpp"

namespace app::commands {

void register_capture_commands(CommandTable& /*table*/) {}

}  // namespace app::commands
