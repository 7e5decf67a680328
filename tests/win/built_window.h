// Windows built from descriptions in this process, for the in-process tests.
#pragma once

#include "shell/window_builder.h"

#include <windows.h>

namespace tandrel {

// Dispatches this thread's messages for a while.
inline void Pump(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    do {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    } while (GetTickCount64() < end);
}

// A window built from a description, destroyed at the end of the test.
class BuiltWindow {
  public:
    explicit BuiltWindow(const WindowSpec& spec) : hwnd_(BuildWindow(spec, nullptr, &destroyed_)) {
        Pump(100);
    }
    ~BuiltWindow() {
        if (!destroyed_) {
            DestroyWindow(hwnd_);
        }
        Pump(20);
    }
    BuiltWindow(const BuiltWindow&) = delete;
    BuiltWindow& operator=(const BuiltWindow&) = delete;

    HWND Handle() const { return hwnd_; }
    HWND Control(std::string_view name) const { return ControlHandle(hwnd_, name); }
    bool Destroyed() const { return destroyed_; }

  private:
    bool destroyed_ = false;
    HWND hwnd_;
};

// Counts the pixels of a control that are not its white background.
inline int InkedPixels(HWND control) {
    RECT rect;
    GetClientRect(control, &rect);
    HDC dc = GetDC(control);
    int inked = 0;
    for (int y = 0; y < rect.bottom; ++y) {
        for (int x = 0; x < rect.right; ++x) {
            if (GetPixel(dc, x, y) != RGB(255, 255, 255)) {
                ++inked;
            }
        }
    }
    ReleaseDC(control, dc);
    return inked;
}

} // namespace tandrel
