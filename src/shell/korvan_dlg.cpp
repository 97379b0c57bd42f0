#include "shell/korvan_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

#include "escape/grid_cell_custom.h"
#include "link/cell_value.h"
#include "link/parameter_file.h"
#include "platform/atomic_file.h"
#include "platform/device_access.h"
#include "platform/system_menu.h"
#include "platform/thread_handoff.h"
#include "settings/grid_ctrl.h"
#include "shell/about_dlg.h"
#include "shell/cell_rules.h"
#include "shell/korvan_icon.h"
#include "shell/log_pane.h"
#include "shell/port_list_watcher.h"
#include "shell/serial_qevent.h"
#include "shell/window_placement.h"
#include "shell/window_settings.h"

namespace {

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// The catalogue's labels, explanations and choices are the window's texts: shown in the
// window's language, while the core goes on working with the catalogue's own.
QString CatalogueText(const std::u16string& text) {
    const QByteArray source = ToQString(text).toUtf8();
    return QCoreApplication::translate("Catalogue", source.constData());
}

const CSettingItem* ItemOfRow(const SettingCatalogue& items, int row) {
    const auto index = static_cast<std::size_t>(row - 1);
    return row >= 1 && index < items.size() ? items[index].get() : nullptr;
}

// A choice as the grid shows it; any other value as it is.
QString ShownValue(const SettingCatalogue& items, int row, const std::u16string& value) {
    if (const CSettingItem* item = ItemOfRow(items, row)) {
        for (const std::u16string& option : item->options) {
            if (option == value) {
                return CatalogueText(option);
            }
        }
    }
    return ToQString(value);
}

// What the grid shows, with a choice back in the catalogue's text.
std::u16string CatalogueValue(const SettingCatalogue& items, int row, const QString& shown) {
    if (const CSettingItem* item = ItemOfRow(items, row)) {
        for (const std::u16string& option : item->options) {
            if (CatalogueText(option) == shown) {
                return option;
            }
        }
    }
    return shown.toStdU16String();
}

// One catalogue term (a label, a choice, "key（label）" or "index=choice") in the window's
// language; empty when the piece is no such term.
QString CatalogueTerm(const SettingCatalogue& items, const std::u16string& piece) {
    for (const auto& item : items) {
        if (piece == item->label) {
            return CatalogueText(item->label);
        }
        for (const std::u16string& option : item->options) {
            if (piece == option) {
                return CatalogueText(option);
            }
            const std::size_t equals = piece.find(u'=');
            if (equals != std::u16string::npos && piece.substr(equals + 1) == option) {
                return ToQString(piece.substr(0, equals + 1)) + CatalogueText(option);
            }
        }
        const std::u16string labelled = u"（" + item->label + u"）";
        if (piece.size() > labelled.size() &&
            piece.compare(piece.size() - labelled.size(), labelled.size(), labelled) == 0) {
            return CKorvanDlg::tr("%1（%2）")
                .arg(ToQString(piece.substr(0, piece.size() - labelled.size())),
                     CatalogueText(item->label));
        }
    }
    return {};
}

}  // namespace

CKorvanDlg::CKorvanDlg(QString commandLinePort, PortEnumerator enumeratePorts,
                       WindowSettings* settings, const QString& watchedFolder, QWidget* parent)
    : QDialog(parent),
      m_icon(KorvanIcon()),
      m_commandLinePort(std::move(commandLinePort)),
      m_enumeratePorts(std::move(enumeratePorts)),
      m_settings(settings) {
    GiveCellsTheCoreRules();
    CreateControls();
    OnInitDialog();
    m_portWatcher = new PortListWatcher(this, watchedFolder);
    connect(m_portWatcher, &PortListWatcher::portsChanged, this, &CKorvanDlg::RefreshPortList);
}

CKorvanDlg::~CKorvanDlg() {
    OnDestroy();
    // The lines logged last may not have shown yet; the file keeps them all the same.
    WriteWaitingLogFileLines();
}

void CKorvanDlg::CreateControls() {
    setWindowTitle(QStringLiteral("Korvan"));

    m_grid = new CGridCtrl(this);
    m_portCombo = new QComboBox(this);
    m_portCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_portCombo->setMinimumContentsLength(8);
    m_baudCombo = new QComboBox(this);
    m_connectButton = new QPushButton(tr("连接设备"), this);
    m_saveButton = new QPushButton(tr("保存参数"), this);
    // Neither button is the window's default: Enter clicks a button only while it has the
    // focus (see keyPressEvent).
    m_connectButton->setAutoDefault(false);
    m_saveButton->setAutoDefault(false);
    m_exportButton = new QPushButton(tr("导出参数…"), this);
    m_importButton = new QPushButton(tr("导入参数…"), this);
    m_exportButton->setAutoDefault(false);
    m_importButton->setAutoDefault(false);
    m_exportButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    m_importButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Shortcuts for the two steps of every unit; the tooltips name them.
    AddButtonShortcut(m_connectButton, QKeySequence(Qt::Key_F5));
    AddButtonShortcut(m_saveButton, QKeySequence(Qt::Key_F6));
    m_connectButton->setToolTip(tr("打开串口并读取设备的参数 (F5)"));
    m_saveButton->setToolTip(tr("把表中的参数写入设备 (F6)"));
    m_exportButton->setToolTip(tr("把表中的参数保存到文件 (Ctrl+S)"));
    m_importButton->setToolTip(tr("从文件读入参数到表中，按“保存参数”后写入设备 (Ctrl+O)"));
    m_verifyCheck = new QCheckBox(tr("保存后校验"), this);
    m_verifyCheck->setChecked(true);
    m_logPane = new LogPane(this);
    m_logEdit = m_logPane->Edit();
    connect(m_logPane, &LogPane::linesAboutToShow, this, &CKorvanDlg::WriteWaitingLogFileLines);
    m_logEdit->setMinimumHeight(80);
    // Once the window waits on a unit, the log pane's blinking caret would be all it draws.
    m_caretBlinkPause = new CaretBlinkPause(CARET_BLINK_IDLE_MS, this);
    m_logEdit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_logEdit, &QWidget::customContextMenuRequested, this, &CKorvanDlg::ShowLogMenu);

    auto* portLabel = new QLabel(tr("串口"), this);
    auto* baudLabel = new QLabel(tr("波特率"), this);
    portLabel->setBuddy(m_portCombo);
    baudLabel->setBuddy(m_baudCombo);
    // What a screen reader says for each control; the buttons and the box say their text.
    m_portCombo->setAccessibleName(portLabel->text());
    m_baudCombo->setAccessibleName(baudLabel->text());
    m_grid->setAccessibleName(tr("参数"));
    m_logEdit->setAccessibleName(tr("日志"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(portLabel);
    controls->addWidget(m_portCombo);
    controls->addSpacing(24);
    controls->addWidget(baudLabel);
    controls->addWidget(m_baudCombo);
    controls->addSpacing(24);
    controls->addWidget(m_connectButton);
    controls->addSpacing(16);
    controls->addWidget(m_saveButton);
    controls->addSpacing(16);
    controls->addWidget(m_exportButton);
    controls->addWidget(m_importButton);
    controls->addSpacing(16);
    controls->addWidget(m_verifyCheck);
    controls->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(m_grid, 6);
    layout->addWidget(m_logPane, 1);

    // As the eye reads the window: the row of controls left to right, then the grid, the log.
    setTabOrder(m_portCombo, m_baudCombo);
    setTabOrder(m_baudCombo, m_connectButton);
    setTabOrder(m_connectButton, m_saveButton);
    setTabOrder(m_saveButton, m_exportButton);
    setTabOrder(m_exportButton, m_importButton);
    setTabOrder(m_importButton, m_verifyCheck);
    setTabOrder(m_verifyCheck, m_grid);
    setTabOrder(m_grid, m_logEdit);

    connect(m_connectButton, &QPushButton::clicked, this, &CKorvanDlg::OnConnect);
    connect(m_saveButton, &QPushButton::clicked, this, &CKorvanDlg::OnSave);
    connect(m_exportButton, &QPushButton::clicked, this, &CKorvanDlg::OnExport);
    connect(m_importButton, &QPushButton::clicked, this, &CKorvanDlg::OnImport);
    connect(m_verifyCheck, &QCheckBox::toggled, this, [this](bool on) {
        if (m_session) {
            m_session->SetVerifyAfterSave(on);
        }
        if (m_settings != nullptr) {
            m_settings->SetVerifyAfterSave(on);
        }
    });
    // Only the user's own choice: a port chosen by hand stays selected while it exists.
    connect(m_portCombo, &QComboBox::activated, this, [this](int index) {
        m_portList.selected = m_portCombo->itemData(index).toString().toStdU16String();
        m_portList.chosenByHand = true;
    });

    connect(m_grid, &QTableWidget::itemChanged, this, [this] { UpdateChangeMarks(); });

    m_grid->setObjectName(QStringLiteral("grid"));
    m_portCombo->setObjectName(QStringLiteral("portCombo"));
    m_baudCombo->setObjectName(QStringLiteral("baudCombo"));
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_verifyCheck->setObjectName(QStringLiteral("verifyCheck"));
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    m_importButton->setObjectName(QStringLiteral("importButton"));
    m_caretBlinkPause->setObjectName(QStringLiteral("caretBlinkPause"));

    resize(760, 640);
}

void CKorvanDlg::AddButtonShortcut(QPushButton* button, const QKeySequence& keys) {
    // A shortcut rather than an action: the window's context menu lists its actions.
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled()) {
            // Taking the focus ends an edit in the grid, so its text is in the cell first.
            button->setFocus(Qt::ShortcutFocusReason);
            button->click();
        }
    });
}

void CKorvanDlg::RestoreWindowPlace() {
    QList<QRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        screens.append(primary->availableGeometry());
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen()) {
            screens.append(screen->availableGeometry());
        }
    }
    QRect remembered = m_settings != nullptr ? m_settings->WindowRect() : QRect();
    if (remembered.isEmpty()) {
        // The first run: the usual size, as far as the screen has room (a 200 % display may
        // have fewer pixels to lay out than the window wants).
        const QRect usual(screens.value(0).topLeft(), size().expandedTo(minimumSizeHint()));
        resize(PlaceOnScreens(usual, screens).size().expandedTo(minimumSizeHint()));
        return;
    }
    // Placed at the size the window will have, which is never below what its controls need.
    remembered.setSize(remembered.size().expandedTo(minimumSizeHint()));
    const QRect placed = PlaceOnScreens(remembered, screens);
    resize(placed.size());
    move(placed.topLeft());
}

void CKorvanDlg::StoreWindowPlace() {
    if (m_settings == nullptr) {
        return;
    }
    // The frame's place and the inside's size, as move() and resize() take them back.
    const QRect normal = normalGeometry();
    const bool large = (isMaximized() || isFullScreen()) && normal.isValid();
    m_settings->SetWindowRect(large ? normal : QRect(pos(), size()));
    QList<int> widths;
    for (int column = 0; column < m_grid->GetColumnCount(); ++column) {
        widths.append(m_grid->GetColumnWidth(column));
    }
    m_settings->SetColumnWidths(widths);
    (void)m_settings->Sync();
}

void CKorvanDlg::OnInitDialog() {
    const QString aboutText = tr("关于 Korvan(&A)...");
    if (!AppendSystemMenuEntry(this, IDM_ABOUTBOX, aboutText, [this] { OnAbout(); })) {
        // No system menu here: the same entry in the window's context menu and on F1.
        m_aboutAction = new QAction(aboutText, this);
        m_aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
        m_aboutAction->setShortcutContext(Qt::WindowShortcut);
        connect(m_aboutAction, &QAction::triggered, this, &CKorvanDlg::OnAbout);
        addAction(m_aboutAction);
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }

    setWindowIcon(m_icon);

    FillPortList();

    m_baudCombo->addItems({QStringLiteral("115200"), QStringLiteral("57600"),
                           QStringLiteral("38400"), QStringLiteral("19200"), QStringLiteral("9600"),
                           QStringLiteral("4800"), QStringLiteral("2400"), QStringLiteral("1200")});
    m_baudCombo->setCurrentIndex(0);
    if (m_settings != nullptr) {
        const int remembered = m_baudCombo->findText(QString::number(m_settings->BaudRate()));
        if (remembered >= 0) {
            m_baudCombo->setCurrentIndex(remembered);
        }
        m_verifyCheck->setChecked(m_settings->VerifyAfterSave());
        m_logFolder = m_settings->LogFolder();
    }

    BuildCatalogue();
    SetupGrid();
    RestoreWindowPlace();

    m_saveButton->setEnabled(false);
    m_exportButton->setEnabled(false);
    m_importButton->setEnabled(false);
    m_session->SetVerifyAfterSave(m_verifyCheck->isChecked());
    // A system that cannot convert the line's texts would read blanks and write them back.
    if (const std::optional<SessionLine> problem = CodePageProblemLine()) {
        SessionLog(*problem);
        m_connectButton->setEnabled(false);
    }

    UpdateDroppedNotice();
    if (m_settings != nullptr && m_settings->LogToFile()) {
        SetLogToFile(true);
    }

    m_grid->setFocus();
}

bool CKorvanDlg::EnumeratePortNames(std::vector<std::u16string>& names, bool logFailure) {
    std::vector<SSerInfo> ports;
    try {
        m_enumeratePorts(ports);
    } catch (const PortEnumerationError& error) {
        // The ports found before the failure are not trusted either.
        if (logFailure) {
            AppendLog(ToQString(error.message()));
        }
        return false;
    }
    m_stableNames.clear();
    for (const SSerInfo& port : ports) {
        names.push_back(port.portName);
        if (!port.stableName.empty()) {
            m_stableNames[port.portName] = port.stableName;
        }
    }
    return true;
}

void CKorvanDlg::ShowPortList(const PortListState& state) {
    const QSignalBlocker quiet(m_portCombo);
    m_portCombo->clear();
    // The entry is the name Connect opens, with the adapter's stable name beside it where it
    // has one, so that a rig with several adapters can tell them apart.
    for (const std::u16string& name : state.names) {
        const auto stable = m_stableNames.find(name);
        const QString shown = stable == m_stableNames.end()
                                  ? ToQString(name)
                                  : tr("%1  (%2)").arg(ToQString(name), ToQString(stable->second));
        m_portCombo->addItem(shown, ToQString(name));
    }
    m_portCombo->setCurrentIndex(m_portCombo->findData(ToQString(state.selected)));
    m_portList = state;
}

void CKorvanDlg::FillPortList() {
    std::vector<std::u16string> names;
    (void)EnumeratePortNames(names, true);
    // The command-line port is preferred, then the one used last time, as if chosen by hand.
    std::u16string preferred = m_commandLinePort.toStdU16String();
    if (preferred.empty() && m_settings != nullptr) {
        preferred = m_settings->LastPort().toStdU16String();
    }
    const PortListState start{{}, preferred, !preferred.empty()};
    ShowPortList(
        UpdatePortList(start, names, m_commandLinePort.toStdU16String(), ResolvedDevicePathOf));
}

void CKorvanDlg::RefreshPortList() {
    std::vector<std::u16string> names;
    // A failed scan would make every port look newly plugged on the next one: keep the list.
    if (!EnumeratePortNames(names, false)) {
        return;
    }
    const PortListState next =
        UpdatePortList(m_portList, names, m_commandLinePort.toStdU16String(), ResolvedDevicePathOf);
    if (next != m_portList) {
        ShowPortList(next);
    }
}

void CKorvanDlg::BuildCatalogue() {
    AppendSettingCatalogue(m_settingItems);
}

void CKorvanDlg::SetupGrid() {
    // The escaped-text cell lives beside its editor dialog, out of the grid's reach.
    m_grid->SetCellFactory(CellClass::CGridCellCustom,
                           [](QObject* parent) { return new CGridCellCustom(parent); });
    // Whether a typed value may stand is the core's rule; the window tells its reason.
    m_grid->SetValueCheck([this](int row, const QString& text) {
        const CSettingItem* item = ItemOfRow(m_settingItems, row);
        if (item == nullptr) {
            return QString();
        }
        return LineText(
            CellValueProblemLine(CheckCellValue(*item, text.toStdU16String()), item->label));
    });
    m_grid->SetColumnResize(true);
    m_grid->SetRowResize(false);
    m_grid->SetEditable(true);

    m_grid->SetColumnCount(4);
    m_grid->SetColumnWidth(0, 30);
    m_grid->SetColumnWidth(COL_LABEL, 100);
    m_grid->SetColumnWidth(COL_VALUE, 200);
    m_grid->SetColumnWidth(COL_EXPLANATION, 350);
    m_grid->SetLastColumnStretch(true);
    if (m_settings != nullptr) {
        // The last column follows the window; a remembered width is kept within reason, so
        // that no column is lost off the side or to nothing.
        const QList<int> widths = m_settings->ColumnWidths();
        for (int column = 0; column < COL_EXPLANATION && column < widths.size(); ++column) {
            m_grid->SetColumnWidth(column, std::clamp(widths[column], 16, 1200));
        }
    }

    m_grid->SetFixedRowCount(1);
    m_grid->SetFixedColumnCount(1);
    m_grid->SetRowCount(static_cast<int>(m_settingItems.size()) + 1);

    m_grid->SetItemText(0, COL_LABEL, tr("参数"));
    m_grid->SetItemText(0, COL_VALUE, tr("内容"));
    m_grid->SetItemText(0, COL_EXPLANATION, tr("说明"));

    for (std::size_t i = 0; i < m_settingItems.size(); ++i) {
        const CSettingItem& item = *m_settingItems[i];
        const int row = static_cast<int>(i) + 1;

        m_grid->SetItemText(row, COL_LABEL, CatalogueText(item.label));
        m_grid->SetItemState(row, COL_LABEL,
                             m_grid->GetItemState(row, COL_LABEL) | CGridCtrl::GVIS_READONLY);
        m_grid->SetItemText(row, COL_EXPLANATION, CatalogueText(item.explanation));
        m_grid->SetItemState(row, COL_EXPLANATION,
                             m_grid->GetItemState(row, COL_EXPLANATION) | CGridCtrl::GVIS_READONLY);
        m_grid->SetCellType(row, COL_VALUE, item.cellClass);

        m_grid->SetItemBkColour(row, COL_LABEL, item.rowColour);
        m_grid->SetItemBkColour(row, COL_VALUE, item.rowColour);
        m_grid->SetItemBkColour(row, COL_EXPLANATION, item.rowColour);

        if (!item.options.empty()) {
            QStringList options;
            for (const std::u16string& option : item.options) {
                options.append(CatalogueText(option));
            }
            m_grid->SetComboOptions(row, COL_VALUE, options, CGridCtrl::CBS_SIMPLE);
        }
    }

    m_grid->AutoSizeRows();
    m_grid->EnableTitleTips(true);
}

bool CKorvanDlg::SetValueText(int row, const std::u16string& text) {
    return m_grid->SetItemText(row, COL_VALUE, ShownValue(m_settingItems, row, text));
}

std::u16string CKorvanDlg::GetValueText(int row) const {
    return CatalogueValue(m_settingItems, row, m_grid->GetItemText(row, COL_VALUE));
}

void CKorvanDlg::RefreshGrid() {
    m_grid->Refresh();
}

void CKorvanDlg::SessionLog(const SessionLine& line) {
    AppendLog(LineText(line));
}

QString CKorvanDlg::LineText(const SessionLine& line) const {
    // The template is the window's text. Its arguments are the unit's and the PC's (trace
    // lines, values, port names, numbers) and stay as they are, except for those the session
    // marks as the catalogue's labels and choices, which the window shows in its own language:
    // a trace line that happens to hold a label is still the unit's text.
    const QByteArray text = QCoreApplication::translate("ConfigurationSession", line.text).toUtf8();
    SessionLine shown{text.constData(), {}};
    for (std::size_t i = 0; i < line.args.size(); ++i) {
        const bool term = i < 32 && (line.catalogueTerms & (std::uint32_t{1} << i)) != 0;
        shown.args.push_back(term ? CatalogueTerms(line.args[i]) : line.args[i]);
    }
    return ToQString(FormatSessionLine(shown));
}

std::u16string CKorvanDlg::CatalogueTerms(const std::u16string& argument) const {
    QStringList terms;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = argument.find(u'、', start);
        const QString term = CatalogueTerm(m_settingItems, argument.substr(start, end - start));
        if (term.isEmpty()) {
            return argument;
        }
        terms.append(term);
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    return terms.join(tr("、")).toStdU16String();
}

void CKorvanDlg::SetConnectEnabled(bool enabled) {
    m_connectButton->setEnabled(enabled);
}

void CKorvanDlg::SetSaveEnabled(bool enabled) {
    m_saveButton->setEnabled(enabled);
    // An import lands only on a unit that has reported, so that Save can write it at once.
    m_importButton->setEnabled(enabled);
}

void CKorvanDlg::StartSessionTimer(int periodMs) {
    m_sessionTimer.start(periodMs, Qt::PreciseTimer, this);
}

void CKorvanDlg::StopSessionTimer() {
    m_sessionTimer.stop();
}

void CKorvanDlg::ReportedValuesChanged() {
    // Once the grid holds a unit's values there is something to export.
    m_exportButton->setEnabled(true);
    UpdateChangeMarks();
}

void CKorvanDlg::ExchangeEnded(SessionOutcome outcome) {
    // The session has said what the unit holds and enabled Connect: the next unit is one
    // press away. The log has the details; here only what tests and tools watch.
    m_lastOutcome = outcome;
    ++m_exchangesEnded;
}

void CKorvanDlg::OnExport() {
    const QString path =
        QFileDialog::getSaveFileName(this, tr("导出参数"), m_parameterFiles.SuggestedExportPath(),
                                     tr("参数文件 (*.json);;所有文件 (*)"));
    if (!path.isEmpty()) {
        ExportParameters(path);
    }
}

void CKorvanDlg::OnImport() {
    const QString path = QFileDialog::getOpenFileName(
        this, tr("导入参数"), m_parameterFiles.Folder(), tr("参数文件 (*.json);;所有文件 (*)"));
    if (!path.isEmpty()) {
        ImportParameters(path);
    }
}

void CKorvanDlg::UpdateChangeMarks() {
    if (!m_session) {
        return;
    }
    const std::vector<std::u16string>& reported = m_session->ReportedValues();
    // Setting a font is itself an item change: without the blocker this would recurse.
    const QSignalBlocker quiet(m_grid);
    for (std::size_t i = 0; i < m_settingItems.size(); ++i) {
        const int row = static_cast<int>(i) + 1;
        const bool changed = i < reported.size() && GetValueText(row) != reported[i];
        if (QTableWidgetItem* cell = m_grid->item(row - 1, COL_VALUE - 1)) {
            QFont font = cell->font();
            if (font.bold() != changed) {
                font.setBold(changed);
                cell->setFont(font);
            }
        }
        m_grid->SetItemText(row, 0, changed ? QStringLiteral("✎") : QString());
    }
}

void CKorvanDlg::SessionStateChanged(SessionState state) {
    // The list stays still while a port is in use; changes noticed meanwhile follow at the end.
    if (m_portWatcher != nullptr) {
        m_portWatcher->SetHeld(state != SessionState::Idle);
    }
    if (m_closeWhenIdle && state != SessionState::Saving && state != SessionState::Verifying) {
        m_closeWhenIdle = false;
        // After the handler that changed the state has finished with the window.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

std::u16string CKorvanDlg::ChosenPortName() const {
    // An entry shows "name  (stable name)" and keeps the name to open as its data; an entry
    // added without one opens what it shows.
    const QString data = m_portCombo->currentData().toString();
    return (data.isEmpty() ? m_portCombo->currentText() : data).toStdU16String();
}

void CKorvanDlg::OnConnect() {
    if (!m_session) {
        return;
    }
    (void)TakeSerialEvents();
    const std::int32_t baudRate = ParseDecimal(m_baudCombo->currentText().toStdU16String());
    if (m_settings != nullptr) {
        m_settings->SetLastPort(QString::fromStdU16String(ChosenPortName()));
        m_settings->SetBaudRate(baudRate);
        (void)m_settings->Sync();
    }
    m_session->Connect(ChosenPortName(), baudRate, ConfigurationSession::Clock::now());
}

void CKorvanDlg::OnTimer(int timerId) {
    if (timerId == TIMER_HANDSHAKE && m_session) {
        // What came before the tick goes first, as it would have had it not waited.
        (void)TakeSerialEvents();
        m_session->Tick(ConfigurationSession::Clock::now());
    }
}

int CKorvanDlg::OnSerialEvent(int code, char* text) {
    const MallocText payload(text);
    if (!m_session) {
        return 0;
    }
    m_session->OnSerialEvent(code, payload.get(), ConfigurationSession::Clock::now());
    return 0;
}

void CKorvanDlg::OnSave() {
    if (m_session) {
        (void)TakeSerialEvents();
        m_session->Save(ConfigurationSession::Clock::now());
    }
}

void CKorvanDlg::PostSerialEvent(int code, char* text) {
    const SerialWake wake = m_serialEvents.Push(code, text);
    if (wake == SerialWake::None) {
        return;
    }
    auto* event = new CSerialEvent(wake);
    AnnounceHandOff(event);
    QCoreApplication::postEvent(this, event);
}

std::chrono::system_clock::time_point CKorvanDlg::TakeSerialEvents() {
    if (m_deliveringSerial) {
        return m_lineTime.value_or(std::chrono::system_clock::now());
    }
    std::chrono::system_clock::time_point takenAt;
    DeliverSerialEvents(m_serialEvents.TakeAll(&takenAt));
    return takenAt;
}

void CKorvanDlg::DeliverSerialEvents(std::deque<QueuedSerialEvent> events) {
    if (events.empty()) {
        return;
    }
    m_deliveringSerial = true;
    // The lines of the events go into the pane together.
    m_logPane->BeginBatch();
    while (!events.empty()) {
        for (QueuedSerialEvent& event : events) {
            m_lineTime = event.arrived;
            OnSerialEvent(event.code, event.text.release());
        }
        m_lineTime.reset();
        events.clear();
        if (std::exchange(m_moreSerialEvents, false)) {
            events = m_serialEvents.TakeAll();
        }
    }
    m_deliveringSerial = false;
    m_logPane->EndBatch();
}

bool CKorvanDlg::event(QEvent* e) {
    // Before the type is read: a wake was written whole on the reader thread.
    AcceptHandOff(e);
    if (e->type() == CSerialEvent::TYPE) {
        if (static_cast<CSerialEvent*>(e)->wake() == SerialWake::Frame) {
            // Trace lines stream: what comes until the next frame waits for it.
            m_serialFrameTimer.start(LogPane::FRAME_MS, Qt::PreciseTimer, this);
        }
        if (m_deliveringSerial) {
            // A nested event loop: the delivery under way takes these after its own.
            m_moreSerialEvents = true;
        } else {
            (void)TakeSerialEvents();
        }
        return true;
    }
    return QDialog::event(e);
}

void CKorvanDlg::timerEvent(QTimerEvent* e) {
    if (e->timerId() == m_sessionTimer.timerId()) {
        OnTimer(TIMER_HANDSHAKE);
        return;
    }
    if (e->timerId() == m_serialFrameTimer.timerId()) {
        if (m_deliveringSerial) {
            // A nested loop's frame: the delivery under way takes its events after its own.
            m_moreSerialEvents = true;
            return;
        }
        bool frameEnded = false;
        std::deque<QueuedSerialEvent> events = m_serialEvents.TakeFrame(frameEnded);
        if (frameEnded) {
            m_serialFrameTimer.stop();
        }
        DeliverSerialEvents(std::move(events));
        return;
    }
    QDialog::timerEvent(e);
}

void CKorvanDlg::keyPressEvent(QKeyEvent* e) {
    const bool plain =
        !e->modifiers() || ((e->modifiers() & Qt::KeypadModifier) && e->key() == Qt::Key_Enter);
    if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        // A focused button takes Enter; Enter that no control takes does nothing, so that a
        // habitual second Enter after an edit never closes the window.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget());
            button != nullptr && button->isEnabled()) {
            button->click();
        }
        return;
    }
    QDialog::keyPressEvent(e);
}

bool CKorvanDlg::HasUnsavedEdits() const {
    if (!m_session) {
        return false;
    }
    const std::vector<std::u16string>& reported = m_session->ReportedValues();
    for (std::size_t i = 0; i < reported.size() && i < m_settingItems.size(); ++i) {
        if (GetValueText(static_cast<int>(i) + 1) != reported[i]) {
            return true;
        }
    }
    return false;
}

bool CKorvanDlg::ConfirmClose() {
    if (!m_session) {
        return true;
    }
    const SessionState state = m_session->State();
    if (state == SessionState::Saving || state == SessionState::Verifying) {
        QMessageBox ask(QMessageBox::Warning, QStringLiteral("Korvan"),
                        state == SessionState::Saving
                            ? tr("参数正在写入设备。现在关闭窗口，就不知道设备是否保存了参数。")
                            : tr("设备正在重启，窗口正在校验它保存的参数。现在关闭窗口，就不知道"
                                 "参数是否都已保存。"),
                        QMessageBox::NoButton, this);
        ask.setObjectName(QStringLiteral("closeQuestion"));
        QPushButton* wait = ask.addButton(tr("等待完成后关闭"), QMessageBox::AcceptRole);
        QPushButton* leave = ask.addButton(tr("立即关闭"), QMessageBox::DestructiveRole);
        wait->setObjectName(QStringLiteral("waitButton"));
        leave->setObjectName(QStringLiteral("closeNowButton"));
        ask.setDefaultButton(wait);
        ask.setEscapeButton(wait);
        ask.exec();
        if (ask.clickedButton() == leave) {
            return true;
        }
        const SessionState now = m_session->State();
        if (now == SessionState::Saving || now == SessionState::Verifying) {
            m_closeWhenIdle = true;
            return false;
        }
        // It ended while the question was up: on to what is left to ask.
    }
    if (HasUnsavedEdits()) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Korvan"),
                        tr("表中有修改过的参数还没有保存到设备（标有 ✎ 的行）。"),
                        QMessageBox::NoButton, this);
        ask.setObjectName(QStringLiteral("closeQuestion"));
        QPushButton* stay = ask.addButton(tr("留在窗口"), QMessageBox::RejectRole);
        QPushButton* discard = ask.addButton(tr("放弃修改并关闭"), QMessageBox::DestructiveRole);
        stay->setObjectName(QStringLiteral("stayButton"));
        discard->setObjectName(QStringLiteral("discardButton"));
        ask.setDefaultButton(stay);
        ask.setEscapeButton(stay);
        ask.exec();
        return ask.clickedButton() == discard;
    }
    return true;
}

void CKorvanDlg::closeEvent(QCloseEvent* e) {
    if (!isVisible()) {
        e->accept();
        return;
    }
    // A cell still being edited counts as an edit.
    if (QWidget* editing = QApplication::focusWidget();
        editing != nullptr && m_grid->isAncestorOf(editing) && editing != m_grid) {
        m_grid->setFocus(Qt::OtherFocusReason);
    }
    if (!ConfirmClose()) {
        e->ignore();
        return;
    }
    m_closeWhenIdle = false;
    e->accept();
    done(QDialog::Rejected);
}

void CKorvanDlg::done(int result) {
    StoreWindowPlace();
    OnDestroy();
    QDialog::done(result);
}

void CKorvanDlg::OnDestroy() {
    // The exchange ends, then the session that refers to the catalogue, before the catalogue
    // goes; nothing is posted to a closed window.
    if (m_session) {
        m_session->Stop();
        m_session.reset();
    }
    m_sessionTimer.stop();
    // Events still queued when the window closes are dropped, as are the wakes for them.
    m_serialFrameTimer.stop();
    QCoreApplication::removePostedEvents(this, CSerialEvent::TYPE);
    m_serialEvents.Clear();
    m_settingItems.clear();
}

void CKorvanDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}
