// What the desktop shell reads from the packaged configuration: identity, page policy,
// the embedded pages, the access rules and the two configured windows.
#pragma once

#include "platform/desktop/desktop_shell.hpp"

namespace app {

platform::desktop::ShellConfig shell_config();

}  // namespace app
