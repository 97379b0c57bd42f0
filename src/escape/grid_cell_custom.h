#pragma once

#include <QPersistentModelIndex>
#include <QtGlobal>

#include "settings/grid_cell.h"

// The editor's caption, in the window's language at run time.
inline constexpr char EDIT_DIALOG_TITLE[] = QT_TRANSLATE_NOOP("CGridCellCustom", "编辑内容");
inline constexpr int EDIT_TEXT_LIMIT = 256;

// The escaped-text cell: never edited in place. A click that makes it the current cell (or a
// Ctrl+click) opens CCustomEditDialog when the button is released; an accepted text replaces
// the cell's text. A click on the cell while it is current, a double click, F2 and typing do
// nothing. The cell learns its position from the index the view passes with each event.
class CGridCellCustom : public CGridCell {
    Q_OBJECT
public:
    explicit CGridCellCustom(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    void RunEditor(QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index);

    // The cell pressed by a click that is to open the editor on release.
    QPersistentModelIndex m_pressed;
};
