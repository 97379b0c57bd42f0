#pragma once

#include <QFrame>
#include <QStringList>

#include "settings/grid_cell.h"

class QLineEdit;
class QListWidget;

// Editor of a choice cell: an edit field over the cell with the option list beneath it. The
// user picks an option or types any text; the field's text is what the cell keeps. With the
// simple style the list is always open; with the drop-down style F4 or Alt+Down opens it.
class CComboCellEditor : public QFrame {
    Q_OBJECT
public:
    CComboCellEditor(const QStringList& options, bool listOpen, QWidget* parent);

    [[nodiscard]] QString Text() const;
    void SetText(const QString& text);
    [[nodiscard]] QLineEdit* Field() const { return m_field; }
    [[nodiscard]] QListWidget* List() const { return m_list; }
    [[nodiscard]] bool IsListOpen() const;
    void SetListOpen(bool open);
    // Lays the field over cell (viewport coordinates) and the list beneath it, or above it
    // when only that side has room.
    void PlaceAt(const QRect& cell);

signals:
    // The edit ended with the field's text to be kept by a click on an option or the focus
    // leaving the editor; Enter, Tab and Esc go to the view's usual editor handling.
    void Committed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SelectMatchingOption(const QString& text);
    void StepOption(int step);
    void Commit();
    [[nodiscard]] int ListHeight() const;

    QLineEdit* m_field;
    QListWidget* m_list;
    QRect m_cell;
    bool m_ended = false;
};

// The choice cell. Its options and style are item data of the cell (see CGridCtrl).
class CGridCellCombo : public CGridCell {
    Q_OBJECT
public:
    explicit CGridCellCombo(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};
