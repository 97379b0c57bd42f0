#include "platform/settings_place.h"

// The key the framework's application wizard named, which PCs in the field already hold.
std::u16string SettingsOrganisation() {
    return u"应用程序向导生成的本地应用程序";
}

std::u16string FormerSettingsOrganisation() {
    return {};
}
