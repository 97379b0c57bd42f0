// korvan-cli listen as a script sees it: its JSON lines whole when a signal ends a run whose
// reader stalls, its end when its reader goes, and its record's rows kept when the record's
// folder goes or its disk fills.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/file_size_limit.h"
#include "cli_process.h"
#include "listening_port.h"
#include "unit_folder_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCli[] = KORVAN_CLI_PATH;

class ListenOutputTest : public UnitFolderTest {
protected:
    ListenOutputTest() : UnitFolderTest("korvan-listen-output") {}

    // Starts listen on a free loopback port; the port, or 0.
    static int StartListen(CliProcess& listen, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!listen.Start(kCli, args, {{"LC_ALL", "C.UTF-8"}})) {
            return 0;
        }
        return ListeningPort(listen);
    }

    // A peer that connects, says a few bytes and leaves.
    static bool Visit(int port, const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return ok;
    }

    // How many times text holds needle.
    static std::size_t Count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// RFC 4180 rows: quoted fields, doubled quotation marks, CRLF between rows.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::exchange(field, {}));
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::exchange(field, {}));
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.empty() || !rows.back().empty()) {
        rows.back().push_back(field);
    } else {
        rows.pop_back();
    }
    return rows;
}

}  // namespace

TEST_F(ListenOutputTest, ASignalWhileTheReaderStallsLeavesOnlyWholeJsonLines) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        CliProcess listen;
        const int port = StartListen(listen, {"--json"});
        ASSERT_GT(port, 0) << listen.Error();
        ASSERT_GT(::fcntl(listen.OutputFd(), F_SETPIPE_SZ, 4096), 0);
        // Peers come one after another, each once the program has shown the last, until the
        // pipe is half full: peers faster than the program (a slow, instrumented build) would
        // pile up in the backlog instead, until connecting itself waits.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int waiting = 0;
        for (int visits = 0; waiting < 2048; ++visits) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the pipe never filled: " << waiting << " bytes after " << visits << " peers";
            ASSERT_TRUE(Visit(port, "HELLO " + std::to_string(visits) + "\r\n"));
            const int before = waiting;
            const auto shown = std::chrono::steady_clock::now() + 2s;
            do {
                std::this_thread::sleep_for(5ms);
                ASSERT_EQ(::ioctl(listen.OutputFd(), FIONREAD, &waiting), 0);
            } while (waiting == before && std::chrono::steady_clock::now() < shown);
        }
        // Then a burst: a tick's lines larger than the room left, and larger than the pipe.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(Visit(port, "MORE\r\n"));
        }
        // The program is stuck in its write when nothing more arrives for a second.
        auto quietSince = std::chrono::steady_clock::now();
        for (int last = waiting; std::chrono::steady_clock::now() - quietSince < 1s;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe never stalled";
            std::this_thread::sleep_for(10ms);
            ASSERT_EQ(::ioctl(listen.OutputFd(), FIONREAD, &waiting), 0);
            if (waiting != last) {
                last = waiting;
                quietSince = std::chrono::steady_clock::now();
            }
        }
        listen.Signal(signal);
        EXPECT_EQ(listen.Wait(30s), 0) << listen.Error();
        const std::string out = listen.Output();
        ASSERT_TRUE(out.ends_with("}\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::unique_ptr<cJSON, decltype(&cJSON_Delete)> event(cJSON_Parse(line.c_str()),
                                                                  cJSON_Delete);
            ASSERT_TRUE(event != nullptr && cJSON_IsObject(event.get())) << line;
        }
        // What waited in the program at the signal came out too, after what the pipe held.
        EXPECT_GT(out.size(), static_cast<std::size_t>(waiting));
    }
}

TEST_F(ListenOutputTest, RowsTheRecordCannotTakeArePrintedInFullAtTheEnd) {
    fs::create_directories(m_folder / "share");
    const std::string recordPath = (m_folder / "share" / "units.csv").string();
    CliProcess listen;
    const int port = StartListen(listen, {"--json", "--record", recordPath});
    ASSERT_GT(port, 0) << listen.Error();
    fs::remove_all(m_folder / "share");  // the share goes while units come and go
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Visit(port, "HELLO\r\n"));
    }
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
            std::size_t left = 0;
            for (std::size_t at = 0;
                 (at = listen.Output().find("\"event\":\"disconnected\"", at)) != std::string::npos;
                 ++at) {
                ++left;
            }
            return left >= 3;
        },
        20s))
        << listen.Output();
    ASSERT_TRUE(listen.WaitForError("tried again", 10s)) << listen.Error();
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(20s), 3) << listen.Error();
    const std::string err = listen.Error();
    EXPECT_EQ(err.find("tried again"), err.rfind("tried again")) << err;  // said once
    EXPECT_NE(err.find("could not be written to the record"), std::string::npos) << err;
    EXPECT_NE(err.find("time,peer,serial_number,"), std::string::npos) << err;
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = err.find(",127.0.0.1:", at)) != std::string::npos; ++at) {
        ++rows;
    }
    EXPECT_EQ(rows, 3U) << err;
}

// `listen --json | head -n 1`: once the reader has gone, listen ends at the next line it
// cannot write, with a status of its own, and its record holds every connection.
TEST_F(ListenOutputTest, AnOutputWhoseReaderWentEndsListenWithTheRecordWritten) {
    const std::string recordPath = (m_folder / "units.csv").string();
    CliProcess listen;
    const int port = StartListen(listen, {"--json", "--record", recordPath});
    ASSERT_GT(port, 0) << listen.Error();
    ASSERT_TRUE(Visit(port, "HELLO\r\n"));
    ASSERT_TRUE(listen.WaitForOutput("\"event\":\"disconnected\"", 10s)) << listen.Output();
    listen.CloseOutput();
    ASSERT_TRUE(Visit(port, "AGAIN\r\n"));  // something to say to nobody
    EXPECT_EQ(listen.Wait(20s), 11) << listen.Error();
    EXPECT_NE(listen.Error().find("standard output can no longer be written"), std::string::npos)
        << listen.Error();
    const auto rows = CsvRows(ReadFile(recordPath));
    ASSERT_EQ(rows.size(), 3U) << ReadFile(recordPath);  // the header and both visits
}

// A record whose disk fills, then is freed while listen runs: the row that did not fit is
// taken back, not left cut in half before the row written after it.
TEST_F(ListenOutputTest, ARecordRowThatFindsTheDiskFullGoesInWholeOnceThereIsRoom) {
    const std::string recordPath = (m_folder / "units.csv").string();
    CliProcess listen;
    int port = 0;
    {
        // Room for the header listen writes at start and part of a row.
        FileSizeLimit full(200);
        ASSERT_TRUE(full.Set());
        port = StartListen(listen, {"--json", "--record", recordPath});
    }
    ASSERT_GT(port, 0) << listen.Error();
    ASSERT_TRUE(Visit(port, "HELLO\r\n"));
    ASSERT_TRUE(listen.WaitForError("tried again", 10s)) << listen.Error();
    ASSERT_TRUE(LiftFileSizeLimit(listen.Pid()));
    ASSERT_TRUE(Visit(port, "AGAIN\r\n"));
    ASSERT_TRUE(listen.WaitForError("written again", 10s)) << listen.Error();
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(20s), 0) << listen.Error();

    const std::string text = ReadFile(recordPath);
    const auto rows = CsvRows(text);
    ASSERT_EQ(rows.size(), 3U) << text;  // the header and both visits
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), rows[0].size()) << text;
        EXPECT_TRUE(std::regex_match(rows[r][0], time)) << text;
        EXPECT_TRUE(rows[r][1].starts_with("127.0.0.1:")) << text;
    }
    EXPECT_EQ(Count(listen.Error(), "tried again"), 1U) << listen.Error();
}
