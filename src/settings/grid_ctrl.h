#pragma once

#include <QStringList>
#include <QTableWidget>

#include "settings/setting_item.h"

// The parameter grid. Rows and columns are numbered as the unit's tooling always numbered
// them: row 0 is the fixed header row and column 0 the fixed column, shown by the table's
// horizontal and vertical headers; cell (r, c) with r, c >= 1 is table item (r - 1, c - 1).
class CGridCtrl : public QTableWidget {
    Q_OBJECT
public:
    static constexpr unsigned GVIS_READONLY = 0x0008;
    static constexpr int CBS_SIMPLE = 1;
    static constexpr int CBS_DROPDOWN = 2;

    explicit CGridCtrl(QWidget* parent = nullptr);

    // Counts include the fixed row and column (only one of each is supported).
    void SetRowCount(int rows);
    void SetColumnCount(int columns);
    void SetFixedRowCount(int rows);
    void SetFixedColumnCount(int columns);
    [[nodiscard]] int GetRowCount() const;
    [[nodiscard]] int GetColumnCount() const;
    void SetColumnWidth(int column, int width);

    // Cells outside the grid: set gives false, get gives "".
    bool SetItemText(int row, int column, const QString& text);
    [[nodiscard]] QString GetItemText(int row, int column) const;
    bool SetItemState(int row, int column, unsigned state);
    [[nodiscard]] unsigned GetItemState(int row, int column) const;
    bool SetItemBkColour(int row, int column, ColorRef colour);
    [[nodiscard]] ColorRef GetItemBkColour(int row, int column) const;

    // Replaces the cell's kind, keeping its text and attributes.
    bool SetCellType(int row, int column, CellClass cellClass);
    [[nodiscard]] CellClass GetCellType(int row, int column) const;
    // Options and combo style of a choice cell.
    bool SetComboOptions(int row, int column, const QStringList& options, int comboStyle);
    [[nodiscard]] QStringList GetComboOptions(int row, int column) const;

    void AutoSizeRows();
    void SetEditable(bool editable);
    void SetColumnResize(bool allow);
    void SetRowResize(bool allow);
    void EnableTitleTips(bool enable);
    void Refresh();
    void RedrawCell(int row, int column);
};
