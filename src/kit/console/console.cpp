/*
 * Implements the system console over the platform functions, plus the process-wide stop flag. Say,
 * Warn, Ask and WaitForKey first clear any progress line so their text starts on a clean line.
 * ShowProgress redraws one line in place after a carriage return, tracking its display width in
 * progressWidth_. The constructor prepares a console window of the program's own and starts
 * watching for interrupts; Interrupted and ThrowIfStopRequested read the atomic flag that
 * RequestStop sets.
 */
#include "console/console.h"

#include "core/halt.h"

#include <atomic>

namespace tandrel::kit {
namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Display columns of a UTF-8 text: wide (CJK) characters take two.
std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, and three- or four-byte characters count as two
        // columns: "中a" is 3+1 bytes and width 3.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

} // namespace

SystemConsole::SystemConsole() : ownsWindow_(StartedWithOwnConsoleWindow()) {
    if (ownsWindow_) {
        PrepareOwnConsoleWindow();
    }
    WatchForInterrupt();
}

void SystemConsole::Say(std::string_view line) {
    ClearProgress();
    WriteText(StandardStream::Output, std::string(line) + "\n");
}

void SystemConsole::Warn(std::string_view line) {
    ClearProgress();
    WriteText(StandardStream::Error, std::string(line) + "\n");
}

void SystemConsole::ShowProgress(std::string_view line) {
    if (!IsInteractive(StandardStream::Output)) {
        return;
    }
    const std::size_t width = DisplayWidth(line);
    std::string text(1, '\r');
    text.append(line);
    // Spaces blank out the rest of a longer previous line: after a 10-column line, a 6-column one
    // gets 4 spaces.
    if (width < progressWidth_) {
        text.append(progressWidth_ - width, ' ');
    }
    WriteText(StandardStream::Output, text);
    progressShown_ = true;
    progressWidth_ = width;
}

void SystemConsole::ClearProgress() {
    if (!progressShown_) {
        return;
    }
    // Carriage return, progressWidth_ spaces, carriage return: this erases the line and leaves the
    // cursor at its start.
    std::string blank(progressWidth_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    WriteText(StandardStream::Output, blank);
    progressShown_ = false;
    progressWidth_ = 0;
}

std::optional<std::string> SystemConsole::Ask(std::string_view prompt) {
    ClearProgress();
    WriteText(StandardStream::Output, prompt);
    return ReadInputLine();
}

bool SystemConsole::Interrupted() {
    return StopRequested();
}

void SystemConsole::WaitForKey() {
    ClearProgress();
    WriteText(StandardStream::Output, "\n按任意键退出……");
    WaitForAnyKey();
    WriteText(StandardStream::Output, "\n");
}

void RequestStop() noexcept {
    // Relaxed order is enough because readers check only the flag itself.
    stopRequested.store(true, std::memory_order_relaxed);
}

void ClearStopRequest() noexcept {
    stopRequested.store(false, std::memory_order_relaxed);
}

bool StopRequested() noexcept {
    return stopRequested.load(std::memory_order_relaxed);
}

void ThrowIfStopRequested() {
    if (StopRequested()) {
        ThrowStopped();
    }
}

void ThrowStopped() {
    throw Halted("已按用户要求停止。");
}

} // namespace tandrel::kit
