#include "platform/settings_place.h"

// Earlier versions used the registry key's text here too, which made it a folder name
// (~/.config/应用程序向导生成的本地应用程序) no Linux user would look for.
std::u16string SettingsOrganisation() {
    return u"korvan";
}

std::u16string FormerSettingsOrganisation() {
    return u"应用程序向导生成的本地应用程序";
}
