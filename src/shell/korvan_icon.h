#pragma once

#include <QIcon>

// Icon 128: the unit with its antenna and serial connector, at the sizes a window icon is
// drawn at (16 to 64 pixels). Launchers take the larger sizes from the installed icon theme.
[[nodiscard]] QIcon KorvanIcon();
