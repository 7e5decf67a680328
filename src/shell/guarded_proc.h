// Window procedures that outlive running out of memory.
#pragma once

#include <windows.h>

#include <new>

namespace tandrel {

// The window procedure that runs `Handle` for each message. When memory runs
// out on the way, the message gets the default handling instead: the work it
// started fails like any other, and the window and the program go on.
template <LRESULT (*Handle)(HWND, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK GuardedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    try {
        return Handle(hwnd, message, wParam, lParam);
    } catch (const std::bad_alloc&) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace tandrel
