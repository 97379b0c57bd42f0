/*
 * Drives PendingRecord inside the test's own process, on real files. Writes are made to fail by
 * deleting the record's folder or by limiting file size, and time is passed in by hand where
 * retries matter, so nothing sleeps. What the record announces is collected in m_said, and rows it
 * gives up on go to a temporary file in place of standard error. Between them, the record file,
 * the waiting rows and that temporary file must account for the rows added.
 */
#include "cli/pending_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps each CRLF as written. A missing file reads as an empty string, just like an
// empty one.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Flushing and rewinding are needed before reading a stream that was just written. The stream is
// left open at its end and still belongs to the caller.
std::string Contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

const std::string kHeader = "time,port,serial_number\r\n";

class PendingRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvan-record-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // One level below the root, so a test can delete and recreate it while the root remains
        // for the cleanup.
        m_folder = m_root / "share";
        fs::create_directories(m_folder);
        m_spill.reset(std::tmpfile());
        ASSERT_NE(m_spill, nullptr);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The returned record holds this fixture's address and a plain pointer to the spill file, so
    // it must not outlive the test body. The 2s is the retry period that the times in the tests
    // are chosen around.
    PendingRecord Record(std::size_t maxBytes = PendingRecord::DEFAULT_MAX_WAITING_BYTES) {
        return PendingRecord((m_folder / "rec.csv").string(), kHeader,
                             [this](const std::string& text) { m_said.push_back(text); }, maxBytes,
                             2s, m_spill.get());
    }

    fs::path m_root;
    fs::path m_folder;
    std::vector<std::string> m_said;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> m_spill{nullptr, &std::fclose};
};

}  // namespace

TEST_F(PendingRecordTest, RowsWaitForTheirFileAndGoInInOrderWhenItIsBack) {
    auto now = PendingRecord::Clock::time_point{} + 1h;
    PendingRecord record = Record();
    record.Add("1,a,x\r\n", now);
    fs::remove_all(m_folder);  // the share went
    record.Add("2,b,\"two\r\nlines\"\r\n", now);
    // Counting from the first failure, this row comes at 0.5 s, the retry that is too early at 1
    // s, and the one that succeeds at 3 s, past the period of 2 s.
    record.Add("3,c,z\r\n", now += 500ms);
    ASSERT_EQ(m_said.size(), 1U);  // said once
    EXPECT_NE(m_said[0].find("rec.csv"), std::string::npos) << m_said[0];
    EXPECT_NE(m_said[0].find("tried again"), std::string::npos) << m_said[0];

    fs::create_directories(m_folder);
    record.Retry(now += 500ms);  // before the retry period: not yet
    EXPECT_FALSE(fs::exists(m_folder / "rec.csv"));
    record.Retry(now += 2s);
    // Row 1 had been written and went with the deleted folder, so it is not repeated; the new file
    // gets the header again and then the rows that waited.
    EXPECT_EQ(Contents(m_folder / "rec.csv"), kHeader + "2,b,\"two\r\nlines\"\r\n3,c,z\r\n");
    ASSERT_EQ(m_said.size(), 2U);
    EXPECT_NE(m_said[1].find("written again"), std::string::npos) << m_said[1];
    record.Add("4,d,w\r\n", now);
    EXPECT_TRUE(record.Finish());
    EXPECT_EQ(Contents(m_spill.get()), "");
}

TEST_F(PendingRecordTest, WhatNeverReachedTheFileIsPrintedInFullAtTheEnd) {
    PendingRecord record = Record();
    fs::remove_all(m_folder);
    record.Add("1,a,\"two\r\nlines\"\r\n");
    record.Add("2,b,y\r\n");
    EXPECT_FALSE(record.Finish());
    const std::string spilled = Contents(m_spill.get());
    // Compares only the end, because a message precedes the header and the rows.
    EXPECT_TRUE(spilled.ends_with(kHeader + "1,a,\"two\r\nlines\"\r\n2,b,y\r\n")) << spilled;
    EXPECT_NE(spilled.find("could not be written"), std::string::npos) << spilled;
}

TEST_F(PendingRecordTest, WaitingRowsAreBoundedAndTheOldestGoToStandardErrorWhole) {
    PendingRecord record = Record(20);
    fs::remove_all(m_folder);
    std::string all;
    for (int i = 0; i < 10; ++i) {
        // Each row is 15 bytes, so two would need 30 and only one fits under the limit of 20: each
        // further row pushes out the one before it. The line break inside the quotes would expose
        // a row cut at a newline.
        const std::string row = std::to_string(i) + ",port,\"a\r\nb\"\r\n";
        record.Add(row);
        all += row;
        EXPECT_LE(record.Waiting().size(), 20U);
    }
    EXPECT_FALSE(record.Finish());
    // Every row once, in order, each whole, the columns named once.
    std::string spilled = Contents(m_spill.get());
    std::string rows;
    std::size_t at = 0;
    // Removes the program's own messages, each from its prefix to the end of its line, leaving
    // just the header and rows. Searching from the start again works because the match was erased.
    while ((at = spilled.find("korvan-cli: ")) != std::string::npos) {
        const std::size_t end = spilled.find('\n', at);
        spilled.erase(at, end - at + 1);
    }
    ASSERT_TRUE(spilled.starts_with(kHeader)) << spilled;
    // Equality also rules out a second header, a lost row and a repeated one.
    EXPECT_EQ(spilled.substr(kHeader.size()), all);
}

// A full disk that takes part of the rows: the file is left as it was, the rows wait, and
// once there is room they go in once each, whole, after the rows before them.
TEST_F(PendingRecordTest, RowsCutShortByAFullDiskGoInWholeOnceThereIsRoom) {
    auto now = PendingRecord::Clock::time_point{} + 1h;
    PendingRecord record = Record();
    const std::string first = "2026-12-15T02:31:50+00:00,127.0.0.1:52803,x\r\n";
    const std::string second = "2026-12-15T02:31:51+00:00,127.0.0.1:52804,y\r\n";
    const std::string third = "2026-12-15T02:31:52+00:00,127.0.0.1:52805,z\r\n";
    record.Add(first, now);
    const fs::path path = m_folder / "rec.csv";
    ASSERT_EQ(Contents(path), kHeader + first);
    {
        // The header is 25 bytes and each row 45, so the limit is 25 + 45 + 22 = 92: the second
        // row can be written only up to its 22nd byte.
        FileSizeLimit full(kHeader.size() + first.size() + second.size() / 2);
        ASSERT_TRUE(full.Set());
        record.Add(second, now);
        record.Add(third, now += 3s);  // tried again: still no room
        // Back to 70 bytes after both failed attempts, with no piece of the second row left
        // behind.
        EXPECT_EQ(Contents(path), kHeader + first);
        EXPECT_EQ(record.Waiting(), second + third);
    }
    record.Retry(now += 3s);
    EXPECT_EQ(Contents(path), kHeader + first + second + third);
    // Two attempts failed but the trouble was announced once; the other message reports the
    // recovery.
    ASSERT_EQ(m_said.size(), 2U);
    EXPECT_NE(m_said[1].find("written again"), std::string::npos) << m_said[1];
    EXPECT_TRUE(record.Finish());
}
