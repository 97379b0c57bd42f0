#pragma once

#include <sys/prctl.h>

#include <csignal>

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

// The simulated unit on a pseudo-terminal of its own.
class SimUnit {
public:
    explicit SimUnit(const QStringList& arguments) {
        m_process.setProgram(QStringLiteral(KORVAN_SIM_PATH));
        m_process.setArguments(QStringList{"--encoding", "UTF-8"} + arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test that dies takes its unit with it.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start();
        if (!m_process.waitForStarted(5000)) {
            return;
        }
        const QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired() &&
               m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(100);
        }
        m_devicePath = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    ~SimUnit() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    [[nodiscard]] bool ok() const { return m_devicePath.startsWith(QLatin1Char('/')); }
    [[nodiscard]] const QString& devicePath() const { return m_devicePath; }

    // The unit dies at once, as one whose power is cut; its pseudo-terminal goes with it.
    bool kill() {
        m_process.kill();
        return m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QString m_devicePath;
};
