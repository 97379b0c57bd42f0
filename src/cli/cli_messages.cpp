/*
 * Turns the outcomes of opening a port, losing it, converting texts and reading a parameter file
 * into the sentences a command-line user sees. The functions hold no state and print nothing; they
 * return UTF-8 text that says what went wrong and, in many cases, what to do next. Wording is
 * chosen by switching on an error value, with general text after the switch for port errors that
 * have no case of their own. The active character set and the port's owning group are looked up
 * when the message is built, so build it before either can change.
 */
#include "cli/cli_messages.h"

#include "platform/code_page.h"
#include "platform/device_access.h"
#include "platform/utf8_text.h"

namespace {

// Compares keys exactly, one by one. The pointer still belongs to the catalogue, so it must not
// outlive it; an unknown key gives null, which Choices has to allow for.
const CSettingItem* FindItem(const SettingCatalogue& items, std::string_view key) {
    for (const auto& item : items) {
        if (key == item->key) {
            return item.get();
        }
    }
    return nullptr;
}

// The choices of a parameter as a file writes them: numbers, with an index's option beside it.
std::string Choices(const SettingCatalogue& items, std::string key) {
    // A label key is a parameter's key with the suffix added, and its choices are the option texts
    // themselves. The key is taken by value so that it can be cut down to the parameter's own key
    // here.
    if (key.ends_with(PARAMETER_FILE_LABEL_SUFFIX)) {
        // sizeof counts the literal's terminating NUL, hence the minus one: a six-character suffix
        // has size 7 and six characters go. ends_with has already shown the key to be long enough.
        key.resize(key.size() - (sizeof PARAMETER_FILE_LABEL_SUFFIX - 1));
        const CSettingItem* item = FindItem(items, key);
        std::string joined;
        // The null test sits in the loop condition, so an unknown key gives an empty list.
        for (std::size_t i = 0; item != nullptr && i < item->options.size(); ++i) {
            // The opening quotation mark comes with the separator: options A and B add "A" and
            // then , "B".
            joined += (i > 0 ? ", \"" : "\"") + Utf16ToUtf8(item->options[i]) + "\"";
        }
        return joined;
    }
    const CSettingItem* item = FindItem(items, key);
    std::string joined;
    for (std::size_t i = 0; item != nullptr && i < item->options.size(); ++i) {
        joined += i > 0 ? ", " : "";
        // For an index the file holds the position, so options Off and On read as 0 (Off), 1 (On).
        // For other types the option text is listed alone.
        if (item->type == ST_OPTION_INDEX) {
            joined += std::to_string(i) + " (" + Utf16ToUtf8(item->options[i]) + ")";
        } else {
            joined += Utf16ToUtf8(item->options[i]);
        }
    }
    return joined;
}

}  // namespace

// Call this only after a conversion has failed: it returns a failure text even when the character
// set is usable.
std::string CodePageMessage() {
    const CodePageAvailability availability = ActiveCodePageAvailability();
    if (availability.usable) {
        return "texts in the character set " + availability.name +
               " could not be converted; the exchange was stopped, no value was taken or sent.";
    }
    std::string message = "texts on the line use the character set " + availability.name +
                          ", which this system cannot convert";
    // The install advice needs a folder to name; without one the sentence goes straight to its
    // ending. Neither part ends in a full stop, because the return adds it.
    if (!availability.converterFolder.empty()) {
        message +=
            ": the C library's character-set converters (glibc's gconv modules) are "
            "missing from " +
            availability.converterFolder +
            ". Install them (on Debian the package libc6 holds them: apt-get install "
            "--reinstall libc6), then run again";
    }
    return message + ". No unit was read or written.";
}

std::string OpenFailureMessage(SerialOpenError error, const std::string& port) {
    switch (error) {
        case SerialOpenError::NoSuchDevice:
            return port +
                   ": no such port; check that the adapter is plugged in and the name is "
                   "right ('korvan-cli ports' lists the ports).";
        case SerialOpenError::Busy:
            return port +
                   ": the port is busy: another program holds it; close that program and "
                   "run again.";
        case SerialOpenError::PermissionDenied: {
            // Without a group name the usermod command below could not be written, so an empty
            // answer gets the general advice.
            const std::string group = Utf16ToUtf8(DeviceGroupOf(Utf8ToUtf16(port)));
            if (group.empty()) {
                return port +
                       ": no permission to open the port; ask the administrator for "
                       "access to the device.";
            }
            // $USER stays as it is for the user's shell to fill in. A new group membership counts
            // only from the next login, hence the logging out.
            return port + ": no permission to open the port: the user is not in the group '" +
                   group + "' that owns it; run 'sudo usermod -aG " + group +
                   " $USER', then log out and in again.";
        }
        case SerialOpenError::NotSerialDevice:
            return port + ": not a serial port; pick another ('korvan-cli ports' lists them).";
        case SerialOpenError::None:
        case SerialOpenError::Other:
            break;
    }
    return port + ": the port cannot be opened; check the adapter and run again.";
}

std::string PortLostMessage(SerialLossReason reason, const std::string& port) {
    switch (reason) {
        case SerialLossReason::WriteStalled:
            return port +
                   ": the port was lost: data would not go out (write timed out); check the "
                   "cable and the unit's power, then run again.";
        case SerialLossReason::Failed:
            return port +
                   ": the port was lost: read/write error; check the cable and the unit's "
                   "power, then run again.";
        // None reads as an unplugged adapter, so ask for this text only once the port is really
        // lost.
        case SerialLossReason::None:
        case SerialLossReason::Unplugged:
            break;
    }
    return port +
           ": the port was lost: the adapter was unplugged or the unit powered off; plug it "
           "in and run again.";
}

std::string ParameterFileMessage(const SettingCatalogue& items, const ParameterFileError& error,
                                 const std::string& path) {
    const std::string key = "\"" + error.key + "\"";
    std::string reason;
    switch (error.problem) {
        case ParameterFileProblem::None:
            // Leaves before the path and the closing words are added, so no problem means an empty
            // text.
            return {};
        case ParameterFileProblem::NotJson:
            // The meaning of position depends on the problem: a line number here, with 0 for no
            // line to name, a character number for a bad escape, and a byte count for a text that
            // is too long.
            reason = error.position == 0
                         ? "not a JSON object"
                         : "line " + std::to_string(error.position) + ": not valid JSON";
            break;
        case ParameterFileProblem::NotThisFormat:
            reason = "not a korvan parameter file (" + key +
                     " is wrong; the file must have "
                     "\"format\": \"" +
                     PARAMETER_FILE_FORMAT +
                     "\" and \"version\": " + std::to_string(PARAMETER_FILE_VERSION) + ")";
            break;
        case ParameterFileProblem::NewerVersion:
            reason = "version " + error.found + " is newer than this program reads (" +
                     std::to_string(PARAMETER_FILE_VERSION) + "); use a newer korvan-cli";
            break;
        case ParameterFileProblem::UnknownKey:
            reason = key + " is not a parameter of the unit";
            break;
        case ParameterFileProblem::DuplicateKey:
            reason = key + " is given more than once";
            break;
        case ParameterFileProblem::NotWholeNumber:
            reason = key + " must be a whole number, not " + error.found;
            break;
        case ParameterFileProblem::OutOfRange:
            reason = key + " must be from " + std::to_string(error.range.low) + " to " +
                     std::to_string(error.range.high) + ", not " + error.found;
            break;
        case ParameterFileProblem::NotAnOption:
            // Choices gets the bare key, since the quoted one would match nothing in the
            // catalogue.
            reason = key + " must be one of " + Choices(items, error.key) + ", not " + error.found;
            break;
        case ParameterFileProblem::LabelMismatch:
            reason = key + " " + error.found + " does not match its index, which names \"" +
                     Utf16ToUtf8(error.expected) + "\"; change both or drop the label";
            break;
        case ParameterFileProblem::NotText:
            reason = key + " must be a text in quotes, not " + error.found;
            break;
        case ParameterFileProblem::NotUtf8:
            reason = key + " is not UTF-8 text; save the file as UTF-8";
            break;
        case ParameterFileProblem::BadEscape:
            reason = key + ": bad escape at character " + std::to_string(error.position) +
                     " (the unit knows \\\\, \\r, \\n, \\s, \\m, \\i and \\ with two hex digits)";
            break;
        // The text must be shorter than the buffer: a 64-byte buffer would take 63 bytes, counted
        // in the line's character set and not in UTF-8.
        case ParameterFileProblem::TextTooLong:
            reason = key + " is " + std::to_string(error.position) + " bytes in " +
                     ActiveCodePageName() + "; the unit takes at most " +
                     std::to_string(TEXT_BUFFER_BYTES - 1);
            break;
        case ParameterFileProblem::ControlCharacter:
            // Here and in the next case expected carries the offending character, not a wanted
            // value.
            reason = key + ": character " + std::to_string(error.position) + " (" +
                     Utf16ToUtf8(error.expected) +
                     ") is a control character, which a cell cannot show as it is";
            break;
        case ParameterFileProblem::NotInCodePage:
            reason = key + ": character " + std::to_string(error.position) + " (\"" +
                     Utf16ToUtf8(error.expected) + "\") cannot be sent in " + ActiveCodePageName() +
                     ", the line's character set";
            break;
    }
    // The closing words are a promise to the user, so the file must be checked in full before
    // anything is sent to a unit.
    return path + ": " + reason + "; nothing was written.";
}
