// Chinese in a console window of the program's own: a window whose font has
// no Chinese glyphs (Consolas on an English Windows) shows a box for every
// character, so such a window is switched to a font that has them. Windows
// only, and free of the rest of the tool kit: the button program compiles it
// too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

// Characters of the programs' messages, punctuation included.
inline constexpr std::wstring_view kChineseSample =
    L"按任意键退出……找不到工具包程序。请重新解压完整的：错误，分区镜像解包打包完成";

// Whether the font `face` is installed (GDI does not put another face in its
// place) and has a glyph for every character of `text`.
bool FaceShowsText(std::wstring_view face, std::wstring_view text);

// The faces to try, in order, for a console whose font is `current`: none
// when `current` shows `text`, otherwise every one of `candidates` that does.
std::vector<std::wstring> FacesToTry(std::wstring_view current, std::wstring_view text,
                                     std::span<const std::wstring_view> candidates);

// Switches the console that standard output (or else standard error) writes
// to to a font showing the programs' Chinese, at a like height, when its own
// font cannot show it; output redirected to a file or pipe is left alone, and
// so is the console when no face takes. Only for a console window the program
// was given for itself: never call it on a console shared with the user's own
// prompt.
void SwitchConsoleToChineseFont();

} // namespace tandrel::kit
