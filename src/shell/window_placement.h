#pragma once

#include <QList>
#include <QRect>

// Where a window with the remembered frame goes on the screens there are now (their available
// areas, the primary one first): on the screen it overlaps most, or on the primary one when the
// screen it was on is gone; moved, and shrunk when larger, so that all of it is on that screen.
// The remembered frame when there is no screen.
[[nodiscard]] QRect PlaceOnScreens(const QRect& remembered, const QList<QRect>& screens);
