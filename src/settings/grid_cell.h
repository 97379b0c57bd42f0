#pragma once

#include <QStyledItemDelegate>
#include <functional>

// The plain text cell: edited in place with a one-line editor; the text is stored as typed.
// The other cell kinds derive from it and change only how the value is edited.
//
// A value the cell may not take (the core's rule, asked through the value check) is told at
// once, while it is typed, in the editor's tip; Enter does not take it and leaving the cell
// drops it, so it never reaches Save.
class CGridCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Why the value typed into the cell of this row may not stand, in the window's words;
    // empty when it may.
    using ValueCheck = std::function<QString(int row, const QString& text)>;

    explicit CGridCell(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    // A value the cell cannot show as it is (a unit's line break, say) is shown in the escape
    // notation, as the core writes it; the cell's value stays as it is.
    QString displayText(const QVariant& value, const QLocale& locale) const override;

    // Given by whoever builds the grid, who knows the parameter of each row; without one, the
    // core's rules for a plain text apply.
    void SetValueCheck(ValueCheck check);
    [[nodiscard]] QString ValueProblem(int row, const QString& text) const;

    // The core's rules, given to every cell by the window (the cells sit below the core's
    // session layer and do not include it): why a text cannot stand as it is (escaped: in the
    // notation), in the window's words, empty when it can; and how a cell shows a value.
    struct Rules {
        std::function<QString(const QString& text, bool escaped)> textProblem;
        std::function<QString(const QString& value)> shown;
    };
    static void SetRules(Rules rules);

    // Why the unit could not take text as it stands, by the core's rules for a plain text (or
    // an escaped one), in the window's words; empty when it can.
    [[nodiscard]] static QString LineTextProblem(const QString& text, bool escaped = false);

private:
    ValueCheck m_check;
};
