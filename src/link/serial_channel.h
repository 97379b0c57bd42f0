#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/serial_device.h"

// The one serial port of the process, read by a reader thread of its own. Every function
// here is called on the window's thread; the reader only posts serial events.

// Stores the port and rate, then starts the reader, which opens the port and feeds every
// read to the frame decoder. Returns at once.
void StartSerialReader(const std::u16string& portName, std::int32_t baudRate);

// Ends the reader (within about 100 ms) and closes the port. Safe when none runs.
void StopSerialReader();

// Writes the whole block while a port is open; silent about failure, nothing when closed.
void WriteSerial(const void* bytes, std::size_t count);

// Why the last open failed, for the line after "串口打开失败！". Valid once
// SERIAL_EVENT_OPEN_FAILED has been posted for that open.
[[nodiscard]] SerialOpenError LastSerialOpenError();

// Kept only to compare, in benchmarks, against a reader that sleeps 100 ms after every read
// instead of waiting for input (the old design). Off by default; takes effect at the
// reader's next pass.
void SetSerialReaderFixedSleep(bool on);
