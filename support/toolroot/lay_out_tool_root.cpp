// Usage: lay_out_tool_root FOLDER [KIT.exe BUTTON.exe]
// Creates the tool kit's folders and help texts in FOLDER, and with the two
// programs puts the tool kit at its paths.
#include "tool_root.h"

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 4) {
        std::fputs("usage: lay_out_tool_root FOLDER [KIT.exe BUTTON.exe]\n", stderr);
        return 2;
    }
    const bool laidOut = tandrel::LayOutToolRoot(argv[1]);
    const bool kitPlaced = argc != 4 || tandrel::PlaceToolKit(argv[1], argv[2], argv[3]);
    return laidOut && kitPlaced ? 0 : 1;
}
