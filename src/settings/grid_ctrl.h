#pragma once

#include <QStringList>
#include <QTableWidget>
#include <functional>
#include <memory>

#include "settings/setting_item.h"

class CGridCell;
class CellKindDelegate;

// The parameter grid. Rows and columns count the fixed ones, so that row r shows the r-th
// parameter: row 0 is the fixed header row and column 0 the fixed column, shown by the table's
// horizontal and vertical headers; cell (r, c) with r, c >= 1 is table item (r - 1, c - 1).
class CGridCtrl : public QTableWidget {
    Q_OBJECT
public:
    static constexpr unsigned GVIS_READONLY = 0x0008;
    static constexpr int CBS_SIMPLE = 1;
    static constexpr int CBS_DROPDOWN = 2;
    // What GetItemBkColour gives for a cell that has no colour of its own.
    static constexpr ColorRef CLR_DEFAULT = 0xFF000000;

    // Item data roles behind the cell operations.
    static constexpr int CellKindRole = Qt::UserRole + 1;
    static constexpr int StateRole = Qt::UserRole + 2;
    static constexpr int ComboOptionsRole = Qt::UserRole + 3;
    static constexpr int ComboStyleRole = Qt::UserRole + 4;

    explicit CGridCtrl(QWidget* parent = nullptr);
    ~CGridCtrl() override;

    // Counts include the fixed row and column (only one of each is supported).
    void SetRowCount(int rows);
    void SetColumnCount(int columns);
    void SetFixedRowCount(int rows);
    void SetFixedColumnCount(int columns);
    [[nodiscard]] int GetRowCount() const;
    [[nodiscard]] int GetColumnCount() const;
    [[nodiscard]] int GetFixedRowCount() const { return m_fixedRows; }
    [[nodiscard]] int GetFixedColumnCount() const { return m_fixedColumns; }
    void SetColumnWidth(int column, int width);
    [[nodiscard]] int GetColumnWidth(int column) const;

    // Cells outside the grid: set gives false, get gives "".
    bool SetItemText(int row, int column, const QString& text);
    [[nodiscard]] QString GetItemText(int row, int column) const;
    // The text as the cell shows it: a value it cannot show as it is appears in the escape
    // notation, while GetItemText gives the value.
    [[nodiscard]] QString GetShownText(int row, int column) const;
    bool SetItemState(int row, int column, unsigned state);
    [[nodiscard]] unsigned GetItemState(int row, int column) const;
    bool SetItemBkColour(int row, int column, ColorRef colour);
    [[nodiscard]] ColorRef GetItemBkColour(int row, int column) const;

    // Replaces the cell's kind, keeping its text and attributes. Fixed cells are drawn by the
    // headers and have no kind: SetCellType and SetComboOptions give false for them.
    bool SetCellType(int row, int column, CellClass cellClass);
    [[nodiscard]] CellClass GetCellType(int row, int column) const;
    // Makes the cells of a kind behave as the factory's cell does. The grid knows the plain,
    // numeric and choice kinds; whoever builds the grid gives it the kinds that live in other
    // folders (the escaped-text cell). A kind without a cell is shown and edited as plain text.
    // The factory runs once, at once; the grid owns what it returns (parented to parent).
    using CellFactory = std::function<CGridCell*(QObject* parent)>;
    void SetCellFactory(CellClass cellClass, const CellFactory& factory);
    // Whether a value typed into a cell of this row (the grid's count, fixed rows included)
    // may stand: the reason it may not, empty when it may. Every cell kind asks it.
    using ValueCheck = std::function<QString(int row, const QString& text)>;
    void SetValueCheck(const ValueCheck& check);
    // Options and combo style of a choice cell.
    bool SetComboOptions(int row, int column, const QStringList& options, int comboStyle);
    [[nodiscard]] QStringList GetComboOptions(int row, int column) const;
    [[nodiscard]] int GetComboStyle(int row, int column) const;

    void AutoSizeRows();
    void SetEditable(bool editable);
    void SetColumnResize(bool allow);
    // The last column takes the width the others leave, so that no grey band is left beside it.
    void SetLastColumnStretch(bool stretch);
    void SetRowResize(bool allow);
    void EnableTitleTips(bool enable);
    [[nodiscard]] bool IsEditable() const { return m_editable; }
    // The whole text of a cell too narrow to show it, "" when it fits or title tips are off.
    [[nodiscard]] QString TitleTipText(int row, int column) const;
    void Refresh();
    void RedrawCell(int row, int column);

    // The table index of a non-fixed cell; invalid for fixed or missing cells.
    [[nodiscard]] QModelIndex CellIndex(int row, int column) const;

protected:
    bool viewportEvent(QEvent* event) override;
    // Tab walks the cells; past the last one (Shift+Tab: before the first) the focus goes on
    // to the window's next control, so that every control stays in the keyboard's reach.
    bool focusNextPrevChild(bool next) override;
    // The cells have no incremental search: a typed character that opens no editor does nothing.
    void keyboardSearch(const QString& search) override;

private:
    [[nodiscard]] QTableWidgetItem* CellItem(int row, int column) const;
    [[nodiscard]] bool IsInside(int row, int column) const;
    void FillEmptyCells();

    CellKindDelegate* m_delegate = nullptr;
    int m_fixedRows = 0;
    int m_fixedColumns = 0;
    bool m_editable = true;
    bool m_titleTips = false;
    // The top-left fixed cell has no item of its own in the table.
    std::unique_ptr<QTableWidgetItem> m_corner;
};
