#pragma once

#include <memory>
#include <vector>

#include "settings/setting_item.h"

// Item i of the catalogue is shown in grid row i + 1.
using SettingCatalogue = std::vector<std::unique_ptr<CSettingItem>>;

inline constexpr int SETTING_COUNT = 22;

// The longest heartbeat period, in seconds: a day. Networks drop an idle connection after
// minutes, so a longer period keeps nothing alive and is most likely a typo; 0 stays allowed
// because it is what a unit without the value reports.
inline constexpr std::int64_t HEARTBEAT_PERIOD_MAX = 86400;
// A server port; 0 for a server that is not used.
inline constexpr std::int64_t SERVER_PORT_MAX = 65535;

// Appends the unit's 22 parameters, in the order the grid and the messages use, with the
// range of each number parameter.
void AppendSettingCatalogue(SettingCatalogue& items);
