// Hot-plug: pseudo-terminals linked into and out of a watched folder reach the port list the
// way the window will follow them: portsChanged, a new enumeration, the list update.

#include <pty.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hot_plug_support.h"
#include "link/port_list.h"
#include "platform/port_watch.h"
#include "platform/serial_device.h"
#include "shell/korvan_dlg.h"
#include "shell/port_list_watcher.h"

namespace {

// Handed to UpdatePortList as its mapping of names. It returns the name unchanged, so the links in
// the temporary folder are compared by their text and not by the terminals behind them.
std::u16string SamePath(std::u16string_view name) {
    return std::u16string(name);
}

}  // namespace

// What the window does on portsChanged, without the window: enumerate, update, count.
class ListFollower : public QObject {
    Q_OBJECT
public:
    // Refresh runs once before the connection is made, so ports that are already there are listed
    // without any signal.
    ListFollower(PortListWatcher& watcher, PortEnumerator enumerate)
        : m_enumerate(std::move(enumerate)) {
        Refresh();
        connect(&watcher, &PortListWatcher::portsChanged, this, &ListFollower::Refresh);
    }

    void Refresh() {
        std::vector<SSerInfo> ports;
        m_enumerate(ports);
        std::vector<std::u16string> names;
        for (const SSerInfo& port : ports) {
            names.push_back(port.portName);
        }
        // The old state goes in and the new one comes out. That is how the selection and the mark
        // of a choice by hand carry over from one enumeration to the next.
        m_state = UpdatePortList(m_state, names, {}, SamePath);
    }

    [[nodiscard]] QStringList Names() const {
        QStringList names;
        for (const auto& name : m_state.names) {
            names.append(QString::fromStdU16String(name));
        }
        return names;
    }
    [[nodiscard]] QString Selected() const { return QString::fromStdU16String(m_state.selected); }

    // Public so that a test can set the selection and chosenByHand as if the user had picked a
    // port.
    PortListState m_state;

private:
    PortEnumerator m_enumerate;
};

// Each test gets a fresh folder to plug nodes into and a second watcher, the clock, on another
// folder. Counting the clock's signals replaces fixed sleeps when a test has to show that no
// further signal comes.
class PortListWatcherTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // A watcher of a folder of its own, whose signals mark the passing of settling times.
    std::unique_ptr<QTemporaryDir> m_clockDir;
    std::unique_ptr<PortListWatcher> m_clock;
    std::unique_ptr<QSignalSpy> m_ticks;

    // Only builds the path; creating the node is left to the caller.
    [[nodiscard]] QString Node(const char* name) const {
        return m_dir->filePath(QLatin1String(name));
    }

    // Returns once every settling time begun before the call has ended: two changes, one after
    // the other's signal, each settle in full on the clock's watcher, and timers of equal
    // length end in the order they began.
    bool OutlastSettling() {
        for (int round = 0; round < 2; ++round) {
            // The count also keeps the file names apart: the first round of a test creates
            // ttyTICK0 and the next ttyTICK1, so each round is a real change to the folder.
            const int before = m_ticks->count();
            const QString node = m_clockDir->filePath(QStringLiteral("ttyTICK%1").arg(before));
            QFile file(node);
            // Opening for writing creates the file, which the clock's watcher notices. A signal
            // that does not come within five seconds gives false, so the caller's QVERIFY fails
            // instead of hanging.
            if (!file.open(QIODevice::WriteOnly) ||
                !QTest::qWaitFor([&] { return m_ticks->count() > before; }, 5000)) {
                return false;
            }
        }
        return true;
    }

private slots:
    // Qt Test calls this before every test function and cleanup after it, so no node or signal
    // count carries over.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        m_clockDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid() && m_clockDir->isValid());
        m_clock = std::make_unique<PortListWatcher>(nullptr, m_clockDir->path());
        m_ticks = std::make_unique<QSignalSpy>(m_clock.get(), &PortListWatcher::portsChanged);
    }

    // Users go before what they use: the spy, then its watcher, then the folders. A folder removed
    // under a live watcher would count as a change.
    void cleanup() {
        m_ticks.reset();
        m_clock.reset();
        m_clockDir.reset();
        m_dir.reset();
    }

    void aPluggedTerminalAppearsAndGoes() {
        PortListWatcher watcher(nullptr, m_dir->path());
        QVERIFY2(watcher.IsWatching(), qPrintable(watcher.ErrorText()));
        ListFollower list(watcher, FolderPorts(m_dir->path()));
        QCOMPARE(list.Names(), QStringList());

        PluggedTerminal adapter(Node("ttyHOT0"));
        QVERIFY(adapter.IsPlugged());
        // The signal comes only after the settling time, so the list is polled until it matches.
        QTRY_COMPARE(list.Names(), QStringList{Node("ttyHOT0")});
        QCOMPARE(list.Selected(), Node("ttyHOT0"));
        // What the list offers opens as a serial port.
        SerialDevice device;
        // The name is passed on exactly as the list holds it, which here is a link to the
        // terminal.
        QCOMPARE(device.Open(list.Selected().toStdU16String(), 115200), SerialOpenError::None);
        device.Close();

        PluggedTerminal second(Node("ttyHOT1"));
        QTRY_COMPARE(list.Names(), (QStringList{Node("ttyHOT0"), Node("ttyHOT1")}));
        // Nobody has chosen by hand, so the selection follows the newly plugged port, and returns
        // to the remaining one when that port is pulled.
        QCOMPARE(list.Selected(), Node("ttyHOT1"));

        second.Pull();
        QTRY_COMPARE(list.Names(), QStringList{Node("ttyHOT0")});
        QCOMPARE(list.Selected(), Node("ttyHOT0"));

        adapter.Pull();
        QTRY_COMPARE(list.Names(), QStringList());
        QCOMPARE(list.Selected(), QString());
    }

    void aPortChosenByHandStaysWhileAnotherIsPlugged() {
        // Both are plugged in before the watcher exists, so they cause no signal and the counts
        // below begin at zero.
        PluggedTerminal first(Node("ttyHOT0"));
        PluggedTerminal chosen(Node("ttyHOT1"));
        PortListWatcher watcher(nullptr, m_dir->path());
        QSignalSpy changes(&watcher, &PortListWatcher::portsChanged);
        ListFollower list(watcher, FolderPorts(m_dir->path()));
        QCOMPARE(list.Selected(), Node("ttyHOT0"));
        list.m_state.selected = Node("ttyHOT1").toStdU16String();
        list.m_state.chosenByHand = true;

        PluggedTerminal added(Node("ttyHOT2"));
        // The spy and the follower are called in the same emission, so the list is up to date once
        // the count is seen here.
        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(list.Names().size(), 3);
        QCOMPARE(list.Selected(), Node("ttyHOT1"));

        chosen.Pull();
        QTRY_COMPARE(changes.count(), 2);
        QCOMPARE(list.Names(), (QStringList{Node("ttyHOT0"), Node("ttyHOT2")}));
        // With the chosen port gone the selection falls back to ttyHOT0, and the mark of a choice
        // by hand is cleared.
        QCOMPARE(list.Selected(), Node("ttyHOT0"));
        QVERIFY(!list.m_state.chosenByHand);
    }

    void aBurstGivesOnePortsChanged() {
        PortListWatcher watcher(nullptr, m_dir->path());
        QSignalSpy changes(&watcher, &PortListWatcher::portsChanged);
        ListFollower list(watcher, FolderPorts(m_dir->path()));
        // Each node is taken on its own pass of the event loop, as udev's steps would be.
        std::vector<std::unique_ptr<PluggedTerminal>> burst;
        for (const char* name : {"ttyHOT0", "ttyHOT1", "ttyHOT2"}) {
            burst.push_back(std::make_unique<PluggedTerminal>(Node(name)));
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(list.Names().size(), 3);
        // One signal could be the first of several, so the count is checked again after any
        // settling time still running has ended.
        QVERIFY(OutlastSettling());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(list.Names().size(), 3);
    }

    void otherNodesChangeNothing() {
        PortListWatcher watcher(nullptr, m_dir->path());
        QSignalSpy changes(&watcher, &PortListWatcher::portsChanged);
        QVERIFY(QFile(Node("sda1")).open(QIODevice::WriteOnly));
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("serial")));
        // The name would match, but the node lies in a subfolder and not in the watched folder
        // itself, so it must not count.
        QVERIFY(QFile(Node("serial/ttyUSB0")).open(QIODevice::WriteOnly));
        QVERIFY(QFile::rename(Node("sda1"), Node("sdb1")));
        QVERIFY(OutlastSettling());
        QCOMPARE(changes.count(), 0);

        // A matching node at the top level does give a signal, which shows that the silence before
        // came from filtering and not from a dead watcher.
        QVERIFY(QFile(Node("ttyUSB0")).open(QIODevice::WriteOnly));
        QTRY_COMPARE(changes.count(), 1);
    }

    void aHeldWatcherTellsOnceOnRelease() {
        PortListWatcher watcher(nullptr, m_dir->path());
        QSignalSpy changes(&watcher, &PortListWatcher::portsChanged);
        watcher.SetHeld(true);

        PluggedTerminal first(Node("ttyHOT0"));
        PluggedTerminal second(Node("ttyHOT1"));
        // The settling times of both changes end while the watcher is held, so the change is
        // remembered and no signal is sent.
        QVERIFY(OutlastSettling());
        QCOMPARE(changes.count(), 0);
        QVERIFY(watcher.HasHeldChange());

        watcher.SetHeld(false);
        QTRY_COMPARE(changes.count(), 1);
        QVERIFY(!watcher.HasHeldChange());
        // Two nodes were plugged while held, and the release gives one signal, not one for each.
        QVERIFY(OutlastSettling());
        QCOMPARE(changes.count(), 1);

        // Released with nothing noticed: nothing to tell.
        watcher.SetHeld(true);
        watcher.SetHeld(false);
        QVERIFY(OutlastSettling());
        QCOMPARE(changes.count(), 1);

        // Not held: a change is told as it settles.
        first.Pull();
        QTRY_COMPARE(changes.count(), 2);
    }

    void aFolderThatCannotBeWatchedSaysWhy() {
        const QString missing = m_dir->filePath(QStringLiteral("no-such-folder"));
        const PortListWatcher watcher(nullptr, missing);
        QVERIFY(!watcher.IsWatching());
        // The text is the folder's path, a colon and a space, then the reason. The reason is not
        // compared, since its wording comes from elsewhere.
        QVERIFY2(watcher.ErrorText().startsWith(missing + QStringLiteral(": ")),
                 qPrintable(watcher.ErrorText()));
    }

    void aFolderThatGoesIsOneLastChange() {
        const QString folder = m_dir->filePath(QStringLiteral("dev"));
        QVERIFY(QDir().mkdir(folder));
        PortListWatcher watcher(nullptr, folder);
        QSignalSpy changes(&watcher, &PortListWatcher::portsChanged);
        QVERIFY(QDir().rmdir(folder));
        // After the one signal the watcher reports that it is no longer watching, since the folder
        // it followed is gone.
        QTRY_COMPARE(changes.count(), 1);
        QVERIFY(!watcher.IsWatching());
    }
};

// Runs with a QCoreApplication and no GUI: the watcher and the list logic need an event loop but
// no display.
QTEST_GUILESS_MAIN(PortListWatcherTest)
#include "port_list_watcher_test.moc"
