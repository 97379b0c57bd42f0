#pragma once

#include <QValidator>

#include "settings/grid_cell.h"

// Refuses every edit that would add a character other than an ASCII digit, whether typed,
// pasted or dropped. Non-digits already in the text (a value the unit reported) may stay and
// may be deleted, but never multiplied.
class CDigitsOnlyValidator : public QValidator {
    Q_OBJECT
public:
    // Tracks editor's text; the validator must be installed after the initial text is set.
    CDigitsOnlyValidator(const QString& accepted, QObject* parent);

    State validate(QString& input, int& pos) const override;
    void Accept(const QString& text) { m_accepted = text; }

private:
    QString m_accepted;
};

// The digits-only cell: a plain text cell whose editor takes nothing but 0-9.
class CGridCellNumeric : public CGridCell {
    Q_OBJECT
public:
    explicit CGridCellNumeric(QObject* parent = nullptr);

    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
};
