#include "shell/korvan_icon.h"

#include <QString>

// Resources compiled into a static library are registered only when asked for by name.
static void RegisterKorvanResources() {
    Q_INIT_RESOURCE(korvan);
}

QIcon KorvanIcon() {
    static const bool registered = (RegisterKorvanResources(), true);
    (void)registered;
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/korvan/icons/korvan-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}
