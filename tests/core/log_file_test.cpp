/*
 * Checks the log writer by writing lines and reading the files back: the form of a line, the names
 * of the files, the change to a new part or day, and the reports when writing fails and recovers.
 * Most log times are fixed at local noon, so the expected file names are known in advance. The
 * tests of retrying also pass a steady-clock time that they move by hand. The fixture only names a
 * folder and clears it; where a test does not create it, the writer's first write has to.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "link/log_file.h"

namespace {

namespace fs = std::filesystem;

// Noon local time of the given day, so that no time zone moves it to another day.
std::chrono::system_clock::time_point LocalNoon(int year, int month, int day, int ms = 0) {
    // tm counts years from 1900 and months from 0, so 2026-12-14 is stored as 126, 11, 14.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = 12;
    // A negative value lets mktime work out whether summer time holds on that day; a fixed 0 would
    // move noon by an hour where it does.
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields)) +
           std::chrono::milliseconds(ms);
}

// Binary mode keeps the bytes as they are on disk, so line feeds and sizes can be compared exactly
// on every platform.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock count and the test's name keep runs and tests out of each other's folders.
        m_folder = fs::temp_directory_path() /
                   ("korvan-log-test-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                    "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }
    fs::path m_folder;
};

}  // namespace

TEST(LogFileLineTest, StampToTheMillisecondTwoSpacesMessageLineFeed) {
    EXPECT_EQ(LogFileLine(LocalNoon(2026, 12, 14, 7), "TRACE:csq=21"),
              "2026-12-14 12:00:00.007  TRACE:csq=21\n");
    // Milliseconds are padded to three digits, and an empty message still leaves the two spaces
    // and the line feed.
    EXPECT_EQ(LogFileLine(LocalNoon(2026, 1, 2, 999), ""), "2026-01-02 12:00:00.999  \n");
    // The current time is not known in advance, so only the shape is checked. The message part
    // excludes line feeds, so the pattern accepts a single line only.
    const std::string now = LogFileLine(std::chrono::system_clock::now(), "正在打开串口...");
    EXPECT_TRUE(std::regex_match(
        now, std::regex(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-5]\d\.\d{3}  [^\n]*\n)")))
        << now;
}

TEST(LogFileLineTest, NamesOfADaysParts) {
    // The first part carries no number; the suffix starts at 2. The loops that walk a day's parts
    // therefore begin at part 1.
    EXPECT_EQ(LogFileName("korvan", "20261214", 1), "korvan-20261214.log");
    EXPECT_EQ(LogFileName("korvan", "20261214", 2), "korvan-20261214-2.log");
    EXPECT_EQ(LogFileName("monitor", "20260101", 12), "monitor-20260101-12.log");
}

TEST_F(LogFileTest, EveryLineIsInTheFileAsSoonAsItIsWritten) {
    LogFileWriter writer(m_folder.string());
    const auto day = LocalNoon(2026, 12, 14);
    ASSERT_TRUE(writer.Write(day, "正在打开串口..."));
    const fs::path path = m_folder / "korvan-20261214.log";
    EXPECT_EQ(writer.CurrentPath(), path.string());
    // Read back while the writer still holds the file: nothing waits in a buffer.
    EXPECT_EQ(Contents(path), "2026-12-14 12:00:00.000  正在打开串口...\n");
    ASSERT_TRUE(writer.Write(day + std::chrono::milliseconds(1), "TRACE:one"));
    EXPECT_EQ(Contents(path),
              "2026-12-14 12:00:00.000  正在打开串口...\n2026-12-14 12:00:00.001  TRACE:one\n");
    EXPECT_EQ(writer.LinesWritten(), 2U);
}

TEST_F(LogFileTest, ANewFileEachDayAndPastTheSizeAndTodaysFileIsContinued) {
    // The stamp is 23 bytes, then two spaces, ten digits and a line feed: 36 bytes. Three lines
    // make 108, exactly the limit, and still share a file; the fourth opens part 2.
    const std::string line = LogFileLine(LocalNoon(2026, 12, 14), "0123456789");
    const std::uint64_t maxBytes = line.size() * 3;  // three lines a file
    {
        LogFileWriter writer(m_folder.string(), "korvan", maxBytes);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(writer.Write(LocalNoon(2026, 12, 14), "0123456789"));
        }
        EXPECT_EQ(writer.CurrentPath(), (m_folder / "korvan-20261214-2.log").string());
        // A new day starts again at its first part, so the name has no suffix although the day
        // before had reached part 2.
        ASSERT_TRUE(writer.Write(LocalNoon(2026, 12, 15), "next day"));
        EXPECT_EQ(writer.CurrentPath(), (m_folder / "korvan-20261215.log").string());
    }
    EXPECT_EQ(Contents(m_folder / "korvan-20261214.log"), line + line + line);
    EXPECT_EQ(Contents(m_folder / "korvan-20261214-2.log"), line);

    // A later run on the same day goes on in the part that still has room.
    LogFileWriter again(m_folder.string(), "korvan", maxBytes);
    // Part 2 holds 36 of 108 bytes, so the new writer must find it and append there, neither
    // starting part 3 nor going back to the full first part.
    ASSERT_TRUE(again.Write(LocalNoon(2026, 12, 14), "0123456789"));
    EXPECT_EQ(again.CurrentPath(), (m_folder / "korvan-20261214-2.log").string());
    EXPECT_EQ(Contents(m_folder / "korvan-20261214-2.log"), line + line);
}

TEST_F(LogFileTest, AFolderThatCannotBeWrittenSaysWhy) {
    fs::create_directories(m_folder);
    const fs::path blocker = m_folder / "not-a-folder";
    // A plain file stands where a parent folder is needed, so the log folder cannot be made. The
    // temporary stream closes at the end of the statement.
    std::ofstream(blocker) << "x";
    LogFileWriter writer((blocker / "logs").string());
    EXPECT_FALSE(writer.Write(LocalNoon(2026, 12, 14), "lost"));
    EXPECT_NE(writer.LastError().find("not-a-folder"), std::string::npos) << writer.LastError();
    EXPECT_TRUE(writer.CurrentPath().empty());
    EXPECT_EQ(writer.LinesWritten(), 0U);
}

TEST_F(LogFileTest, RestartsOnADayGoOnInItsLastPartAndNoPartGrowsPastItsSize) {
    // Lines of many lengths, so that an earlier part always has room for a short one.
    constexpr std::uint64_t kMax = 120;
    const auto day = LocalNoon(2026, 12, 14);
    std::vector<std::string> written;
    // Counts on across the runs, so each message is different and a line out of place after a
    // restart shows.
    int next = 0;
    for (int run = 0; run < 4; ++run) {
        LogFileWriter writer(m_folder.string(), "korvan", kMax);
        for (int i = 0; i < 7; ++i, ++next) {
            // At most two digits and 79 x's give 25 + 2 + 79 + 1 = 107 bytes, under the limit of
            // 120. No line needs a part of its own, which would break the size check below.
            const std::string message = std::to_string(next) + std::string((next * 37) % 80, 'x');
            ASSERT_TRUE(writer.Write(day, message)) << writer.LastError();
            written.push_back(LogFileLine(day, message));
        }
    }
    // Reading the parts in order gives every line once, in the order written.
    std::string all;
    int parts = 0;
    // Stops at the first missing part, so a gap in the numbering shows as missing text in the
    // comparison.
    for (int part = 1; fs::exists(m_folder / LogFileName("korvan", "20261214", part)); ++part) {
        const std::string text = Contents(m_folder / LogFileName("korvan", "20261214", part));
        EXPECT_LE(text.size(), kMax) << "part " << part;
        EXPECT_TRUE(text.ends_with('\n')) << "part " << part;
        all += text;
        ++parts;
    }
    std::string expected;
    for (const std::string& line : written) {
        expected += line;
    }
    EXPECT_EQ(all, expected);
    // One part for each of the four runs would give four; more than that shows that parts also
    // changed by size.
    EXPECT_GT(parts, 4);
}

TEST_F(LogFileTest, ALineLongerThanAPartGetsAPartOfItsOwn) {
    // Both short lines are 31 bytes and fit the limit of 40, while the long one is 126. It is
    // written whole rather than split or refused, and the line after it starts part 3 because part
    // 2 is already past the limit.
    LogFileWriter writer(m_folder.string(), "korvan", 40);
    const auto day = LocalNoon(2026, 12, 14);
    ASSERT_TRUE(writer.Write(day, "short"));
    ASSERT_TRUE(writer.Write(day, std::string(100, 'y')));
    ASSERT_TRUE(writer.Write(day, "after"));
    EXPECT_EQ(Contents(m_folder / "korvan-20261214.log"), LogFileLine(day, "short"));
    EXPECT_EQ(Contents(m_folder / "korvan-20261214-2.log"),
              LogFileLine(day, std::string(100, 'y')));
    EXPECT_EQ(Contents(m_folder / "korvan-20261214-3.log"), LogFileLine(day, "after"));
}

TEST_F(LogFileTest, ARemovedFolderIsSaidOnceRetriedAfterAPeriodAndTheLossCounted) {
    using namespace std::chrono_literals;
    const auto day = LocalNoon(2026, 12, 14);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    LogFileWriter writer(m_folder.string(), "korvan", LogFileWriter::DEFAULT_MAX_BYTES, 3s);
    ASSERT_TRUE(writer.Write(day, "before", now));
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);

    // Removed, or unmounted, under the writer. Windows refuses to remove a folder whose file
    // is open; there the same failure comes from a drive that goes away.
    std::error_code removed;
    fs::remove_all(m_folder, removed);
    if (removed) {
        GTEST_SKIP() << "a folder with an open file cannot be removed here: " << removed.message();
    }
    // On POSIX systems a file that is open can still be written after its removal, and the bytes
    // are lost without an error. The failure expected here means the writer has to notice that its
    // file is gone from the path.
    EXPECT_FALSE(writer.Write(day, "lost 1", now));
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Failed);
    EXPECT_NE(writer.LastError().find("korvan-20261214.log"), std::string::npos)
        << writer.LastError();
    // Not made again by the writer: that would be a folder of its own under the mount point.
    EXPECT_FALSE(fs::exists(m_folder));
    // These three come 0.5, 1 and 1.5 s after the failure, inside the 3 s period.
    for (int i = 2; i <= 4; ++i) {
        now += 500ms;
        EXPECT_FALSE(writer.Write(day, "lost " + std::to_string(i), now));
        EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);  // said once
    }
    now += 3s;
    EXPECT_FALSE(writer.Write(day, "lost 5", now));  // tried again, still failing: quiet
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);

    fs::create_directories(m_folder);
    now += 1s;
    EXPECT_FALSE(writer.Write(day, "lost 6", now));  // the retry period has not passed
    now += 3s;
    ASSERT_TRUE(writer.Write(day, "back", now)) << writer.LastError();
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Recovered);
    // The lines lost 1 to lost 6 are counted whether or not a try was made for them. None is
    // written afterwards, so the new file holds only the line that got through.
    EXPECT_EQ(writer.LostLines(), 6U);
    EXPECT_EQ(Contents(m_folder / "korvan-20261214.log"), LogFileLine(day, "back"));
    ASSERT_TRUE(writer.Write(day, "on", now));
    // The event belongs to the latest write alone; the next good write sets it back to None, so a
    // caller must read it after each call.
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);
}

TEST_F(LogFileTest, AFullDiskIsAFailureWithTheSystemsReason) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    LogFileWriter writer = LogFileWriter::SingleFile("/dev/full");
    // /dev/full opens like any file and refuses only the writing, so the failure has to come from
    // the write itself. SingleFile uses the path as given, with no day or part in the name.
    ASSERT_TRUE(writer.OpenNow());
    EXPECT_FALSE(writer.Write(LocalNoon(2026, 12, 14), "nowhere"));
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Failed);
    EXPECT_NE(writer.LastError().find("/dev/full: "), std::string::npos) << writer.LastError();
    EXPECT_NE(writer.LastError().find(std::strerror(ENOSPC)), std::string::npos)
        << writer.LastError();
}

TEST_F(LogFileTest, AHalfLineLeftByAFullDiskIsEndedBeforeTheNextLine) {
    fs::create_directories(m_folder);
    const fs::path path = m_folder / "capture.log";
    // A line without its line feed, as an earlier run may have left it.
    std::ofstream(path, std::ios::binary) << "2026-12-14 12:00:00.000  TRA";
    LogFileWriter writer = LogFileWriter::SingleFile(path.string());
    const auto day = LocalNoon(2026, 12, 14);
    ASSERT_TRUE(writer.Write(day, "whole"));
    // The half line is kept and only gets a line feed; without it the new stamp would run on
    // directly after TRA.
    EXPECT_EQ(Contents(path), "2026-12-14 12:00:00.000  TRA\n" + LogFileLine(day, "whole"));
}

// Every file of the folder by name, with its bytes.
std::map<std::string, std::string> FolderContents(const fs::path& folder) {
    // The map sorts by name, so two folders compare equal whatever order the directory is read in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = Contents(entry.path());
    }
    return files;
}

TEST_F(LogFileTest, ABatchGoesWhereItsLinesWouldGoOneByOne) {
    // Short and long lines over a part's size, one longer than a part, and a change of day.
    constexpr std::uint64_t kMax = 150;
    std::vector<LogRecord> records;
    for (int i = 0; i < 12; ++i) {
        records.push_back(
            {LocalNoon(2026, 12, 14, i), std::to_string(i) + std::string(i * 9, 'x')});
    }
    records.push_back({LocalNoon(2026, 12, 14, 20), std::string(200, 'y')});
    records.push_back({LocalNoon(2026, 12, 14, 21), "after the long one"});
    records.push_back({LocalNoon(2026, 12, 15), "next day"});
    records.push_back({LocalNoon(2026, 12, 15, 1), "next day again"});

    // The files written line by line are the reference; the batch must give the same names with
    // the same bytes.
    const fs::path oneByOne = m_folder / "one-by-one";
    LogFileWriter single(oneByOne.string(), "korvan", kMax);
    for (const LogRecord& record : records) {
        ASSERT_TRUE(single.Write(record.t, record.utf8Message)) << single.LastError();
    }
    const fs::path batched = m_folder / "batched";
    LogFileWriter batch(batched.string(), "korvan", kMax);
    // With no failure to report, a single call goes through every change of part and day and takes
    // all the records.
    EXPECT_EQ(batch.WriteLines(records), records.size());
    EXPECT_EQ(batch.LastEvent(), LogFileEvent::None);
    EXPECT_EQ(batch.LinesWritten(), records.size());
    EXPECT_EQ(batch.CurrentPath(), (batched / "korvan-20261215.log").string());

    const auto expected = FolderContents(oneByOne);
    EXPECT_GT(expected.size(), 4U);
    EXPECT_EQ(FolderContents(batched), expected);
}

TEST_F(LogFileTest, ABatchStopsAfterTheWriteThatRecoveredSoThatItIsSaidInPlace) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    LogFileWriter writer(m_folder.string(), "korvan", LogFileWriter::DEFAULT_MAX_BYTES, 3s);
    ASSERT_TRUE(writer.Write(LocalNoon(2026, 12, 14), "before", now));
    std::error_code removed;
    fs::remove_all(m_folder, removed);
    if (removed) {
        GTEST_SKIP() << "a folder with an open file cannot be removed here: " << removed.message();
    }
    const std::vector<LogRecord> lost{{LocalNoon(2026, 12, 14, 1), "lost 1"},
                                      {LocalNoon(2026, 12, 14, 2), "lost 2"}};
    // Both records count as taken although neither was saved, so a caller that goes on from the
    // result does not offer lost lines again.
    EXPECT_EQ(writer.WriteLines(lost, now), 2U);
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Failed);
    // The same two records passed again count as two more losses, which makes the four checked
    // below.
    EXPECT_EQ(writer.WriteLines(lost, now + 1s), 2U);  // within the retry period: quiet
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);

    fs::create_directories(m_folder);
    now += 5s;
    const std::vector<LogRecord> back{{LocalNoon(2026, 12, 14, 3), "back"},
                                      {LocalNoon(2026, 12, 14, 4), "back too"},
                                      {LocalNoon(2026, 12, 15), "next day"}};
    // The first write (the day's lines) recovered: the batch stops there.
    EXPECT_EQ(writer.WriteLines(back, now), 2U);
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::Recovered);
    EXPECT_EQ(writer.LostLines(), 4U);
    // The caller goes on from the returned count: 2 of 3 were taken, so the rest starts at index
    // 2. Had the batch run on into the next day, that later write would have put None in place of
    // Recovered before the caller could read it.
    EXPECT_EQ(writer.WriteLines(std::span(back).subspan(2), now), 1U);
    EXPECT_EQ(writer.LastEvent(), LogFileEvent::None);
    EXPECT_EQ(Contents(m_folder / "korvan-20261214.log"),
              LogFileLine(back[0].t, "back") + LogFileLine(back[1].t, "back too"));
    EXPECT_EQ(Contents(m_folder / "korvan-20261215.log"), LogFileLine(back[2].t, "next day"));
}
