#pragma once

#include <QIcon>

// Icon 128: the unit with its antenna and serial connector, at every size the resources hold.
[[nodiscard]] QIcon KorvanIcon();
