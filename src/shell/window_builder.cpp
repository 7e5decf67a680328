/*
 * Builds the program's top-level windows from a WindowSpec and runs them. BuildWindow registers
 * the window class once, creates a centred frame, then FillWindow attaches a heap LiveWindow to
 * GWLP_USERDATA and the spec pointer to the extra window bytes before it creates, stacks and shows
 * the controls and runs the created handler. The window procedure reaches that state only through
 * FindLiveWindow, which first checks the class atom and the owning process. Each window caches its
 * fonts and brushes in its LiveWindow, and WM_NCDESTROY deletes them, clears the open-instance
 * slot and posts quit when the last program window goes. Throughout, a control's ID is its index
 * plus one.
 */
#include "shell/window_builder.h"

#include "shell/app.h"
#include "shell/controls.h"
#include "shell/guarded_proc.h"
#include "shell/operations.h"
#include "shell/properties.h"
#include "shell/wide.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tandrel {
namespace {

constexpr wchar_t kWindowClass[] = L"TandrelWindow";
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// Extra window bytes: the description the window was built from, so any
// thread can name its controls without touching the live state.
constexpr int kSpecSlot = 0;

// Zero means the class is not registered yet; IsProgramWindow compares a window's class atom with
// this value.
std::atomic<ATOM> windowClass{0};
// One slot per WindowId, holding the instance opened most recently.
std::array<std::atomic<HWND>, kWindowCount> openInstances{};
// Raised in FillWindow and lowered in OnNcDestroy, so the two calls stay paired.
int programWindows = 0; // top-level windows of the program that exist

std::size_t IndexOf(WindowId id) {
    return static_cast<std::size_t>(id);
}

HFONT CreateFontFor(const FontSpec& spec) {
    LOGFONTW font{};
    // In LOGFONT, a negative height asks for the character height rather than the cell height.
    font.lfHeight = -spec.pixelHeight;
    font.lfWeight = spec.weight;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = PROOF_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH;
    const std::wstring face = Widen(spec.face);
    // At most LF_FACESIZE - 1 characters are copied, and the zero-initialised struct keeps the
    // last element zero, so a long face name is cut short but still terminated.
    wcsncpy(font.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return CreateFontIndirectW(&font);
}

// Controls with the same font share one handle.
HFONT FontFor(LiveWindow& window, const FontSpec& spec) {
    // The stock font is not owned, so it is never cached or deleted.
    const auto stock = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if (spec.IsDefault()) {
        return stock;
    }
    for (const auto& [created, handle] : window.fonts) {
        if (created == spec) {
            return handle;
        }
    }
    // The reserve happens before CreateFontFor, so emplace_back cannot throw once a GDI font
    // exists.
    window.fonts.reserve(window.fonts.size() + 1); // no handle is lost if this fails
    HFONT handle = CreateFontFor(spec);
    // A failed creation is not cached, so the next control with the same spec tries again.
    if (handle == nullptr) {
        return stock;
    }
    window.fonts.emplace_back(spec, handle);
    return handle;
}

// Controls with the same background share one brush.
HBRUSH BrushFor(LiveWindow& window, Colour colour) {
    if (colour.system) {
        // System colour brushes are not owned by the window, so they stay out of the cache and are
        // never deleted.
        return GetSysColorBrush(COLOR_BTNFACE);
    }
    for (const auto& [created, brush] : window.brushes) {
        if (created == colour) {
            return brush;
        }
    }
    window.brushes.reserve(window.brushes.size() + 1); // no handle is lost if this fails
    HBRUSH brush = CreateSolidBrush(ToColorRef(colour));
    window.brushes.emplace_back(colour, brush);
    return brush;
}

// Only handles from the two caches are deleted; stock and system objects never enter them.
void ReleaseResources(LiveWindow& window) {
    for (const auto& font : window.fonts) {
        DeleteObject(font.second);
    }
    for (const auto& brush : window.brushes) {
        DeleteObject(brush.second);
    }
}

// The system paints the control's background with the returned brush, after the text and
// background colours are set on the DC.
LRESULT OnControlColour(LiveWindow& window, HDC dc, HWND control) {
    const ControlSpec* spec = ControlSpecOf(control);
    if (spec == nullptr) {
        return reinterpret_cast<LRESULT>(window.background);
    }
    SetTextColor(dc, ToColorRef(spec->textColour));
    SetBkColor(dc, ToColorRef(spec->backgroundColour));
    const int id = GetDlgCtrlID(control);
    // Index = ID - 1: ID 3 reads controlBrushes[2]. ID 0 wraps to the largest size_t, fails the
    // bounds check and falls back to the window background.
    const std::size_t index = static_cast<std::size_t>(id) - 1;
    return reinterpret_cast<LRESULT>(
        index < window.controlBrushes.size() ? window.controlBrushes[index] : window.background);
}

void OnCommand(LiveWindow& window, WPARAM wParam, LPARAM lParam) {
    // Only button clicks sent by controls count; an lParam of 0 means the command did not come
    // from a control.
    if (HIWORD(wParam) != BN_CLICKED || lParam == 0) {
        return;
    }
    const int id = LOWORD(wParam);
    // Only IDs from 1 to controls.size() are accepted, which is the precondition ClickControl
    // relies on.
    if (id >= 1 && static_cast<std::size_t>(id) <= window.controls.size()) {
        ClickControl(window, static_cast<std::size_t>(id) - 1);
    }
}

// Like a dialog, a window that is left keeps note of its focused control and
// gives the focus back to it when it is activated again.
void OnActivate(LiveWindow& window, WPARAM wParam) {
    if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(window.hwnd, focus)) {
            window.lastFocus = focus;
        }
        return;
    }
    // A non-zero high word means the window is minimised.
    if (HIWORD(wParam) != 0) {
        return; // minimised: the focus stays where it is
    }
    HWND focus = window.lastFocus;
    // The focus falls back to the window itself when the remembered control is gone or no longer a
    // descendant.
    SetFocus(focus != nullptr && IsChild(window.hwnd, focus) ? focus : window.hwnd);
}

void OnNcDestroy(HWND hwnd, LiveWindow* window) {
    // Clearing the pointer first means any later message finds no LiveWindow and never reaches the
    // deleted state.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    HWND expected = hwnd;
    // If a newer instance of the same WindowId has taken the slot, the compare-exchange fails and
    // leaves it untouched.
    openInstances[IndexOf(window->spec->id)].compare_exchange_strong(expected, nullptr);
    if (window->destroyedFlag != nullptr) {
        *window->destroyedFlag = true;
    }
    ReleaseResources(*window);
    delete window;
    if (--programWindows == 0) {
        PostQuitMessage(0);
    }
}

LRESULT HandleWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that arrive before FillWindow attaches the state, such as those sent during
    // CreateWindowExW, go to DefWindowProcW.
    LiveWindow* window = FindLiveWindow(hwnd);
    if (window == nullptr) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    switch (message) {
    case WM_COMMAND:
        OnCommand(*window, wParam, lParam);
        return 0;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        return OnControlColour(*window, reinterpret_cast<HDC>(wParam),
                               reinterpret_cast<HWND>(lParam));
    case WM_ERASEBKGND: {
        RECT rect;
        GetClientRect(hwnd, &rect);
        FillRect(reinterpret_cast<HDC>(wParam), &rect, window->background);
        // Returning 1 tells the system the background is already painted.
        return 1;
    }
    case WM_ACTIVATE:
        OnActivate(*window, wParam);
        return 0;
    case WM_CLOSE:
        // The modal state is released before destruction; WM_DESTROY also releases it for windows
        // destroyed by other routes.
        LeaveModal(*window);
        DestroyWindow(hwnd);
        return 0;
    case kCloseRequestMessage:
        // The flag makes a posted close act once; a duplicate message finds it false and does
        // nothing.
        if (window->closeRequested) {
            window->closeRequested = false;
            LeaveModal(*window);
            DestroyWindow(hwnd);
        }
        return 0;
    case kSetPropertyMessage:
        ApplyPropertyRequest(hwnd, lParam);
        return 0;
    case WM_DESTROY:
        LeaveModal(*window);
        return 0;
    case WM_NCDESTROY:
        OnNcDestroy(hwnd, window);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// A top-level window of this process built from a description.
bool IsProgramWindow(HWND hwnd) {
    DWORD process = 0;
    // GetWindowThreadProcessId returns 0 for an invalid handle, so a stale handle fails here.
    return hwnd != nullptr && GetClassWord(hwnd, GCW_ATOM) == windowClass.load() &&
           GetWindowThreadProcessId(hwnd, &process) != 0 && process == GetCurrentProcessId();
}

void RegisterWindowClass(HINSTANCE instance) {
    // Registration happens once per process, and later calls return at this point.
    if (windowClass.load() != 0) {
        return;
    }
    // Control classes are registered before the window class.
    RegisterControlClasses(instance);
    windowClass.store(RegisterProgramClass(instance, kWindowClass, GuardedProc<HandleWindowMessage>,
                                           ProgramIcon(true), ProgramIcon(false)));
}

HWND CreateFrame(const WindowSpec& spec, HWND owner, HINSTANCE instance) {
    // Centred on the primary screen: a 1920-pixel screen and an 800-pixel width give x = 560.
    const int x = (GetSystemMetrics(SM_CXSCREEN) - spec.width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - spec.height) / 2;
    const std::wstring caption = Widen(spec.caption);
    HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, caption.c_str(), kWindowStyle, x,
                                y, spec.width, spec.height, owner, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        return nullptr;
    }
    RECT outer;
    GetWindowRect(hwnd, &outer);
    // If the system changed the outer size on creation, it is set back to exactly the spec's size.
    if (outer.right - outer.left != spec.width || outer.bottom - outer.top != spec.height) {
        SetWindowPos(hwnd, nullptr, x, y, spec.width, spec.height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 FALSE);
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(ProgramIcon(true)));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(ProgramIcon(false)));
    return hwnd;
}

void CreateControls(LiveWindow& window, HINSTANCE instance) {
    const auto& specs = window.spec->controls;
    // Both vectors are sized before the loop, so indices match the specs even when a control fails
    // and its entry stays null.
    window.controls.resize(specs.size());
    window.controlBrushes.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        HWND control = CreateControl(specs[i], window.hwnd, static_cast<int>(i) + 1, instance);
        window.controls[i] = control;
        if (control == nullptr) {
            continue;
        }
        window.controlBrushes[i] = BrushFor(window, specs[i].backgroundColour);
        ApplyControlFont(control, specs[i], FontFor(window, specs[i].font));
    }
    // Re-parenting happens in a second pass because a parent may be listed after its child, and
    // ControlHandle can only find it by name once it exists.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (window.controls[i] != nullptr && !specs[i].parent.empty()) {
            SetParent(window.controls[i], ControlHandle(window.hwnd, specs[i].parent));
        }
    }
}

// The first control of each parent is topmost; each later one sits directly
// below the nearest earlier control with the same parent.
void StackInControlOrder(LiveWindow& window) {
    const auto& specs = window.spec->controls;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (window.controls[i] == nullptr) {
            continue;
        }
        HWND above = HWND_TOP;
        // This walks j from i - 1 down to 0 without unsigned wrap-around.
        for (std::size_t j = i; j-- > 0;) {
            if (window.controls[j] != nullptr && specs[j].parent == specs[i].parent) {
                above = window.controls[j];
                break;
            }
        }
        // A control with no earlier sibling always goes through SetWindowPos.
        if (above != HWND_TOP && GetWindow(window.controls[i], GW_HWNDPREV) == above) {
            continue; // already in place
        }
        SetWindowPos(window.controls[i], above, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
}

void ShowVisibleControls(const LiveWindow& window) {
    for (std::size_t i = 0; i < window.controls.size(); ++i) {
        if (window.controls[i] != nullptr && window.spec->controls[i].visible) {
            // SW_SHOWNA shows the control without activating it.
            ShowWindow(window.controls[i], SW_SHOWNA);
        }
    }
}

// Everything of a window inside its frame, up to its created event. The live
// state is attached first, so destroying the window releases whatever was
// built when this stops half-way.
void FillWindow(HWND hwnd, const WindowSpec& spec, bool* destroyedFlag, HINSTANCE instance) {
    auto live = std::make_unique<LiveWindow>();
    live->spec = &spec;
    live->hwnd = hwnd;
    live->destroyedFlag = destroyedFlag;
    LiveWindow& window = *live;
    // Ownership passes to the window here; from now on OnNcDestroy deletes the LiveWindow.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(live.release()));
    SetWindowLongPtrW(hwnd, kSpecSlot, reinterpret_cast<LONG_PTR>(&spec));
    // Storing overwrites any earlier instance of the same WindowId.
    openInstances[IndexOf(spec.id)].store(hwnd);
    // The count rises before any step that can throw, so the decrement in OnNcDestroy matches it
    // even when BuildWindow destroys a half-built window.
    ++programWindows;

    window.background = BrushFor(window, spec.backgroundColour);
    CreateControls(window, instance);
    StackInControlOrder(window);
    ShowVisibleControls(window);
    // The handler runs while the window is still hidden; BuildWindow shows it afterwards.
    RunHandler(spec.onCreated, hwnd);
}

} // namespace

LiveWindow* FindLiveWindow(HWND hwnd) {
    // The handle is checked first so that the user data of another window is never read as a
    // LiveWindow.
    if (OpenWindowSpec(hwnd) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<LiveWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

HWND OpenInstance(WindowId id) {
    return openInstances[IndexOf(id)].load();
}

const WindowSpec* OpenWindowSpec(HWND hwnd) {
    if (!IsProgramWindow(hwnd)) {
        return nullptr;
    }
    return reinterpret_cast<const WindowSpec*>(GetWindowLongPtrW(hwnd, kSpecSlot));
}

HWND ControlHandle(HWND window, std::string_view name) {
    const WindowSpec* windowSpec = OpenWindowSpec(window);
    if (windowSpec == nullptr) {
        return nullptr;
    }
    const WindowSpec& spec = *windowSpec;
    const ControlSpec* control = FindControl(spec, name);
    if (control == nullptr) {
        return nullptr;
    }
    // Nested parents are resolved by recursion, one name at a time, up to the top-level window.
    HWND parent = control->parent.empty() ? window : ControlHandle(window, control->parent);
    // Before re-parenting, every control is still a child of the window.
    HWND handle = parent != nullptr ? GetDlgItem(parent, ControlId(spec, name)) : nullptr;
    return handle != nullptr ? handle : GetDlgItem(window, ControlId(spec, name));
}

HWND BuildWindow(const WindowSpec& spec, HWND owner, bool* destroyedFlag) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    RegisterWindowClass(instance);
    HWND hwnd = nullptr;
    try {
        hwnd = CreateFrame(spec, owner, instance);
        if (hwnd == nullptr) {
            return nullptr;
        }
        FillWindow(hwnd, spec, destroyedFlag, instance);
    } catch (const std::bad_alloc&) {
        // DestroyWindow leads to WM_NCDESTROY, which frees the LiveWindow if FillWindow had
        // attached it.
        if (hwnd != nullptr) {
            DestroyWindow(hwnd); // and with it whatever was built
        }
        return nullptr;
    }
    ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

void ClickControl(LiveWindow& window, std::size_t index) {
    // The index is not checked here; callers must pass one below controls.size().
    RunHandler(window.spec->controls[index].onClick, window.hwnd);
}

} // namespace tandrel
