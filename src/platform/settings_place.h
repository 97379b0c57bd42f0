#pragma once

#include <string>

// Where the window's remembered settings live, as the organisation of Qt's user settings: on
// Windows the registry key HKEY_CURRENT_USER\Software\<organisation>\korvan (the key technicians'
// PCs already hold), elsewhere the folder <configuration folder>/<organisation>/.
[[nodiscard]] std::u16string SettingsOrganisation();

// The organisation under which earlier versions kept the settings, whose file is moved to the
// current place once; empty when nothing moves.
[[nodiscard]] std::u16string FormerSettingsOrganisation();
