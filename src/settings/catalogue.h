#pragma once

#include <memory>
#include <vector>

#include "settings/setting_item.h"

// Item i of the catalogue is shown in grid row i + 1.
using SettingCatalogue = std::vector<std::unique_ptr<CSettingItem>>;

inline constexpr int SETTING_COUNT = 22;

// Appends the unit's 22 parameters, in the order the grid and the messages use.
void AppendSettingCatalogue(SettingCatalogue& items);
