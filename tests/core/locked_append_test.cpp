#include "platform/locked_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;

class LockedAppendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvan-append-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        path = (folder / "record.csv").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string Content() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path folder;
    std::string path;
};

TEST_F(LockedAppendTest, TheHeaderGoesOnlyIntoAnEmptyFile) {
    ASSERT_TRUE(AppendLocked(path, "h\r\n", ""));  // made before a batch starts
    ASSERT_TRUE(AppendLocked(path, "h\r\n", "r1\r\n"));
    ASSERT_TRUE(AppendLocked(path, "h\r\n", "r2\r\n"));
    EXPECT_EQ(Content(), "h\r\nr1\r\nr2\r\n");
}

// A full disk takes part of a block: the file keeps what it held before, never half a row,
// and once there is room the same block goes in whole.
TEST_F(LockedAppendTest, ABlockThatDoesNotFitLeavesNothingAndGoesInWholeLater) {
    const std::string header = "time,peer\r\n";
    const std::string first = "2026-12-15T02:31:50+00:00,127.0.0.1:52803\r\n";
    const std::string second = "2026-12-15T02:31:51+00:00,127.0.0.1:52804\r\n";
    ASSERT_TRUE(AppendLocked(path, header, first));
    const std::string before = Content();
    {
        // Room for part of the next row only.
        FileSizeLimit full(before.size() + second.size() / 2);
        ASSERT_TRUE(full.Set());
        std::string why;
        EXPECT_FALSE(AppendLocked(path, header, second + second, &why));
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_EQ(Content(), before);
        // Nothing at all fits: the same, and the header is not written twice.
        FileSizeLimit none(before.size());
        ASSERT_TRUE(none.Set());
        EXPECT_FALSE(AppendLocked(path, header, second));
        EXPECT_EQ(Content(), before);
    }
    ASSERT_TRUE(AppendLocked(path, header, second));
    EXPECT_EQ(Content(), header + first + second);
}

// On an empty file the header and the first row are one block: neither is left alone.
TEST_F(LockedAppendTest, AHeaderIsNeverLeftWithoutItsRowOnAFullDisk) {
    {
        FileSizeLimit full(5);
        ASSERT_TRUE(full.Set());
        EXPECT_FALSE(AppendLocked(path, "time,peer\r\n", "a,b\r\n"));
        EXPECT_EQ(Content(), "");
    }
    ASSERT_TRUE(AppendLocked(path, "time,peer\r\n", "a,b\r\n"));
    EXPECT_EQ(Content(), "time,peer\r\na,b\r\n");
}

TEST_F(LockedAppendTest, AFolderThatIsNotThereIsReported) {
    std::string why;
    EXPECT_FALSE(AppendLocked((folder / "none" / "r.csv").string(), "h", "r", &why));
    EXPECT_NE(why.find("none"), std::string::npos) << why;
}

// The inode's line in /proc/locks with "->" is a process waiting for the lock.
bool SomeoneWaitsForTheLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string mark = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// While another holds the file, the append waits; it then sees the file as the holder left
// it, so a header the holder wrote is not written again.
TEST_F(LockedAppendTest, AnAppendWaitsForTheWriterThatHoldsTheFile) {
    if (!fs::exists("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks to see the waiting writer";
    }
    const int holder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(holder, &st), 0);

    bool appended = false;
    std::thread writer([&] { appended = AppendLocked(path, "header\r\n", "row\r\n"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        waiting = SomeoneWaitsForTheLock(st.st_ino);
        std::this_thread::yield();
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(Content(), "");
    ASSERT_EQ(::write(holder, "header\r\nfirst\r\n", 15), 15);
    ::flock(holder, LOCK_UN);
    writer.join();
    ::close(holder);
    EXPECT_TRUE(appended);
    EXPECT_EQ(Content(), "header\r\nfirst\r\nrow\r\n");
}

// Processes that start a record together: one header, every row whole.
TEST_F(LockedAppendTest, ConcurrentProcessesWriteOneHeaderAndWholeRows) {
    constexpr int kProcesses = 8;
    constexpr int kRows = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int r = 0; r < kRows; ++r) {
                const std::string row = std::to_string(p) + "," + std::to_string(r) + "," +
                                        std::string(300, static_cast<char>('a' + p)) + "\r\n";
                ok = AppendLocked(path, "process,row,payload\r\n", row) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(Content());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "process,row,payload\r");
    std::map<int, int> rowsOf;
    while (std::getline(lines, line)) {
        const int p = std::stoi(line.substr(0, line.find(',')));
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProcesses);
        const std::string expected = std::to_string(p) + "," + std::to_string(rowsOf[p]) + "," +
                                     std::string(300, static_cast<char>('a' + p)) + "\r";
        EXPECT_EQ(line, expected);
        ++rowsOf[p];
    }
    for (int p = 0; p < kProcesses; ++p) {
        EXPECT_EQ(rowsOf[p], kRows) << p;
    }
}

}  // namespace
