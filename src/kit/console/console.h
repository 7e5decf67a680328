// The console seam: lines of text, one progress line, prompts, Ctrl+C and the
// pause rule. Texts are UTF-8; on Windows they reach a console as UTF-16 and
// a file or pipe as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::kit {

class Console {
  public:
    virtual ~Console() = default;
    virtual void Say(std::string_view line) = 0;  // standard output
    virtual void Warn(std::string_view line) = 0; // standard error
    // Replaces the progress line; only shown on an interactive console.
    virtual void ShowProgress(std::string_view line) = 0;
    virtual void ClearProgress() = 0;
    // Shows `prompt` and reads one line; nothing at the end of input.
    virtual std::optional<std::string> Ask(std::string_view prompt) = 0;
    // Whether the user asked to stop (Ctrl+C, SIGTERM, closing the window).
    virtual bool Interrupted() = 0;
};

// The process's own standard streams.
class SystemConsole : public Console {
  public:
    SystemConsole();
    void Say(std::string_view line) override;
    void Warn(std::string_view line) override;
    void ShowProgress(std::string_view line) override;
    void ClearProgress() override;
    std::optional<std::string> Ask(std::string_view prompt) override;
    bool Interrupted() override;

    // True when the console window was made for this program alone (started
    // by a double click or by the panel), so it closes when the program ends.
    bool OwnsConsoleWindow() const { return ownsWindow_; }
    void WaitForKey();

  private:
    bool ownsWindow_ = false;
    bool progressShown_ = false;
    std::size_t progressWidth_ = 0;
};

// Platform side.
enum class StandardStream { Output, Error };
void WriteText(StandardStream stream, std::string_view text);
bool IsInteractive(StandardStream stream);
std::optional<std::string> ReadInputLine();
bool StartedWithOwnConsoleWindow();
// Readies a console window made for this program alone: on Windows, a font
// that shows Chinese when the window's own font has no Chinese glyphs.
void PrepareOwnConsoleWindow();
void WaitForAnyKey();
// Makes Ctrl+C, SIGTERM, SIGHUP and the closing of the console window call RequestStop.
void WatchForInterrupt();

// The stop flag of the process. Long work reads it inside its loops and
// writes, so it ends within a second of the request, with one Halted
// failure ("已按用户要求停止。") that removes its partial output on the way
// out. RequestStop is safe in a signal handler; tests set and clear the flag.
void RequestStop() noexcept;
void ClearStopRequest() noexcept;
bool StopRequested() noexcept;
void ThrowIfStopRequested();
[[noreturn]] void ThrowStopped();

} // namespace tandrel::kit
