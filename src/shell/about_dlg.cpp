/*
 * Builds a small dialog of fixed size that shows the program's icon, name, purpose and licence
 * notes beside each other in a grid, and closes through its one button. The whole of it is set up
 * in the constructor.
 */
#include "shell/about_dlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "shell/korvan_icon.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("关于 Korvan"));

    auto* iconLabel = new QLabel(this);
    iconLabel->setPixmap(KorvanIcon().pixmap(32, 32));
    iconLabel->setAlignment(Qt::AlignTop);

    auto* nameLabel = new QLabel(tr("Korvan，1.0 版"), this);
    nameLabel->setTextFormat(Qt::PlainText);
    auto* purposeLabel = new QLabel(tr("蜂窝数据终端参数配置工具"), this);
    purposeLabel->setTextFormat(Qt::PlainText);

    // The licence, and the parts of others that the program uses or carries with it.
    auto* licenceLabel = new QLabel(
        tr("以 MIT 许可证发布。使用 Qt 6（LGPL-3.0）和 cJSON（MIT）；Windows 版还带有 "
           "MinGW-w64 的运行库（GCC 运行库例外；winpthreads：MIT）。许可证全文随程序附带。"),
        this);
    licenceLabel->setTextFormat(Qt::PlainText);
    licenceLabel->setWordWrap(true);
    licenceLabel->setObjectName(QStringLiteral("licenceLabel"));

    auto* okButton = new QPushButton(tr("确定"), this);
    // As the default button it also answers the Enter key.
    okButton->setDefault(true);
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->addWidget(iconLabel, 0, 0, 2, 1);
    layout->addWidget(nameLabel, 0, 1);
    layout->addWidget(purposeLabel, 1, 1);
    layout->addWidget(licenceLabel, 2, 1);
    // A word-wrapped label has no firm width of its own; this minimum gives the licence text room
    // before it breaks.
    layout->setColumnMinimumWidth(1, 320);
    layout->addWidget(okButton, 3, 1, Qt::AlignRight);
    layout->setHorizontalSpacing(16);
    // Keeps the dialog at the size the layout asks for, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
