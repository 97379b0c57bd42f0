#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint64_t DEFAULT_SEED = 1;

struct SimOptions {
    std::string linkPath;    // symlink to the pseudo-terminal, removed on exit
    std::string devicePath;  // serve this serial device instead of a pseudo-terminal
    int baud = 115200;
    int lineRate = 0;        // paces the line at this rate; 0: the rate the client set
    bool instant = false;    // no pacing: bytes go out as fast as the line takes them
    int unitRate = 0;        // the unit's own rate; 0: whatever rate the line runs at
    int answerDelayMs = 0;   // the unit thinks this long before it answers a handshake
    int answerSpreadMs = 0;  // ... plus up to this much more, drawn from the seed
    int restartMs = 2000;
    int traceMs = 0;  // 0: no periodic trace
    std::string statePath;
    std::string encoding;  // empty: the locale's
    bool silent = false;
    int answerAfter = 1;
    int switchOnAfterMs =
        0;  // the unit is off, deaf and mute, until this long after the first byte
    int noiseBytes = 0;
    double badCrcRate = 0.0;
    bool split = false;
    bool oversize = false;
    bool notJson = false;
    bool noAck = false;
    std::vector<std::string> keepOnSave;   // keys whose old value survives a save
    std::vector<std::string> alterOnSave;  // keys stored as another value than sent
    std::uint64_t seed = DEFAULT_SEED;
    bool verbose = false;
    bool help = false;
    // The network side: off unless asked for; loopback servers only unless allowRemote.
    bool network = false;
    bool allowRemote = false;
    std::string imsi;  // empty: the simulator's own SIM card
    std::string ccid;
    int inputToggleMs = 0;  // 0: the input changes only on SIGUSR1
};

struct ParsedOptions {
    SimOptions options;
    std::string error;  // one line; empty when the arguments are good
};

// Accepts "--name value" and "--name=value"; the first bad argument ends the parse.
[[nodiscard]] ParsedOptions ParseOptions(const std::vector<std::string_view>& args);

[[nodiscard]] std::string HelpText();
