#include "shell/korvan_icon.h"

#include <QImageReader>
#include <QPixmap>
#include <QString>

// Resources compiled into a static library are registered only when asked for by name.
static void RegisterKorvanResources() {
    Q_INIT_RESOURCE(korvan);
}

QIcon KorvanIcon() {
    static const bool registered = (RegisterKorvanResources(), true);
    (void)registered;
    QIcon icon;
    // 128 serves 48 and 64 on a 200 % display, which would otherwise blur a smaller image.
    for (int size : {16, 24, 32, 48, 64, 128}) {
        // The format is named, not detected: detection loads and asks every image plugin,
        // which costs more at start-up than decoding all six images.
        QImageReader reader(QStringLiteral(":/korvan/icons/korvan-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}
