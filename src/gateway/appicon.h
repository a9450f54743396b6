#pragma once
// Keeps the desktop icon of the program in step with the web client's icon.
#include <optional>
#include <string>

#include "platform/process.h"

namespace gateway {

// The public desktop folder: PUBLIC\Desktop, else SystemDrive\Users\Public\Desktop,
// else none (the shortcut step is skipped).
std::optional<std::string> publicDesktop();

// Copies client/dist/app.ico to the install folder when it differs and, when
// the desktop shortcut exists, points the shortcut's icon at it. The shortcut
// is rewritten through PowerShell on Windows only; `runner` replaces the
// platform's runner (tests), and with a runner the step runs on any system.
void syncAppIcon(const std::string& installPath, const std::optional<std::string>& desktop,
                 platform::Runner* runner = nullptr);

// The PowerShell script that sets the shortcut's icon (single quotes doubled).
std::string shortcutScript(const std::string& lnk, const std::string& ico);

}  // namespace gateway
