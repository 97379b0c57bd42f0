/*
 * Puts a grid with an optional fixed first row and column on top of QTableWidget, whose headers
 * draw the fixed cells. Callers count the fixed cells; the code subtracts m_fixedRows and
 * m_fixedColumns to reach the table and adds them to positions that come back from it. A cell's
 * kind, state and combo settings are data roles of its item, so they move with the item into a
 * header and back. The view's one delegate reads the kind from the index and passes painting and
 * editing to that kind's own delegate.
 */
#include "settings/grid_ctrl.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QToolTip>
#include <array>

#include "settings/grid_cell.h"
#include "settings/grid_cell_combo.h"
#include "settings/grid_cell_numeric.h"

namespace {

// In-place editing starts the ways a spreadsheet starts it: a click on the current cell, a
// double click, F2, or a typed character.
constexpr QAbstractItemView::EditTriggers kEditTriggers =
    QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
    QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed;

// Holds until SetColumnWidth sets the fixed column's width or SetFixedColumnCount takes over that
// of the first column.
constexpr int kDefaultFixedColumnWidth = 30;

// The caller owns the item until it gives it to the table, a header or m_corner. The flags replace
// Qt's defaults, which would also allow dragging, dropping and checking.
QTableWidgetItem* NewItem() {
    auto* item = new QTableWidgetItem(QString());
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
    return item;
}

// An item without the role counts as plain text, so new items need no kind set.
CellClass CellKindOf(const QModelIndex& index) {
    const QVariant kind = index.data(CGridCtrl::CellKindRole);
    return kind.isValid() ? static_cast<CellClass>(kind.toInt()) : CellClass::CGridCell;
}

}  // namespace

// The view has one delegate; this one hands every call to the delegate of the cell's kind.
class CellKindDelegate final : public QStyledItemDelegate {
public:
    // CGridCellCustom gets no delegate here: its slot stays null until SetCellFactory fills it.
    explicit CellKindDelegate(QObject* parent) : QStyledItemDelegate(parent) {
        SetKind(CellClass::CGridCell, new CGridCell(this));
        SetKind(CellClass::CGridCellNumeric, new CGridCellNumeric(this));
        SetKind(CellClass::CGridCellCombo, new CGridCellCombo(this));
    }

    // Takes kind (parented to this); replaces the one the class had.
    void SetKind(CellClass cellClass, QAbstractItemDelegate* kind) {
        const auto slot = static_cast<std::size_t>(cellClass);
        // Ownership passes even when the call is refused, so the rejected delegate is deleted
        // here; deleting null does nothing.
        if (slot >= m_kinds.size() || kind == nullptr) {
            delete kind;
            return;
        }
        // Deleting the old delegate also drops its signal connections, so only the new one is
        // heard.
        delete m_kinds[slot];
        m_kinds[slot] = kind;
        // A kind that arrives after the check was set still gets it, so SetCellFactory and
        // SetValueCheck may be called in either order.
        if (auto* cell = qobject_cast<CGridCell*>(kind); cell != nullptr && m_check) {
            cell->SetValueCheck(m_check);
        }
        // The view listens to its own delegate only. Without this forwarding, a commit or close
        // emitted by a kind would go unheard.
        connect(kind, &QAbstractItemDelegate::commitData, this, &QAbstractItemDelegate::commitData);
        connect(kind, &QAbstractItemDelegate::closeEditor, this,
                &QAbstractItemDelegate::closeEditor);
    }

    void SetValueCheck(const CGridCell::ValueCheck& check) {
        m_check = check;
        for (QAbstractItemDelegate* kind : m_kinds) {
            // Empty slots and delegates not derived from CGridCell drop out here, as the cast
            // gives null for both.
            if (auto* cell = qobject_cast<CGridCell*>(kind)) {
                cell->SetValueCheck(check);
            }
        }
    }

    // The cell's text as its kind shows it.
    [[nodiscard]] QString Shown(const QModelIndex& index) const {
        // Takes the stored value and lets the kind turn it into its visible form, without needing
        // a painter or an editor.
        const QVariant value = index.data(Qt::DisplayRole);
        if (const auto* cell = qobject_cast<const CGridCell*>(For(index))) {
            return cell->displayText(value, QLocale());
        }
        return value.toString();
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        For(index)->paint(painter, option, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return For(index)->sizeHint(option, index);
    }
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        return For(index)->createEditor(parent, option, index);
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        For(index)->setEditorData(editor, index);
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override {
        For(index)->setModelData(editor, model, index);
    }
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override {
        For(index)->updateEditorGeometry(editor, option, index);
    }
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        For(index)->destroyEditor(editor, index);
    }
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        return For(index)->editorEvent(event, model, option, index);
    }

private:
    // Falls back on the plain cell for a null slot or a number outside the array: CGridCellCustom
    // is 3, so without a factory m_kinds[3] is null and m_kinds[0] serves. That slot is filled in
    // the constructor, and SetKind refuses null, so the result is not null.
    [[nodiscard]] QAbstractItemDelegate* For(const QModelIndex& index) const {
        const auto kind = static_cast<std::size_t>(CellKindOf(index));
        QAbstractItemDelegate* cell = kind < m_kinds.size() ? m_kinds[kind] : nullptr;
        return cell != nullptr ? cell : m_kinds[0];
    }

    // In the order of CellClass; null for a kind nobody gave.
    std::array<QAbstractItemDelegate*, 4> m_kinds{};
    // Kept so that SetKind can hand it to kinds that come later.
    CGridCell::ValueCheck m_check;
};

namespace {

// The fixed row and column. Qt measures header sections in bold, so that a section lit up by
// the selection keeps its size; these never light up, and measuring in bold would load a bold
// font (for the Chinese titles a large CJK face) only to size them.
class FixedCellsHeader final : public QHeaderView {
public:
    FixedCellsHeader(Qt::Orientation orientation, QWidget* parent)
        : QHeaderView(orientation, parent) {
        // The fixed cells only frame the grid; they do not light up with the selection.
        setHighlightSections(false);
    }

protected:
    [[nodiscard]] QSize sectionSizeFromContents(int logicalIndex) const override {
        if (model() == nullptr) {
            return {};
        }
        QStyleOptionHeader option;
        initStyleOptionForIndex(&option, logicalIndex);
        // The header's own font metrics replace whatever the option held, so the text is measured
        // in the normal weight.
        option.fontMetrics = fontMetrics();
        option.text = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
        return style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(100, 30), this);
    }
};

}  // namespace

CGridCtrl::CGridCtrl(QWidget* parent)
    : QTableWidget(parent), m_delegate(new CellKindDelegate(this)) {
    // The headers are replaced first, because the visibility and width set below belong to the
    // header objects in place at that moment. Both start hidden, as the grid begins with no fixed
    // row or column.
    setHorizontalHeader(new FixedCellsHeader(Qt::Horizontal, this));
    setVerticalHeader(new FixedCellsHeader(Qt::Vertical, this));
    setItemDelegate(m_delegate);
    setWordWrap(false);
    setEditTriggers(kEditTriggers);
    horizontalHeader()->setVisible(false);
    verticalHeader()->setVisible(false);
    verticalHeader()->setFixedWidth(kDefaultFixedColumnWidth);
}

CGridCtrl::~CGridCtrl() = default;

void CGridCtrl::SetRowCount(int rows) {
    rows = std::max(rows, 0);
    // A total below the fixed count first gives up the fixed row, or the subtraction below would
    // go negative. With one fixed row, SetRowCount(0) turns the header back into a table row and
    // then removes it; SetRowCount(5) leaves 4 table rows.
    if (rows < m_fixedRows) {
        SetFixedRowCount(rows);
    }
    setRowCount(rows - m_fixedRows);
    FillEmptyCells();
}

void CGridCtrl::SetColumnCount(int columns) {
    columns = std::max(columns, 0);
    // Same order as in SetRowCount: the fixed column is given up before the table's column count
    // is worked out.
    if (columns < m_fixedColumns) {
        SetFixedColumnCount(columns);
    }
    setColumnCount(columns - m_fixedColumns);
    FillEmptyCells();
}

// Making the first row fixed turns the table's first row into the header; the cells keep
// their texts and attributes either way, and the total count does not change.
void CGridCtrl::SetFixedRowCount(int rows) {
    // Any number above 1 counts as 1 and any below 0 as 0.
    const int fixed = std::clamp(rows, 0, 1);
    if (fixed == m_fixedRows) {
        return;
    }
    // The items are taken out before removeRow, which deletes those still in the row. In a grid
    // without rows there is nothing to move, and FillEmptyCells gives the header blank items.
    if (fixed == 1 && rowCount() > 0) {
        for (int c = 0; c < columnCount(); ++c) {
            QTableWidgetItem* cell = takeItem(0, c);
            setHorizontalHeaderItem(c, cell != nullptr ? cell : NewItem());
        }
        // The first row's fixed cell has no place in the horizontal header, so it waits in
        // m_corner. It must be taken before its row goes.
        if (m_fixedColumns == 1) {
            m_corner.reset(takeVerticalHeaderItem(0));
        }
        removeRow(0);
    } else if (fixed == 0) {
        // The row has to exist before items can be set in it. Inserting it also shifts the fixed
        // column's items down by one, so they stay beside their own rows.
        insertRow(0);
        for (int c = 0; c < columnCount(); ++c) {
            QTableWidgetItem* header = takeHorizontalHeaderItem(c);
            setItem(0, c, header != nullptr ? header : NewItem());
        }
        if (m_fixedColumns == 1) {
            // release() hands the corner item to the table, which owns it from here on.
            setVerticalHeaderItem(0, m_corner != nullptr ? m_corner.release() : NewItem());
        }
    }
    // Set before FillEmptyCells, which reads it to decide whether a corner item is needed.
    m_fixedRows = fixed;
    horizontalHeader()->setVisible(m_fixedRows == 1);
    FillEmptyCells();
}

// The counterpart of SetFixedRowCount for columns, which also carries the width across. Whichever
// of the two is fixed first, the item of cell (0, 0) ends in m_corner.
void CGridCtrl::SetFixedColumnCount(int columns) {
    const int fixed = std::clamp(columns, 0, 1);
    if (fixed == m_fixedColumns) {
        return;
    }
    if (fixed == 1 && columnCount() > 0) {
        // Read before removeColumn, after which index 0 would mean the next column.
        verticalHeader()->setFixedWidth(columnWidth(0));
        for (int r = 0; r < rowCount(); ++r) {
            QTableWidgetItem* cell = takeItem(r, 0);
            setVerticalHeaderItem(r, cell != nullptr ? cell : NewItem());
        }
        if (m_fixedRows == 1) {
            m_corner.reset(takeHorizontalHeaderItem(0));
        }
        removeColumn(0);
    } else if (fixed == 0) {
        insertColumn(0);
        // Gives the returning column the width it had as the fixed one.
        setColumnWidth(0, verticalHeader()->width());
        for (int r = 0; r < rowCount(); ++r) {
            QTableWidgetItem* header = takeVerticalHeaderItem(r);
            setItem(r, 0, header != nullptr ? header : NewItem());
        }
        if (m_fixedRows == 1) {
            setHorizontalHeaderItem(0, m_corner != nullptr ? m_corner.release() : NewItem());
        }
    }
    m_fixedColumns = fixed;
    verticalHeader()->setVisible(m_fixedColumns == 1);
    FillEmptyCells();
}

int CGridCtrl::GetRowCount() const {
    return rowCount() + m_fixedRows;
}

int CGridCtrl::GetColumnCount() const {
    return columnCount() + m_fixedColumns;
}

void CGridCtrl::SetColumnWidth(int column, int width) {
    if (column < 0 || column >= GetColumnCount()) {
        return;
    }
    // With one fixed column, column 0 is the vertical header's width and column 3 is table column
    // 2.
    if (column < m_fixedColumns) {
        verticalHeader()->setFixedWidth(width);
    } else {
        setColumnWidth(column - m_fixedColumns, width);
    }
}

int CGridCtrl::GetColumnWidth(int column) const {
    if (column < 0 || column >= GetColumnCount()) {
        return 0;
    }
    return column < m_fixedColumns ? verticalHeader()->width()
                                   : columnWidth(column - m_fixedColumns);
}

bool CGridCtrl::IsInside(int row, int column) const {
    return row >= 0 && column >= 0 && row < GetRowCount() && column < GetColumnCount();
}

// Finds the item in one of four places. With one fixed row and column, (0, 0) is m_corner, (0, 2)
// horizontal header item 1, (3, 0) vertical header item 2 and (3, 2) table item (2, 1). The table
// or m_corner keeps ownership; outside the grid the result is null.
QTableWidgetItem* CGridCtrl::CellItem(int row, int column) const {
    if (!IsInside(row, column)) {
        return nullptr;
    }
    const bool fixedRow = row < m_fixedRows;
    const bool fixedColumn = column < m_fixedColumns;
    if (fixedRow && fixedColumn) {
        return m_corner.get();
    }
    if (fixedRow) {
        return horizontalHeaderItem(column - m_fixedColumns);
    }
    if (fixedColumn) {
        return verticalHeaderItem(row - m_fixedRows);
    }
    return item(row - m_fixedRows, column - m_fixedColumns);
}

QModelIndex CGridCtrl::CellIndex(int row, int column) const {
    if (!IsInside(row, column) || row < m_fixedRows || column < m_fixedColumns) {
        return {};
    }
    return model()->index(row - m_fixedRows, column - m_fixedColumns);
}

// Every cell has its item, so that each one can be read (by screen readers too) and none
// shows a row or column number in a fixed cell.
void CGridCtrl::FillEmptyCells() {
    // Only gaps are filled, so repeated calls leave existing cells untouched. Header items are
    // made even while a header is hidden.
    for (int r = 0; r < rowCount(); ++r) {
        if (verticalHeaderItem(r) == nullptr) {
            setVerticalHeaderItem(r, NewItem());
        }
        for (int c = 0; c < columnCount(); ++c) {
            if (item(r, c) == nullptr) {
                setItem(r, c, NewItem());
            }
        }
    }
    // A loop of its own, so that the titles get items even when the table has no rows.
    for (int c = 0; c < columnCount(); ++c) {
        if (horizontalHeaderItem(c) == nullptr) {
            setHorizontalHeaderItem(c, NewItem());
        }
    }
    if (m_fixedRows == 1 && m_fixedColumns == 1 && m_corner == nullptr) {
        m_corner.reset(NewItem());
    }
}

bool CGridCtrl::SetItemText(int row, int column, const QString& text) {
    QTableWidgetItem* cell = CellItem(row, column);
    if (cell == nullptr) {
        return false;
    }
    cell->setText(text);
    return true;
}

QString CGridCtrl::GetItemText(int row, int column) const {
    const QTableWidgetItem* cell = CellItem(row, column);
    return cell != nullptr ? cell->text() : QString();
}

QString CGridCtrl::GetShownText(int row, int column) const {
    const QModelIndex index = CellIndex(row, column);
    // A fixed cell has no index and no kind, so its stored text is also what it shows.
    return index.isValid() ? m_delegate->Shown(index) : GetItemText(row, column);
}

bool CGridCtrl::SetItemState(int row, int column, unsigned state) {
    QTableWidgetItem* cell = CellItem(row, column);
    if (cell == nullptr) {
        return false;
    }
    // The new state replaces the old one whole; bits are not merged.
    cell->setData(StateRole, state);
    // The flag is what stops the view from opening an editor: 0x0008 clears it, and a state
    // without that bit sets it again. For fixed cells the state is only stored.
    if (row >= m_fixedRows && column >= m_fixedColumns) {
        cell->setFlags((state & GVIS_READONLY) != 0 ? cell->flags() & ~Qt::ItemIsEditable
                                                    : cell->flags() | Qt::ItemIsEditable);
    }
    return true;
}

unsigned CGridCtrl::GetItemState(int row, int column) const {
    const QTableWidgetItem* cell = CellItem(row, column);
    return cell != nullptr ? cell->data(StateRole).toUInt() : 0;
}

bool CGridCtrl::SetItemBkColour(int row, int column, ColorRef colour) {
    QTableWidgetItem* cell = CellItem(row, column);
    if (cell == nullptr) {
        return false;
    }
    // Tested before the colour is split up, since the low three bytes of CLR_DEFAULT are zero and
    // would give black.
    if (colour == CLR_DEFAULT) {
        cell->setBackground(QBrush());
    } else {
        cell->setBackground(
            QColor(ColorRefRed(colour), ColorRefGreen(colour), ColorRefBlue(colour)));
    }
    return true;
}

ColorRef CGridCtrl::GetItemBkColour(int row, int column) const {
    const QTableWidgetItem* cell = CellItem(row, column);
    if (cell == nullptr || cell->background().style() == Qt::NoBrush) {
        return CLR_DEFAULT;
    }
    const QColor colour = cell->background().color();
    // Puts red back in the low byte: red 0xE3, green 0xEC and blue 0xFD give 0x00FDECE3. The top
    // byte stays 0, so a real colour never equals CLR_DEFAULT.
    return static_cast<ColorRef>(colour.red()) | static_cast<ColorRef>(colour.green()) << 8 |
           static_cast<ColorRef>(colour.blue()) << 16;
}

void CGridCtrl::SetCellFactory(CellClass cellClass, const CellFactory& factory) {
    // An empty factory leaves the present kind in place.
    if (factory) {
        m_delegate->SetKind(cellClass, factory(m_delegate));
    }
}

void CGridCtrl::SetValueCheck(const ValueCheck& check) {
    // The cells count the model's rows; whoever gave the check counts the grid's.
    m_delegate->SetValueCheck(
        [this, check](int row, const QString& text) { return check(row + m_fixedRows, text); });
}

bool CGridCtrl::SetCellType(int row, int column, CellClass cellClass) {
    const QModelIndex index = CellIndex(row, column);
    if (!index.isValid()) {
        return false;
    }
    // Only the role changes; the delegate looks it up on its next call for this cell.
    item(index.row(), index.column())->setData(CellKindRole, static_cast<int>(cellClass));
    return true;
}

CellClass CGridCtrl::GetCellType(int row, int column) const {
    const QModelIndex index = CellIndex(row, column);
    return index.isValid() ? CellKindOf(index) : CellClass::CGridCell;
}

bool CGridCtrl::SetComboOptions(int row, int column, const QStringList& options, int comboStyle) {
    const QModelIndex index = CellIndex(row, column);
    // The cell must already be a combo, so SetCellType comes before this call.
    if (!index.isValid() || CellKindOf(index) != CellClass::CGridCellCombo) {
        return false;
    }
    QTableWidgetItem* cell = item(index.row(), index.column());
    cell->setData(ComboOptionsRole, options);
    cell->setData(ComboStyleRole, comboStyle);
    return true;
}

QStringList CGridCtrl::GetComboOptions(int row, int column) const {
    const QModelIndex index = CellIndex(row, column);
    return index.isValid() ? index.data(ComboOptionsRole).toStringList() : QStringList();
}

int CGridCtrl::GetComboStyle(int row, int column) const {
    // An invalid index gives an invalid value, so fixed and missing cells also end at
    // CBS_DROPDOWN.
    const QVariant style = CellIndex(row, column).data(ComboStyleRole);
    return style.isValid() ? style.toInt() : CBS_DROPDOWN;
}

// Heights are measured once here; the sections are fixed, so later texts do not change them.
void CGridCtrl::AutoSizeRows() {
    resizeRowsToContents();
}

void CGridCtrl::SetEditable(bool editable) {
    m_editable = editable;
    // Switches off what the user can start editing with. The cells' own read-only flags are
    // untouched and count again once editing is back on.
    setEditTriggers(editable ? kEditTriggers : NoEditTriggers);
}

void CGridCtrl::SetColumnResize(bool allow) {
    horizontalHeader()->setSectionResizeMode(allow ? QHeaderView::Interactive : QHeaderView::Fixed);
}

bool CGridCtrl::focusNextPrevChild(bool next) {
    const QModelIndex current = currentIndex();
    // In a table of 4 rows and 3 columns, Tab leaves from table cell (3, 2) and Shift+Tab from (0,
    // 0). An open editor is not at the edge, so Tab there goes the table's usual way.
    const bool atEdge =
        current.isValid() && state() != EditingState &&
        (next ? current.row() == rowCount() - 1 && current.column() == columnCount() - 1
              : current.row() == 0 && current.column() == 0);
    if (atEdge || !tabKeyNavigation()) {
        // Calling QWidget's version skips the table's own handling, which would wrap round to the
        // other end of the cells.
        return QWidget::focusNextPrevChild(next);
    }
    return QTableWidget::focusNextPrevChild(next);
}

void CGridCtrl::SetLastColumnStretch(bool stretch) {
    horizontalHeader()->setStretchLastSection(stretch);
}

void CGridCtrl::SetRowResize(bool allow) {
    verticalHeader()->setSectionResizeMode(allow ? QHeaderView::Interactive : QHeaderView::Fixed);
}

void CGridCtrl::EnableTitleTips(bool enable) {
    m_titleTips = enable;
}

QString CGridCtrl::TitleTipText(int row, int column) const {
    const QModelIndex index = CellIndex(row, column);
    if (!m_titleTips || !index.isValid()) {
        return {};
    }
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    // Asks the cell's kind for the width it wants and compares it with the visible cell: 120 in a
    // cell of 100 gives a tip, exactly 100 gives none. The tip holds the stored text, not the form
    // the kind shows.
    const int needed = itemDelegateForIndex(index)->sizeHint(option, index).width();
    return needed > option.rect.width() ? index.data(Qt::DisplayRole).toString() : QString();
}

bool CGridCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && m_titleTips) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        // indexAt counts table rows and columns, while TitleTipText expects the grid's count,
        // hence the additions.
        const QString tip = index.isValid() ? TitleTipText(index.row() + m_fixedRows,
                                                           index.column() + m_fixedColumns)
                                            : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // The cell's rectangle makes the tip vanish once the pointer leaves that cell.
            QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
        }
        // Also true when there is no tip, so the base class does not go on to show one of its own.
        return true;
    }
    return QTableWidget::viewportEvent(event);
}

void CGridCtrl::keyboardSearch(const QString& /*search*/) {}

void CGridCtrl::Refresh() {
    // Nothing is lost by returning: Qt repaints the widget when updates are enabled again.
    if (!updatesEnabled()) {
        return;
    }
    viewport()->update();
    // The headers are separate widgets, so updating the table's viewport would leave the fixed
    // cells as they were.
    horizontalHeader()->viewport()->update();
    verticalHeader()->viewport()->update();
}

void CGridCtrl::RedrawCell(int row, int column) {
    if (!IsInside(row, column)) {
        return;
    }
    const QModelIndex index = CellIndex(row, column);
    if (index.isValid()) {
        // Paints the cell before returning, while the header branches only schedule an update of
        // the whole header. Past the IsInside test, an invalid index means a fixed cell.
        viewport()->repaint(visualRect(index));
    } else if (row < m_fixedRows) {
        horizontalHeader()->viewport()->update();
    } else {
        verticalHeader()->viewport()->update();
    }
}
