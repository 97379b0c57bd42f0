#include <string_view>

#include "platform/code_page.h"
#include "platform/utf8_text.h"

LineTextCheck CheckLineText(std::u16string_view text) {
    text = text.substr(0, text.find(u'\0'));
    // Room for the whole text in any code page (four bytes a unit at most, as GB18030 takes),
    // so that the length is the text's own and not the buffer's.
    const AnsiText converted = WideToAnsi(text, text.size() * 4 + 1);
    LineTextCheck check;
    check.bytes = converted.bytes.size();
    if (converted.firstMissing != std::u16string_view::npos) {
        const std::size_t at = converted.firstMissing;
        const bool pair =
            IsHighSurrogate(text[at]) && at + 1 < text.size() && IsLowSurrogate(text[at + 1]);
        check.problem = LineTextProblem::NotInCodePage;
        check.position = at + 1;
        check.character = std::u16string(text.substr(at, pair ? 2 : 1));
    } else if (check.bytes > TEXT_BUFFER_BYTES - 1) {
        check.problem = LineTextProblem::TooLong;
    }
    return check;
}
