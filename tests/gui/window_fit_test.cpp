#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include "gui_test_support.h"
#include "shell/window_placement.h"
#include "shell/window_settings.h"
#include "sim_unit.h"

// The window on the screen: the grid fills its width, size, place and columns come back, the
// keyboard reaches every control, and at 200 % nothing is clipped. Run by ctest on the offscreen
// platform and, with QT_SCALE_FACTOR=2 (KORVAN_EXPECT_SCALE=2), on a virtual X display.
namespace {

QRect AvailableArea() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

std::unique_ptr<CKorvanDlg> ShowWith(WindowSettings* settings) {
    auto dialog = std::make_unique<CKorvanDlg>(QString(), FakePorts({u"/dev/ttyFIT0"}), settings);
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get())) {
        return nullptr;
    }
    return dialog;
}

// Whether the window is on the screen's area: all of it where it fits (the offscreen platform's
// screen may be narrower than the window with its frame), its top left corner at least.
bool OnScreen(const QWidget& window, const QRect& area) {
    const QRect frame = window.frameGeometry();
    const bool fits = frame.width() <= area.width() && frame.height() <= area.height();
    return area.contains(frame.topLeft()) && (!fits || area.contains(frame));
}

QString Describe(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

// The right edge of the grid's last column, in its viewport's coordinates.
int LastColumnEnd(const CGridCtrl& grid) {
    const QHeaderView& header = *grid.horizontalHeader();
    const int last = header.count() - 1;
    return header.sectionViewportPosition(last) + header.sectionSize(last);
}

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const int scale = qEnvironmentVariableIntValue("KORVAN_EXPECT_SCALE");
        if (scale > 0) {
            QCOMPARE(qApp->devicePixelRatio(), qreal(scale));
        }
    }

    void placeOnScreens_data() {
        QTest::addColumn<QRect>("remembered");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<QRect>("placed");
        const QRect left(0, 0, 1920, 1040);
        const QRect right(1920, 0, 1280, 1000);
        QTest::newRow("on its screen")
            << QRect(100, 80, 800, 600) << QList<QRect>{left, right} << QRect(100, 80, 800, 600);
        QTest::newRow("on the second screen")
            << QRect(2000, 100, 800, 600) << QList<QRect>{left, right}
            << QRect(2000, 100, 800, 600);
        QTest::newRow("its screen is gone")
            << QRect(2000, 100, 800, 600) << QList<QRect>{left} << QRect(1120, 100, 800, 600);
        QTest::newRow("far off every screen")
            << QRect(-9000, -9000, 800, 600) << QList<QRect>{left, right} << QRect(0, 0, 800, 600);
        QTest::newRow("partly off the bottom")
            << QRect(100, 900, 800, 600) << QList<QRect>{left} << QRect(100, 440, 800, 600);
        QTest::newRow("larger than the screen now")
            << QRect(2000, 50, 1800, 1200) << QList<QRect>{left} << QRect(120, 0, 1800, 1040);
        QTest::newRow("across two screens, mostly the second")
            << QRect(1820, 100, 800, 600) << QList<QRect>{left, right}
            << QRect(1920, 100, 800, 600);
        QTest::newRow("no screen") << QRect(5, 6, 70, 80) << QList<QRect>{} << QRect(5, 6, 70, 80);
    }

    void placeOnScreens() {
        QFETCH(QRect, remembered);
        QFETCH(QList<QRect>, screens);
        QFETCH(QRect, placed);
        QCOMPARE(PlaceOnScreens(remembered, screens), placed);
    }

    void theLastColumnTakesTheRemainingWidth() {
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        const CGridCtrl& grid = Grid(*dialog);
        for (int width : {AvailableArea().width(), dialog->minimumSizeHint().width()}) {
            dialog->resize(width, dialog->height());
            QTRY_COMPARE(LastColumnEnd(grid), grid.viewport()->width());
            QVERIFY(grid.GetColumnWidth(COL_EXPLANATION) > 0);
        }
    }

    void sizePlaceAndColumnsComeBack() {
        WindowSettings settings(m_dir.filePath(QStringLiteral("back.ini")));
        const QRect area = AvailableArea();
        QRect rect;
        {
            auto dialog = ShowWith(&settings);
            QVERIFY(dialog);
            // Somewhere else than the first run's place, and no smaller than the window can be.
            const QSize size = (area.size() * 3 / 4).expandedTo(dialog->minimumSizeHint());
            rect =
                QRect(area.x() + (area.width() - size.width()) / 2,
                      area.y() + (area.height() - size.height()) / 3, size.width(), size.height());
            dialog->resize(rect.size());
            dialog->move(rect.topLeft());
            QTRY_COMPARE(QRect(dialog->pos(), dialog->size()), rect);
            Grid(*dialog).SetColumnWidth(COL_LABEL, 123);
            Grid(*dialog).SetColumnWidth(COL_VALUE, 234);
            QVERIFY(dialog->close());
        }
        QVERIFY(rect.isValid());
        auto next = ShowWith(&settings);
        QVERIFY(next);
        QTRY_COMPARE(QRect(next->pos(), next->size()), rect);
        QCOMPARE(Grid(*next).GetColumnWidth(COL_LABEL), 123);
        QCOMPARE(Grid(*next).GetColumnWidth(COL_VALUE), 234);
        QCOMPARE(LastColumnEnd(Grid(*next)), Grid(*next).viewport()->width());
    }

    // The monitor the window was on is unplugged: it comes back on one that is there.
    void aWindowWhoseScreenIsGoneComesBackOnOne() {
        WindowSettings settings(m_dir.filePath(QStringLiteral("gone.ini")));
        const QRect area = AvailableArea();
        settings.SetWindowRect(QRect(area.right() + 2000, area.bottom() + 500, 700, 500));
        settings.SetColumnWidths({30, 5, 100000, 40});
        auto dialog = ShowWith(&settings);
        QVERIFY(dialog);
        QVERIFY2(OnScreen(*dialog, area), qPrintable(Describe(dialog->frameGeometry())));
        // Widths out of reason are brought back into it.
        QVERIFY(Grid(*dialog).GetColumnWidth(COL_LABEL) >= 16);
        QVERIFY(Grid(*dialog).GetColumnWidth(COL_VALUE) <= 1200);
    }

    void tabGoesAlongTheWindow() {
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        QApplication::setActiveWindow(dialog.get());
        QTRY_VERIFY(dialog->isActiveWindow());
        // The grid has the focus first, as the window opens.
        QCOMPARE(QApplication::focusWidget(), &Grid(*dialog));
        const auto tab = [](Qt::Key key) {
            QTest::keyClick(QApplication::focusWidget(), key);
            return QApplication::focusWidget() != nullptr
                       ? QApplication::focusWidget()->objectName()
                       : QString();
        };
        // Save, export and import wait for a unit's report: Tab passes them by meanwhile.
        PortCombo(*dialog).setFocus();
        for (const char* name : {"baudCombo", "connectButton", "verifyCheck", "grid"}) {
            QCOMPARE(tab(Qt::Key_Tab), QString::fromLatin1(name));
        }
        // In the grid Tab walks the cells; past the last one it goes on to the log.
        CGridCtrl& grid = Grid(*dialog);
        QCOMPARE(grid.currentIndex(), grid.model()->index(0, 0));
        QCOMPARE(tab(Qt::Key_Tab), QStringLiteral("grid"));
        QCOMPARE(grid.currentIndex(), grid.model()->index(0, 1));
        grid.setCurrentIndex(grid.model()->index(grid.rowCount() - 1, grid.columnCount() - 1));
        QCOMPARE(tab(Qt::Key_Tab), QStringLiteral("logEdit"));
        // Back: from the first cell Shift+Tab leaves the grid too.
        grid.setFocus();
        grid.setCurrentIndex(grid.model()->index(0, 0));
        QCOMPARE(tab(Qt::Key_Backtab), QStringLiteral("verifyCheck"));
        PortCombo(*dialog).setFocus();
        QCOMPARE(tab(Qt::Key_Backtab), QStringLiteral("logEdit"));

        // With them enabled, they come in the row's order.
        SaveButton(*dialog).setEnabled(true);
        ChildOf<QPushButton>(*dialog, "exportButton").setEnabled(true);
        ChildOf<QPushButton>(*dialog, "importButton").setEnabled(true);
        ConnectButton(*dialog).setFocus();
        for (const char* name : {"saveButton", "exportButton", "importButton", "verifyCheck"}) {
            QCOMPARE(tab(Qt::Key_Tab), QString::fromLatin1(name));
        }
    }

    void connectAndSaveHaveShortcutsTheirTooltipsName() {
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        QApplication::setActiveWindow(dialog.get());
        QTRY_VERIFY(dialog->isActiveWindow());
        for (QPushButton* button : {&ConnectButton(*dialog), &SaveButton(*dialog)}) {
            QKeySequence keys;
            for (QShortcut* shortcut : dialog->findChildren<QShortcut*>()) {
                if (shortcut->isEnabled() && !shortcut->key().isEmpty() &&
                    button->toolTip().contains(
                        QStringLiteral("(%1)").arg(shortcut->key().toString()))) {
                    keys = shortcut->key();
                }
            }
            QVERIFY2(!keys.isEmpty(), qPrintable(button->toolTip()));
        }
        // F5 connects: with a port that is not there, the log says it could not be opened.
        Grid(*dialog).setFocus();
        QTest::keyClick(dialog.get(), Qt::Key_F5);
        QTRY_VERIFY(!LogMessages(*dialog).isEmpty());
        QCOMPARE(LogMessages(*dialog).value(0), QStringLiteral("正在打开串口..."));
        QTRY_VERIFY(ConnectButton(*dialog).isEnabled());
        // F6 does nothing while Save is not available.
        const int lines = int(LogMessages(*dialog).size());
        QTest::keyClick(dialog.get(), Qt::Key_F6);
        QCOMPARE(int(LogMessages(*dialog).size()), lines);
    }

    // F6 while a cell is still being edited saves what was typed, as a click on Save would.
    void saveByKeyTakesTheCellBeingEdited() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        // ShowWith lists a port that is not there; this unit's goes first.
        PortCombo(*dialog).insertItem(0, unit.devicePath());
        PortCombo(*dialog).setCurrentIndex(0);
        QApplication::setActiveWindow(dialog.get());
        QTRY_VERIFY(dialog->isActiveWindow());
        QTest::keyClick(dialog.get(), Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*dialog).isEnabled(), 20000);

        constexpr int apRow = 2;
        CGridCtrl& grid = Grid(*dialog);
        QTableWidgetItem* item = grid.item(apRow - 1, COL_VALUE - 1);
        QVERIFY(item != nullptr);
        grid.setFocus();
        grid.setCurrentItem(item);
        grid.editItem(item);
        auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(line != nullptr);
        line->selectAll();
        QTest::keyClicks(line, QStringLiteral("f6apn"));
        QTest::keyClick(line, Qt::Key_F6);
        QTRY_VERIFY(LogMessages(*dialog).contains(QStringLiteral("将修改的参数：接入点")));
        QCOMPARE(dialog->GetValueText(apRow), std::u16string(u"f6apn"));
    }

    void everyControlHasAnAccessibleName() {
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        int controls = 0;
        for (QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (!widget->isVisible() || !(widget->focusPolicy() & Qt::TabFocus) ||
                widget->objectName().isEmpty()) {
                continue;
            }
            ++controls;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible != nullptr);
            QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                     qPrintable(widget->objectName()));
        }
        QCOMPARE(controls, 9);
    }

    // At any scale every text has the room it asks for, the window is on the screen, and the
    // icon is drawn from an image of the screen's pixel size.
    void nothingIsClipped() {
        auto dialog = ShowWith(nullptr);
        QVERIFY(dialog);
        const QRect area = AvailableArea();
        QVERIFY2(OnScreen(*dialog, area), qPrintable(Describe(dialog->frameGeometry())));
        for (QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (!widget->isVisible()) {
                continue;
            }
            if (qobject_cast<QAbstractButton*>(widget) != nullptr ||
                qobject_cast<QLabel*>(widget) != nullptr) {
                const QSize wanted = widget->sizeHint();
                QVERIFY2(widget->width() >= wanted.width() && widget->height() >= wanted.height(),
                         qPrintable(QStringLiteral("%1: %2x%3 of %4x%5")
                                        .arg(widget->objectName(), QString::number(widget->width()),
                                             QString::number(widget->height()),
                                             QString::number(wanted.width()),
                                             QString::number(wanted.height()))));
            } else if (qobject_cast<QComboBox*>(widget) != nullptr) {
                QVERIFY(widget->width() >= widget->minimumSizeHint().width());
            }
        }
        // The grid shows its rows whole: a row is as tall as its text.
        const CGridCtrl& grid = Grid(*dialog);
        QVERIFY(grid.rowHeight(0) >= grid.fontMetrics().height());

        const qreal ratio = dialog->devicePixelRatio();
        for (int size : {16, 32, 48}) {
            const QPixmap pixmap = dialog->windowIcon().pixmap(QSize(size, size), ratio);
            QCOMPARE(pixmap.width(), qRound(size * ratio));
        }
    }

private:
    QTemporaryDir m_dir;
};

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"
