/*
 * Runs WriteFileAtomically against a real temporary folder and checks what ends up on disk. The
 * fixture gives each test a folder of its own and removes it afterwards; tests read the target
 * back as raw bytes, and most also list the folder to prove that no temporary stayed behind. The
 * cases run from creating and replacing a file, through failures that must leave the old state
 * intact, to two threads replacing one file while the test thread reads it.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string; the name it picked is read back from there.
        std::string pattern = (fs::temp_directory_path() / "korvan-atomic-XXXXXX").string();
        // A fatal failure in SetUp keeps the test body from running, so no test builds paths on an
        // empty folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Everything in the folder but the named files: temporaries left behind.
    std::vector<std::string> Others(std::initializer_list<std::string> expected) const {
        std::vector<std::string> others;
        // Looks at the top level only, in no particular order. With an empty list every entry
        // counts as a leftover.
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
                others.push_back(name);
            }
        }
        return others;
    }

    fs::path folder;
};

TEST_F(AtomicFileTest, WritesANewFileUnderAChineseName) {
    const fs::path path = folder / "参数.json";
    std::string why;
    ASSERT_TRUE(WriteFileAtomically(path.string(), "{\"a\": 1}\n", &why)) << why;
    EXPECT_EQ(Read(path), "{\"a\": 1}\n");
    EXPECT_TRUE(Others({"参数.json"}).empty());
}

TEST_F(AtomicFileTest, ANewFileIsTheOwnersOnly) {
    const fs::path path = folder / "unit.json";
    ASSERT_TRUE(WriteFileAtomically(path.string(), "{}"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, ReplacesAnOldFileAndKeepsItsPermissions) {
    const fs::path path = folder / "unit.json";
    // Much longer than the three bytes that follow, so an overwrite that kept the old tail would
    // show in the comparison.
    ASSERT_TRUE(WriteFileAtomically(path.string(), std::string(5000, 'o')));
    // Differs from the 0600 a new file gets, so a replacement that reset the mode would be
    // noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileAtomically(path.string(), "new"));
    EXPECT_EQ(Read(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(Others({"unit.json"}).empty());
}

TEST_F(AtomicFileTest, AFolderThatDoesNotExistIsReportedAndNothingIsCreated) {
    const fs::path path = folder / "missing" / "unit.json";
    std::string why;
    EXPECT_FALSE(WriteFileAtomically(path.string(), "x", &why));
    EXPECT_NE(why.find("missing"), std::string::npos) << why;
    EXPECT_TRUE(Others({}).empty());
}

TEST_F(AtomicFileTest, ATargetThatCannotBeReplacedStaysAsItWas) {
    // A folder in the target's place: the rename fails after the temporary was written.
    const fs::path path = folder / "unit.json";
    fs::create_directory(path);
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // write is tried.
    std::ofstream(path / "inside") << "kept";
    std::string why;
    EXPECT_FALSE(WriteFileAtomically(path.string(), "x", &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(Read(path / "inside"), "kept");
    EXPECT_TRUE(Others({"unit.json"}).empty());
}

// A full disk, as the file-size limit makes it: the write fails half-way, and the old file
// is still whole.
TEST_F(AtomicFileTest, AWriteThatRunsOutOfRoomLeavesTheOldFileWhole) {
    const fs::path path = folder / "unit.json";
    const std::string old = "{\"old\": true}\n";
    ASSERT_TRUE(WriteFileAtomically(path.string(), old));

    // The size limit holds for a whole process, so a child takes it and the test runner stays
    // unrestricted. The child reports back through its exit status alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string why;
        const bool written = WriteFileAtomically(path.string(), std::string(10000, 'n'), &why);
        ::_exit(written ? 1 : why.empty() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child; its exit status would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write claimed success; 2: no reason given";
    EXPECT_EQ(Read(path), old);
    EXPECT_TRUE(Others({"unit.json"}).empty());
}

// A reader never sees anything but one whole version, while two writers replace the file.
TEST_F(AtomicFileTest, AReaderSeesOnlyWholeVersions) {
    const fs::path path = folder / "unit.json";
    // The versions differ in letter and in length, so a mixture and a cut-off version are both
    // recognised.
    const std::string a(3000, 'a');
    const std::string b(7000, 'b');
    ASSERT_TRUE(WriteFileAtomically(path.string(), a));
    std::atomic<int> writersLeft{2};
    std::atomic<int> failures{0};
    const auto writer = [&](const std::string& content) {
        for (int i = 0; i < 40; ++i) {
            if (!WriteFileAtomically(path.string(), content)) {
                ++failures;
            }
        }
        --writersLeft;
    };
    std::thread first(writer, a);
    std::thread second(writer, b);
    int reads = 0;
    std::size_t torn = 0;  // size of the first read that was neither version
    // The second condition forces at least one read even if both writers finish before the loop
    // starts.
    while (writersLeft > 0 || reads == 0) {
        const std::string seen = Read(path);
        if (seen != a && seen != b && torn == 0) {
            // Kept one too high so that an empty read still counts: size 0 is stored as 1, while 0
            // means nothing torn was seen. The message below takes the one off again.
            torn = seen.size() + 1;
        }
        ++reads;
    }
    first.join();
    second.join();
    EXPECT_EQ(torn, 0u) << "read " << torn - 1 << " bytes";
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(Others({"unit.json"}).empty());
}

}  // namespace
