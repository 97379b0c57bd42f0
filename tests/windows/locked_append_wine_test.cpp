// The record's locked append on Windows, under Wine: scripts/test-windows runs this program
// once. Appenders in separate processes (this program started again with --append) write
// into one file at once: one header, every row whole, none lost. It fails at once when the
// file is opened without the access LockFileEx needs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/locked_append.h"

namespace {

namespace fs = std::filesystem;

// Ends in CRLF like each row, so the checks can split the file at LF and put that one character
// back before comparing.
constexpr char kHeader[] = "process,row,payload\r\n";
constexpr int kRows = 60;

// The payload is 300 copies of one letter per process, 'a' for 0 up to 'd' for 3, so a piece of
// another process's row inside a line breaks the comparison.
std::string Row(int process, int row) {
    return std::to_string(process) + "," + std::to_string(row) + "," +
           std::string(300, static_cast<char>('a' + process)) + "\r\n";
}

// The child's part: its rows, one append each. Exit code 0 when every append succeeded.
int Append(const std::string& path, int process) {
    // A failed append doesn't end the loop: the later rows are still tried, and each failure is
    // reported on stderr.
    bool ok = true;
    for (int r = 0; r < kRows; ++r) {
        std::string why;
        if (!AppendLocked(path, kHeader, Row(process, r), &why)) {
            std::fprintf(stderr, "append %d,%d: %s\n", process, r, why.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

class LockedAppendWineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder =
            fs::temp_directory_path() / ("korvan-append-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(folder);
        path = (folder / "record.csv").string();
        // A leftover file would already hold a header and rows, and the counts would be off.
        fs::remove(path);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string Content() const {
        // Binary mode keeps the CRLFs; text mode on Windows would turn them into LF.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path folder;
    std::string path;
};

TEST_F(LockedAppendWineTest, TheHeaderGoesOnlyIntoAnEmptyFile) {
    std::string why;
    // With an empty row, only the header is written; the next two calls find a file that is no
    // longer empty.
    ASSERT_TRUE(AppendLocked(path, "h\r\n", "", &why)) << why;
    ASSERT_TRUE(AppendLocked(path, "h\r\n", "r1\r\n", &why)) << why;
    ASSERT_TRUE(AppendLocked(path, "h\r\n", "r2\r\n", &why)) << why;
    EXPECT_EQ(Content(), "h\r\nr1\r\nr2\r\n");
}

TEST_F(LockedAppendWineTest, ProcessesAppendingAtOnceWriteOneHeaderAndWholeRows) {
    constexpr int kProcesses = 4;
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::vector<PROCESS_INFORMATION> children;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string args = " --append \"" + path + "\" " + std::to_string(p);
        // The child sees four arguments: program, --append, path, number. Widening char by char
        // needs an ASCII path.
        std::wstring line =
            L"\"" + std::wstring(self) + L"\"" + std::wstring(args.begin(), args.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        // CreateProcessW may write into the command line, hence a mutable buffer.
        ASSERT_TRUE(CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &child))
            << GetLastError();
        CloseHandle(child.hThread);
        children.push_back(child);
    }
    // Waiting starts only after all the children are running; a wait in the loop above would make
    // them append in turn.
    for (const PROCESS_INFORMATION& child : children) {
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
        // Starts as a failure, so an exit code that can't be read doesn't pass as 0.
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
        EXPECT_EQ(code, 0u) << "an appender failed";
        CloseHandle(child.hProcess);
    }

    std::istringstream lines(Content());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line + "\n", kHeader);
    std::map<int, int> rowsOf;
    while (std::getline(lines, line)) {
        const int p = std::atoi(line.substr(0, line.find(',')).c_str());
        ASSERT_GE(p, 0) << line;
        ASSERT_LT(p, kProcesses) << line;
        // Processes may interleave, but each one's rows must come in order: 0,0 then 1,0 then 0,1
        // passes. A second header parses as process 0 and fails here.
        EXPECT_EQ(line + "\n", Row(p, rowsOf[p]));
        ++rowsOf[p];
    }
    for (int p = 0; p < kProcesses; ++p) {
        // Catches rows missing from the end, which the loop above can't notice.
        EXPECT_EQ(rowsOf[p], kRows) << p;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the tests are run, or each child would start children of its own.
    if (argc == 4 && std::string(argv[1]) == "--append") {
        return Append(argv[2], std::atoi(argv[3]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
