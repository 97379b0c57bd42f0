#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/code_page.h"
#include "platform/utf8_text.h"

// The code page is an iconv character-set name. It is read from the locale once at start-up
// (or set by SetActiveCodePage) and kept, so a later setlocale by any library changes nothing.
// Every thread converts with iconv descriptors of its own, opened on first use and reopened
// only when the code page changes, so conversions may run on any thread at any time.

namespace {

// The C locale's character set is plain ASCII, which would turn every Chinese text into '?'.
// A process without a locale set is most likely one started by a service manager or a
// container, where UTF-8 is the norm, and UTF-8 reads and writes ASCII unchanged.
constexpr char kFallbackCodePage[] = "UTF-8";
constexpr char kAsciiCodeSet[] = "ANSI_X3.4-1968";

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

constexpr char16_t kReplacementCharacter = 0xFFFD;

std::mutex g_mutex;
std::string g_codePage = kFallbackCodePage;  // guarded by g_mutex
std::atomic<unsigned> g_generation{1};       // bumped on every change of g_codePage
std::atomic<bool> g_simulateMissing{false};

class IconvHandle {
public:
    IconvHandle() = default;
    IconvHandle(const char* to, const char* from)
        : m_cd(g_simulateMissing.load() ? kInvalid : iconv_open(to, from)) {}
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    IconvHandle(IconvHandle&& other) noexcept : m_cd(other.m_cd) { other.m_cd = kInvalid; }
    IconvHandle& operator=(IconvHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_cd = other.m_cd;
            other.m_cd = kInvalid;
        }
        return *this;
    }
    ~IconvHandle() { Close(); }

    [[nodiscard]] bool IsOpen() const { return m_cd != kInvalid; }

    // One step of iconv; returns false with errno set when it stopped early.
    bool Convert(const char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft) {
        return iconv(m_cd, const_cast<char**>(&in), &inLeft, &out, &outLeft) !=
               static_cast<std::size_t>(-1);
    }
    void ResetState() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

private:
    static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

    void Close() {
        if (IsOpen()) {
            iconv_close(m_cd);
            m_cd = kInvalid;
        }
    }

    iconv_t m_cd = kInvalid;
};

struct ThreadConverters {
    unsigned generation = 0;
    IconvHandle toWide;
    IconvHandle fromWide;
};

thread_local ThreadConverters t_converters;

ThreadConverters& Converters() {
    ThreadConverters& c = t_converters;
    if (c.generation != g_generation.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_mutex);
        c.toWide = IconvHandle(kUtf16, g_codePage.c_str());
        c.fromWide = IconvHandle(g_codePage.c_str(), kUtf16);
        c.generation = g_generation.load(std::memory_order_relaxed);
    }
    c.toWide.ResetState();
    c.fromWide.ResetState();
    return c;
}

enum class ConvertEnd { Whole, Truncated, Failed };

// Runs cd over the whole input. Where it meets a sequence it cannot convert, writes
// replacement and goes on after the bytes skipInvalid(in) says the sequence takes. Truncated
// when the output ran out first; iconv writes whole characters only, so the cut always falls
// between two of them.
template <typename SkipInvalid>
ConvertEnd ConvertReplacing(IconvHandle& cd, const char*& in, std::size_t& inLeft, char*& out,
                            std::size_t& outLeft, std::string_view replacement,
                            SkipInvalid skipInvalid) {
    if (!cd.IsOpen()) {
        return ConvertEnd::Failed;
    }
    while (inLeft > 0 && !cd.Convert(in, inLeft, out, outLeft)) {
        if (errno == E2BIG) {
            return ConvertEnd::Truncated;
        }
        if (errno != EILSEQ && errno != EINVAL) {
            return ConvertEnd::Failed;
        }
        if (outLeft < replacement.size()) {
            return ConvertEnd::Truncated;
        }
        std::memcpy(out, replacement.data(), replacement.size());
        out += replacement.size();
        outLeft -= replacement.size();
        const std::size_t skip = skipInvalid(in);
        in += skip;
        inLeft -= skip;
    }
    return ConvertEnd::Whole;
}

}  // namespace

void InitActiveCodePage() {
    std::setlocale(LC_CTYPE, "");
    std::string codeSet = nl_langinfo(CODESET);
    if (codeSet.empty() || codeSet == kAsciiCodeSet) {
        codeSet = kFallbackCodePage;
    }
    // A character set this system cannot convert is kept all the same, so that it is named
    // when ActiveCodePageAvailability is asked; speaking another one instead would garble
    // every text the unit holds.
    if (!SetActiveCodePage(codeSet)) {
        std::lock_guard lock(g_mutex);
        g_codePage = codeSet;
        g_generation.fetch_add(1, std::memory_order_release);
    }
}

bool SetActiveCodePage(const std::string& name) {
    // Both directions must be available before the name is taken.
    const IconvHandle toWide(kUtf16, name.c_str());
    const IconvHandle fromWide(name.c_str(), kUtf16);
    if (name.empty() || !toWide.IsOpen() || !fromWide.IsOpen()) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    g_codePage = name;
    g_generation.fetch_add(1, std::memory_order_release);
    return true;
}

std::string ActiveCodePageName() {
    std::lock_guard lock(g_mutex);
    return g_codePage;
}

CodePageAvailability ActiveCodePageAvailability() {
    CodePageAvailability availability;
    availability.name = ActiveCodePageName();
    availability.converterFolder = KORVAN_GCONV_FOLDER;
    const IconvHandle toWide(kUtf16, availability.name.c_str());
    const IconvHandle fromWide(availability.name.c_str(), kUtf16);
    availability.usable = toWide.IsOpen() && fromWide.IsOpen();
    return availability;
}

void SimulateMissingConverters(bool missing) {
    g_simulateMissing.store(missing);
    // Every thread opens its converters again, as a new process would.
    g_generation.fetch_add(1, std::memory_order_release);
}

// Code pages are taken to be stateless, as every ANSI code page is: a '?' written for an
// unconvertible character needs no shift sequence around it.
AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes) {
    AnsiText result;
    if (bufferBytes == 0) {
        result.truncated = !text.empty();
        return result;
    }
    IconvHandle& cd = Converters().fromWide;
    const std::size_t capacity = bufferBytes - 1;
    result.bytes.resize(capacity);

    const char* const inStart = reinterpret_cast<const char*>(text.data());
    const char* in = inStart;
    std::size_t inLeft = text.size() * sizeof(char16_t);
    char* out = result.bytes.data();
    std::size_t outLeft = capacity;
    // A character the code page lacks, or a surrogate without its partner, becomes '?'.
    const ConvertEnd end = ConvertReplacing(cd, in, inLeft, out, outLeft, "?", [&](const char* at) {
        const std::size_t unit = static_cast<std::size_t>(at - inStart) / sizeof(char16_t);
        result.firstMissing = std::min(result.firstMissing, unit);
        const bool pair =
            IsHighSurrogate(text[unit]) && unit + 1 < text.size() && IsLowSurrogate(text[unit + 1]);
        return (pair ? 2 : 1) * sizeof(char16_t);
    });
    if (end == ConvertEnd::Failed) {
        AnsiText failed;
        failed.failed = true;
        return failed;
    }
    result.truncated = end == ConvertEnd::Truncated;
    result.bytes.resize(capacity - outLeft);
    return result;
}

WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits) {
    WideText result;
    if (bufferUnits == 0) {
        result.truncated = !bytes.empty();
        return result;
    }
    IconvHandle& cd = Converters().toWide;
    const std::size_t capacity = bufferUnits - 1;
    result.text.resize(capacity);

    const char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    char* const outStart = reinterpret_cast<char*>(result.text.data());
    char* out = outStart;
    std::size_t outLeft = capacity * sizeof(char16_t);
    // An invalid or incomplete sequence: one replacement character for its first byte, then
    // decoding starts again with the byte after it. A surrogate pair that does not fit is
    // left out whole.
    const char16_t replacement = kReplacementCharacter;
    const ConvertEnd end = ConvertReplacing(
        cd, in, inLeft, out, outLeft,
        std::string_view(reinterpret_cast<const char*>(&replacement), sizeof replacement),
        [](const char*) { return std::size_t{1}; });
    if (end == ConvertEnd::Failed) {
        WideText failed;
        failed.failed = true;
        return failed;
    }
    result.truncated = end == ConvertEnd::Truncated;
    result.text.resize(static_cast<std::size_t>(out - outStart) / sizeof(char16_t));
    return result;
}
