/*
 * Adds nothing and answers false, so the handler is dropped without being called.
 */
#include "platform/system_menu.h"

bool AppendSystemMenuEntry(QWidget*, unsigned, const QString&, std::function<void()>) {
    return false;
}
