/*
 * Edits a cell's text in a modal dialog and writes an accepted text back to the model. The press
 * decides whether a click may open the dialog and marks the cell in m_pressed; the release on that
 * same cell uses up the mark and calls RunEditor. RunEditor holds its objects through persistent
 * and guarded handles, because the dialog's nested event loop can change or destroy them before it
 * returns.
 */
#include "escape/grid_cell_custom.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPointer>

#include "escape/custom_edit_dialog.h"
#include "settings/grid_ctrl.h"

CGridCellCustom::CGridCellCustom(QObject* parent) : CGridCell(parent) {}

QWidget* CGridCellCustom::createEditor(QWidget* /*parent*/, const QStyleOptionViewItem& /*option*/,
                                       const QModelIndex& /*index*/) const {
    // A null editor leaves the view nothing to place in the cell, whichever edit trigger fired.
    return nullptr;
}

bool CGridCellCustom::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonPress) {
        // The view asks before it moves the current cell, so this still sees the old one.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        const bool wasCurrent = view != nullptr && view->currentIndex() == index;
        const bool ctrl = (mouse->modifiers() & Qt::ControlModifier) != 0;
        // A press that does not qualify clears the mark, so an earlier press whose release went
        // elsewhere cannot open the dialog later.
        m_pressed = mouse->button() == Qt::LeftButton && (!wasCurrent || ctrl)
                        ? QPersistentModelIndex(index)
                        : QPersistentModelIndex();
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool open = mouse->button() == Qt::LeftButton && m_pressed.isValid() &&
                          m_pressed == QPersistentModelIndex(index);
        // Cleared before RunEditor, so that events handled while the dialog runs find no mark
        // left.
        m_pressed = QPersistentModelIndex();
        if (open) {
            RunEditor(model, option, index);
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::MouseButtonDblClick) {
        // Qt sends press, release, double click, release: without a mark the second release opens
        // nothing.
        m_pressed = QPersistentModelIndex();
    }
    return CGridCell::editorEvent(event, model, option, index);
}

void CGridCellCustom::RunEditor(QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
    QPointer<CGridCtrl> grid = qobject_cast<CGridCtrl*>(const_cast<QWidget*>(option.widget));
    if ((index.flags() & Qt::ItemIsEditable) == 0 || (grid != nullptr && !grid->IsEditable())) {
        return;
    }
    // While the dialog runs, a parameter report may rewrite the grid or the grid may go away.
    const QPersistentModelIndex target(index);
    const QPointer<QAbstractItemModel> targetModel(model);
    QWidget* owner = option.widget != nullptr ? option.widget->window() : nullptr;
    QPointer<CCustomEditDialog> dialog = new CCustomEditDialog(
        tr(EDIT_DIALOG_TITLE), index.data(Qt::EditRole).toString(), EDIT_TEXT_LIMIT, owner);
    const int result = dialog->exec();
    // If the dialog was destroyed while exec() ran, the guarded pointer is null, and there is
    // neither a text to read nor an object to delete.
    if (dialog == nullptr) {
        return;
    }
    const QString text = dialog->Text();
    delete dialog;
    if (result != QDialog::Accepted || !target.isValid() || targetModel == nullptr) {
        return;
    }
    targetModel->setData(target, text, Qt::EditRole);
    if (grid != nullptr) {
        // Model indexes leave out the grid's fixed rows and columns, while RedrawCell counts them:
        // with one fixed row, model row 2 is grid row 3.
        grid->RedrawCell(target.row() + grid->GetFixedRowCount(),
                         target.column() + grid->GetFixedColumnCount());
    }
}
