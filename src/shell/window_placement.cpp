/*
 * Fits a remembered rectangle onto one of the present screens, limiting its size before its
 * position.
 */
#include "shell/window_placement.h"

#include <algorithm>

QRect PlaceOnScreens(const QRect& remembered, const QList<QRect>& screens) {
    if (screens.isEmpty()) {
        return remembered;
    }
    QRect screen = screens.first();
    long long overlapMost = 0;
    for (const QRect& candidate : screens) {
        const QRect overlap = candidate.intersected(remembered);
        const long long area = overlap.isEmpty() ? 0 : 1LL * overlap.width() * overlap.height();
        // Strictly greater, so a tie keeps the earlier screen and no overlap keeps the first.
        if (area > overlapMost) {
            overlapMost = area;
            screen = candidate;
        }
    }
    const int width = std::min(remembered.width(), screen.width());
    const int height = std::min(remembered.height(), screen.height());
    // The width limit above keeps the upper bound from falling below the lower: 800 wide at x 1500
    // on a 1920 screen starting at 0 moves to 1120.
    const int x = std::clamp(remembered.x(), screen.left(), screen.left() + screen.width() - width);
    const int y = std::clamp(remembered.y(), screen.top(), screen.top() + screen.height() - height);
    return {x, y, width, height};
}
