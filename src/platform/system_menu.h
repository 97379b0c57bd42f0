#pragma once

#include <QString>

#include <functional>

class QWidget;

// Appends a separator and an entry to the window's system menu; onChosen runs when the user
// picks it (the low four bits of the command are ignored, as the system uses them). Returns
// false, and does nothing, where the platform gives windows no system menu.
bool AppendSystemMenuEntry(QWidget* window, unsigned commandId, const QString& text,
                           std::function<void()> onChosen);
