#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class CliCommand { Help, Version, Ports, Read, Write, Provision, Monitor, Listen };

struct CliOptions {
    CliCommand command = CliCommand::Help;
    std::vector<std::string> ports;
    std::string parameterFile;  // write, provision
    std::string outputFile;     // read: empty for standard output
    std::string recordFile;     // provision: empty for none
    std::string logFile;        // monitor: empty for none
    std::int32_t baudRate = 115200;
    bool json = false;      // ports, monitor
    bool handshake = true;  // monitor: ask for the report once
    bool verify = true;     // write, provision
    bool verbose = false;   // the session's own log lines too
    // listen: the endpoints are in ports ([ADDRESS:]PORT each)
    std::string expectFile;       // the parameter file the units were written with
    bool udp = false;             // units set to datagrams
    std::size_t maxUnits = 1024;  // connections at once; more are refused
};

struct ParsedCommandLine {
    CliOptions options;
    std::string error;  // one line; empty when the arguments are good
};

// Options may come anywhere after the command, as "--name value" or "--name=value"; "--"
// ends them.
[[nodiscard]] ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args);

[[nodiscard]] std::string UsageText();
[[nodiscard]] std::string HelpText();
