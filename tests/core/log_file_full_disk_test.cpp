// The log writer on a disk that fills: the window's folder of daily files and monitor's one
// file alike keep whole lines only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/file_size_limit.h"
#include "link/log_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One way to build the writer under test. It holds a function rather than a writer because the
// folder has no name until SetUp has run.
struct Kind {
    const char* name;
    std::function<LogFileWriter(const fs::path& folder)> make;
};

class LogFileFullDiskTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvan-log-full-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }
    fs::path m_folder;
};

}  // namespace

TEST_P(LogFileFullDiskTest, ALineCutShortByAFullDiskIsTakenBackAndTheNextLinesAreWhole) {
    LogFileWriter writer = GetParam().make(m_folder);
    const auto t = std::chrono::system_clock::now();
    // Each write is handed this time, so the test can step past the retry period without sleeping.
    auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.Write(t, "TRACE:first", now));
    const fs::path path = writer.CurrentPath();
    const std::string before = Contents(path);
    {
        // The limit is measured from what the first write left in the file, so the next line
        // starts to go in and is cut after 10 bytes. It lasts until the end of the block; the
        // write after it has room again.
        FileSizeLimit full(before.size() + 10);  // room for part of a line
        ASSERT_TRUE(full.Set());
        EXPECT_FALSE(writer.Write(t, "TRACE:second, longer than the room that is left", now));
        EXPECT_EQ(writer.LastEvent(), LogFileEvent::Failed);
        EXPECT_EQ(Contents(path), before);
    }
    // Exactly one retry period after the failure is already late enough for a new try.
    ASSERT_TRUE(writer.Write(t, "TRACE:third", now += LogFileWriter::DEFAULT_RETRY_PERIOD));
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Recovered);
    // The cut line is counted as lost and not written later: the file goes straight from the first
    // line to the third.
    EXPECT_EQ(writer.LostLines(), 1U);
    EXPECT_EQ(Contents(path), before + LogFileLine(t, "TRACE:third"));
}

TEST_P(LogFileFullDiskTest, ABatchCutShortByAFullDiskKeepsTheLinesThatWentInWhole) {
    LogFileWriter writer = GetParam().make(m_folder);
    const auto t = std::chrono::system_clock::now();
    auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.Write(t, "TRACE:first", now));
    const fs::path path = writer.CurrentPath();
    const std::string before = Contents(path);
    const std::vector<LogRecord> batch{
        {t, "TRACE:1"}, {t, "TRACE:2"}, {t, "TRACE:3, cut short"}, {t, "TRACE:4"}};
    const std::string whole = LogFileLine(t, "TRACE:1") + LogFileLine(t, "TRACE:2");
    {
        FileSizeLimit full(before.size() + whole.size() + 10);  // room for part of the third
        ASSERT_TRUE(full.Set());
        // The result counts the records dealt with, not those saved: it is 4 here although only
        // two lines reached the file.
        EXPECT_EQ(writer.WriteLines(batch, now), batch.size());
        EXPECT_EQ(writer.LastEvent(), LogFileEvent::Failed);
        EXPECT_EQ(Contents(path), before + whole);
    }
    const std::vector<LogRecord> after{{t, "TRACE:5"}, {t, "TRACE:6"}};
    EXPECT_EQ(writer.WriteLines(after, now += LogFileWriter::DEFAULT_RETRY_PERIOD), 2U);
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Recovered);
    // Lost are TRACE:3, which was cut, and TRACE:4, which came after it in the failed batch.
    // Written are the first line, 1, 2, 5 and 6, which makes five.
    EXPECT_EQ(writer.LostLines(), 2U);
    EXPECT_EQ(writer.LinesWritten(), 5U);
    EXPECT_EQ(Contents(path),
              before + whole + LogFileLine(t, "TRACE:5") + LogFileLine(t, "TRACE:6"));
}

// Runs every test above once for each way of opening a log. The name given here becomes part of
// the test's name, where gtest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Writers, LogFileFullDiskTest,
    ::testing::Values(Kind{"WindowsFolder",
                           [](const fs::path& folder) { return LogFileWriter(folder.string()); }},
                      Kind{"MonitorsFile",
                           [](const fs::path& folder) {
                               return LogFileWriter::SingleFile((folder / "capture.log").string());
                           }}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
