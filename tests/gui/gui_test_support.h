#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <memory>
#include <vector>

#include "link/port_enumeration.h"
#include "shell/korvan_dlg.h"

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
    QStringList lines = dialog.m_logEdit->toPlainText().split(QLatin1Char('\n'));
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

private:
    int m_master = -1;
    QString m_slavePath;
    QByteArray m_received;
};
