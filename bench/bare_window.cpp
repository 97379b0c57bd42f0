// The floor for the start-up figures: a Qt 6 application showing one empty window of the main
// window's size, nothing else. With --chinese-text the window holds one line of Chinese, as
// the main window's labels are: the cost of drawing any Chinese text (the font system and a
// CJK font) on top of the floor.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(760, 640);
    if (argc > 1 && std::strcmp(argv[1], "--chinese-text") == 0) {
        auto* label = new QLabel(QStringLiteral("串口 波特率 连接设备 保存参数"), &window);
        label->move(10, 10);
    }
    window.show();
    return app.exec();
}
