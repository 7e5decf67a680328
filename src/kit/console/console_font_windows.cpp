// Chinese in a console window of the program's own: GDI tells which faces
// have the glyphs, the console's font functions switch to one.
#include "console/console_font_windows.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>

namespace tandrel::kit {
namespace {

// NSimSun comes with every Windows; the others stand in where it is missing.
constexpr std::array<std::wstring_view, 3> kChineseFaces = {L"NSimSun", L"SimSun",
                                                            L"Microsoft YaHei"};

// Chinese strokes need this many pixels of height to be told apart.
constexpr SHORT kLeastHeight = 14;

bool SameFace(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the font selected into `dc` has its own glyph (no fallback font's)
// for every character of `text`.
bool SelectedFontShows(HDC dc, std::wstring_view text) {
    std::vector<WORD> glyphs(text.size());
    if (GetGlyphIndicesW(dc, text.data(), static_cast<int>(text.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
        return false;
    }
    return std::find(glyphs.begin(), glyphs.end(), WORD{0xFFFF}) == glyphs.end();
}

// Whether GDI, asked for `face`, gives that face and it shows `text`.
bool FontShows(HDC dc, HFONT font, std::wstring_view face, std::wstring_view text) {
    const HGDIOBJ previous = SelectObject(dc, font);
    wchar_t given[LF_FACESIZE] = {};
    const bool shows = GetTextFaceW(dc, LF_FACESIZE, given) > 0 && SameFace(given, face) &&
                       SelectedFontShows(dc, text);
    SelectObject(dc, previous);
    return shows;
}

std::wstring_view FaceOf(const CONSOLE_FONT_INFOEX& font) {
    return {font.FaceName, wcsnlen(font.FaceName, LF_FACESIZE)};
}

// The first of standard output and standard error that writes to a console.
HANDLE ConsoleOutput() {
    for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(stream);
        DWORD mode = 0;
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
            return handle;
        }
    }
    return nullptr;
}

// A TrueType `face` at the height of `current` (at least kLeastHeight); the
// console chooses the width.
CONSOLE_FONT_INFOEX FontWithFace(const CONSOLE_FONT_INFOEX& current, std::wstring_view face) {
    CONSOLE_FONT_INFOEX font{};
    font.cbSize = sizeof font;
    font.dwFontSize.Y = std::max(current.dwFontSize.Y, kLeastHeight);
    font.FontFamily = FF_MODERN | TMPF_VECTOR | TMPF_TRUETYPE;
    font.FontWeight = FW_NORMAL;
    face.copy(font.FaceName, LF_FACESIZE - 1);
    return font;
}

// Sets `font` and reads the face back: a console may take another face for
// one it does not offer.
bool SetFontShowing(HANDLE output, CONSOLE_FONT_INFOEX font, std::wstring_view text) {
    CONSOLE_FONT_INFOEX now{};
    now.cbSize = sizeof now;
    return SetCurrentConsoleFontEx(output, FALSE, &font) &&
           GetCurrentConsoleFontEx(output, FALSE, &now) && FaceShowsText(FaceOf(now), text);
}

} // namespace

bool FaceShowsText(std::wstring_view face, std::wstring_view text) {
    const HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr) {
        return false;
    }
    const std::wstring name(face);
    const HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH | FF_DONTCARE, name.c_str());
    const bool shows = font != nullptr && FontShows(dc, font, face, text);
    if (font != nullptr) {
        DeleteObject(font);
    }
    DeleteDC(dc);
    return shows;
}

std::vector<std::wstring> FacesToTry(std::wstring_view current, std::wstring_view text,
                                     std::span<const std::wstring_view> candidates) {
    std::vector<std::wstring> faces;
    if (FaceShowsText(current, text)) {
        return faces;
    }
    for (const std::wstring_view candidate : candidates) {
        if (FaceShowsText(candidate, text)) {
            faces.emplace_back(candidate);
        }
    }
    return faces;
}

void SwitchConsoleToChineseFont() {
    const HANDLE output = ConsoleOutput();
    CONSOLE_FONT_INFOEX original{};
    original.cbSize = sizeof original;
    if (output == nullptr || !GetCurrentConsoleFontEx(output, FALSE, &original)) {
        return;
    }
    const std::vector<std::wstring> faces =
        FacesToTry(FaceOf(original), kChineseSample, kChineseFaces);
    for (const std::wstring& face : faces) {
        if (SetFontShowing(output, FontWithFace(original, face), kChineseSample)) {
            return;
        }
    }
    if (!faces.empty()) {
        SetCurrentConsoleFontEx(output, FALSE, &original); // none took: back to the user's font
    }
}

} // namespace tandrel::kit
