#include "settings/grid_cell.h"

#include <QLineEdit>

CGridCell::CGridCell(QObject* parent) : QStyledItemDelegate(parent) {}

QWidget* CGridCell::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                 const QModelIndex& /*index*/) const {
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    return editor;
}

void CGridCell::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setText(index.data(Qt::EditRole).toString());
    }
}

void CGridCell::setModelData(QWidget* editor, QAbstractItemModel* model,
                             const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        model->setData(index, line->text(), Qt::EditRole);
    }
}
