#pragma once

#include <QStyledItemDelegate>

// The plain text cell: edited in place with a one-line editor; the text is stored as typed.
// The other cell kinds derive from it and change only how the value is edited.
//
// A text the unit would receive cut (over 63 bytes in the line's code page) or with '?' for a
// character the code page lacks is told at once, while it is typed, in the editor's tip; Enter
// does not take it and leaving the cell drops it, so it never reaches Save.
class CGridCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CGridCell(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

    // Why the unit could not take text as it stands, in the window's words; empty when it can.
    [[nodiscard]] static QString LineTextProblem(const QString& text);
};
