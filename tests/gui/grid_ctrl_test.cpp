/*
 * Drives CGridCtrl with synthetic mouse and key events in a shown window and checks what it
 * stores, displays and lets the user edit. Before a test runs, init() builds a new catalogue and a
 * grid filled from it, and cleanup() destroys that grid, so edits do not carry over. Grid calls
 * such as SetItemText() count the fixed heading row and column, while Qt's model, item() and
 * rowHeight() start after them, so their indexes are one lower. In-place editors are opened with
 * F2 and found through indexWidget(). The escaped-text editor is a modal dialog that holds up the
 * click that opened it, so an EditorAnswerer must exist before that click and answers from a
 * timer.
 */
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>

#include "escape/custom_edit_dialog.h"
#include "escape/grid_cell_custom.h"
#include "platform/code_page.h"
#include "settings/catalogue.h"
#include "settings/grid_cell_combo.h"
#include "settings/grid_ctrl.h"
#include "shell/cell_rules.h"

namespace {

// Grid columns; column 0 is the fixed one. In Qt's model they are one less, so COL_VALUE is model
// column 1.
constexpr int COL_LABEL = 1;
constexpr int COL_VALUE = 2;
constexpr int COL_EXPLANATION = 3;

QString Q(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// Types text key by key; unlike QTest::keyClicks it takes characters outside Latin-1.
void Type(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        // Qt's key codes for ASCII letters and digits equal the upper-case character, so 'a' is
        // sent as Key_A (0x41). Anything else goes out as Key_unknown; the line edit inserts the
        // event's text, not its key, so '网' still arrives.
        const bool ascii = c.unicode() < 0x80 && c.isLetterOrNumber();
        const auto key = ascii ? static_cast<Qt::Key>(c.toUpper().unicode()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, widget, key, QString(c), Qt::NoModifier);
    }
}

// Lays the catalogue out the way the main window does.
void SetUpLikeMainWindow(CGridCtrl& grid, const SettingCatalogue& items) {
    // Without this factory an escaped-text cell is edited in a plain line edit, as
    // cellKindsComeFromTheirFactories() shows, and no dialog would open.
    grid.SetCellFactory(CellClass::CGridCellCustom,
                        [](QObject* parent) { return new CGridCellCustom(parent); });
    grid.SetColumnResize(true);
    grid.SetRowResize(false);
    grid.SetEditable(true);
    grid.SetColumnCount(4);
    const int widths[] = {30, 100, 200, 350};
    for (int c = 0; c < 4; ++c) {
        grid.SetColumnWidth(c, widths[c]);
    }
    // The fixed row and column are part of the totals: 22 items give 23 rows, and the 4 columns
    // are one fixed plus three of content.
    grid.SetFixedRowCount(1);
    grid.SetFixedColumnCount(1);
    grid.SetRowCount(static_cast<int>(items.size()) + 1);
    grid.SetItemText(0, COL_LABEL, QStringLiteral("参数"));
    grid.SetItemText(0, COL_VALUE, QStringLiteral("内容"));
    grid.SetItemText(0, COL_EXPLANATION, QStringLiteral("说明"));
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        const CSettingItem& item = *items[static_cast<std::size_t>(i)];
        // Row 0 holds the headings, so item i fills row i + 1. The tests go back the same way with
        // m_items[r - 1].
        const int r = i + 1;
        grid.SetItemText(r, COL_LABEL, Q(item.label));
        // The flag is added to the present state, so other state bits of the cell survive.
        grid.SetItemState(r, COL_LABEL, grid.GetItemState(r, COL_LABEL) | CGridCtrl::GVIS_READONLY);
        grid.SetItemText(r, COL_EXPLANATION, Q(item.explanation));
        grid.SetItemState(r, COL_EXPLANATION,
                          grid.GetItemState(r, COL_EXPLANATION) | CGridCtrl::GVIS_READONLY);
        // The kind has to be set before the options below, because SetComboOptions() refuses a
        // cell that is not a choice cell.
        grid.SetCellType(r, COL_VALUE, item.cellClass);
        for (int c = COL_LABEL; c <= COL_EXPLANATION; ++c) {
            // Column 0 is left out and keeps CLR_DEFAULT, which rowsHaveTheirItemsColours()
            // checks.
            grid.SetItemBkColour(r, c, item.rowColour);
        }
        if (!item.options.empty()) {
            QStringList options;
            for (const auto& option : item.options) {
                options << Q(option);
            }
            grid.SetComboOptions(r, COL_VALUE, options, CGridCtrl::CBS_SIMPLE);
        }
    }
    // Has to follow the texts: row heights are fitted to the content present at this moment and do
    // not follow later changes.
    grid.AutoSizeRows();
    grid.EnableTitleTips(true);
}

// Answers each escaped-text editor that opens while it lives and remembers what it showed.
class EditorAnswerer : public QObject {
public:
    // One opened dialog, recorded as it stood before the answer touched it.
    struct Seen {
        QString title;
        QString text;
    };

    // The answer runs inside the dialog's own event loop, while the test is still waiting for its
    // click to return. It must close the dialog, otherwise that click never returns.
    explicit EditorAnswerer(std::function<void(CCustomEditDialog&)> answer)
        : m_answer(std::move(answer)) {
        m_timer.callOnTimeout(this, [this] {
            auto* dialog = qobject_cast<CCustomEditDialog*>(QApplication::activeModalWidget());
            // A tick may find no modal dialog, or the one already answered. The second check gives
            // each dialog a single answer even if it is still open at the next tick.
            if (dialog == nullptr || dialog == m_last) {
                return;
            }
            // Set before the answer runs, because an answer that lets events through could
            // otherwise be entered again for the same dialog.
            m_last = dialog;
            seen.append({dialog->windowTitle(), dialog->Edit()->text()});
            m_answer(*dialog);
        });
        // Polls every 5 ms, since the test has no signal to tell it that a dialog has opened.
        m_timer.start(5);
    }

    // The tests take its size as the number of dialogs opened so far.
    QList<Seen> seen;

private:
    std::function<void(CCustomEditDialog&)> m_answer;
    QTimer m_timer;
    // Becomes null when the dialog is deleted, so a later dialog that happens to get the same
    // address still counts as new.
    QPointer<CCustomEditDialog> m_last;
};

// A cell kind that marks the editors it makes, to tell whose editor opened.
class ProbeCell : public CGridCell {
public:
    ProbeCell(QObject* parent, QString mark) : CGridCell(parent), m_mark(std::move(mark)) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        // The base class makes the usual editor and just the object name is added. Editors from
        // other cells have an empty name, which is how the test tells them apart.
        QWidget* editor = CGridCell::createEditor(parent, option, index);
        editor->setObjectName(m_mark);
        return editor;
    }

private:
    QString m_mark;
};

// Goes through the OK button, as a user would, instead of calling accept(). It relies on the
// dialog having a button with the object name okButton.
void AcceptWith(CCustomEditDialog& dialog, const QString& text) {
    dialog.Edit()->setText(text);
    dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
}

}  // namespace

// QtTest runs the private slots as tests in the order declared, with init() and cleanup() around
// each one and around each row of a _data slot. Helpers must stay out of the slots section, or
// they would be taken for tests.
class GridCtrlTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showsCatalogueWithHeaders();
    void labelAndExplanationCellsAreReadOnly();
    void rowsHaveTheirItemsColours();
    void valueCellsHaveTheirItemsKinds();
    void cellKindsComeFromTheirFactories();
    void outOfRangeCellsAreRefused();
    void fixedCountsKeepCellContents();
    void textCellEditsInPlace();
    void textCellRefusesWhatTheUnitCannotTake();
    void digitsOnlyCellRefusesOtherCharacters_data();
    void digitsOnlyCellRefusesOtherCharacters();
    void digitsOnlyCellRefusesPastedLetters();
    void choiceCellOffersOptionsInOrder();
    void choiceCellTakesClickedOption();
    void choiceCellAcceptsTypedText();
    void choiceCellKeysStepThroughOptionsAndEscapeReverts();
    void choiceListOpensAboveNearTheBottom();
    void dropDownChoiceOpensListOnF4();
    void escapedTextCellOpensEditorOnFirstClick();
    void escapedTextCellIgnoresClicksWhileCurrent();
    void escapedTextCellCancelKeepsText();
    void escapedTextCellOpensWhileAnotherCellIsEdited();
    void reportWhileEditorIsOpen();
    void escapedTextCellRespectsReadOnlyAndEditable();
    void titleTipsOnlyForTextThatDoesNotFit_data();
    void titleTipsOnlyForTextThatDoesNotFit();
    void titleTipShowsOnHover();
    void columnsResizeButRowsDoNot();
    void rowHeightsAreFittedOnce();
    void enterAndEscapeReachTheWindow();
    void redrawCellPaintsAtOnce();

private:
    [[nodiscard]] QPoint CellCentre(int row, int column) const;
    void Click(int row, int column, Qt::KeyboardModifiers modifiers = {});
    // Gives null when the cell opens no in-place editor. The pointer is good just until the edit
    // ends, since the view then deletes the widget.
    [[nodiscard]] QWidget* OpenEditor(int row, int column);

    // Item i belongs to grid row i + 1.
    SettingCatalogue m_items;
    std::unique_ptr<CGridCtrl> m_grid;
};

void GridCtrlTest::init() {
    GiveCellsTheCoreRules();  // as the window does before it builds its grid
    // The call below appends, so without clearing, the second test would start with 44 items in
    // place of 22.
    m_items.clear();
    AppendSettingCatalogue(m_items);
    m_grid = std::make_unique<CGridCtrl>();
    SetUpLikeMainWindow(*m_grid, m_items);
    // The columns need 30 + 100 + 200 + 350 = 680 pixels, so at 720 they fit across and a click on
    // a cell's centre does not miss it.
    m_grid->resize(720, 700);
    m_grid->show();
    // Positions and visibility can be relied on once the window is exposed. If this check fails,
    // QtTest skips the test body.
    QVERIFY(QTest::qWaitForWindowExposed(m_grid.get()));
    // A widget gets keyboard focus only in the active window. The checks on hasFocus() and on
    // focus leaving an editor depend on it.
    QApplication::setActiveWindow(m_grid.get());
    m_grid->setFocus();
}

void GridCtrlTest::cleanup() {
    m_grid.reset();
}

// The result is in viewport coordinates, which is where the mouse events are sent. The cell must
// be scrolled into view, or the point lies outside the visible area.
QPoint GridCtrlTest::CellCentre(int row, int column) const {
    return m_grid->visualRect(m_grid->CellIndex(row, column)).center();
}

// Mouse events go to the viewport because a Qt scroll area gets its mouse input there, not on the
// outer widget.
void GridCtrlTest::Click(int row, int column, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(m_grid->viewport(), Qt::LeftButton, modifiers, CellCentre(row, column));
}

// Starts an in-place edit with F2 and returns the editor.
QWidget* GridCtrlTest::OpenEditor(int row, int column) {
    // The cell is made current by call, not by click, so an escaped-text cell does not open its
    // dialog here.
    m_grid->setCurrentIndex(m_grid->CellIndex(row, column));
    QTest::keyClick(m_grid.get(), Qt::Key_F2);
    return m_grid->indexWidget(m_grid->CellIndex(row, column));
}

void GridCtrlTest::showsCatalogueWithHeaders() {
    QCOMPARE(m_grid->GetRowCount(), 23);
    QCOMPARE(m_grid->GetColumnCount(), 4);
    // Qt's own counts leave out the fixed row and column: 23 - 1 = 22 and 4 - 1 = 3.
    QCOMPARE(m_grid->rowCount(), 22);
    QCOMPARE(m_grid->columnCount(), 3);
    QVERIFY(m_grid->horizontalHeader()->isVisible());
    QVERIFY(m_grid->verticalHeader()->isVisible());

    QCOMPARE(m_grid->GetItemText(0, 0), QString());
    QCOMPARE(m_grid->GetItemText(0, COL_LABEL), QStringLiteral("参数"));
    QCOMPARE(m_grid->GetItemText(0, COL_VALUE), QStringLiteral("内容"));
    QCOMPARE(m_grid->GetItemText(0, COL_EXPLANATION), QStringLiteral("说明"));
    // What the header shows, not only what the grid stores.
    QCOMPARE(m_grid->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("内容"));

    const int widths[] = {30, 100, 200, 350};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(m_grid->GetColumnWidth(c), widths[c]);
    }
    // The fixed column has no section of its own in the view; its width is that of the vertical
    // header.
    QCOMPARE(m_grid->verticalHeader()->width(), 30);

    for (int r = 1; r <= SETTING_COUNT; ++r) {
        const CSettingItem& item = *m_items[static_cast<std::size_t>(r - 1)];
        QCOMPARE(m_grid->GetItemText(r, 0), QString());
        // The vertical header must be blank too. A table without header texts would show row
        // numbers there.
        QCOMPARE(m_grid->model()->headerData(r - 1, Qt::Vertical).toString(), QString());
        QCOMPARE(m_grid->GetItemText(r, COL_LABEL), Q(item.label));
        // The catalogue gives a value cell its kind, colour and options but no text, so values
        // start empty.
        QCOMPARE(m_grid->GetItemText(r, COL_VALUE), QString());
        QCOMPARE(m_grid->GetItemText(r, COL_EXPLANATION), Q(item.explanation));
        // Every cell is an item that can be read from outside, editor or not.
        QVERIFY(m_grid->item(r - 1, COL_VALUE - 1) != nullptr);
    }
}

void GridCtrlTest::labelAndExplanationCellsAreReadOnly() {
    for (int r = 1; r <= SETTING_COUNT; ++r) {
        for (const int c : {COL_LABEL, COL_EXPLANATION}) {
            // Two things are checked: the state the grid stores, and the Qt item flag the view
            // consults before it opens an editor. One without the other would leave the cell
            // wrongly shown or wrongly editable.
            QVERIFY(m_grid->GetItemState(r, c) & CGridCtrl::GVIS_READONLY);
            QVERIFY(!(m_grid->CellIndex(r, c).flags() & Qt::ItemIsEditable));
        }
        QVERIFY(!(m_grid->GetItemState(r, COL_VALUE) & CGridCtrl::GVIS_READONLY));
        QVERIFY(m_grid->CellIndex(r, COL_VALUE).flags() & Qt::ItemIsEditable);
    }
    // The flags are what keeps the user out: F2 and a double click open no editor there.
    QCOMPARE(OpenEditor(1, COL_LABEL), nullptr);
    // A cell in the other read-only column is used here, so both columns and both ways of starting
    // an edit are tried.
    QTest::mouseDClick(m_grid->viewport(), Qt::LeftButton, {}, CellCentre(3, COL_EXPLANATION));
    QVERIFY(m_grid->indexWidget(m_grid->CellIndex(3, COL_EXPLANATION)) == nullptr);
    QCOMPARE(m_grid->GetItemText(3, COL_EXPLANATION), Q(m_items[2]->explanation));

    // Clearing the flag makes the cell editable again.
    m_grid->SetItemState(1, COL_LABEL, 0);
    QVERIFY(m_grid->CellIndex(1, COL_LABEL).flags() & Qt::ItemIsEditable);
}

void GridCtrlTest::rowsHaveTheirItemsColours() {
    // Blue, green and orange rows by key, independent of how the catalogue spells them.
    const QList<int> blue = {1, 13, 14, 15};
    const QList<int> green = {2, 3, 4, 16, 17, 18};
    for (int r = 1; r <= SETTING_COUNT; ++r) {
        // The rows in neither list are orange: 5 to 12 and 19 to 22.
        const ColorRef expected =
            blue.contains(r) ? ROW_BLUE : (green.contains(r) ? ROW_GREEN : ROW_ORANGE);
        for (int c = COL_LABEL; c <= COL_EXPLANATION; ++c) {
            QCOMPARE(m_grid->GetItemBkColour(r, c), expected);
            // The colour the view paints with, read from the model, as opposed to the value the
            // grid stores.
            const QColor shown =
                m_grid->CellIndex(r, c).data(Qt::BackgroundRole).value<QBrush>().color();
            QCOMPARE(shown, QColor(ColorRefRed(expected), ColorRefGreen(expected),
                                   ColorRefBlue(expected)));
        }
        QCOMPARE(m_grid->GetItemBkColour(r, 0), CGridCtrl::CLR_DEFAULT);
    }
    // Ties the colour to fixed numbers. Red 255 and blue 223 differ, so a mix-up of the two
    // channels in the ColorRef helpers would show here, while the comparisons above would miss it.
    QCOMPARE(QColor(ColorRefRed(ROW_ORANGE), ColorRefGreen(ROW_ORANGE), ColorRefBlue(ROW_ORANGE)),
             QColor(255, 238, 223));
    // The heading row stays uncoloured as well, including its corner cell.
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(m_grid->GetItemBkColour(0, c), CGridCtrl::CLR_DEFAULT);
    }
}

void GridCtrlTest::valueCellsHaveTheirItemsKinds() {
    const QList<int> numeric = {6, 8, 10, 12, 15};
    const QList<int> combo = {16, 17, 18};
    const QList<int> custom = {13, 14, 19, 20, 21, 22};
    for (int r = 1; r <= SETTING_COUNT; ++r) {
        // Rows in none of the three lists are plain text cells: 1 to 5, 7, 9 and 11.
        const CellClass expected = numeric.contains(r)  ? CellClass::CGridCellNumeric
                                   : combo.contains(r)  ? CellClass::CGridCellCombo
                                   : custom.contains(r) ? CellClass::CGridCellCustom
                                                        : CellClass::CGridCell;
        QCOMPARE(m_grid->GetCellType(r, COL_VALUE), expected);
        QCOMPARE(m_grid->GetCellType(r, COL_LABEL), CellClass::CGridCell);
        // A cell that was never given options reports CBS_DROPDOWN, whatever its kind.
        QCOMPARE(m_grid->GetComboStyle(r, COL_VALUE),
                 combo.contains(r) ? CGridCtrl::CBS_SIMPLE : CGridCtrl::CBS_DROPDOWN);
    }
    // Options only go to a choice cell.
    QVERIFY(!m_grid->SetComboOptions(1, COL_VALUE, {QStringLiteral("a")}, CGridCtrl::CBS_SIMPLE));
    // The refused call must leave nothing behind.
    QVERIFY(m_grid->GetComboOptions(1, COL_VALUE).isEmpty());

    // Changing the kind keeps the text, state and colour.
    m_grid->SetItemText(2, COL_VALUE, QStringLiteral("cmnet"));
    // The letters stay although a digits-only cell would refuse them when typed: changing the kind
    // does not check the text already there.
    QVERIFY(m_grid->SetCellType(2, COL_VALUE, CellClass::CGridCellNumeric));
    QCOMPARE(m_grid->GetItemText(2, COL_VALUE), QStringLiteral("cmnet"));
    QCOMPARE(m_grid->GetItemBkColour(2, COL_VALUE), ROW_GREEN);
    QCOMPARE(m_grid->GetCellType(2, COL_VALUE), CellClass::CGridCellNumeric);
}

void GridCtrlTest::cellKindsComeFromTheirFactories() {
    // A grid that nobody gave the escaped-text cell edits such a cell as plain text.
    CGridCtrl grid;
    // No fixed row or column here, so grid and Qt indexes are the same.
    grid.SetColumnCount(2);
    grid.SetRowCount(3);
    grid.resize(300, 200);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(grid.SetCellType(1, 1, CellClass::CGridCellCustom));
    // Opens the editor and closes it again with Escape. The view deletes a closed editor later,
    // from the event loop, so the caller can still read the pointer if it does so at once and does
    // not keep it.
    const auto editorAt = [&grid](int row) -> QWidget* {
        grid.setCurrentIndex(grid.CellIndex(row, 1));
        QTest::keyClick(&grid, Qt::Key_F2);
        QWidget* editor = grid.indexWidget(grid.CellIndex(row, 1));
        if (editor != nullptr) {
            QTest::keyClick(editor, Qt::Key_Escape);
        }
        return editor;
    };
    QWidget* plain = editorAt(1);
    QVERIFY(qobject_cast<QLineEdit*>(plain) != nullptr);
    // An empty name shows that no ProbeCell made this editor.
    QCOMPARE(plain->objectName(), QString());

    // The kind's cell, once given, makes its editors; other kinds keep theirs.
    grid.SetCellFactory(CellClass::CGridCellCustom, [](QObject* parent) {
        return new ProbeCell(parent, QStringLiteral("custom"));
    });
    // Waits until the view has let go of the previous editor. Otherwise the next F2 could hand
    // back the old widget and the test would not see what the new factory makes.
    QTRY_VERIFY(grid.indexWidget(grid.CellIndex(1, 1)) == nullptr);
    QCOMPARE(editorAt(1)->objectName(), QStringLiteral("custom"));
    QTRY_VERIFY(grid.indexWidget(grid.CellIndex(1, 1)) == nullptr);
    // Row 2 is still a plain cell, so its editor must not carry the mark.
    QCOMPARE(editorAt(2)->objectName(), QString());

    // A second factory replaces the first; an empty one changes nothing.
    grid.SetCellFactory(CellClass::CGridCellCustom, [](QObject* parent) {
        return new ProbeCell(parent, QStringLiteral("second"));
    });
    grid.SetCellFactory(CellClass::CGridCellCustom, {});
    QTRY_VERIFY(grid.indexWidget(grid.CellIndex(2, 1)) == nullptr);
    QCOMPARE(editorAt(1)->objectName(), QStringLiteral("second"));
}

void GridCtrlTest::outOfRangeCellsAreRefused() {
    struct Cell {
        int row;
        int column;
    };
    // Row 23 and column 4 are the first ones past the end (the last valid are 22 and 3). The
    // others try negative indexes and both indexes far out.
    for (const Cell cell :
         {Cell{23, COL_VALUE}, Cell{-1, COL_VALUE}, Cell{1, 4}, Cell{1, -1}, Cell{100, 100}}) {
        QVERIFY(!m_grid->SetItemText(cell.row, cell.column, QStringLiteral("x")));
        QCOMPARE(m_grid->GetItemText(cell.row, cell.column), QString());
        QVERIFY(!m_grid->SetItemState(cell.row, cell.column, CGridCtrl::GVIS_READONLY));
        // Reading outside the grid gives a neutral value, not an error: empty text, state 0 or
        // CLR_DEFAULT.
        QCOMPARE(m_grid->GetItemState(cell.row, cell.column), 0u);
        QVERIFY(!m_grid->SetItemBkColour(cell.row, cell.column, ROW_BLUE));
        QCOMPARE(m_grid->GetItemBkColour(cell.row, cell.column), CGridCtrl::CLR_DEFAULT);
        QVERIFY(!m_grid->SetCellType(cell.row, cell.column, CellClass::CGridCellCombo));
        QVERIFY(!m_grid->SetComboOptions(cell.row, cell.column, {}, CGridCtrl::CBS_SIMPLE));
        // There is no result to compare; the call just has to do nothing and return.
        m_grid->RedrawCell(cell.row, cell.column);
    }
    // The refused writes must not have made the grid larger.
    QCOMPARE(m_grid->GetRowCount(), 23);
    QCOMPARE(m_grid->GetColumnCount(), 4);
    // The last row and column are inside.
    QVERIFY(m_grid->SetItemText(22, 3, QStringLiteral("last")));
    QCOMPARE(m_grid->GetItemText(22, 3), QStringLiteral("last"));
}

void GridCtrlTest::fixedCountsKeepCellContents() {
    CGridCtrl grid;
    grid.SetRowCount(3);
    grid.SetColumnCount(3);
    // With no fixed row there is nothing for the horizontal header to show, so it is hidden.
    QVERIFY(grid.horizontalHeader()->isHidden());
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Each cell holds its own coordinates, so a cell that moves when the fixed counts
            // change is noticed at once: row 2, column 0 holds "2,0".
            QVERIFY(grid.SetItemText(r, c, QStringLiteral("%1,%2").arg(r).arg(c)));
        }
    }
    // Set while column 0 is still an ordinary column. The width has to survive its turn into the
    // vertical header and back, which is read again further down.
    grid.SetColumnWidth(0, 44);
    grid.SetFixedRowCount(1);
    grid.SetFixedColumnCount(1);
    QCOMPARE(grid.GetRowCount(), 3);
    QCOMPARE(grid.GetColumnCount(), 3);
    // The grid's totals stay at 3, while Qt's model loses the row and the column that moved into
    // the headers.
    QCOMPARE(grid.rowCount(), 2);
    QCOMPARE(grid.columnCount(), 2);
    QCOMPARE(grid.GetColumnWidth(0), 44);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(grid.GetItemText(r, c), QStringLiteral("%1,%2").arg(r).arg(c));
        }
    }
    // Traces the shift: header section 0 across shows grid cell 0,1, section 1 down shows grid
    // cell 2,0, and the first model item is grid cell 1,1.
    QCOMPARE(grid.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("0,1"));
    QCOMPARE(grid.model()->headerData(1, Qt::Vertical).toString(), QStringLiteral("2,0"));
    QCOMPARE(grid.item(0, 0)->text(), QStringLiteral("1,1"));

    // The way back: header texts have to become ordinary cells again, with nothing lost or moved.
    grid.SetFixedColumnCount(0);
    grid.SetFixedRowCount(0);
    QCOMPARE(grid.rowCount(), 3);
    QCOMPARE(grid.columnCount(), 3);
    QCOMPARE(grid.columnWidth(0), 44);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(grid.GetItemText(r, c), QStringLiteral("%1,%2").arg(r).arg(c));
        }
    }
}

void GridCtrlTest::textCellEditsInPlace() {
    auto* editor = qobject_cast<QLineEdit*>(OpenEditor(2, COL_VALUE));
    QVERIFY(editor != nullptr);
    QTest::keyClicks(editor, QStringLiteral("cmnet x"));
    QTest::keyClick(editor, Qt::Key_Return);
    // Enter may be handled only when the event loop runs, so the text and the closing of the
    // editor are waited for.
    QTRY_COMPARE(m_grid->GetItemText(2, COL_VALUE), QStringLiteral("cmnet x"));
    QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(2, COL_VALUE)) == nullptr);
}

// A text the unit would get cut, or with '?' for a character the line's code page lacks, is
// told while it is typed and never reaches the grid; once it fits, Enter takes it.
void GridCtrlTest::textCellRefusesWhatTheUnitCannotTake() {
    const struct {
        // Code page in use while the text is typed.
        const char* codePage;
        QString typed;
        QString told;  // a piece of what the editor says
    } cases[] = {
        {"UTF-8", QString(64, QLatin1Char('a')), QStringLiteral("64")},
        {"UTF-8", QString(22, QChar(u'网')), QStringLiteral("66")},
        {"GBK", QStringLiteral("x한"), QStringLiteral("한")},
    };
    for (const auto& c : cases) {
        // The limit is on bytes in this code page, not on characters: 64 times 'a' is 64 bytes,
        // and 22 times '网' is 22 * 3 = 66 bytes in UTF-8. The GBK case is short enough but has a
        // character GBK lacks.
        QVERIFY(SetActiveCodePage(c.codePage));
        // Empty in the first pass; later it is the text the pass before got accepted, such as 63
        // times 'a'.
        const QString before = m_grid->GetItemText(2, COL_VALUE);
        auto* editor = qobject_cast<QLineEdit*>(OpenEditor(2, COL_VALUE));
        QVERIFY(editor != nullptr);
        // Selects what the previous pass left, so that typing replaces it and does not add to it.
        editor->selectAll();
        Type(editor, c.typed);
        // Typing is not blocked as it is in a digits-only cell: the full text stays in the editor,
        // with the complaint in its tool tip.
        QCOMPARE(editor->text(), c.typed);
        QVERIFY2(editor->toolTip().contains(c.told), qPrintable(editor->toolTip()));
        QTest::keyClick(editor, Qt::Key_Return);
        // Not taken: the editor stays open and the cell keeps its text.
        QVERIFY(m_grid->indexWidget(m_grid->CellIndex(2, COL_VALUE)) == editor);
        QCOMPARE(m_grid->GetItemText(2, COL_VALUE), before);

        // One character less is enough in each case: 63 bytes of 'a', 21 * 3 = 63 bytes of '网', or
        // a lone "x". The complaint must vanish at once, before Enter.
        QTest::keyClick(editor, Qt::Key_Backspace);
        QVERIFY2(editor->toolTip().isEmpty(), qPrintable(editor->toolTip()));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(m_grid->GetItemText(2, COL_VALUE), c.typed.chopped(1));
        QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(2, COL_VALUE)) == nullptr);
    }
    // Puts UTF-8 back, so that the GBK of the last case does not reach the tests that follow.
    QVERIFY(SetActiveCodePage("UTF-8"));
}

void GridCtrlTest::digitsOnlyCellRefusesOtherCharacters_data() {
    // The cell's text before the edit, the keys typed after it, and what must be left in the
    // editor and then in the grid.
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("digits") << ""
                            << "8080"
                            << "8080";
    // A refused key is dropped by itself and typing goes on: "12a3b" leaves "123".
    QTest::newRow("letters dropped") << ""
                                     << "12a3b"
                                     << "123";
    QTest::newRow("sign refused") << ""
                                  << "-5+"
                                  << "5";
    QTest::newRow("space and dot") << ""
                                   << "1 2.3"
                                   << "123";
    // The full-width digit is a digit to Unicode, yet it is refused; just the ASCII digits pass.
    QTest::newRow("full-width digit") << ""
                                      << "1２3"
                                      << "13";
    // A value the unit reported with a sign keeps it, but no second one can be added.
    QTest::newRow("reported sign stays") << "-5"
                                         << "-x7"
                                         << "-57";
}

void GridCtrlTest::digitsOnlyCellRefusesOtherCharacters() {
    QFETCH(QString, initial);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    // SetItemText() does not apply the digits rule, which is how a value with a sign can be in the
    // cell at all.
    m_grid->SetItemText(6, COL_VALUE, initial);
    auto* editor = qobject_cast<QLineEdit*>(OpenEditor(6, COL_VALUE));
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), initial);
    // Drops the selection and puts the cursor at the end, so the keys are added: "-5" plus the one
    // key accepted from "-x7" gives "-57".
    editor->end(false);
    Type(editor, typed);
    QCOMPARE(editor->text(), expected);
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(m_grid->GetItemText(6, COL_VALUE), expected);
}

void GridCtrlTest::digitsOnlyCellRefusesPastedLetters() {
    // Typing on the current cell opens the editor with that character, as F2 would.
    m_grid->setCurrentIndex(m_grid->CellIndex(15, COL_VALUE));
    QTest::keyClick(m_grid.get(), Qt::Key_6);
    auto* editor = qobject_cast<QLineEdit*>(m_grid->indexWidget(m_grid->CellIndex(15, COL_VALUE)));
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QStringLiteral("6"));

    // A paste is taken or refused as a whole. The '0' of "0s" is not kept, unlike typed text,
    // where only the wrong key is dropped.
    QApplication::clipboard()->setText(QStringLiteral("0s"));
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor->text(), QStringLiteral("6"));
    // Pastes by call as well, so the check is shown not to hang on the Ctrl+V key.
    editor->paste();
    QCOMPARE(editor->text(), QStringLiteral("6"));
    // Digits alone are accepted and go in at the cursor: "6" becomes "600".
    QApplication::clipboard()->setText(QStringLiteral("00"));
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor->text(), QStringLiteral("600"));
    // Programmatic insertion goes through the same check.
    editor->insert(QStringLiteral("x"));
    QCOMPARE(editor->text(), QStringLiteral("600"));
    // The keypad's Enter, which Qt reports as a different key from Return, must end the edit too.
    QTest::keyClick(editor, Qt::Key_Enter);
    QTRY_COMPARE(m_grid->GetItemText(15, COL_VALUE), QStringLiteral("600"));
}

void GridCtrlTest::choiceCellOffersOptionsInOrder() {
    const QStringList modes = {QStringLiteral("不透传"), QStringLiteral("透传RS232"),
                               QStringLiteral("透传RS485"), QStringLiteral("透传两者")};
    const QStringList bauds = {QStringLiteral("115200"), QStringLiteral("57600"),
                               QStringLiteral("38400"),  QStringLiteral("19200"),
                               QStringLiteral("9600"),   QStringLiteral("4800"),
                               QStringLiteral("2400"),   QStringLiteral("1200")};
    const struct {
        // Rows 17 and 18 share one list of options.
        int row;
        QStringList options;
    } cases[] = {{16, modes}, {17, bauds}, {18, bauds}};
    for (const auto& expected : cases) {
        QCOMPARE(m_grid->GetComboOptions(expected.row, COL_VALUE), expected.options);
        auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(expected.row, COL_VALUE));
        QVERIFY(editor != nullptr);
        // The list is open beneath the field without being asked for.
        QVERIFY(editor->List()->isVisible());
        // The keyboard stays with the text field even though the list is open, so the user can
        // type at once.
        QVERIFY(editor->Field()->hasFocus());
        QStringList shown;
        // Reads the list widget itself, because the stored options could be right while the list
        // shows them in another order.
        for (int i = 0; i < editor->List()->count(); ++i) {
            shown << editor->List()->item(i)->text();
        }
        QCOMPARE(shown, expected.options);
        const QRect cell = m_grid->visualRect(m_grid->CellIndex(expected.row, COL_VALUE));
        // The field must cover the cell exactly, with the list hanging below it as part of the
        // same editor.
        QCOMPARE(editor->Field()->mapTo(m_grid->viewport(), QPoint(0, 0)), cell.topLeft());
        QTest::keyClick(editor->Field(), Qt::Key_Escape);
        QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(expected.row, COL_VALUE)) == nullptr);
    }
}

void GridCtrlTest::choiceCellTakesClickedOption() {
    m_grid->SetItemText(17, COL_VALUE, QStringLiteral("9600"));
    auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(17, COL_VALUE));
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->Text(), QStringLiteral("9600"));
    // Opening the editor already selects the option that equals the cell's text.
    QCOMPARE(editor->List()->currentItem()->text(), QStringLiteral("9600"));
    QListWidget* list = editor->List();
    // Item 2 is the third option, 38400, after 115200 and 57600. A single click on it both takes
    // it and ends the edit, with no Enter.
    const QRect option = list->visualItemRect(list->item(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, option.center());
    QTRY_COMPARE(m_grid->GetItemText(17, COL_VALUE), QStringLiteral("38400"));
    QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(17, COL_VALUE)) == nullptr);
}

void GridCtrlTest::choiceCellAcceptsTypedText() {
    // Enter, and focus leaving the editor, both keep what was typed, option or not.
    auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(16, COL_VALUE));
    QVERIFY(editor != nullptr);
    // The list follows the typed beginning: "透传RS4" fits just "透传RS485". The field itself is not
    // completed, as the next key shows.
    Type(editor->Field(), QStringLiteral("透传RS4"));
    QCOMPARE(editor->List()->currentItem()->text(), QStringLiteral("透传RS485"));
    // No option begins with "透传RS4X", and that text is still what the cell gets.
    QTest::keyClicks(editor->Field(), QStringLiteral("X"));
    QTest::keyClick(editor->Field(), Qt::Key_Return);
    QTRY_COMPARE(m_grid->GetItemText(16, COL_VALUE), QStringLiteral("透传RS4X"));

    editor = qobject_cast<CComboCellEditor*>(OpenEditor(18, COL_VALUE));
    QVERIFY(editor != nullptr);
    QTest::keyClicks(editor->Field(), QStringLiteral("250000"));
    QLineEdit elsewhere;
    elsewhere.show();
    // Another window takes over activation and focus, as when the user clicks elsewhere. The open
    // editor must then store its text and not drop it.
    QApplication::setActiveWindow(&elsewhere);
    elsewhere.setFocus();
    QTRY_COMPARE(m_grid->GetItemText(18, COL_VALUE), QStringLiteral("250000"));
    QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(18, COL_VALUE)) == nullptr);
}

void GridCtrlTest::choiceCellKeysStepThroughOptionsAndEscapeReverts() {
    m_grid->SetItemText(17, COL_VALUE, QStringLiteral("57600"));
    auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(17, COL_VALUE));
    QVERIFY(editor != nullptr);
    // Options run 115200, 57600, 38400 and so on. Down goes from 57600 to 38400; the three Ups
    // give 57600, 115200 and 115200 again, as the list stops at its end and does not wrap.
    QTest::keyClick(editor->Field(), Qt::Key_Down);
    QCOMPARE(editor->Text(), QStringLiteral("38400"));
    QTest::keyClick(editor->Field(), Qt::Key_Up);
    QTest::keyClick(editor->Field(), Qt::Key_Up);
    QTest::keyClick(editor->Field(), Qt::Key_Up);
    QCOMPARE(editor->Text(), QStringLiteral("115200"));
    // The steps changed just the editor's text, so Escape leaves the grid with its 57600.
    QTest::keyClick(editor->Field(), Qt::Key_Escape);
    QTRY_VERIFY(m_grid->indexWidget(m_grid->CellIndex(17, COL_VALUE)) == nullptr);
    QCOMPARE(m_grid->GetItemText(17, COL_VALUE), QStringLiteral("57600"));
    QCOMPARE(m_grid->GetRowCount(), 23);
}

void GridCtrlTest::choiceListOpensAboveNearTheBottom() {
    // Makes the window low enough that row 18 can lie near the lower edge once scrolled.
    m_grid->resize(720, 260);
    m_grid->scrollToBottom();
    // Lets the resize and scroll take effect before the cell's position is read.
    QCoreApplication::processEvents();
    const QRect cell = m_grid->visualRect(m_grid->CellIndex(18, COL_VALUE));
    // The premise of the test: fewer than 100 pixels are left below the cell. Without it the list
    // could open downwards and nothing would be tested.
    QVERIFY(cell.bottom() + 100 > m_grid->viewport()->height());
    auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(18, COL_VALUE));
    QVERIFY(editor != nullptr);
    // The field still covers the cell; the list alone moves to the other side.
    QCOMPARE(editor->Field()->mapTo(m_grid->viewport(), QPoint(0, 0)), cell.topLeft());
    const QRect list(editor->List()->mapTo(m_grid->viewport(), QPoint(0, 0)),
                     editor->List()->size());
    // QRect::bottom() is the last row of pixels inside, so one more is the first below it. The
    // list ends exactly where the cell begins.
    QCOMPARE(list.bottom() + 1, cell.top());
    // The list must not run out of the viewport at the top, and it still holds all its options.
    QVERIFY(list.top() >= 0);
    QCOMPARE(editor->List()->count(), 8);
}

void GridCtrlTest::dropDownChoiceOpensListOnF4() {
    // Replaces the options and the style the catalogue gave row 16.
    QVERIFY(m_grid->SetComboOptions(16, COL_VALUE, {QStringLiteral("a"), QStringLiteral("b")},
                                    CGridCtrl::CBS_DROPDOWN));
    auto* editor = qobject_cast<CComboCellEditor*>(OpenEditor(16, COL_VALUE));
    QVERIFY(editor != nullptr);
    QVERIFY(!editor->List()->isVisible());
    // The list is part of the editor widget and not a separate popup, so opening it makes the
    // editor taller.
    const int closedHeight = editor->height();
    QTest::keyClick(editor->Field(), Qt::Key_F4);
    QVERIFY(editor->List()->isVisible());
    QVERIFY(editor->height() > closedHeight);
    // Alt+Down opens and closes the list, while Down alone steps through the options.
    QTest::keyClick(editor->Field(), Qt::Key_Down, Qt::AltModifier);
    QVERIFY(!editor->List()->isVisible());
}

void GridCtrlTest::escapedTextCellOpensEditorOnFirstClick() {
    // The backslash is doubled for C++ alone; the cell holds ping\s, and the dialog has to show it
    // in this notation, unconverted.
    m_grid->SetItemText(14, COL_VALUE, QStringLiteral("ping\\s"));
    // A plain click opens the dialog only on a cell that is not current yet, so another cell is
    // made current first.
    m_grid->setCurrentIndex(m_grid->CellIndex(1, COL_VALUE));
    {
        // Kept in a scope of its own: if it were still alive when the second answerer is made,
        // both would answer the next dialog.
        EditorAnswerer answerer([](CCustomEditDialog& dialog) {
            AcceptWith(dialog, QStringLiteral("beat\\r\\n\\41"));
        });

        // Nothing on the press; the editor opens when the button is released.
        QTest::mousePress(m_grid->viewport(), Qt::LeftButton, {}, CellCentre(14, COL_VALUE));
        QCoreApplication::processEvents();
        QVERIFY(answerer.seen.isEmpty());
        QTest::mouseRelease(m_grid->viewport(), Qt::LeftButton, {}, CellCentre(14, COL_VALUE));

        // No waiting is needed: the release returns only after the dialog has closed and its text
        // has been stored.
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen[0].title, QStringLiteral("编辑内容"));
        QCOMPARE(answerer.seen[0].text, QStringLiteral("ping\\s"));
        QCOMPARE(m_grid->GetItemText(14, COL_VALUE), QStringLiteral("beat\\r\\n\\41"));
        QCOMPARE(m_grid->currentIndex(), m_grid->CellIndex(14, COL_VALUE));
        // The dialog does the editing, so no widget may be left lying over the cell.
        QVERIFY(m_grid->indexWidget(m_grid->CellIndex(14, COL_VALUE)) == nullptr);
    }
    // An accepted empty text empties the cell.
    Click(1, COL_VALUE);
    // An empty text with OK is a real answer and must not be mistaken for Cancel.
    EditorAnswerer emptier([](CCustomEditDialog& dialog) { AcceptWith(dialog, QString()); });
    Click(14, COL_VALUE);
    QCOMPARE(emptier.seen.size(), 1);
    QCOMPARE(m_grid->GetItemText(14, COL_VALUE), QString());
}

void GridCtrlTest::escapedTextCellIgnoresClicksWhileCurrent() {
    EditorAnswerer answerer([](CCustomEditDialog& dialog) { dialog.reject(); });
    // The first click moves to the cell and opens the dialog. Cancelling it leaves the cell
    // current, which the next steps build on.
    Click(20, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 1);

    // The cell is current now: a click, a double click, F2 and typing all do nothing.
    Click(20, COL_VALUE);
    QTest::mouseDClick(m_grid->viewport(), Qt::LeftButton, {}, CellCentre(20, COL_VALUE));
    QTest::keyClick(m_grid.get(), Qt::Key_F2);
    QTest::keyClicks(m_grid.get(), QStringLiteral("ab"));
    QTest::keyClick(m_grid.get(), Qt::Key_Space);
    QCoreApplication::processEvents();
    // Looks for any widget in the viewport, so an in-place editor over some other cell would be
    // found as well.
    QVERIFY(m_grid->viewport()->findChildren<QWidget*>().isEmpty());
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(m_grid->GetItemText(20, COL_VALUE), QString());
    QCOMPARE(m_grid->currentIndex(), m_grid->CellIndex(20, COL_VALUE));
    QVERIFY(m_grid->indexWidget(m_grid->CellIndex(20, COL_VALUE)) == nullptr);

    // Ctrl+click on the current cell opens it, as does coming back from another cell.
    Click(20, COL_VALUE, Qt::ControlModifier);
    QCOMPARE(answerer.seen.size(), 2);
    // Row 19 is an escaped-text cell too, so going there opens its dialog (3) and coming back
    // opens this one again (4).
    Click(19, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 3);
    Click(20, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 4);

    // Arriving by keyboard opens nothing.
    QTest::keyClick(m_grid.get(), Qt::Key_Up);
    // The key did move the current cell, so the unchanged count shows that the move alone opens
    // nothing.
    QCOMPARE(m_grid->currentIndex(), m_grid->CellIndex(19, COL_VALUE));
    QCOMPARE(answerer.seen.size(), 4);
}

void GridCtrlTest::escapedTextCellCancelKeepsText() {
    m_grid->SetItemText(13, COL_VALUE, QStringLiteral("boot"));
    // Three ways to leave without OK: the Cancel button, Escape in the text field, and closing the
    // window.
    const std::function<void(CCustomEditDialog&)> cancels[] = {
        [](CCustomEditDialog& dialog) {
            dialog.findChild<QPushButton*>(QStringLiteral("wildcardImsi"))->click();
            dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        },
        [](CCustomEditDialog& dialog) {
            dialog.Edit()->setText(QStringLiteral("changed"));
            QTest::keyClick(dialog.Edit(), Qt::Key_Escape);
        },
        [](CCustomEditDialog& dialog) {
            dialog.Edit()->setText(QStringLiteral("changed"));
            dialog.close();
        },
    };
    for (const auto& cancel : cancels) {
        // Leaves row 13, which stays current after each pass; without this the next click on it
        // would open nothing.
        Click(1, COL_VALUE);
        // Made anew in each pass, so its count starts at zero and the last pass's answer is gone.
        EditorAnswerer answerer(cancel);
        Click(13, COL_VALUE);
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(m_grid->GetItemText(13, COL_VALUE), QStringLiteral("boot"));
    }
}

void GridCtrlTest::escapedTextCellOpensWhileAnotherCellIsEdited() {
    auto* editor = qobject_cast<QLineEdit*>(OpenEditor(2, COL_VALUE));
    QVERIFY(editor != nullptr);
    Type(editor, QStringLiteral("cmnet"));
    EditorAnswerer answerer(
        [](CCustomEditDialog& dialog) { AcceptWith(dialog, QStringLiteral("hb")); });
    // One click does two things: the open edit of row 2 is stored, and the dialog for row 14
    // opens. Both results must be there when the click returns.
    Click(14, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(m_grid->GetItemText(2, COL_VALUE), QStringLiteral("cmnet"));
    QCOMPARE(m_grid->GetItemText(14, COL_VALUE), QStringLiteral("hb"));
}

void GridCtrlTest::reportWhileEditorIsOpen() {
    // A report that arrives while the editor runs rewrites the cell; OK then overwrites it
    // with the edited text and Cancel keeps the reported one.
    const struct {
        bool accept;
        QString expected;
    } cases[] = {{true, QStringLiteral("edited")}, {false, QStringLiteral("reported")}};
    for (const auto& expected : cases) {
        m_grid->SetItemText(19, COL_VALUE, QStringLiteral("before"));
        Click(1, COL_VALUE);
        // Runs while the dialog is open, so the cell goes from "before" to "reported" and then,
        // only with OK, to "edited".
        EditorAnswerer answerer([this, &expected](CCustomEditDialog& dialog) {
            m_grid->SetItemText(19, COL_VALUE, QStringLiteral("reported"));
            if (expected.accept) {
                AcceptWith(dialog, QStringLiteral("edited"));
            } else {
                dialog.reject();
            }
        });
        Click(19, COL_VALUE);
        QCOMPARE(answerer.seen.size(), 1);
        // The dialog shows the text the cell had when it was opened, whatever arrives afterwards.
        QCOMPARE(answerer.seen[0].text, QStringLiteral("before"));
        QCOMPARE(m_grid->GetItemText(19, COL_VALUE), expected.expected);
    }
}

void GridCtrlTest::escapedTextCellRespectsReadOnlyAndEditable() {
    EditorAnswerer answerer([](CCustomEditDialog& dialog) { dialog.reject(); });
    // Only this cell is locked. The click still makes it current but must not open the dialog.
    m_grid->SetItemState(21, COL_VALUE, CGridCtrl::GVIS_READONLY);
    Click(21, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 0);

    // Locks the whole grid, for the dialog as well as for the in-place editor of a plain cell.
    m_grid->SetEditable(false);
    Click(22, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 0);
    QCOMPARE(OpenEditor(2, COL_VALUE), nullptr);

    m_grid->SetEditable(true);
    // Row 21 is still read-only and opens nothing, but the click moves away from row 22, so the
    // next click there is a first one. That gives one dialog in all.
    Click(21, COL_VALUE);
    Click(22, COL_VALUE);
    QCOMPARE(answerer.seen.size(), 1);
}

void GridCtrlTest::titleTipsOnlyForTextThatDoesNotFit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tip");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("short") << QStringLiteral("cmnet") << false;
    // Far wider than the 200-pixel value column: 120 letters here, and 5 * 12 = 60 Chinese
    // characters in the next row.
    QTest::newRow("long latin") << QStringLiteral("x").repeated(120) << true;
    QTest::newRow("long chinese") << QStringLiteral("服务器地址").repeated(12) << true;
}

void GridCtrlTest::titleTipsOnlyForTextThatDoesNotFit() {
    QFETCH(QString, text);
    QFETCH(bool, tip);
    m_grid->SetItemText(5, COL_VALUE, text);
    // The result is the cell's full text when it is cut off and an empty string when no tip is
    // needed.
    QCOMPARE(m_grid->TitleTipText(5, COL_VALUE), tip ? text : QString());

    // The same text fits once the column is wide enough, and nothing shows with tips off.
    m_grid->SetColumnWidth(COL_VALUE, 4000);
    QCOMPARE(m_grid->TitleTipText(5, COL_VALUE), QString());
    // Makes the column too narrow for any of the non-empty texts, so the empty result can come
    // only from tips being off.
    m_grid->SetColumnWidth(COL_VALUE, 10);
    m_grid->EnableTitleTips(false);
    QCOMPARE(m_grid->TitleTipText(5, COL_VALUE), QString());
}

void GridCtrlTest::titleTipShowsOnHover() {
    const QString longText = QStringLiteral("www.example-server-address.example.com:%1").arg(8080);
    m_grid->SetItemText(7, COL_VALUE, longText);
    m_grid->SetItemText(9, COL_VALUE, QStringLiteral("short"));

    // Sent directly, because a real tip appears only after the mouse has rested for a while. The
    // event carries the position twice, in viewport and in screen coordinates.
    QHelpEvent onLong(QEvent::ToolTip, CellCentre(7, COL_VALUE),
                      m_grid->viewport()->mapToGlobal(CellCentre(7, COL_VALUE)));
    QCoreApplication::sendEvent(m_grid->viewport(), &onLong);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), longText);

    QHelpEvent onShort(QEvent::ToolTip, CellCentre(9, COL_VALUE),
                       m_grid->viewport()->mapToGlobal(CellCentre(9, COL_VALUE)));
    QCoreApplication::sendEvent(m_grid->viewport(), &onShort);
    // Reaching a cell whose text fits must take down the tip still showing. Qt hides tips with a
    // short delay, so this is waited for.
    QTRY_VERIFY(!QToolTip::isVisible());
}

void GridCtrlTest::columnsResizeButRowsDoNot() {
    QHeaderView* columns = m_grid->horizontalHeader();
    // The last pixel of the first column, where the header takes a press as a grab of the border.
    // Header section 0 is COL_LABEL.
    const int border = columns->sectionViewportPosition(0) + columns->sectionSize(0) - 1;
    const int y = columns->height() / 2;
    QTest::mousePress(columns->viewport(), Qt::LeftButton, {}, QPoint(border, y));
    QTest::mouseMove(columns->viewport(), QPoint(border + 40, y));
    QTest::mouseRelease(columns->viewport(), Qt::LeftButton, {}, QPoint(border + 40, y));
    // The column started at 100 and was dragged by 40.
    QCOMPARE(m_grid->GetColumnWidth(COL_LABEL), 140);

    QHeaderView* rows = m_grid->verticalHeader();
    const int height = m_grid->rowHeight(0);
    // The same grab point for the first row, along the vertical header.
    const int rowBorder = rows->sectionViewportPosition(0) + rows->sectionSize(0) - 1;
    const int x = rows->width() / 2;
    QTest::mousePress(rows->viewport(), Qt::LeftButton, {}, QPoint(x, rowBorder));
    QTest::mouseMove(rows->viewport(), QPoint(x, rowBorder + 30));
    QTest::mouseRelease(rows->viewport(), Qt::LeftButton, {}, QPoint(x, rowBorder + 30));
    QCOMPARE(m_grid->rowHeight(0), height);

    // The same drag resizes a row where resizing is allowed, so the drag itself is sound.
    m_grid->SetRowResize(true);
    QTest::mousePress(rows->viewport(), Qt::LeftButton, {}, QPoint(x, rowBorder));
    QTest::mouseMove(rows->viewport(), QPoint(x, rowBorder + 30));
    QTest::mouseRelease(rows->viewport(), Qt::LeftButton, {}, QPoint(x, rowBorder + 30));
    // With resizing allowed the row grows by exactly the 30 pixels dragged.
    QCOMPARE(m_grid->rowHeight(0), height + 30);
}

void GridCtrlTest::rowHeightsAreFittedOnce() {
    QHeaderView* rows = m_grid->verticalHeader();
    // QTableView makes sizeHintForRow() protected; through the base class it can be called.
    const QAbstractItemView* view = m_grid.get();
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        // A fitted row is as tall as its content or its header needs, whichever is more.
        QCOMPARE(m_grid->rowHeight(r), std::max(view->sizeHintForRow(r), rows->sectionSizeHint(r)));
    }
    // Model row 4 is grid row 5, the row whose value is changed below.
    const int before = m_grid->rowHeight(4);
    // A value taller than its row does not grow it after the fitting. (A line break is shown
    // in the escape notation, on one line: a larger font makes the value taller.)
    m_grid->SetItemText(5, COL_VALUE, QStringLiteral("abc"));
    QFont large = m_grid->font();
    large.setPointSizeF(large.pointSizeF() * 4);
    m_grid->item(4, COL_VALUE - 1)->setFont(large);
    // Makes sure the content really asks for more height now; without this the last comparison
    // would prove nothing.
    QVERIFY(view->sizeHintForRow(4) > before);
    QCOMPARE(m_grid->rowHeight(4), before);
}

void GridCtrlTest::enterAndEscapeReachTheWindow() {
    // The main window closes on Enter and Esc like any dialog; the grid must let them through.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QDialog window;
        auto* layout = new QVBoxLayout(&window);
        auto* grid = new CGridCtrl(&window);
        SetUpLikeMainWindow(*grid, m_items);
        layout->addWidget(grid);
        auto* ok = new QPushButton(QStringLiteral("OK"), &window);
        // QDialog passes Enter to its default button, so accepting the dialog shows that the grid
        // left the key unused.
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, &window, &QDialog::accept);
        layout->addWidget(ok);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        grid->setFocus();
        grid->setCurrentIndex(grid->CellIndex(2, COL_VALUE));
        QTest::keyClick(grid, key);
        // The key is sent to the grid, so the window can close only if the grid passes it on to
        // its parent.
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(window.result(), key == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
        // The key must not have started or changed an edit on its way.
        QCOMPARE(grid->GetItemText(2, COL_VALUE), QString());
    }
    // While an editor is open, Enter ends the edit and goes no further.
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* grid = new CGridCtrl(&window);
    SetUpLikeMainWindow(*grid, m_items);
    layout->addWidget(grid);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    grid->setFocus();
    // The same plain text cell as above, this time with an editor opened on it before the key is
    // sent.
    grid->setCurrentIndex(grid->CellIndex(2, COL_VALUE));
    QTest::keyClick(grid, Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->CellIndex(2, COL_VALUE)));
    QVERIFY(editor != nullptr);
    QTest::keyClicks(editor, QStringLiteral("apn"));
    // Escape drops "apn" and closes just the editor. If the key went on to the dialog it would
    // reject it, and the window would no longer be visible.
    QTest::keyClick(editor, Qt::Key_Escape);
    QTRY_VERIFY(grid->indexWidget(grid->CellIndex(2, COL_VALUE)) == nullptr);
    QVERIFY(window.isVisible());
    QCOMPARE(grid->GetItemText(2, COL_VALUE), QString());
}

void GridCtrlTest::redrawCellPaintsAtOnce() {
    struct PaintCounter : QObject {
        // Adds up the areas of all paint events seen, since the cell may be covered by more than
        // one.
        QRegion painted;
        bool eventFilter(QObject* /*watched*/, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                painted += static_cast<QPaintEvent*>(event)->region();
            }
            // False lets the event go on, so the grid still paints as usual.
            return false;
        }
    } counter;
    // Works off paints still waiting from the start-up, so that what is counted comes from
    // RedrawCell().
    QCoreApplication::processEvents();
    // The cells are painted on the viewport, so that is where the paint events arrive.
    m_grid->viewport()->installEventFilter(&counter);
    const QRect cell = m_grid->visualRect(m_grid->CellIndex(5, COL_VALUE));
    m_grid->RedrawCell(5, COL_VALUE);
    // Painted before the call returns, without waiting for the event loop.
    QVERIFY(counter.painted.contains(cell));
    m_grid->viewport()->removeEventFilter(&counter);
}

// Supplies main() with a QApplication and runs the slots. The include below is needed because a
// Q_OBJECT class is declared in a .cpp; without it the class would lack its generated code and not
// link.
QTEST_MAIN(GridCtrlTest)
#include "grid_ctrl_test.moc"
