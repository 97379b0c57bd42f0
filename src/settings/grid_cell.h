#pragma once

#include <QStyledItemDelegate>

// The plain text cell: edited in place with a one-line editor; the text is stored as typed.
// The other cell kinds derive from it and change only how the value is edited.
class CGridCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CGridCell(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
};
