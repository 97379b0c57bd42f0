// The port watch over a real folder: nodes made and removed the way udev and the tests do.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/port_watch.h"

namespace {

namespace fs = std::filesystem;

// Owns one uniquely named folder for the length of a scope. Copying is deleted because two owners
// would each remove the same tree.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "korvan-watch-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and
        // the string is stored only afterwards. On failure m_path stays empty.
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        // Symbolic links inside are removed themselves, not what they point to, so /dev/null is
        // untouched.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

void Touch(const fs::path& file) {
    // The temporary stream closes at the end of this statement, so creating, writing and closing
    // are all done when Touch returns.
    std::ofstream(file).put('x');
}

// True when the descriptor became readable within the bound.
bool Readable(int fd, int timeoutMs = 5000) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout makes poll return 0 and an error makes it return -1; both come out as false. With
    // a timeout of 0 this asks only about the present moment.
    return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(PortWatchTest, TellsPortNamesFromOthers) {
    // A bare prefix such as "tty" or "rfcomm" is not a port, and the match starts at the first
    // character, so "xttyUSB0" fails though it contains a port name.
    const struct {
        const char* name;
        bool port;
    } cases[] = {
        {"ttyUSB0", true}, {"ttyACM12", true}, {"ttyS0", true},     {"ttyAMA0", true},
        {"rfcomm0", true}, {"tty", false},     {"rfcomm", false},   {"sda1", false},
        {"pts", false},    {"", false},        {"xttyUSB0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPortNodeName(c.name), c.port) << c.name;
    }
}

// Each case: what the folder holds before the watch starts, what happens while it watches,
// and whether the watch reports a change of the port list.
TEST(PortWatchTest, ReportsPortNodesAppearingAndGoingOnly) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> before;
        std::function<void(const fs::path&)> act;
        bool changed;
    } cases[] = {
        {"port file made", {}, [](const fs::path& d) { Touch(d / "ttyACM1"); }, true},
        {"port link made",
         {},
         [](const fs::path& d) { fs::create_symlink("/dev/null", d / "ttyUSB0"); },
         true},
        {"Bluetooth port made", {}, [](const fs::path& d) { Touch(d / "rfcomm0"); }, true},
        {"port removed", [](const fs::path& d) { Touch(d / "ttyS4"); },
         [](const fs::path& d) { fs::remove(d / "ttyS4"); }, true},
        {"renamed to a port name", [](const fs::path& d) { Touch(d / "pending"); },
         [](const fs::path& d) { fs::rename(d / "pending", d / "ttyUSB2"); }, true},
        {"port renamed away", [](const fs::path& d) { Touch(d / "ttyUSB2"); },
         [](const fs::path& d) { fs::rename(d / "ttyUSB2", d / "parked"); }, true},
        {"disk made and removed",
         {},
         [](const fs::path& d) {
             Touch(d / "sda1");
             fs::remove(d / "sda1");
         },
         false},
        {"other name renamed", [](const fs::path& d) { Touch(d / "a"); },
         [](const fs::path& d) { fs::rename(d / "a", d / "b"); }, false},
        {"port in a subfolder",
         {},
         [](const fs::path& d) {
             // Neither the new folder's own name nor a port name one level down may count: only
             // direct entries of the watched folder matter.
             fs::create_directory(d / "serial");
             Touch(d / "serial" / "ttyUSB9");
         },
         false},
        {"port's permissions changed", [](const fs::path& d) { Touch(d / "ttyUSB5"); },
         [](const fs::path& d) { ::chmod((d / "ttyUSB5").c_str(), 0660); }, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps nodes left by one case out of the next.
        TempFolder folder;
        ASSERT_FALSE(folder.Path().empty());
        // Cases that start with an empty folder leave this function empty, and calling an empty
        // std::function throws. It runs before the watch is built, so its nodes cause no notices.
        if (c.before) {
            c.before(folder.Path());
        }
        PortWatch watch(folder.Path());
        ASSERT_TRUE(watch.IsWatching()) << watch.ErrorText();
        ASSERT_GE(watch.Descriptor(), 0);
        c.act(folder.Path());
        // Only cases that expect a change wait here; one without any notice would use up the whole
        // five seconds.
        if (c.changed) {
            EXPECT_TRUE(Readable(watch.Descriptor())) << c.what;
        }
        // The kernel queues a notice before the call that caused it returns, so a case
        // without a change has its notices waiting too.
        EXPECT_EQ(watch.TakeChanges(), c.changed) << c.what;
        // The first call must have used up the change, so a second one straight after reports
        // nothing.
        EXPECT_FALSE(watch.TakeChanges()) << c.what << ": notices left after taking them";
        EXPECT_FALSE(Readable(watch.Descriptor(), 0)) << c.what;
    }
}

TEST(PortWatchTest, APseudoTerminalLinkedInAndOut) {
    TempFolder folder;
    PortWatch watch(folder.Path());
    ASSERT_TRUE(watch.IsWatching()) << watch.ErrorText();
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const fs::path link = folder.Path() / "ttyHOT0";
    fs::create_symlink(name, link);
    ASSERT_TRUE(Readable(watch.Descriptor()));
    EXPECT_TRUE(watch.TakeChanges());

    // The link goes before the terminal is closed, so the notice comes from the link's removal in
    // the watched folder.
    fs::remove(link);
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(Readable(watch.Descriptor()));
    EXPECT_TRUE(watch.TakeChanges());
}

TEST(PortWatchTest, TakesEveryNoticeOfALongBurst) {
    // More notices than one read takes, with the only port last: it must not be left behind.
    TempFolder folder;
    PortWatch watch(folder.Path());
    ASSERT_TRUE(watch.IsWatching()) << watch.ErrorText();
    for (int i = 0; i < 300; ++i) {
        Touch(folder.Path() / ("other-node-" + std::to_string(i)));
    }
    Touch(folder.Path() / "ttyUSB7");
    // 301 files were made before this single call, and only the last name is a port, so true means
    // the call read to the end of the queue.
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_FALSE(Readable(watch.Descriptor(), 0));
}

TEST(PortWatchTest, AFolderThatGoesEndsTheWatch) {
    TempFolder parent;
    const fs::path folder = parent.Path() / "dev";
    fs::create_directory(folder);
    PortWatch watch(folder);
    ASSERT_TRUE(watch.IsWatching()) << watch.ErrorText();
    // Kept to check below that the number stays the same after the watch has ended, for callers
    // still holding it.
    const int descriptor = watch.Descriptor();
    fs::remove(folder);
    ASSERT_TRUE(Readable(watch.Descriptor()));
    // Losing the folder counts as a change of the port list, even though it held no port.
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_FALSE(watch.IsWatching());
    EXPECT_EQ(watch.ErrorText(), "the watched folder has gone");
    EXPECT_EQ(watch.Descriptor(), descriptor);
}

TEST(PortWatchTest, AMissingFolderIsNotWatchedAndSaysWhy) {
    TempFolder parent;
    const fs::path missing = parent.Path() / "no-such-folder";
    PortWatch watch(missing);
    EXPECT_FALSE(watch.IsWatching());
    EXPECT_EQ(watch.ErrorText(), missing.string() + ": No such file or directory");
    // Unlike a folder that goes while watched, a watch that never started reports no change.
    EXPECT_FALSE(watch.TakeChanges());

    Touch(parent.Path() / "plain-file");
    PortWatch onFile(parent.Path() / "plain-file");
    EXPECT_FALSE(onFile.IsWatching());
    // Only the reason is looked for here, whereas the missing folder above is checked against the
    // full text, path included.
    EXPECT_NE(onFile.ErrorText().find("Not a directory"), std::string::npos) << onFile.ErrorText();
}

TEST(PortWatchTest, TheSystemDeviceFolderIsWatched) {
    const PortWatch watch;
    EXPECT_TRUE(watch.IsWatching()) << watch.ErrorText();
}

}  // namespace
