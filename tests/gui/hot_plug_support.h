/*
 * Lets a test plug and pull serial ports by changing a folder: the enumerator lists the folder
 * afresh at each call, and a plugged terminal is a symbolic link there to a pseudo-terminal, gone
 * again after Pull().
 */
#pragma once

#include <pty.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>

#include "platform/port_watch.h"
#include "shell/korvan_dlg.h"

// The enumeration of a test's device folder: every port node in it, by full path.
inline PortEnumerator FolderPorts(const QString& folder) {
    return [folder](std::vector<SSerInfo>& ports) {
        ports.clear();
        QStringList names =
            QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : names) {
            if (IsPortNodeName(name.toStdString())) {
                SSerInfo port;
                port.portName = QDir(folder).filePath(name).toStdU16String();
                ports.push_back(port);
            }
        }
    };
}

// A pseudo-terminal standing in for an adapter, plugged in as a link in the folder.
class PluggedTerminal {
public:
    explicit PluggedTerminal(const QString& link) : m_link(link) {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) {
            m_linked = ::symlink(name, QFile::encodeName(link).constData()) == 0;
        }
    }
    ~PluggedTerminal() { Pull(); }
    PluggedTerminal(const PluggedTerminal&) = delete;
    PluggedTerminal& operator=(const PluggedTerminal&) = delete;

    [[nodiscard]] bool IsPlugged() const { return m_linked; }

    void Pull() {
        // The name leaves the folder before the terminal behind it closes. Each step clears its
        // own state, so a second call, such as the destructor's after an explicit Pull(), does
        // nothing.
        if (m_linked) {
            ::unlink(QFile::encodeName(m_link).constData());
            m_linked = false;
        }
        for (int* fd : {&m_slave, &m_master}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    QString m_link;
    int m_master = -1;
    // Kept open so that the master sees no hang-up while the port is closed.
    int m_slave = -1;
    bool m_linked = false;
};
