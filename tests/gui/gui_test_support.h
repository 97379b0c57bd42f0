#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "link/port_enumeration.h"
#include "settings/grid_ctrl.h"
#include "shell/korvan_dlg.h"
#include "shell/log_pane.h"

// The window's control with the given object name; a control that is missing ends the test
// program, since every check after it would be about nothing.
template <class Control>
[[nodiscard]] Control& ChildOf(const CKorvanDlg& dialog, const char* name) {
    auto* control = dialog.findChild<Control*>(QString::fromLatin1(name));
    if (control == nullptr) {
        qFatal("the window has no %s named \"%s\"", Control::staticMetaObject.className(), name);
    }
    return *control;
}
[[nodiscard]] inline QComboBox& PortCombo(const CKorvanDlg& dialog) {
    return ChildOf<QComboBox>(dialog, "portCombo");
}
[[nodiscard]] inline QComboBox& BaudCombo(const CKorvanDlg& dialog) {
    return ChildOf<QComboBox>(dialog, "baudCombo");
}
[[nodiscard]] inline QPushButton& ConnectButton(const CKorvanDlg& dialog) {
    return ChildOf<QPushButton>(dialog, "connectButton");
}
[[nodiscard]] inline QPushButton& SaveButton(const CKorvanDlg& dialog) {
    return ChildOf<QPushButton>(dialog, "saveButton");
}
[[nodiscard]] inline QCheckBox& VerifyCheck(const CKorvanDlg& dialog) {
    return ChildOf<QCheckBox>(dialog, "verifyCheck");
}
[[nodiscard]] inline CGridCtrl& Grid(const CKorvanDlg& dialog) {
    return ChildOf<CGridCtrl>(dialog, "grid");
}
// The log's text as it is once the lines waiting for the pane's next frame are in.
[[nodiscard]] inline QPlainTextEdit& LogEdit(const CKorvanDlg& dialog) {
    dialog.Log().Flush();
    return ChildOf<QPlainTextEdit>(dialog, "logEdit");
}

// Calls then(widget) once find() gives a widget, from inside whatever modal loop (a menu, a
// file dialog) runs meanwhile; gives up at the deadline.
inline void WhenShown(const std::function<QWidget*()>& find,
                      const std::function<void(QWidget*)>& then, int deadlineMs = 5000) {
    auto* poll = new QTimer;
    auto* waited = new QElapsedTimer;
    waited->start();
    QObject::connect(poll, &QTimer::timeout, [poll, waited, find, then, deadlineMs] {
        QWidget* widget = find();
        if (widget == nullptr && waited->elapsed() < deadlineMs) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        delete waited;
        if (widget != nullptr) {
            then(widget);
        }
    });
    poll->start(10);
}

// An enumeration that finds exactly the given ports.
inline PortEnumerator FakePorts(std::vector<std::u16string> names) {
    return [names](std::vector<SSerInfo>& ports) {
        ports.clear();
        for (const auto& name : names) {
            SSerInfo port;
            port.portName = name;
            ports.push_back(port);
        }
    };
}

// A shown main window whose port list holds only the given device (none when empty).
inline std::unique_ptr<CKorvanDlg> ShowDialog(const QString& device = {}) {
    auto dialog = std::make_unique<CKorvanDlg>(device, FakePorts({}));
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get())) {
        return nullptr;
    }
    return dialog;
}

// "HH:MM:SS  " at the start of every log line.
inline const QRegularExpression& LogStamp() {
    static const QRegularExpression stamp(QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d  "));
    return stamp;
}

// The log's lines without their stamps; a line without a stamp is kept whole, so that a
// test sees it.
inline QStringList LogMessages(const CKorvanDlg& dialog) {
    QStringList lines = LogEdit(dialog).toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (QString& line : lines) {
        const auto match = LogStamp().match(line);
        if (match.hasMatch()) {
            line.remove(0, match.capturedLength());
        }
    }
    return lines;
}

// The far end of a pseudo-terminal, standing in for the unit: the window opens slavePath(),
// the test reads and writes the master. The test keeps no descriptor of the slave, so the
// master sees a hang-up exactly while nobody has the port open.
class PtyPeer {
public:
    PtyPeer() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
            return;
        }
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        ::close(slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_slavePath = QString::fromLocal8Bit(name);
    }
    ~PtyPeer() {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    [[nodiscard]] bool ok() const { return m_master >= 0 && !m_slavePath.isEmpty(); }
    [[nodiscard]] const QString& slavePath() const { return m_slavePath; }

    // Everything the window wrote so far.
    const QByteArray& received() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            m_received.append(buffer, got);
        }
        return m_received;
    }

    bool send(const QByteArray& bytes) {
        return ::write(m_master, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    }

    // True while nobody has the port open.
    [[nodiscard]] bool hungUp() const {
        pollfd p{m_master, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

    // The unit goes away as when its adapter is pulled: the port's side sees a hang-up.
    void unplug() {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    QString m_slavePath;
    QByteArray m_received;
};
